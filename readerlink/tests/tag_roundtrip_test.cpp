// Tag commands round-tripped against the simulator's virtual tags.
#include "rfsim_field.h"
#include "sim_fixture.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// Copies any iterable container, such as rfsim::Bytes4 or a tag's word, into Bytes so EXPECT_EQ
// can compare it with a vector.
Bytes bytes(const auto& container) {
    return Bytes(container.begin(), container.end());
}

// The 1-Wire CRC-8 over all 8 ROM ID bytes is 0 when the last is right.
std::uint8_t crc8_maxim(const std::uint8_t* p, int n) {
    std::uint8_t reg = 0;
    for (int i = 0; i < n; ++i) {
        std::uint8_t b = p[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Each step shifts the register and the input right one bit, and mixes in the
            // reflected polynomial 0x8C when their low bits differed. For example, the single byte
            // 0x01 gives 0x5E.
            const bool mix = (reg ^ b) & 1;
            reg >>= 1;
            b >>= 1;
            if (mix) reg ^= 0x8C;
        }
    }
    return reg;
}
} // namespace

class TagRoundTrip : public SimulatorTest {
  protected:
    rfsim::Field& field() { return server_->field(); }
};

// After each insert the matching read-ID call must find that kind: five bytes for Em4100, four for
// Em4150, and eight for T5557 with the serial last. Each iButton gives an 8-byte ROM ID with first
// byte 0x02 or 0x08 and a CRC-8 of 0 over all eight bytes.
TEST_F(TagRoundTrip, IdsOfEachTagKind) {
    const rfsim::Bytes4 serial = {0x1A, 0x2B, 0x3C, 0x4D};
    std::uint8_t id[8] = {};

    field().insert(rfsim::Em4100({0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(rdid_4100(handle_, id), 0);
    EXPECT_EQ(Bytes(id, id + 5), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));

    field().insert(rfsim::Em4150(serial));
    EXPECT_EQ(rdid_4150(handle_, id), 0);
    EXPECT_EQ(Bytes(id, id + 4), bytes(serial));

    field().insert(rfsim::T5557(serial));
    EXPECT_EQ(rdid_t5557(handle_, id), 0);
    EXPECT_EQ(Bytes(id + 4, id + 8), bytes(serial)); // the serial is bytes 4 to 7
    EXPECT_EQ(id[0], 0xE0);                          // traceability data first

    for (const rfsim::Tag& tag : {rfsim::Tag(rfsim::Ds1991()), rfsim::Tag(rfsim::Ds1992())}) {
        field().insert(tag);
        // Zeroing before each iButton read keeps the previous tag's ID from passing these checks.
        std::fill(std::begin(id), std::end(id), 0);
        EXPECT_EQ(rdid_ib(handle_, id), 0);
        EXPECT_EQ(id[0], std::holds_alternative<rfsim::Ds1991>(tag) ? 0x02 : 0x08);
        EXPECT_EQ(crc8_maxim(id, 8), 0);
    }
}

// ZARVEL_STATUS_NO_TAG comes back both for an empty field and when only another family's tag is
// there.
TEST_F(TagRoundTrip, CommandsForAnAbsentTag) {
    std::uint8_t id[8] = {};
    EXPECT_EQ(rdid_4150(handle_, id), ZARVEL_STATUS_NO_TAG); // empty field
    field().insert(rfsim::Em4150());
    EXPECT_EQ(rdid_t5557(handle_, id), ZARVEL_STATUS_NO_TAG); // another family
    EXPECT_EQ(rdid_ib(handle_, id), ZARVEL_STATUS_NO_TAG);
}

// With a password set, writes are refused until csc_4150 succeeds. A wrong password fails and
// leaves them refused.
TEST_F(TagRoundTrip, Em4150WriteNeedsLogin) {
    const rfsim::Bytes4 password = {0x01, 0x02, 0x03, 0x04};
    field().insert(rfsim::Em4150({0x1A, 0x2B, 0x3C, 0x4D}, password));
    const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};

    EXPECT_EQ(wr_4150(handle_, 3, 8, data.data()), ZARVEL_STATUS_WRITE_REFUSED);
    // The refused write left word 3 at its zeros.
    EXPECT_EQ(bytes(field().get<rfsim::Em4150>()->word(3)), Bytes(4, 0x00));

    const std::uint8_t wrong[4] = {9, 9, 9, 9};
    EXPECT_NE(csc_4150(handle_, wrong), 0);
    EXPECT_EQ(wr_4150(handle_, 3, 8, data.data()), ZARVEL_STATUS_WRITE_REFUSED);

    EXPECT_EQ(csc_4150(handle_, password.data()), 0);
    EXPECT_EQ(wr_4150(handle_, 3, 8, data.data()), 0);
    Bytes back(8, 0);
    EXPECT_EQ(rd_4150(handle_, 3, 8, back.data()), 0);
    EXPECT_EQ(back, data);
    // Eight bytes written at word 3 fill words 3 and 4 at four bytes each, so word 4 holds the
    // second half.
    EXPECT_EQ(bytes(field().get<rfsim::Em4150>()->word(4)), (Bytes{0x01, 0x02, 0x03, 0x04}));
}

TEST_F(TagRoundTrip, Em4150PasswordChange) {
    const rfsim::Bytes4 old_pw = {0x01, 0x02, 0x03, 0x04}, new_pw = {0xA0, 0xB0, 0xC0, 0xD0};
    field().insert(rfsim::Em4150({0x1A, 0x2B, 0x3C, 0x4D}, old_pw));
    EXPECT_EQ(wsc_4150(handle_, old_pw.data(), new_pw.data()), 0);
    field().insert(*field().get<rfsim::Em4150>()); // out of the field and back: logged out
    // After the change only the new password logs in.
    EXPECT_NE(csc_4150(handle_, old_pw.data()), 0);
    EXPECT_EQ(csc_4150(handle_, new_pw.data()), 0);
}

// In password mode a page read still returns 0 but does not show the data, and writes fail until
// lsc_t5557 gets the right password.
TEST_F(TagRoundTrip, T5557PagesInPasswordMode) {
    const rfsim::Bytes4 serial = {0x55, 0x66, 0x77, 0x88}, password = {0x0A, 0x0B, 0x0C, 0x0D};
    field().insert(rfsim::T5557(serial, password, true));
    Bytes data(24);
    for (std::size_t i = 0; i < 24; ++i)
        data[i] = static_cast<std::uint8_t>(0x40 + i);

    EXPECT_NE(wr_t5557(handle_, 1, 2, 24, data.data()), 0); // no password presented
    Bytes page(24, 0xEE);
    EXPECT_EQ(rdpage_t5557(handle_, 0, 24, page.data()), 0);
    EXPECT_NE(page, data);

    const std::uint8_t wrong[4] = {1, 1, 1, 1};
    // The wrong login's result is not checked; only that the write after it still fails.
    lsc_t5557(handle_, wrong);
    EXPECT_NE(wr_t5557(handle_, 1, 2, 24, data.data()), 0);

    EXPECT_EQ(lsc_t5557(handle_, password.data()), 0);
    EXPECT_EQ(wr_t5557(handle_, 1, 2, 24, data.data()), 0);
    EXPECT_EQ(rdpage_t5557(handle_, 0, 24, page.data()), 0);
    EXPECT_EQ(page, data);
    // Block 1 holds the first four of the 24 bytes.
    EXPECT_EQ(bytes(field().get<rfsim::T5557>()->block(1)), (Bytes{0x40, 0x41, 0x42, 0x43}));
}

TEST_F(TagRoundTrip, Ds1992WriteAndReadBack) {
    field().insert(rfsim::Ds1992());
    const Bytes data = {0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(wr_ib92(handle_, 0x20, 5, data.data()), 0);
    Bytes back(5, 0);
    EXPECT_EQ(rd_ib92(handle_, 0x20, 5, back.data()), 0);
    EXPECT_EQ(back, data);
}

TEST_F(TagRoundTrip, Ds1991SubkeyWriteWithSelectorMasking) {
    field().insert(rfsim::Ds1991());
    // New ID and password for subkey 1: selector 0x41 travels as 40.
    std::uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<std::uint8_t>(0xA0 + i);
    // Selector 0x41 names subkey 1. The first eight of the 16 bytes become that subkey's ID, and
    // nothing else changes.
    EXPECT_EQ(wsc_ib91(handle_, 0x41, block), 0);
    const auto tag = field().get<rfsim::Ds1991>();
    EXPECT_EQ(bytes(tag->subkey(1).id), Bytes(block, block + 8));
    EXPECT_EQ(tag->subkey(0).id, rfsim::Ds1991::Id{}); // others untouched
    EXPECT_EQ(tag->subkey(2).id, rfsim::Ds1991::Id{});

    // Logged in with that block, the subkey's secure data takes a write.
    const Bytes data = {0x01, 0x02, 0x03};
    // 0x40 | 16 = 0x50.
    const int address = 0x40 | 16; // subkey 1, secure data offset 0
    // The login uses the same 16-byte block just written as the subkey's ID and password.
    EXPECT_EQ(lsc_ib91(handle_, block), 0);
    EXPECT_EQ(wr_ib91(handle_, address, 3, data.data()), 0);
    Bytes back(3, 0);
    EXPECT_EQ(rd_ib91(handle_, address, 3, back.data()), 0);
    EXPECT_EQ(back, data);
}
