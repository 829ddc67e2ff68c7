// The lock system's side of the PMS link over a whole record stream: the
// record parser, the link logic (start-up, keep-alive, end) and the key
// handler, with the clock injected and a card desk that only counts.
//
// Input: the bytes the PMS sends (STX, record, ETX, ...).
//
// Checks: every record the lock system would send frames (a KA always fits
// in a record, whatever the request held); key requests reach the handler
// only while the link is alive; every request handed on gets exactly one KA,
// with a known status; a request refused by its fields or by planning never
// reaches a card.
#include <set>
#include <string>

#include "fuzz_support.h"
#include "pmslink/keys.h"
#include "pmslink/link.h"
#include "pmslink/record.h"

namespace {

using namespace pmslink;

frontdesk::LocalTime fixed_now() {
    return {{2026, 12, 12, 10, 15}, 0};
}

// Counts what reaches a card; every card operation succeeds.
struct CountingDesk : CardDesk {
    int writes = 0;
    int reads = 0;
    CardResult write_key(const KeyOrder&) override {
        ++writes;
        return {Outcome::ok, 0, "success", "1A2B3C4D", std::nullopt, writes};
    }
    CardResult read_key(const EncoderEntry&, const std::string&) override {
        ++reads;
        return {Outcome::bad_key, 255, "bad checksum", "1A2B3C4D", std::nullopt, 0};
    }
    void note_checkout(const std::string&, const std::string&, const std::string&) override {}
    void note_unanswered(std::int64_t) override {}
};

Settings settings() {
    Settings s;
    s.encoders = {{"1", "desk-a", frontdesk::Card::em4150, ""},
                  {"2", "desk-b", frontdesk::Card::t5557, ""}};
    return s;
}

void check_sent(const Record& record) {
    FUZZ_CHECK(frame(record).has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Settings kSettings = settings();
    CountingDesk desk;
    MemoryRoomSerials serials;
    KeyHandler handler(kSettings, desk, serials, fixed_now);
    std::set<std::string> once;
    Link link(LinkIdentity{}, fixed_now, &once);
    for (const Record& r : link.start_answer())
        check_sent(r);

    RecordParser parser;
    const auto result = parser.feed(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const Record& incoming : result.records) {
        const bool alive_before = link.alive();
        const Link::Step step = link.receive(incoming);
        for (const Record& r : step.send)
            check_sent(r);
        for (const Record& request : step.requests) {
            FUZZ_CHECK(alive_before || link.alive());
            FUZZ_CHECK(is_key_request(request.type));
            const int touched = desk.writes + desk.reads;
            const Plan plan = handler.plan(request);
            const Record ka = handler.carry_out(plan);
            check_sent(ka);
            FUZZ_CHECK(ka.type == "KA");
            const std::string as = ka.get("AS");
            FUZZ_CHECK(as == kAnswerOk || as == kAnswerBusy || as == kAnswerUnprocessable ||
                       as == kAnswerNotDone);
            FUZZ_CHECK(request_fault(ka) == std::nullopt);
            if (plan.answer || request_fault(request))
                FUZZ_CHECK(desk.writes + desk.reads == touched);
        }
    }
    for (const Record& r : link.stop())
        check_sent(r);
    return 0;
}
