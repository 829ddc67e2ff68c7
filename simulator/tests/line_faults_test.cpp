// The seeded line faults on their own: what each knob does to the bytes, that
// a seed gives the same faults again, and the tag's trip out of the field.
#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>

#include "rfsim.h"

using namespace rfsim;

namespace {

// A request as the host sends it, and its reply as the reader renders it.
const std::string kRequest =
    "~0021320300112233445566778899AABBCCDDEEFF00112233445566778899AABB1F\r";
// Tests compare whole outputs against kRequest and kReply, so any applied fault shows as a
// difference.
const std::string kReply = "~00000000AB\r";

// Cycles through 18 characters, the hex digits then '~' and '\r', so the frame marks get faulted
// too. n = 20 gives "0123456789ABCDEF~\r01".
std::string some_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>("0123456789ABCDEF~\r"[i % 18]);
    return s;
}

// Feeds `frames` requests through and returns everything each side got.
struct Traffic {
    std::string to_reader, to_host;
};
// Each frame passes host to reader through receive, then reader to host through reply. reply
// always gets the same parsed Request, whatever receive made of the bytes.
Traffic run(LineFaults& line, Field& field, int frames) {
    Traffic t;
    const Request request{0x0021, "x"};
    for (int i = 0; i < frames; ++i) {
        t.to_reader += line.receive(kRequest);
        t.to_host += line.reply(kRequest, &request, kReply, field);
    }
    return t;
}

} // namespace

// `crossing` counts every byte offered in that direction, faulted or not.
TEST(LineFaults, NoFaultsChangeNothing) {
    LineFaults line(LineFaultSettings{});
    Field field;
    const Traffic t = run(line, field, 3);
    EXPECT_EQ(t.to_reader, kRequest + kRequest + kRequest);
    EXPECT_EQ(t.to_host, kReply + kReply + kReply);
    const auto c = line.counts();
    EXPECT_EQ(c.requests_sent, 3u);
    EXPECT_EQ(c.requests_altered, 0u);
    EXPECT_EQ(c.replies, 3u);
    EXPECT_EQ(c.replies_altered, 0u);
    EXPECT_EQ(c.to_reader.crossing, 3 * kRequest.size());
    EXPECT_EQ(c.to_host.crossing, 3 * kReply.size());
}

// Both directions use drop, insert and flip, plus silences and cut replies, so the seed is checked
// against every fault kind at once.
TEST(LineFaults, TheSeedDecidesEveryFault) {
    const LineFaultSettings base{.to_reader = {.drop = 0.02, .insert = 0.02, .flip = 0.05},
                                 .to_host = {.drop = 0.02, .insert = 0.02, .flip = 0.05},
                                 .silence = 0.1,
                                 .silence_max = 3,
                                 .cut = 0.1};
    auto traffic = [&](std::uint64_t seed) {
        LineFaultSettings s = base;
        s.seed = seed;
        LineFaults line(s);
        Field field;
        return run(line, field, 200);
    };
    // Runs a and b share seed 42 and must match byte for byte; c differs only in the seed and must
    // differ.
    const Traffic a = traffic(42), b = traffic(42), c = traffic(43);
    EXPECT_EQ(a.to_reader, b.to_reader);
    EXPECT_EQ(a.to_host, b.to_host);
    EXPECT_NE(a.to_reader, c.to_reader);
    EXPECT_NE(a.to_host, c.to_host);
    // Chunking does not matter: the same bytes one at a time fault alike.
    LineFaultSettings s = base;
    s.seed = 42;
    LineFaults line(s);
    std::string one_by_one;
    for (int i = 0; i < 200; ++i)
        for (const char ch : kRequest)
            one_by_one += line.receive({&ch, 1});
    // No reply calls come between these receives, yet the result equals a.to_reader. The
    // host-to-reader faults therefore depend on neither chunk size nor reply().
    EXPECT_EQ(one_by_one, a.to_reader);
}

// At rate 1, drop removes every byte, and insert adds exactly one new byte before each original,
// so the originals sit at the odd positions. flip changes exactly one bit in every byte.
TEST(LineFaults, EachByteFaultAtFullRate) {
    const std::string in = some_bytes(500);
    struct Case {
        const char* name;
        ByteFaults faults;
    };
    const Case cases[] = {
        {"drop", {.drop = 1}},
        {"insert", {.insert = 1}},
        {"flip", {.flip = 1}},
    };
    for (const auto& c : cases) {
        LineFaults line(LineFaultSettings{.seed = 5, .to_reader = c.faults});
        const std::string out = line.receive(in);
        const auto counts = line.counts().to_reader;
        if (c.faults.drop == 1) {
            EXPECT_TRUE(out.empty()) << c.name;
            EXPECT_EQ(counts.dropped, in.size()) << c.name;
        } else if (c.faults.insert == 1) {
            ASSERT_EQ(out.size(), 2 * in.size()) << c.name;
            for (std::size_t i = 0; i < in.size(); ++i)
                EXPECT_EQ(out[2 * i + 1], in[i]) << c.name << " byte " << i;
            EXPECT_EQ(counts.inserted, in.size()) << c.name;
        } else {
            ASSERT_EQ(out.size(), in.size()) << c.name;
            for (std::size_t i = 0; i < in.size(); ++i)
                EXPECT_EQ(std::popcount(static_cast<unsigned char>(out[i] ^ in[i])), 1)
                    << c.name << " byte " << i;
            EXPECT_EQ(counts.flipped, in.size()) << c.name;
        }
    }
}

TEST(LineFaults, RatesAreKept) {
    // 200,000 bytes at 1 % each: about 2,000 of each, well within 10 %.
    LineFaults line(
        LineFaultSettings{.seed = 9, .to_reader = {.drop = 0.01, .insert = 0.01, .flip = 0.01}});
    const std::string in = some_bytes(200'000);
    (void)line.receive(in);
    const auto c = line.counts().to_reader;
    for (const auto n : {c.dropped, c.inserted, c.flipped}) {
        EXPECT_GT(n, 1800u);
        EXPECT_LT(n, 2200u);
    }
}

// silence = 1 swallows the reply whole and counts it as silenced. cut = 1 always leaves a
// non-empty proper prefix of the reply and counts it as both cut and altered.
TEST(LineFaults, SilenceAndCutReplies) {
    Field field;
    const Request request{0x0022, ""};
    {
        LineFaults line(LineFaultSettings{.silence = 1});
        line.receive(kRequest);
        EXPECT_EQ(line.reply(kRequest, &request, kReply, field), "");
        EXPECT_EQ(line.counts().replies_silenced, 1u);
    }
    {
        LineFaults line(LineFaultSettings{.cut = 1});
        for (int i = 0; i < 50; ++i) {
            const std::string out = line.reply(kRequest, &request, kReply, field);
            EXPECT_FALSE(out.empty());
            EXPECT_LT(out.size(), kReply.size());
            EXPECT_EQ(out, kReply.substr(0, out.size()));
        }
        EXPECT_EQ(line.counts().replies_cut, 50u);
        EXPECT_EQ(line.counts().replies_altered, 50u);
    }
    {
        // A silence lasts 1 to silence_max replies: 2 on average for 3, so
        // about twice as many replies are lost as with 1.
        auto silenced = [&](int silence_max) {
            LineFaults line(
                LineFaultSettings{.seed = 3, .silence = 0.02, .silence_max = silence_max});
            for (int i = 0; i < 20000; ++i)
                (void)line.reply(kRequest, &request, kReply, field);
            return static_cast<double>(line.counts().replies_silenced);
        };
        // 20,000 replies at 0.02 start about 400 silences. With silence_max = 1 each lasts one
        // reply, hence the 300 to 500 window.
        const double one = silenced(1), three = silenced(3);
        EXPECT_GT(one, 300);
        EXPECT_LT(one, 500);
        EXPECT_GT(three / one, 1.7);
        EXPECT_LT(three / one, 2.2);
    }
}

// The count rises only when the bytes the reader took differ from what receive passed on and the
// reader still parsed a request. A fresh line per case keeps the counts apart.
TEST(LineFaults, AlteredRequestsThatPassAreCounted) {
    LineFaults line(LineFaultSettings{});
    Field field;
    const Request request{0x0021, "x"};
    std::string altered = kRequest;
    altered[10] = '9';
    struct Case {
        const char* name;
        std::string taken;
        const Request* parsed;
        std::uint64_t counted;
    };
    const Case cases[] = {
        {"as sent", kRequest, &request, 0},
        {"altered, refused by the reader", altered, nullptr, 0},
        {"altered, carried out", altered, &request, 1},
    };
    for (const auto& c : cases) {
        LineFaults fresh(LineFaultSettings{});
        fresh.receive(kRequest);
        fresh.reply(c.taken, c.parsed, kReply, field);
        EXPECT_EQ(fresh.counts().altered_requests_accepted, c.counted) << c.name;
    }
}

// With tag_leave = 1, each password command sends the tag away right after its reply. With
// away_min = away_max = 2 the tag returns on the second reply call after that, whether or not the
// call carries a parsed request.
TEST(LineFaults, TheTagLeavesAfterAPasswordCommandAndComesBack) {
    Field field;
    field.set_log({});
    Em4150 tag({1, 2, 3, 4}, {9, 9, 9, 9});
    ASSERT_EQ(tag.login({9, 9, 9, 9}), ZARVEL_OK);
    field.insert(tag);
    // The field's login is set through modify, so the tag is logged in while in the field. The
    // missing login after its return is then the trip's doing.
    field.modify<Em4150>([](Em4150& t) { t.login({9, 9, 9, 9}); });
    LineFaults line(LineFaultSettings{.tag_leave = 1, .away_min = 2, .away_max = 2});
    const Request read{0x0022, "0318"}, csc{0x0020, "09090909"};

    line.reply("", &read, kReply, field); // not a password command: stays
    EXPECT_FALSE(field.empty());
    EXPECT_EQ(line.reply("", &csc, kReply, field), kReply); // the reply still goes out
    EXPECT_TRUE(field.empty());
    ASSERT_TRUE(line.away_tag());
    EXPECT_EQ(std::get<Em4150>(*line.away_tag()).serial(), (Bytes4{1, 2, 3, 4}));

    line.reply("", &read, kReply, field); // the first request finds no tag
    EXPECT_TRUE(field.empty());
    line.reply("", nullptr, kReply, field); // a refused frame counts as well
    ASSERT_FALSE(field.empty());
    EXPECT_FALSE(field.get<Em4150>()->logged_in()); // it was away: no login
    EXPECT_FALSE(line.away_tag());
    const auto c = line.counts();
    EXPECT_EQ(c.tag_departures, 1u);
    EXPECT_EQ(c.tag_returns, 1u);

    // bring_back ends a trip at once; a tag put in meanwhile is kept.
    line.reply("", &csc, kReply, field);
    ASSERT_TRUE(field.empty());
    EXPECT_TRUE(line.bring_back(field));
    EXPECT_FALSE(field.empty());
    line.reply("", &csc, kReply, field);
    field.insert(T5557());
    // bring_back returns false and leaves the field alone when another tag was put in meanwhile.
    EXPECT_FALSE(line.bring_back(field));
    EXPECT_TRUE(field.get<T5557>());
}

// Each row breaks one rule: a rate outside 0 to 1, silence_max or away_min below 1, or away_min
// above away_max.
TEST(LineFaults, BadSettingsAreRefused) {
    const LineFaultSettings cases[] = {
        {.to_reader = {.drop = -0.1}},
        {.to_host = {.flip = 1.5}},
        {.silence = 2},
        {.cut = -1},
        {.tag_leave = 1.01},
        {.silence_max = 0},
        {.away_min = 0},
        {.away_min = 4, .away_max = 3},
    };
    for (const auto& s : cases)
        EXPECT_THROW(LineFaults{s}, std::invalid_argument);
}
