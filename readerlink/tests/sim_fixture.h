// A reader simulator on a pseudo-terminal, mapped to COM1 for the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "rfsim.h"
#include "zarvel.h"

class SimulatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<rfsim::PtyServer>();
        setenv("ZARVEL_COM1", server_->slave_path().c_str(), 1);
        handle_ = auto_init(0, 9600);
        ASSERT_GT(handle_, 0);
    }
    void TearDown() override {
        if (handle_ > 0) closecomm(handle_);
    }

    // Makes the simulator answer the next requests with exactly `bytes`.
    void reply_with(const std::string& bytes) {
        rfsim::Faults f;
        f.raw_reply = bytes;
        server_->set_faults(f);
    }
    // A well-formed reply frame with this status and data.
    static std::string frame(std::uint8_t status, std::vector<std::uint8_t> data) {
        return rfsim::render_reply({status, std::move(data)}, {});
    }
    std::string last_request() const {
        auto all = server_->requests();
        return all.empty() ? std::string() : all.back();
    }

    std::unique_ptr<rfsim::PtyServer> server_;
    int32_t handle_ = -1;
};

// Milliseconds taken by f().
template <class F> long long elapsed_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}
