// The link, replayed: each exchange of data/exchanges.txt runs on a fresh
// link with a fake card desk, and what the lock system sends must match the
// expected records exactly and in order.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_desk.h"
#include "pmslink/link.h"

using namespace pmslink;
using namespace pmslink::testing_support;

namespace {

// One named exchange from the data file, in file order.
struct Exchange {
    std::string name;
    std::vector<std::pair<char, std::string>> lines; // '<' or '>', record text
};

// A line "== name" starts an exchange, "< text" is a record the PMS sends and "> text" one the
// lock system must send; lines in any other form are ignored. Lines before any header go into an
// exchange named "unnamed", and a file that cannot be opened yields no exchanges.
std::vector<Exchange> load_exchanges() {
    std::ifstream in(PMSLINK_TEST_DATA "/exchanges.txt");
    std::vector<Exchange> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0) {
            out.push_back({line.substr(3), {}});
        } else if (line.size() > 2 && (line[0] == '<' || line[0] == '>') && line[1] == ' ') {
            if (out.empty()) out.push_back({"unnamed", {}});
            out.back().lines.emplace_back(line[0], line.substr(2));
        }
    }
    return out;
}

class Replay : public testing::TestWithParam<Exchange> {};

// Each received record appends the link's own replies first and then the handler's answer to each
// request. Every '>' line checks the next sent record, and the final check catches records sent
// beyond the last expected one.
TEST_P(Replay, SendsExactlyTheExpectedRecords) {
    const Exchange& ex = GetParam();
    Settings settings = test_settings();
    FakeDesk desk;
    MemoryRoomSerials serials;
    KeyHandler handler(settings, desk, serials, fixed_now);
    // A new link per exchange, so no handshake state leaks from one exchange into the next.
    Link link(settings.identity, fixed_now);
    std::vector<std::string> sent;
    std::size_t checked = 0;
    for (const auto& [dir, text] : ex.lines) {
        if (dir == '<') {
            auto record = parse_text(text);
            ASSERT_TRUE(record) << "bad test record: " << text;
            Link::Step step = link.receive(*record);
            for (const Record& r : step.send)
                sent.push_back(to_text(r));
            for (const Record& r : step.requests)
                sent.push_back(to_text(handler.handle(r)));
        } else {
            ASSERT_LT(checked, sent.size()) << ex.name << ": nothing sent, expected " << text;
            EXPECT_EQ(sent[checked], text) << ex.name;
            ++checked;
        }
    }
    EXPECT_EQ(checked, sent.size()) << ex.name << ": sent more than expected, next "
                                    << (checked < sent.size() ? sent[checked] : "");
}

// Characters other than letters and digits become '_', since gtest accepts only those in parameter
// names.
INSTANTIATE_TEST_SUITE_P(Exchanges, Replay, testing::ValuesIn(load_exchanges()),
                         [](const testing::TestParamInfo<Exchange>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// LS followed by LA completes the handshake, so the returned link is alive. The optional once set
// is shared by every link given it.
Link alive_link(std::set<std::string>* once = nullptr) {
    Link link(LinkIdentity{}, fixed_now, once);
    link.receive(*parse_text("LS|DA261212|TI101500|"));
    link.receive(*parse_text("LA|"));
    return link;
}

// Two sessions each send the unknown type GI and the unknown field QQ three times. Because once
// outlives each link, only two log lines result in all.
TEST(Link, UnknownTypesAndFieldsAreLoggedOnceAcrossSessions) {
    std::set<std::string> once;
    std::vector<std::string> log;
    for (int session = 0; session < 2; ++session) {
        Link link = alive_link(&once);
        for (int i = 0; i < 3; ++i) {
            for (const auto& line : link.receive(*parse_text("GI|RN206|")).log)
                log.push_back(line);
            auto step = link.receive(*parse_text("KR|KC1|KTN|RN206|GD261214|QQ1|"));
            EXPECT_EQ(step.requests.size(), 1u); // the request itself still counts
            for (const auto& line : step.log)
                log.push_back(line);
        }
    }
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("GI"), std::string::npos);
    EXPECT_NE(log[1].find("QQ"), std::string::npos);
}

// LE carries the date and time from fixed_now; once stopped, a second stop sends nothing.
TEST(Link, StopSendsLinkEndOnce) {
    Link link = alive_link();
    auto le = link.stop();
    ASSERT_EQ(le.size(), 1u);
    EXPECT_EQ(to_text(le[0]), "LE|DA261212|TI101500|");
    EXPECT_TRUE(link.stop().empty());
}

// LS on a live link sends 7 records and makes the link not alive, so requests are dropped until LA
// arrives.
TEST(Link, RepeatedLinkStartRestartsTheHandshake) {
    Link link = alive_link();
    auto step = link.receive(*parse_text("LS|"));
    EXPECT_EQ(step.send.size(), 7u);
    EXPECT_FALSE(link.alive());
    EXPECT_TRUE(link.receive(*parse_text("KR|KC1|")).requests.empty());
    link.receive(*parse_text("LA|"));
    EXPECT_TRUE(link.alive());
}

// From 1000 ms the delay doubles to 2000 and 4000, then stays capped at 5000; after reset it
// starts again at 1000.
TEST(Backoff, DoublesToTheBoundAndResets) {
    using std::chrono::milliseconds;
    Backoff b(milliseconds(1000), milliseconds(5000));
    std::vector<long> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(static_cast<long>(b.next().count()));
    EXPECT_EQ(got, (std::vector<long>{1000, 2000, 4000, 5000, 5000}));
    b.reset();
    EXPECT_EQ(b.next().count(), 1000);
}

} // namespace
