// Every export of brisal.dll, zarvel.dll and mwic_32.dll, called through
// its plain name by a probe that checks the calling convention.
//
// 32-bit: the stdcall contract: the callee removes exactly its arguments
// from the stack and keeps ESI and EDI. A function built with another
// convention (say cdecl, which leaves the arguments to the caller) shows up
// as a stack pointer off by the argument bytes, where an application calling
// through a stdcall declaration would go on with a corrupted stack.
//
// 64-bit: the one Windows x64 convention: arguments in RCX, RDX, R8, R9 and
// then on the stack above the 32-byte home area, the stack pointer back
// where it was, and RBX, RBP, RSI, RDI, R12 to R15 kept.
//
//   stdcall_stack_test.exe     COM1: reader simulator with an EM4150 tag,
//                              COM2: one with a T5557 tag
//
// The calls run their full paths (issued cards, a key written, a data card
// read) so that Brisal's own calls into Zarvel and mwic_32 run as well. The
// test finally walks each DLL's export directory and checks that every name
// in it was probed.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "card_image.h"
#include "card_key.h"
#include "kit_abi.h"
#include "kit_dlls.h"
#include "wintest.h"

namespace {

struct ProbeResult {
    std::int32_t value;     // what the callee returned in EAX
    std::int32_t esp_delta; // bytes left on the stack (negative: removed too many)
    std::int32_t registers; // 1 when the registers the callee must keep came back unchanged
};

// One argument slot: a 32-bit value, or a pointer (64 bits on x64).
using Arg = std::intptr_t;

} // namespace

// Pushes `count` 32-bit arguments right to left (the first one ends up on
// top) on a 16-byte aligned stack, loads ESI and EDI with markers, calls
// `fn`, and reports the result, how far the stack pointer is from where it
// was before the arguments were pushed, and whether the markers survived.
// The caller's stack is restored from EBP whatever the callee did.
#if defined(_WIN64)
// x64: saves the nonvolatile registers, copies `count` arguments to a
// 16-byte aligned block (at least the four slots of the home area), loads
// the first four into RCX, RDX, R8 and R9, fills RBX, RSI, RDI and R12 to R15
// with markers, calls `fn`, and reports the result, the stack pointer's
// distance from where it was at the call, and whether the markers survived.
// RBP keeps the probe's frame, so the callee must keep it too.
extern "C" __attribute__((naked)) void kit_probe_call(const void*, const Arg*, Arg, ProbeResult*) {
    asm volatile("pushq %rbp\n\t"
                 "movq %rsp, %rbp\n\t"
                 "pushq %rbx\n\t"
                 "pushq %rsi\n\t"
                 "pushq %rdi\n\t"
                 "pushq %r12\n\t"
                 "pushq %r13\n\t"
                 "pushq %r14\n\t"
                 "pushq %r15\n\t"
                 "subq $8, %rsp\n\t"       // -64(%rbp): the stack pointer at the call
                 "movq %rcx, 16(%rbp)\n\t" // the caller's home area keeps the arguments
                 "movq %rdx, 24(%rbp)\n\t"
                 "movq %r8, 32(%rbp)\n\t"
                 "movq %r9, 40(%rbp)\n\t"
                 "movq %r8, %rax\n\t"
                 "cmpq $4, %rax\n\t"
                 "jae 1f\n\t"
                 "movq $4, %rax\n"
                 "1:\n\t"
                 "shlq $3, %rax\n\t"
                 "subq %rax, %rsp\n\t"
                 "andq $-16, %rsp\n\t"
                 "movq $0, 0(%rsp)\n\t"
                 "movq $0, 8(%rsp)\n\t"
                 "movq $0, 16(%rsp)\n\t"
                 "movq $0, 24(%rsp)\n\t"
                 "movq %r8, %rcx\n"
                 "2:\n\t"
                 "testq %rcx, %rcx\n\t"
                 "jz 3f\n\t"
                 "decq %rcx\n\t"
                 "movq (%rdx,%rcx,8), %rax\n\t"
                 "movq %rax, (%rsp,%rcx,8)\n\t"
                 "jmp 2b\n"
                 "3:\n\t"
                 "movq %rsp, -64(%rbp)\n\t"
                 "movq 0(%rsp), %rcx\n\t"
                 "movq 8(%rsp), %rdx\n\t"
                 "movq 16(%rsp), %r8\n\t"
                 "movq 24(%rsp), %r9\n\t"
                 "movabsq $0x5EA1ED015EA1ED01, %rbx\n\t"
                 "movabsq $0x5EA1ED025EA1ED02, %rsi\n\t"
                 "movabsq $0x5EA1ED035EA1ED03, %rdi\n\t"
                 "movabsq $0x5EA1ED045EA1ED04, %r12\n\t"
                 "movabsq $0x5EA1ED055EA1ED05, %r13\n\t"
                 "movabsq $0x5EA1ED065EA1ED06, %r14\n\t"
                 "movabsq $0x5EA1ED075EA1ED07, %r15\n\t"
                 "callq *16(%rbp)\n\t"
                 "movq 40(%rbp), %r10\n\t"
                 "movl %eax, 0(%r10)\n\t"
                 "movq -64(%rbp), %rax\n\t"
                 "subq %rsp, %rax\n\t"
                 "movl %eax, 4(%r10)\n\t"
                 "xorl %eax, %eax\n\t"
                 "movabsq $0x5EA1ED015EA1ED01, %r11\n\t"
                 "cmpq %r11, %rbx\n\t"
                 "jne 4f\n\t"
                 "movabsq $0x5EA1ED025EA1ED02, %r11\n\t"
                 "cmpq %r11, %rsi\n\t"
                 "jne 4f\n\t"
                 "movabsq $0x5EA1ED035EA1ED03, %r11\n\t"
                 "cmpq %r11, %rdi\n\t"
                 "jne 4f\n\t"
                 "movabsq $0x5EA1ED045EA1ED04, %r11\n\t"
                 "cmpq %r11, %r12\n\t"
                 "jne 4f\n\t"
                 "movabsq $0x5EA1ED055EA1ED05, %r11\n\t"
                 "cmpq %r11, %r13\n\t"
                 "jne 4f\n\t"
                 "movabsq $0x5EA1ED065EA1ED06, %r11\n\t"
                 "cmpq %r11, %r14\n\t"
                 "jne 4f\n\t"
                 "movabsq $0x5EA1ED075EA1ED07, %r11\n\t"
                 "cmpq %r11, %r15\n\t"
                 "jne 4f\n\t"
                 "movl $1, %eax\n"
                 "4:\n\t"
                 "movl %eax, 8(%r10)\n\t"
                 "leaq -56(%rbp), %rsp\n\t"
                 "popq %r15\n\t"
                 "popq %r14\n\t"
                 "popq %r13\n\t"
                 "popq %r12\n\t"
                 "popq %rdi\n\t"
                 "popq %rsi\n\t"
                 "popq %rbx\n\t"
                 "popq %rbp\n\t"
                 "ret");
}

// For the probe's own check: a function that breaks the contract by
// clobbering RBX.
extern "C" __attribute__((naked)) std::int32_t kit_clobbers_rbx() {
    asm volatile("xorl %ebx, %ebx\n\t"
                 "movl $7, %eax\n\t"
                 "ret");
}
#else
extern "C" __attribute__((naked)) void kit_probe_call(const void*, const Arg*, Arg, ProbeResult*) {
    asm volatile("pushl %ebp\n\t"
                 "movl %esp, %ebp\n\t"
                 "pushl %ebx\n\t"
                 "pushl %esi\n\t"
                 "pushl %edi\n\t"
                 "movl 16(%ebp), %ecx\n\t" // count
                 "movl 12(%ebp), %edx\n\t" // arguments
                 "leal 0(,%ecx,4), %eax\n\t"
                 "subl %eax, %esp\n\t"
                 "andl $-16, %esp\n\t"
                 "addl %eax, %esp\n\t"
                 "movl %esp, %ebx\n\t" // the stack pointer the callee must leave
                 "1:\n\t"
                 "testl %ecx, %ecx\n\t"
                 "jz 2f\n\t"
                 "decl %ecx\n\t"
                 "pushl (%edx,%ecx,4)\n\t"
                 "jmp 1b\n"
                 "2:\n\t"
                 "movl $0x5EA1ED01, %esi\n\t"
                 "movl $0x5EA1ED02, %edi\n\t"
                 "call *8(%ebp)\n\t"
                 "movl 20(%ebp), %ecx\n\t"
                 "movl %eax, 0(%ecx)\n\t"
                 "movl %ebx, %eax\n\t"
                 "subl %esp, %eax\n\t"
                 "movl %eax, 4(%ecx)\n\t"
                 "xorl %eax, %eax\n\t"
                 "cmpl $0x5EA1ED01, %esi\n\t"
                 "jne 3f\n\t"
                 "cmpl $0x5EA1ED02, %edi\n\t"
                 "jne 3f\n\t"
                 "movl $1, %eax\n"
                 "3:\n\t"
                 "movl %eax, 8(%ecx)\n\t"
                 "leal -12(%ebp), %esp\n\t"
                 "popl %edi\n\t"
                 "popl %esi\n\t"
                 "popl %ebx\n\t"
                 "popl %ebp\n\t"
                 "ret");
}
#endif

namespace {

using u8 = std::uint8_t;

// An argument slot holding a pointer.
Arg ptr(const void* p) {
    return reinterpret_cast<Arg>(p);
}

// The names in a loaded DLL's export directory.
std::set<std::string> export_names(HMODULE module) {
    std::set<std::string> names;
    const auto* base = reinterpret_cast<const u8*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (entry.Size == 0) return names;
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* name_rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.insert(reinterpret_cast<const char*>(base + name_rvas[i]));
    return names;
}

// Probes the exports of one DLL and remembers which it probed.
class Probe {
  public:
    Probe(wintest::Suite& t, const char* file) : t_(t), file_(file), dll_(file) {}

    bool loaded() const { return dll_.loaded(); }

    // Calls `name` with `args`; checks the stack and, when `expected` is
    // given, the result. Returns the result.
    std::int32_t operator()(const char* name, std::initializer_list<Arg> args,
                            std::optional<std::int32_t> expected = std::nullopt) {
        probed_.insert(name);
        const void* fn = dll_.entry<const void*>(name);
        if (fn == nullptr) {
            t_.check(false, "%s: %s found by plain name", file_, name);
            return -1;
        }
        const std::vector<Arg> values(args);
        ProbeResult r{};
        kit_probe_call(fn, values.data(), static_cast<Arg>(values.size()), &r);
        const bool result_ok = !expected || r.value == *expected;
#if defined(_WIN64)
        t_.check(r.esp_delta == 0 && r.registers == 1 && result_ok,
                 "%s: %s(%u arguments) left the stack pointer in place (%+d), kept the "
                 "nonvolatile registers (%s), returned %d%s",
                 file_, name, static_cast<unsigned>(values.size()), r.esp_delta,
                 r.registers == 1 ? "yes" : "no", r.value,
                 expected ? (result_ok ? " as expected" : " (unexpected)") : "");
#else
        t_.check(r.esp_delta == 0 && r.registers == 1 && result_ok,
                 "%s: %s(%u arguments) removed its %u argument bytes (stack %+d), kept ESI/EDI "
                 "(%s), returned %d%s",
                 file_, name, static_cast<unsigned>(values.size()),
                 static_cast<unsigned>(4 * values.size()), r.esp_delta,
                 r.registers == 1 ? "yes" : "no", r.value,
                 expected ? (result_ok ? " as expected" : " (unexpected)") : "");
#endif
        return r.value;
    }

    // Checks that every name the DLL exports was probed.
    void all_probed() {
        const HMODULE module = GetModuleHandleA(file_);
        const std::set<std::string> names = module ? export_names(module) : std::set<std::string>{};
        std::string missing;
        for (const std::string& name : names)
            if (probed_.count(name) == 0) missing += " " + name;
        t_.check(!names.empty() && missing.empty(), "%s: all %u exports probed%s%s", file_,
                 static_cast<unsigned>(names.size()),
                 missing.empty() ? "" : "; not probed:", missing.c_str());
    }

  private:
    wintest::Suite& t_;
    const char* file_;
    wintest::Library dll_;
    std::set<std::string> probed_;
};

#if defined(_WIN64)
// The probe itself: six arguments (two on the stack) must arrive in order
// and come back balanced, and a function that clobbers RBX must be caught,
// or the probe would prove nothing.
__attribute__((noinline)) std::int32_t sum6(std::int32_t a, std::int32_t b, std::int32_t c,
                                            std::int32_t d, std::int32_t e, std::int32_t f) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}

void probe_self_check(wintest::Suite& t) {
    const Arg args[] = {1, 2, 3, 4, 5, 6};
    ProbeResult kept{}, clobbered{};
    kit_probe_call(reinterpret_cast<const void*>(&sum6), args, 6, &kept);
    kit_probe_call(reinterpret_cast<const void*>(&kit_clobbers_rbx), args, 0, &clobbered);
    t.check(kept.value == 91 && kept.esp_delta == 0 && kept.registers == 1,
            "probe: six arguments arrive in order and the stack comes back in place (%d, %+d)",
            kept.value, kept.esp_delta);
    t.check(clobbered.value == 7 && clobbered.registers == 0,
            "probe: a function that clobbers RBX is caught (%d)", clobbered.value);
}
#else
// The probe itself: a stdcall function must come back balanced, a cdecl one
// with the same arguments must not, or the probe would prove nothing.
std::int32_t KIT_CALL stdcall_sum(std::int32_t a, std::int32_t b) {
    return a + b;
}
__attribute__((cdecl)) std::int32_t cdecl_sum(std::int32_t a, std::int32_t b) {
    return a + b;
}

void probe_self_check(wintest::Suite& t) {
    const Arg args[] = {40, 2};
    ProbeResult callee_pops{}, caller_pops{};
    kit_probe_call(reinterpret_cast<const void*>(&stdcall_sum), args, 2, &callee_pops);
    kit_probe_call(reinterpret_cast<const void*>(&cdecl_sum), args, 2, &caller_pops);
    t.check(callee_pops.value == 42 && callee_pops.esp_delta == 0 && callee_pops.registers == 1,
            "probe: a stdcall function comes back balanced (%d, %+d)", callee_pops.value,
            callee_pops.esp_delta);
    t.check(caller_pops.value == 42 && caller_pops.esp_delta == 8,
            "probe: a cdecl function leaves its 8 argument bytes (%d, %+d)", caller_pops.value,
            caller_pops.esp_delta);
}
#endif

void zarvel(wintest::Suite& t, Probe& z) {
    // Port exports. COM1 holds the EM4150 simulator, COM2 the T5557 one.
    const std::int32_t h1 = z("opencomm", {ptr("COM1:9600,N,8,1")});
    z("closecomm", {h1});
    std::int32_t index = -1;
    const std::int32_t found = z("auto_open", {ptr(&index)});
    t.check(found > 0 && index == 0, "zarvel.dll: auto_open found the reader on COM1 (%d)", index);
    if (found > 0) z("closecomm", {found}, 1);
    const std::int32_t h = z("auto_init", {0, 9600});
    if (!t.check(h > 0, "zarvel.dll: COM1 open (%d)", h)) return;

    // Control.
    std::int32_t first = 0, second = 0, third = 0;
    z("turn_on", {h}, 0);
    z("turn_off", {h}, 0);
    z("readersta", {h, ptr(&first), ptr(&second), ptr(&third)}, 0);
    z("dv_beep", {h, 10}, 0);

    // Tag commands; those of other families get the reader's "no tag".
    u8 buffer[64] = {};
    const u8 password[4] = {0, 0, 0, 0};
    const u8 block[16] = {};
    const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    z("rdid_4100", {h, ptr(buffer)});
    z("rdid_4150", {h, ptr(buffer)}, 0);
    z("csc_4150", {h, ptr(password)});
    z("rd_4150", {h, 3, 24, ptr(buffer)}, 0);
    z("wr_4150", {h, 24, 8, ptr(data)});
    z("wsc_4150", {h, ptr(password), ptr(password)});
    z("rdid_ib", {h, ptr(buffer)});
    z("lsc_ib91", {h, ptr(block)});
    z("rd_ib91", {h, 0, 8, ptr(buffer)});
    z("wr_ib91", {h, 0, 8, ptr(data)});
    z("wsc_ib91", {h, 0x40, ptr(block)});
    z("rd_ib92", {h, 0, 8, ptr(buffer)});
    z("wr_ib92", {h, 0, 8, ptr(data)});
    z("rdid_t5557", {h, ptr(buffer)});
    z("rdpage_t5557", {h, 1, 8, ptr(buffer)});
    z("rd_t5557", {h, 1, 2, 4, ptr(buffer)});
    z("wr_t5557", {h, 1, 2, 4, ptr(data)});
    z("lsc_t5557", {h, ptr(password)});
    z("wsc_t5557", {h, 2, ptr(password)});

    // Utilities.
    const char source[] = "abc";
    char destination[4] = "xyz";
    z("memcpy", {ptr(source), ptr(destination), 3});
    z("zarvel_memcpy", {ptr(source), ptr(destination), 3});
    z("strtohex", {ptr("12AB"), ptr(buffer), 2}, 0);
    char text[8] = {};
    z("hextostr", {ptr(data), ptr(text), 2}, 0);
    z("hextoint", {ptr("1A2B"), 4}, 0x1A2B);
    z("zarvel_status_text", {34}); // a text pointer: only the stack is checked
    z("closecomm", {h}, 1);
}

void mwic(wintest::Suite& t, Probe& m, const wintest::Seeds& seeds) {
    const wintest::Serial4 serial = {0x11, 0x22, 0x33, 0x44};
    const wintest::Password4 password = wintest::card_password(serial, seeds);
    const std::array<u8, 3> psc = {password[0], password[1], password[2]};
    const wintest::CardImage card = wintest::CardImage::sle4442("stack-sle4442", serial, psc);
    if (!t.check(card.written() && card.insert(), "mwic_32.dll: SLE4442 image written")) return;
    const std::int32_t d = m("auto_init", {0, 9600});
    if (!t.check(d > 0, "mwic_32.dll: reader open (%d)", d)) return;
    u8 buffer[32] = {};
    char text[8] = {};
    const u8 data[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    m("dv_beep", {d, 10}, 0);
    m("asc_hex", {ptr("12AB"), ptr(buffer), 2}, 0);
    m("hex_asc", {ptr(data), ptr(text), 2}, 0);
    m("srd_4442", {d, 28, 4, ptr(buffer)}, 0);
    m("csc_4442", {d, 3, ptr(psc.data())}, 0);
    m("swr_4442", {d, 60, 4, ptr(data)}, 0);
    m("wsc_4442", {d, 3, ptr(psc.data())}, 0); // the same code again
    m("ic_exit", {d}, 0);
    m("mwic_status_text", {-107}); // a text pointer: only the stack is checked

    const wintest::CardImage c64 = wintest::CardImage::at24c64("stack-at24c64");
    if (!t.check(c64.written() && c64.insert(), "mwic_32.dll: AT24C64 image written")) return;
    const std::int32_t dc = m("auto_init", {0, 9600});
    m("swr_24c64", {dc, 100, 4, ptr(data)}, 0);
    m("srd_24c64", {dc, 100, 4, ptr(buffer)}, 0);
    m("ic_exit", {dc}, 0);
}

void brisal(wintest::Suite& t, Probe& b, const kit::Zarvel& z, const kit::Mwic& m,
            const wintest::Seeds& seeds) {
    u8 record[24] = {0x4B, 0x45, 0x59};
    u8 uid[4] = {};
    u8 header[2] = {0x00, 0x00};
    u8 records[4 * 8] = {};
    u8 extension[17] = {};
    std::int32_t count = 4;
    std::int32_t first = 0;
    const u8 data[4] = {0x21, 0x22, 0x23, 0x24};

    // RF cards, on ports opened through zarvel.dll. The tags are issued with
    // their card passwords so that the writes run to the end.
    const std::int32_t h = z.auto_init(0, 9600);
    const std::int32_t h2 = z.auto_init(1, 9600);
    if (t.check(h > 0 && h2 > 0, "brisal.dll: COM1 and COM2 open (%d, %d)", h, h2)) {
        b("brisal_seal", {ptr(record)}, 0);
        b("brisal_status_text", {255}); // a text pointer: only the stack is checked
        b("brisal_issue_4150", {h}, 0);
        b("brisal_issue_t5557", {h2}, 0);
        b("wrkey_4150", {h, ptr(record)}, 0);
        b("rdkey_4150", {h, ptr(record)}, 0);
        b("wr_csc_4150", {h, 21, 4, ptr(data)}, 0);
        b("wr_csc_4150", {h, 15, 4, ptr(data)}, -1); // reserved words: refused at once
        b("wrdata_4150", {h, ptr(header)}, 0);
        b("rdrec_4150", {h, ptr(records), ptr(&count), ptr(&first), ptr(extension)}, 0);
        b("wrkey_t5557", {h2, ptr(record)}, 0);
        b("rdkey_t5557", {h2, ptr(record)}, 0);
        b("brisal_wrkey_4150_uid", {h, ptr(record), ptr(uid)}, 0);
        b("brisal_wrkey_t5557_uid", {h2, ptr(record), ptr(uid)}, 0);
    }
    z.closecomm(h);
    z.closecomm(h2);

    // Contact cards, in readers opened through mwic_32.dll.
    const wintest::Serial4 serial = {0x55, 0x66, 0x77, 0x88};
    const wintest::Password4 password = wintest::card_password(serial, seeds);
    const wintest::CardImage card = wintest::CardImage::sle4442(
        "stack-brisal-sle4442", serial, {password[0], password[1], password[2]});
    const std::int32_t d = card.written() && card.insert() ? m.auto_init(0, 9600) : -1;
    if (t.check(d > 0, "brisal.dll: contact reader open on an SLE4442 (%d)", d)) {
        // Issued already (0), or a contact library without wsc_4442
        // (BRISAL_NOT_SUPPORTED, -3): either way the stack is checked.
        b("brisal_issue_4442", {d});
        b("wrkey_4442", {d, ptr(record)}, 0);
        b("rdkey_4442", {d, ptr(record)}, 0);
        b("brisal_wrkey_4442_uid", {d, ptr(record), ptr(uid)}, 0);
        m.ic_exit(d);
    }
    const wintest::CardImage c64 = wintest::CardImage::at24c64("stack-brisal-at24c64");
    const std::int32_t dc = c64.written() && c64.insert() ? m.auto_init(0, 9600) : -1;
    if (t.check(dc > 0, "brisal.dll: contact reader open on an AT24C64 (%d)", dc)) {
        count = 4;
        first = 0;
        b("wrdata_c64", {dc, ptr(header)}, 0);
        b("rdrec_c64", {dc, ptr(records), ptr(&count), ptr(&first), ptr(extension)}, 0);
        m.ic_exit(dc);
    }
}

} // namespace

int main() {
    wintest::Suite t("stdcall_stack_test");
    probe_self_check(t);
    const auto seeds = wintest::expected_seeds(0, nullptr);
    if (!t.check(seeds.has_value(), "seeds readable")) return t.finish();

    Probe b(t, "brisal.dll");
    Probe z(t, "zarvel.dll");
    Probe m(t, "mwic_32.dll");
    if (!t.check(b.loaded() && z.loaded() && m.loaded(), "the three DLLs load by name"))
        return t.finish();
    zarvel(t, z);
    mwic(t, m, *seeds);
    const kit::Zarvel zarvel_calls;
    const kit::Mwic mwic_calls;
    if (t.check(zarvel_calls.complete() && mwic_calls.complete(),
                "Zarvel and mwic_32 entries for the card setup bound"))
        brisal(t, b, zarvel_calls, mwic_calls, *seeds);
    z.all_probed();
    m.all_probed();
    b.all_probed();
    return t.finish();
}
