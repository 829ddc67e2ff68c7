// With the heap failing, the exports return their failure status instead of
// throwing into a C caller: the port opens, which build strings, give -1; the
// reader commands need no heap and work as ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "failing_alloc.h"
#include "rfsim.h"
#include "rfsim_tags.h"
#include "zarvel.h"

namespace {

using kit::testing::FailingAllocations;

// A simulator reached through a long device path (a symbolic link in a
// scratch folder), as /dev/serial/by-id names are: too long to fit a string
// without the heap, so the open has to allocate.
class LongPathPort : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zarvel-alloc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_ = std::make_unique<rfsim::PtyServer>();
        const auto link = dir_ / "usb-Reader_RF125_serial_0001-if00-port0";
        std::filesystem::create_symlink(server_->slave_path(), link);
        for (const char* v : {"ZARVEL_COM1", "ZARVEL_COM2", "ZARVEL_COM3", "ZARVEL_COM4"})
            setenv(v, link.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
    std::unique_ptr<rfsim::PtyServer> server_;
};

TEST_F(LongPathPort, OpensReturnMinusOneWhenMemoryRunsOut) {
    struct Case {
        const char* name;
        int32_t (*open)();
    };
    const Case cases[] = {
        {"opencomm", [] { return opencomm("COM1:9600,N,8,1"); }},
        {"auto_init", [] { return auto_init(0, 9600); }},
        {"auto_open",
         [] {
             int32_t index = -7;
             return auto_open(&index);
         }},
    };
    for (const auto& c : cases) {
        int32_t result = 0;
        std::size_t refused = 0;
        {
            FailingAllocations failing;
            result = c.open();
            refused = failing.refused();
        }
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_GT(refused, 0u) << c.name << ": the open never reached the heap";
        // Nothing was left open: the port opens now.
        const int32_t handle = c.open();
        EXPECT_GT(handle, 0) << c.name;
        if (handle > 0) closecomm(handle);
    }
}

TEST_F(LongPathPort, CommandsNeedNoHeap) {
    server_->field().insert(rfsim::Em4150());
    const int32_t handle = auto_init(0, 9600);
    ASSERT_GT(handle, 0);
    FailingAllocations failing;
    uint8_t id[4] = {};
    EXPECT_EQ(turn_off(handle), 0);
    EXPECT_EQ(dv_beep(handle, 10), 0);
    EXPECT_EQ(rdid_4150(handle, id), 0);
    uint8_t text[8] = {};
    EXPECT_EQ(hextostr(id, reinterpret_cast<char*>(text), 4), 0);
    EXPECT_EQ(failing.refused(), 0u);
    EXPECT_NE(closecomm(handle), 0);
}

} // namespace
