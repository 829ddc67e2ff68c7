// A reader simulator with virtual RF tags issued for this installation's
// seeds: the tag's password is the card password derived from its serial.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brisal.h"
#include "rfsim.h"
#include "rfsim_field.h"
#include "seeds.h"
#include "unlock.h"
#include "zarvel.h"

class RfKeyTest : public ::testing::Test {
  protected:
    using Record = std::array<uint8_t, 24>;

    void SetUp() override {
        setenv("BRISAL_CRC8_SEED", "0x5D", 1);
        setenv("BRISAL_CRC16_SEED", "0xC0DE", 1);
        server_ = std::make_unique<rfsim::PtyServer>();
        setenv("ZARVEL_COM1", server_->slave_path().c_str(), 1);
        handle_ = auto_init(0, 9600);
        ASSERT_GT(handle_, 0);
    }
    void TearDown() override { closecomm(handle_); }

    rfsim::Field& field() { return server_->field(); }

    // The card password of `serial` under the seeds in force now.
    static rfsim::Bytes4 password_for(const rfsim::Bytes4& serial) {
        const auto pw = brisal::derive_password(serial, *brisal::current_seeds());
        return {pw[0], pw[1], pw[2], pw[3]};
    }
    // A factory-fresh tag, issued for this installation through the export
    // (its exchanges are left out of requests()).
    void insert_em4150(const rfsim::Bytes4& serial = kSerial) {
        field().insert(rfsim::Em4150(serial));
        ASSERT_EQ(brisal_issue_4150(handle_), 0);
        clear();
    }
    void insert_t5557(const rfsim::Bytes4& serial = kSerial) {
        field().insert(rfsim::T5557(serial));
        ASSERT_EQ(brisal_issue_t5557(handle_), 0);
        clear();
    }
    static Record sample() {
        Record r{};
        for (size_t i = 0; i < 23; ++i)
            r[i] = static_cast<uint8_t>(0x30 + 3 * i);
        return r;
    }
    std::vector<std::string> requests() const { return server_->requests(); }
    void clear() { server_->clear_requests(); }

    static constexpr rfsim::Bytes4 kSerial = {0x1A, 0x2B, 0x3C, 0x4D};
    std::unique_ptr<rfsim::PtyServer> server_;
    int32_t handle_ = -1;
};
