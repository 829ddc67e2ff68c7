// The layer's operations on RF tags, through a real pseudo-terminal to the
// reader simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "brisal.h"
#include "frontdesk.h"
#include "rfsim.h"
#include "rfsim_field.h"

namespace {

using namespace std::chrono_literals;
using frontdesk::Card;
using frontdesk::Outcome;

constexpr rfsim::Bytes4 kSerial = {0x1A, 0x2B, 0x3C, 0x4D};

// Each test gets its own simulated reader behind a pseudo-terminal and a layer reader opened on
// it. Tests that need a different simulated reader call start() again, which replaces both.
class RfLayerTest : public ::testing::Test {
  protected:
    void SetUp() override { start(std::make_shared<rfsim::Reader>()); }

    // The checksum seeds and the port variable are set before the layer reader is built, so it
    // opens with them. The old layer reader is released before the assignment below replaces the
    // server it was talking to.
    void start(std::shared_ptr<rfsim::Reader> reader) {
        setenv("BRISAL_CRC8_SEED", "0x5D", 1);
        setenv("BRISAL_CRC16_SEED", "0xC0DE", 1);
        reader_.reset();
        server_ = std::make_unique<rfsim::PtyServer>(std::move(reader));
        // The port name "COM1" is resolved through the ZARVEL_COM1 variable to the terminal's
        // path. The RfReaderOpen test relies on the same lookup with ZARVEL_COM9.
        setenv("ZARVEL_COM1", server_->slave_path().c_str(), 1);
        reader_ = std::make_unique<frontdesk::RfReader>("COM1");
    }
    // The layer reader is closed explicitly. The server, declared first, is destroyed after it.
    void TearDown() override { reader_.reset(); }

    // Puts a factory EM4150 into the field and gives it this installation's
    // password through the layer, as a front desk issues a card.
    void insert_issued_em4150() {
        field().insert(rfsim::Em4150(kSerial));
        // An ASSERT in a void helper returns only from the helper. A test that calls it goes on
        // running after a failed issue.
        ASSERT_TRUE(frontdesk::issue_card(*reader_, Card::em4150).result.ok());
    }
    // The field belongs to the current server. After start() it is a new, empty field, so a tag
    // kept from before has to be inserted again.
    rfsim::Field& field() { return server_->field(); }
    // A two-day stay. Tests compare keys and records against this value, so any change here
    // changes every expected record.
    static frontdesk::Key guest() {
        frontdesk::Key key;
        key.room = 12;
        key.floor = 5;
        key.valid_from = {2026, 12, 12, 14, 0};
        key.valid_to = {2026, 12, 14, 12, 0};
        return key;
    }

    std::unique_ptr<rfsim::PtyServer> server_;
    std::unique_ptr<frontdesk::RfReader> reader_;
};

TEST_F(RfLayerTest, IssuesAFactoryEm4150ThenWritesAndReadsAVerifiedKey) {
    field().insert(rfsim::Em4150(kSerial)); // factory password 00 00 00 00
    // The first issue replaces the factory password with the installation's own.
    const auto issued = frontdesk::issue_card(*reader_, Card::em4150);
    ASSERT_TRUE(issued.result.ok()) << issued.result.meaning;
    // The card UID is kSerial's four bytes, in order, as upper-case hex.
    EXPECT_EQ(issued.card_uid, "1A2B3C4D");
    const rfsim::Bytes4 password = field().get<rfsim::Em4150>()->password();
    EXPECT_NE(password, rfsim::Bytes4{});
    // Issuing it again finds this installation's password and changes nothing.
    EXPECT_TRUE(frontdesk::issue_card(*reader_, Card::em4150).result.ok());
    EXPECT_EQ(field().get<rfsim::Em4150>()->password(), password);

    const auto written = frontdesk::write_key(*reader_, Card::em4150, guest());
    ASSERT_TRUE(written.result.ok()) << written.result.meaning;
    EXPECT_TRUE(written.verified);
    EXPECT_EQ(written.card_uid, "1A2B3C4D");
    const auto read = frontdesk::read_key(*reader_, Card::em4150);
    ASSERT_TRUE(read.result.ok()) << read.result.meaning;
    // The record read back must match byte for byte what the verified write reported writing.
    EXPECT_EQ(read.record, written.record);
    ASSERT_TRUE(read.key.has_value());
    EXPECT_EQ(*read.key, guest());
}

TEST_F(RfLayerTest, IssuesAFactoryT5557ThenWritesAVerifiedKey) {
    field().insert(rfsim::T5557(kSerial));
    const auto issued = frontdesk::issue_card(*reader_, Card::t5557);
    ASSERT_TRUE(issued.result.ok()) << issued.result.meaning;
    EXPECT_NE(field().get<rfsim::T5557>()->password(), rfsim::Bytes4{});
    const auto written = frontdesk::write_key(*reader_, Card::t5557, guest());
    ASSERT_TRUE(written.result.ok()) << written.result.meaning;
    EXPECT_TRUE(written.verified);
    EXPECT_EQ(frontdesk::read_key(*reader_, Card::t5557).key, guest());
}

// A card that is present is found by the operation's own first exchange: a
// verified write sends what the bare write and one read-back send, no probe.
TEST_F(RfLayerTest, VerifiedWriteSendsNoExchangeBeyondWriteAndReadBack) {
    insert_issued_em4150();
    // bytes is reused as the read buffer below, so its contents after these two calls are not
    // needed.
    frontdesk::Record bytes = frontdesk::to_record(guest());
    server_->clear_requests();
    ASSERT_EQ(wrkey_4150(reader_->handle(), bytes.data()), 0);
    ASSERT_EQ(rdkey_4150(reader_->handle(), bytes.data()), 0);
    // This is the number of requests one bare library write plus one bare read put on the wire.
    // The layer's verified write must send exactly that many.
    const std::size_t wire = server_->requests().size();

    server_->clear_requests();
    const auto written =
        frontdesk::write_key(*reader_, Card::em4150, guest(), {.wait = {.timeout = 5s}});
    ASSERT_TRUE(written.verified) << written.result.meaning;
    EXPECT_EQ(written.card_uid, "1A2B3C4D");
    EXPECT_EQ(server_->requests().size(), wire);
}

TEST_F(RfLayerTest, WrongSiteKeyIsAFailureWithItsMeaning) {
    // The tag is created with a password that is not the installation's, so the password exchange
    // fails. The failure surfaces as reader code 2 with its meaning text.
    field().insert(rfsim::Em4150(kSerial, {1, 2, 3, 4}));
    const auto written = frontdesk::write_key(*reader_, Card::em4150, guest());
    EXPECT_EQ(written.result.outcome, Outcome::failed);
    EXPECT_EQ(written.result.code, 2);
    EXPECT_NE(written.result.meaning.find("password refused"), std::string::npos);
    EXPECT_FALSE(written.verified);
}

// A reader that answers a word write with success and stores nothing: the
// write returns 0, the card keeps its old record.
TEST_F(RfLayerTest, WriteThatDidNotReachTheCardIsNotVerified) {
    insert_issued_em4150();
    // The tag is copied now because start() below discards this server's field along with it.
    const rfsim::Em4150 tag = *field().get<rfsim::Em4150>();
    auto lying = std::make_shared<rfsim::Reader>();
    // This handler answers the one request code matched here with an empty reply. For every other
    // request it returns nullopt.
    lying->set_tag_handler([](const rfsim::Request& request) -> std::optional<rfsim::Reply> {
        if (request.code == 0x0021) return rfsim::Reply{};
        return std::nullopt;
    });
    start(lying);
    field().insert(tag);

    const auto written = frontdesk::write_key(*reader_, Card::em4150, guest());
    EXPECT_EQ(written.result.outcome, Outcome::not_verified);
    EXPECT_FALSE(written.verified);
    // rfind at position 0 checks that the meaning starts with kNotVerifiedMeaning; it may carry
    // more text after it.
    EXPECT_EQ(written.result.meaning.rfind(frontdesk::kNotVerifiedMeaning, 0), 0u)
        << written.result.meaning;

    // Without verification the same write passes for success: the check is
    // what catches it.
    const auto unchecked = frontdesk::write_key(*reader_, Card::em4150, guest(), {.verify = false});
    EXPECT_TRUE(unchecked.result.ok());
    EXPECT_FALSE(unchecked.verified);
}

TEST_F(RfLayerTest, NoCardAtOnceOrAfterTheWait) {
    // With no wait the empty field is reported at once, with status 1 and its full meaning text.
    const auto now = frontdesk::read_key(*reader_, Card::em4150);
    EXPECT_EQ(now.result.outcome, Outcome::no_card);
    EXPECT_EQ(now.result.code, 1);
    EXPECT_EQ(now.result.meaning, "reader status 0x01: no tag of that kind in the field");

    const auto start = std::chrono::steady_clock::now();
    const auto waited = frontdesk::read_key(*reader_, Card::em4150, {.timeout = 300ms});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(waited.result.outcome, Outcome::no_card);
    // The lower bound shows the layer kept polling for the whole timeout. The upper bound shows it
    // stopped soon after.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

TEST_F(RfLayerTest, WaitsForACardPresentedLater) {
    insert_issued_em4150();
    ASSERT_TRUE(frontdesk::write_key(*reader_, Card::em4150, guest()).result.ok());
    // The copy is taken after the write, so the card presented later carries the key.
    const rfsim::Em4150 card = *field().get<rfsim::Em4150>();
    field().remove();
    std::thread present([this, card] {
        std::this_thread::sleep_for(300ms);
        field().insert(card);
    });
    const auto read = frontdesk::read_key(*reader_, Card::em4150, {.timeout = 10s});
    // The thread is joined before the ASSERT below. An ASSERT returns from the test, and
    // destroying a joinable std::thread calls std::terminate.
    present.join();
    ASSERT_TRUE(read.result.ok()) << read.result.meaning;
    EXPECT_EQ(read.card_uid, "1A2B3C4D");
}

// The field stays empty, so only the stop request can end the 30 s wait. A result well under 5 s
// shows it did.
TEST_F(RfLayerTest, CancelEndsTheWait) {
    std::stop_source stop;
    std::thread cancel([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto read =
        frontdesk::read_key(*reader_, Card::em4150, {.timeout = 30s, .stop = stop.get_token()});
    const auto took = std::chrono::steady_clock::now() - start;
    cancel.join();
    EXPECT_EQ(read.result.outcome, Outcome::cancelled);
    EXPECT_LT(took, 5s);
}

TEST_F(RfLayerTest, CardKindsThatDoNotFitAreBadInput) {
    insert_issued_em4150();
    // Every call below must be refused before any request is sent, as the final check confirms.
    // That covers a card kind the operation does not serve, a count of 1016 and a negative count.
    server_->clear_requests();
    EXPECT_EQ(frontdesk::read_key(*reader_, Card::sle4442).result.outcome, Outcome::bad_input);
    EXPECT_EQ(frontdesk::mark_data_card(*reader_, Card::at24c64, 0).outcome, Outcome::bad_input);
    EXPECT_EQ(frontdesk::read_records(*reader_, Card::t5557, 0, 1).result.outcome,
              Outcome::bad_input);
    EXPECT_EQ(frontdesk::read_records(*reader_, Card::em4150, 0, 1016).result.outcome,
              Outcome::bad_input);
    EXPECT_EQ(frontdesk::read_records(*reader_, Card::em4150, 0, -1).result.outcome,
              Outcome::bad_input);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(RfLayerTest, UnknownCardKindIsBadInputAndNothingIsSent) {
    insert_issued_em4150();
    server_->clear_requests();
    // A Card value the layer does not recognize. Each entry point must refuse it without touching
    // the reader.
    const auto unknown = static_cast<Card>(7);
    EXPECT_EQ(frontdesk::read_key(*reader_, unknown).result.outcome, Outcome::bad_input);
    EXPECT_EQ(frontdesk::write_key(*reader_, unknown, guest()).result.outcome, Outcome::bad_input);
    EXPECT_EQ(frontdesk::wait_for_card(*reader_, unknown).result.outcome, Outcome::bad_input);
    EXPECT_EQ(frontdesk::issue_card(*reader_, unknown).result.outcome, Outcome::bad_input);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(RfLayerTest, OtherInstallationsChecksumIsBadChecksumWithTheBytes) {
    insert_issued_em4150();
    const auto written = frontdesk::write_key(*reader_, Card::em4150, guest());
    ASSERT_TRUE(written.result.ok()) << written.result.meaning;
    // Only the read runs under the other seed, and the seed is restored before any EXPECT can
    // fail. The raw record is still handed back, but no key is decoded from it.
    setenv("BRISAL_CRC8_SEED", "0x11", 1);
    const auto read = frontdesk::read_key(*reader_, Card::em4150);
    setenv("BRISAL_CRC8_SEED", "0x5D", 1);
    EXPECT_EQ(read.result.outcome, Outcome::bad_checksum);
    EXPECT_EQ(read.record, written.record);
    EXPECT_FALSE(read.key.has_value());
}

TEST_F(RfLayerTest, ReaderThatAnswersGarbageIsUnreachable) {
    insert_issued_em4150();
    rfsim::Faults garbage;
    // The fault corrupts the frame checksum of the simulator's answers. This is reported as
    // unreachable, unlike bad_checksum, which concerns the record's own checksum.
    garbage.bad_checksum = true;
    server_->set_faults(garbage);
    const auto read = frontdesk::read_key(*reader_, Card::em4150, {.timeout = 5s});
    EXPECT_EQ(read.result.outcome, Outcome::unreachable);
    const auto written = frontdesk::write_key(*reader_, Card::em4150, guest());
    EXPECT_EQ(written.result.outcome, Outcome::unreachable);
}

TEST_F(RfLayerTest, HeaderOnlyReadGoesThroughTheLibrary) {
    insert_issued_em4150();
    ASSERT_TRUE(frontdesk::write_key(*reader_, Card::em4150, guest()).result.ok());
    // A count of 0 asks for the header only. On a card holding a key, the library refuses with
    // code 50.
    const auto key_card = frontdesk::read_records(*reader_, Card::em4150, 0, 0);
    EXPECT_EQ(key_card.result.outcome, Outcome::failed);
    EXPECT_EQ(key_card.result.code, 50);

    // After marking with sequence byte 1, the header read succeeds, records stay empty, and first
    // gives where this card's records begin.
    ASSERT_TRUE(frontdesk::mark_data_card(*reader_, Card::em4150, 1).ok());
    const auto data_card = frontdesk::read_records(*reader_, Card::em4150, 0, 0);
    ASSERT_TRUE(data_card.result.ok()) << data_card.result.meaning;
    EXPECT_EQ(data_card.header[0], 0x0A);
    EXPECT_EQ(data_card.header[1], 1);
    EXPECT_EQ(data_card.first, 12); // a card with sequence byte 1 starts at record 12
    EXPECT_TRUE(data_card.records.empty());
    const auto two = frontdesk::read_records(*reader_, Card::em4150, 12, 2);
    ASSERT_TRUE(two.result.ok());
    EXPECT_EQ(two.records.size(), 2u);
}

TEST(RfReaderOpen, BadPortNamesAndMissingPorts) {
    // The port number must be 1 to 9 and the name must have the COM form. The name is matched
    // case-insensitively, as "com9" below shows.
    EXPECT_THROW(frontdesk::RfReader("COM0"), std::invalid_argument);
    EXPECT_THROW(frontdesk::RfReader("COM10"), std::invalid_argument);
    EXPECT_THROW(frontdesk::RfReader("/dev/ttyS0"), std::invalid_argument);
    setenv("ZARVEL_COM9", "/nonexistent/port", 1);
    try {
        frontdesk::RfReader reader("com9");
        FAIL() << "opened a missing port";
    } catch (const frontdesk::ReaderError& e) {
        EXPECT_LE(e.code(), 0);
        EXPECT_NE(std::string(e.what()).find("COM9"), std::string::npos);
    }
}

} // namespace
