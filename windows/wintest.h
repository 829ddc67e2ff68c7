// A small test harness for the Windows test programs that run under Wine.
//
// Each program prints one line per check ("ok" or "FAIL" with what was
// expected) and exits 0 only when every check passed, so a driver can count
// programs by their exit codes. Libraries are loaded by file name and their
// entries bound by plain export name, as an application binds them.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace wintest {

class Suite {
  public:
    explicit Suite(const char* name) : name_(name) { std::printf("== %s\n", name); }

    // Records one check; `what` names it, printf-style.
    bool check(bool passed, const char* what, ...) __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, what);
        std::printf("%s ", passed ? "ok  " : "FAIL");
        std::vprintf(what, args);
        std::printf("\n");
        std::fflush(stdout);
        va_end(args);
        (passed ? passed_ : failed_) += 1;
        return passed;
    }

    // Records a check that cannot be made here, with the reason in `what`.
    void skip(const char* what) {
        std::printf("skip %s\n", what);
        std::fflush(stdout);
    }

    // Prints the tally and returns the program's exit code.
    int finish() const {
        std::printf("== %s: %d passed, %d failed\n", name_.c_str(), passed_, failed_);
        return failed_ == 0 && passed_ > 0 ? 0 : 1;
    }

  private:
    std::string name_;
    int passed_ = 0;
    int failed_ = 0;
};

// True when running under Wine, whose ntdll exports wine_get_version.
inline bool under_wine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Milliseconds elapsed since construction, on a clock independent of the
// code under test.
class Stopwatch {
  public:
    long long elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A DLL loaded by file name for the lifetime of the object.
class Library {
  public:
    explicit Library(const char* file) : module_(LoadLibraryA(file)) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (module_ != nullptr) FreeLibrary(module_);
    }

    bool loaded() const { return module_ != nullptr; }

    // The entry exported under exactly `name` (no decoration), as the
    // function-pointer type Fn, or nullptr.
    template <typename Fn> Fn entry(const char* name) const {
        if (module_ == nullptr) return nullptr;
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

  private:
    HMODULE module_;
};

} // namespace wintest
