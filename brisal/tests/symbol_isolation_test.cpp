// Zarvel and mwic_32 export the same names auto_init and dv_beep. Loaded
// into one process in either order, each with global symbols, every call
// must still reach its own library: Zarvel's through its port, mwic_32's
// through its virtual reader, and Zarvel's auto_open through its own
// auto_init and turn_off.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "kit_abi.h"
#include "rfsim.h"

namespace {

using AutoInit = int32_t(KIT_CALL*)(int32_t, int32_t);
using DvBeep = int32_t(KIT_CALL*)(int32_t, int32_t);
using AutoOpen = int32_t(KIT_CALL*)(int32_t*);
using Close = int32_t(KIT_CALL*)(int32_t);

struct Library {
    void* handle;
    template <class F> F get(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
};

void run(bool zarvel_first) {
    rfsim::PtyServer reader;
    for (const char* v : {"ZARVEL_COM2", "ZARVEL_COM3", "ZARVEL_COM4"})
        setenv(v, "/nonexistent", 1);
    setenv("ZARVEL_COM1", reader.slave_path().c_str(), 1);
    const auto card = std::filesystem::temp_directory_path() /
                      ("isolation-card-" + std::to_string(getpid()) + ".json");
    ASSERT_EQ(std::system((std::string(MWIC_CARD_TOOL) + " new-sle4442 --force " + card.string() +
                           " > /dev/null")
                              .c_str()),
              0);
    setenv("MWIC_CARD", card.c_str(), 1);

    const char* first = zarvel_first ? "libzarvel.so" : "libmwic_32.so";
    const char* second = zarvel_first ? "libmwic_32.so" : "libzarvel.so";
    void* a = dlopen(first, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(a, nullptr) << dlerror();
    void* b = dlopen(second, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(b, nullptr) << dlerror();
    Library zarvel{zarvel_first ? a : b};
    Library mwic{zarvel_first ? b : a};

    // mwic_32: a device handle from the virtual reader, and a beep that puts
    // nothing on the RF reader's line.
    const int32_t device = mwic.get<AutoInit>("auto_init")(0, 9600);
    EXPECT_GT(device, 0);
    EXPECT_EQ(mwic.get<DvBeep>("dv_beep")(device, 10), 0);
    EXPECT_EQ(reader.received(), "");
    mwic.get<Close>("ic_exit")(device);

    // Zarvel: a port handle, and a beep frame on the line.
    const int32_t port = zarvel.get<AutoInit>("auto_init")(0, 9600);
    ASSERT_GT(port, 0);
    EXPECT_EQ(zarvel.get<DvBeep>("dv_beep")(port, 10), 0);
    EXPECT_EQ(reader.received(), "~0027020A9C\r");
    zarvel.get<Close>("closecomm")(port);

    // auto_open opens through its own auto_init and probes with turn_off.
    reader.clear_requests();
    int32_t index = -1;
    const int32_t found = zarvel.get<AutoOpen>("auto_open")(&index);
    EXPECT_GT(found, 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(reader.received(), "~00260028\r");
    zarvel.get<Close>("closecomm")(found);
    std::filesystem::remove(card);
}

} // namespace

TEST(SymbolIsolation, ZarvelLoadedFirst) {
    run(true);
}
TEST(SymbolIsolation, ContactReaderLoadedFirst) {
    run(false);
}
