// Key requests: room mapping, validity, the card serial number per room, the
// answers to failures, and that refused requests never reach a card.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fake_desk.h"
#include "pmslink/keys.h"

using namespace pmslink;
using namespace pmslink::testing_support;

namespace {

// The result is dereferenced unchecked, so each test text must parse.
Record rec(const std::string& text) {
    return *parse_text(text);
}

// Each test gets a fresh desk, fresh in-memory serials, and a handler whose clock always reads
// fixed_now.
struct Fixture : testing::Test {
    Settings settings = test_settings();
    FakeDesk desk;
    MemoryRoomSerials serials;
    KeyHandler handler{settings, desk, serials, fixed_now};
};

using Keys = Fixture;

// For room 206 new keys go 1, 2 and duplicates keep 1, 2; room 207 counts on its own from 1. The
// KM request takes 3, the next number of RN 206, and stores it for 206.
TEST_F(Keys, NewKeyRaisesTheSerialAndDuplicateKeepsIt) {
    const std::vector<std::pair<std::string, int>> steps = {
        {"KR|KC1|KTN|RN206|GD261214|", 1}, {"KR|KC1|KTD|RN206|GD261214|", 1},
        {"KR|KC1|KTN|RN206|GD261214|", 2}, {"KR|KC1|KTD|RN206|GD261214|", 2},
        {"KR|KC1|KTN|RN207|GD261214|", 1}, {"KM|KC1|RN206|RO207|GD261214|", 3},
    };
    for (const auto& [text, serial] : steps) {
        Record ka = handler.handle(rec(text));
        EXPECT_EQ(ka.get("AS"), "OK") << text << ": " << ka.get("CT");
        ASSERT_FALSE(desk.writes.empty());
        EXPECT_EQ(desk.writes.back().key.card_serial, serial) << text;
    }
    // "1/2/6" is RN206 split into area 1, floor 2 and room 6.
    EXPECT_EQ(serials.current("1/2/6"), 3);
}

// RN0206 and RN206 name the same door, so the second new key gets 2 rather than 1.
TEST_F(Keys, OneDoorOneCountWhateverTheSpelling) {
    handler.handle(rec("KR|KC1|KTN|RN206|GD261214|"));
    handler.handle(rec("KR|KC1|KTN|RN0206|GD261214|"));
    ASSERT_EQ(desk.writes.size(), 2u);
    EXPECT_EQ(desk.writes[1].key.card_serial, 2);
}

// A duplicate key for a room without a count still writes serial 1 and stores it.
TEST_F(Keys, DuplicateOfARoomWithoutKeysStartsAtOne) {
    EXPECT_EQ(handler.handle(rec("KR|KC1|KTD|RN301|GD261214|")).get("AS"), "OK");
    EXPECT_EQ(desk.writes.back().key.card_serial, 1);
    EXPECT_EQ(serials.current("1/3/1"), 1);
}

// Two threads each issue 50 new keys for one room. 100 distinct numbers and a final count of 100
// show that no read-raise-store of the serial interleaved with another; 100 stays below the wrap
// at 255.
TEST_F(Keys, TwoEncodersNeverIssueOneNumberTwice) {
    std::vector<std::thread> desks;
    for (const char* kc : {"1", "2"})
        desks.emplace_back([&, kc] {
            for (int i = 0; i < 50; ++i)
                handler.handle(rec(std::string("KR|KC") + kc + "|KTN|RN206|GD261214|"));
        });
    for (auto& t : desks)
        t.join();
    std::set<int> numbers;
    for (const KeyOrder& o : desk.writes)
        numbers.insert(o.key.card_serial);
    EXPECT_EQ(numbers.size(), 100u);
    EXPECT_EQ(serials.current("1/2/6"), 100);
}

// 255 wraps to 1 rather than 0, so 0, the number of a room without keys, is never issued.
TEST(Serial, WrapsFrom255ToOne) {
    EXPECT_EQ(next_serial(0), 1);
    EXPECT_EQ(next_serial(254), 255);
    EXPECT_EQ(next_serial(255), 1);
}

// The checkout time is set after the handler is built; the expected 11:30 shows the handler reads
// settings per request.
TEST_F(Keys, OrderCarriesPlaceValidityAndEncoder) {
    settings.checkout_hour = 11;
    settings.checkout_minute = 30;
    handler.handle(rec("KR|KC2|KTN|RN1517|WS7|GD261214|"));
    ASSERT_EQ(desk.writes.size(), 1u);
    const KeyOrder& o = desk.writes[0];
    EXPECT_EQ(o.reader, "desk-b");
    EXPECT_EQ(o.card, frontdesk::Card::t5557);
    EXPECT_EQ(o.key.hotel, "333033");
    // RN1517 splits with the last two digits as room 17 and the rest as floor 15, under area 1.
    EXPECT_EQ((std::tuple{o.key.area, o.key.floor, o.key.room}), (std::tuple{1, 15, 17}));
    EXPECT_EQ(o.key.valid_from, (frontdesk::DateTime{2026, 12, 12, 10, 15}));
    // Without DT the key ends on the GD date 26-12-14 at the configured checkout hour and minute.
    EXPECT_EQ(o.key.valid_to, (frontdesk::DateTime{2026, 12, 14, 11, 30}));
    EXPECT_EQ(o.workstation, "7");
    EXPECT_EQ(o.operation, "pms-new-key");
}

TEST_F(Keys, DepartureTimeAsTheInterfaceAndBridgesWriteIt) {
    const std::vector<std::pair<const char*, std::pair<int, int>>> cases = {
        {"DT12:00", {12, 0}},  // the interface's own HH:MM
        {"DT1130", {11, 30}},  // bridges: HHMM
        {"DT093045", {9, 30}}, // and HHMMSS, the seconds dropped
        {"DT23:59", {23, 59}},
    };
    for (const auto& [dt, want] : cases) {
        Record ka = handler.handle(rec(std::string("KR|KC1|KTN|RN206|GD261214|") + dt + "|"));
        EXPECT_EQ(ka.get("AS"), "OK") << dt << ": " << ka.get("CT");
        ASSERT_FALSE(desk.writes.empty());
        const frontdesk::DateTime& to = desk.writes.back().key.valid_to;
        // Only the hour and minute are compared; seconds in the HHMMSS form are dropped.
        EXPECT_EQ((std::pair{to.hour, to.minute}), want) << dt;
    }
}

// One refused request, with its expected AS and CT.
struct Refusal {
    const char* request;
    const char* as;
    const char* ct;
};

// Every case answers UR, and the empty desk and zero serial checked after the loop show that none
// of them reached a card or raised a count.
TEST_F(Keys, RefusalsNeverTouchACard) {
    const std::vector<Refusal> cases = {
        {"KR|KC9|KTN|RN206|GD261214|", "UR", "Unknown key encoder 9"},
        {"KR|KTN|RN206|GD261214|", "UR", "Request names no key encoder KC"},
        {"KR|KC1|KTN|RN99999|GD261214|", "UR", "Unknown room 99999"},
        {"KR|KC1|KTN|RN20A|GD261214|", "UR", "Unknown room 20A"},
        {"KR|KC1|KTN|GD261214|", "UR", "Request lacks the room number RN"},
        {"KR|KC1|KTO|RN206|GD261214|", "UR", "One-shot keys are not supported"},
        {"KR|KC1|KTX|RN206|GD261214|", "UR", "Unknown key type KT \"X\""},
        {"KR|KC1|KTN|RN206|", "UR", "Request lacks the departure date GD"},
        {"KR|KC1|KTN|RN206|GD261332|", "UR", "Bad departure date GD \"261332\""},
        {"KR|KC1|KTN|RN206|GD270229|", "UR", "Bad departure date GD \"270229\""},
        {"KR|KC1|KTN|RN206|GD261214|DT2460|", "UR", "Bad departure time DT \"2460\""},
        {"KR|KC1|KTN|RN206|GD261214|DT24:00|", "UR", "Bad departure time DT \"24:00\""},
        {"KR|KC1|KTN|RN206|GD261214|DT12.00|", "UR", "Bad departure time DT \"12.00\""},
        {"KR|KC1|KTN|RN206|GD261214|DT1:00|", "UR", "Bad departure time DT \"1:00\""},
        {"KR|KC1|KTN|RN206|GD261212|DT1015|", "UR", "Departure 26-12-12 10:15 has passed"},
        {"KM|KC1|RN900|RO206|GD261214|", "UR", "Unknown room 900"},
        {"KZ|KC7|", "UR", "Unknown key encoder 7"},
    };
    for (const auto& c : cases) {
        Record ka = handler.handle(rec(c.request));
        EXPECT_EQ(ka.get("AS"), c.as) << c.request;
        EXPECT_EQ(ka.get("CT"), c.ct) << c.request;
        // However long the echoed value, CT stays within kMaxClearText.
        EXPECT_LE(ka.get("CT").size(), kMaxClearText);
    }
    EXPECT_EQ(desk.writes.size(), 0u);
    EXPECT_EQ(desk.reads, 0);
    EXPECT_EQ(serials.current("1/2/6"), 0);
}

// Fields that could not be echoed or journalled safely are refused before
// any card: the KA then always fits, and leaves the faulty field out.
TEST_F(Keys, FieldsOutsideTheirRulesAreRefusedBeforeAnyCard) {
    // A WS far beyond its 64-character limit.
    const std::string ws1940 = "KR|KC1|KTD|RN206|WS" + std::string(1940, 'w') + "|GD261214|";
    struct FieldRefusal {
        std::string request;
        std::string ct;
    };
    // WS, GN and an unknown id such as XX are each limited to 64 characters and G# to 32; control
    // bytes, DEL and 0xff are refused; a repeated KC is refused too. The last case shows that
    // these checks also apply to KD.
    const std::vector<FieldRefusal> cases = {
        {ws1940, "Field WS is longer than 64 characters"},
        {"KR|KC1|KTN|RN206|WS\x01\x7f\xff|GD261214|", "Field WS holds a non-printable character"},
        {"KR|KC1|KTN|RN206|G#" + std::string(33, '7') + "|GD261214|",
         "Field G# is longer than 32 characters"},
        {"KR|KC1|KTN|RN206|GN" + std::string(65, 'n') + "|GD261214|",
         "Field GN is longer than 64 characters"},
        {"KR|KC1|KTN|RN206|GNA\tB|GD261214|", "Field GN holds a non-printable character"},
        {"KR|KC1|KC2|KTN|RN206|GD261214|", "Field KC appears twice"},
        {"KR|KC1|KTN|RN206|XX" + std::string(65, 'x') + "|GD261214|",
         "Field XX is longer than 64 characters"},
        {"KD|KC1|RN206|WS\x1b|", "Field WS holds a non-printable character"},
    };
    for (const auto& c : cases) {
        const Record ka = handler.handle(rec(c.request));
        EXPECT_EQ(ka.get("AS"), "UR") << c.ct;
        EXPECT_EQ(ka.get("CT"), c.ct);
        // The refusal must still frame and must pass request_fault itself, which shows the faulty
        // field was left out of the echo.
        EXPECT_TRUE(frame(ka).has_value()) << c.ct;
        EXPECT_EQ(request_fault(ka), std::nullopt) << c.ct << ": the KA echoes a faulty field";
    }
    EXPECT_EQ(desk.writes.size(), 0u);
    EXPECT_EQ(serials.current("1/2/6"), 0);

    // At their limits, and a guest's name in the PMS's own letters, they pass.
    const Record ka = handler.handle(rec("KR|KC1|KTN|RN206|WS" + std::string(64, 'w') + "|G#" +
                                         std::string(32, '7') + "|GNM\xfcller|GD261214|"));
    // Values exactly at 64 and 32 characters pass, and byte 0xfc in the guest name is accepted
    // where 0xff in WS was not.
    EXPECT_EQ(ka.get("AS"), "OK") << ka.get("CT");
    EXPECT_EQ(ka.get("WS").size(), 64u);
    EXPECT_EQ(desk.writes.size(), 1u);
}

// Each card Outcome maps to its AS and CT; only failed puts the desk's result code into the text.
// Every answer echoes KC, WS and G# and never carries $2.
TEST_F(Keys, CardFailuresGetTheirAnswer) {
    const std::vector<std::tuple<Outcome, const char*, const char*>> cases = {
        {Outcome::busy, "BY", "Encoder busy, try again"},
        {Outcome::no_card, "NG", "No card presented in time"},
        {Outcome::not_verified, "NG", "Key written but not verified"},
        {Outcome::unreachable, "NG", "Encoder not reachable"},
        {Outcome::failed, "NG", "Card operation failed (result 34)"},
    };
    for (const auto& [outcome, as, ct] : cases) {
        // Set before each request, since FakeDesk answers every operation with next.
        desk.next = CardResult{outcome, 34, "frame failure", "", std::nullopt, 0};
        Record ka = handler.handle(rec("KR|KC1|KTN|RN206|WS3|G#9|GD261214|"));
        EXPECT_EQ(ka.get("AS"), as);
        EXPECT_EQ(ka.get("CT"), ct);
        EXPECT_EQ(ka.get("KC"), "1");
        EXPECT_EQ(ka.get("WS"), "3");
        EXPECT_EQ(ka.get("G#"), "9");
        EXPECT_EQ(ka.find("$2"), nullptr);
    }
}

// FakeDesk's on_card keeps the key of the last successful write, so KZ reads back the first
// request. DT comes back as HH:MM, and $2 is the card id taken from desk.next.
TEST_F(Keys, ReadAnswersTheRoomAndDeparture) {
    handler.handle(rec("KR|KC1|KTN|RN206|GD261214|DT11:00|"));
    Record ka = handler.handle(rec("KZ|KC1|WS4|"));
    EXPECT_EQ(ka.get("AS"), "OK");
    EXPECT_EQ(ka.get("RN"), "206");
    EXPECT_EQ(ka.get("GD"), "261214");
    EXPECT_EQ(ka.get("DT"), "11:00");
    EXPECT_EQ(ka.get("$2"), "1A2B3C4D");
    EXPECT_EQ(ka.get("CT"), "Key for room 206 until 26-12-14 11:00");
}

// With nothing written FakeDesk answers bad_key, which the handler reports as NG.
TEST_F(Keys, ReadOfABlankCardIsNG) {
    Record ka = handler.handle(rec("KZ|KC1|"));
    EXPECT_EQ(ka.get("AS"), "NG");
    EXPECT_EQ(ka.get("CT"), "No valid key on the card");
}

// KD reaches only note_checkout, with the room as given; no card is written.
TEST_F(Keys, CheckoutIsJournalledWithoutACard) {
    Record ka = handler.handle(rec("KD|KC1|RN206|WS2|"));
    EXPECT_EQ(ka.get("AS"), "OK");
    EXPECT_EQ(desk.checkouts, std::vector<std::string>{"206"});
    EXPECT_EQ(desk.writes.size(), 0u);
}

TEST(Plan, OneReadingOfTheClockDecides) {
    // A clock that moves on a minute at every reading: a departure one minute
    // after the planning reading is accepted, and stays accepted while the
    // request is carried out.
    Settings settings = test_settings();
    FakeDesk desk;
    MemoryRoomSerials serials;
    int readings = 0;
    // The clock reads 10:15 first, then one minute later at each reading. The departure at 10:16
    // is one minute after the first reading, and valid_from being 15 shows the key is built from
    // that first reading.
    KeyHandler handler{settings, desk, serials, [&readings] {
                           frontdesk::LocalTime t = fixed_now();
                           t.minute.minute += readings++;
                           return t;
                       }};
    Record ka = handler.handle(rec("KR|KC1|KTN|RN206|GD261212|DT10:16|"));
    EXPECT_EQ(ka.get("AS"), "OK") << ka.get("CT");
    ASSERT_EQ(desk.writes.size(), 1u);
    EXPECT_EQ(desk.writes[0].key.valid_from.minute, 15);
}

// Planning these three valid requests yields no ready answer and changes nothing on the desk or in
// the serials.
TEST_F(Keys, PlanningTouchesNothing) {
    for (const char* text : {"KD|KC1|RN206|WS2|", "KR|KC1|KTN|RN206|GD261214|", "KZ|KC1|"}) {
        const Plan plan = handler.plan(rec(text));
        EXPECT_FALSE(plan.answer) << text;
    }
    EXPECT_TRUE(desk.checkouts.empty());
    EXPECT_EQ(desk.writes.size(), 0u);
    EXPECT_EQ(desk.reads, 0);
    EXPECT_EQ(serials.current("1/2/6"), 0);
}

// 60 'a' plus '|' comes back cut to 40 'a'; in "a|b" the '|' is replaced, so the answer still
// frames.
TEST(Answer, ClearTextIsCutAndFramingCharactersReplaced) {
    Record ka = answer(*parse_text("KR|KC1|"), "UR", std::string(60, 'a') + "|", fixed_now());
    EXPECT_EQ(ka.get("CT"), std::string(40, 'a'));
    EXPECT_TRUE(frame(answer(*parse_text("KR|"), "UR", "a|b", fixed_now())).has_value());
}

} // namespace
