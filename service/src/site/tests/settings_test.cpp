// The site's [[desk]] entries and a desk's [site] table, against the faults
// they must name.
#include <gtest/gtest.h>

#include <string>

#include "settings.h"
#include "wire.h"

using namespace keycardd;
using namespace keycardd::site;

namespace {

// A minimal local reader, appended wherever a file needs one to parse.
const std::string kReader = "[[reader]]\nname = \"rf\"\nkind = \"rf\"\nport = \"COM1\"\n";

Config parse(const std::string& text) {
    // The fixed path matters: relative token_file and ca_file values are resolved against
    // /etc/keycardd, and every fault message starts with this path.
    return parse_config(text, "/etc/keycardd/k.toml", site_config_keys());
}

} // namespace

TEST(SiteConfig, ASiteWithDesksNeedsNoLocalReader) {
    const Config c = parse("desk_offline_ms = 9000\n"
                           "[[desk]]\nname = \"desk-1\"\ntoken_file = \"desks/desk-1.token\"\n"
                           "readers = [\"rf\"]\n"
                           "[[desk]]\nname = \"desk-2\"\ntoken_file = \"/srv/d2.token\"\n");
    const auto site = site_settings(c);
    ASSERT_TRUE(site);
    ASSERT_EQ(site->desks.size(), 2u);
    // A relative token_file is joined to the config's folder: "desks/desk-1.token" becomes
    // "/etc/keycardd/desks/desk-1.token". An absolute one is kept as given.
    EXPECT_EQ(site->desks[0].token_file, "/etc/keycardd/desks/desk-1.token");
    EXPECT_EQ(site->desks[0].readers, std::vector<std::string>{"rf"});
    EXPECT_EQ(site->desks[1].token_file, "/srv/d2.token");
    EXPECT_EQ(site->desk_offline.count(), 9000);
    // A site with desks parses without any [[reader]], and with no [site] table there is no desk
    // side (null).
    EXPECT_TRUE(c.readers.empty());
    EXPECT_EQ(desk_settings(c), nullptr);
}

TEST(SiteConfig, ADeskNamesItsSiteAndMayHaveNoListen) {
    const Config c = parse("[site]\nurl = \"https://site.hotel.lan\"\ndesk = \"desk-1\"\n"
                           "token_file = \"desk-1.token\"\nca_file = \"ca.pem\"\n" +
                           kReader);
    const DeskSettings* d = desk_settings(c);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->https);
    EXPECT_EQ(d->host, "site.hotel.lan");
    EXPECT_EQ(d->port, 443);
    EXPECT_EQ(d->desk, "desk-1");
    EXPECT_EQ(d->token_file, "/etc/keycardd/desk-1.token");
    EXPECT_EQ(d->ca_file, "/etc/keycardd/ca.pem");
    // listen_given is set only when the file has a listen key, so a desk file may leave it out.
    EXPECT_FALSE(c.listen_given);
    EXPECT_TRUE(parse("listen = \"127.0.0.1:0\"\n" + kReader).listen_given);
}

TEST(SiteConfig, EveryFaultNamesItsLine) {
    const std::string desk = "[[desk]]\nname = \"desk-1\"\ntoken_file = \"d1\"\n";
    const std::string site = "[site]\ndesk = \"desk-1\"\ntoken_file = \"t\"\n";
    struct Case {
        std::string text;
        std::string expected; // the start of the message after "k.toml:"
    };
    const Case cases[] = {
        {"[[desk]]\ntoken_file = \"t\"\n", "1: a [[desk]] needs a name"},
        {"[[desk]]\nname = \"desk-1\"\n", "1: desk desk-1 needs a token_file"},
        {"[[desk]]\nname = \"desk 1\"\ntoken_file = \"t\"\n", "2: desk name \"desk 1\" must be"},
        {"[[desk]]\nname = \"d\"\ntoken_file = \"t\"\nport = 1\n",
         "4: unknown key 'port' in [[desk]]"},
        {desk + "[[desk]]\nname = \"desk-1\"\ntoken_file = \"d2\"\n",
         "4: duplicate desk name \"desk-1\""},
        {desk + "[[desk]]\nname = \"desk-2\"\ntoken_file = \"d1\"\n",
         "4: desk desk-2 shares its token_file"},
        {"[[desk]]\nname = \"d\"\ntoken_file = \"t\"\nreaders = [\"rf\", \"rf\"]\n",
         "4: reader \"rf\" is listed twice"},
        {"[[desk]]\nname = \"d\"\ntoken_file = \"t\"\nreaders = [\"a:b\"]\n",
         "4: reader name \"a:b\" must be"},
        {"desk_offline_ms = 10\n" + desk, "1: desk_offline_ms must lie in 1000 to 600000"},
        {"[[reader]]\nname = \"desk-1:rf\"\nkind = \"rf\"\nport = \"COM1\"\n",
         "2: reader name \"desk-1:rf\" must not hold ':'"},
        {"[site]\nurl = \"http://10.0.0.5:8787\"\ndesk = \"d\"\ntoken_file = \"t\"\n" + kReader,
         "2: the site at 10.0.0.5 must be reached over https://"},
        {"[site]\nurl = \"ftp://site\"\ndesk = \"d\"\ntoken_file = \"t\"\n" + kReader,
         "2: url must start with https://"},
        {"[site]\nurl = \"https://site/v1\"\ndesk = \"d\"\ntoken_file = \"t\"\n" + kReader,
         "2: url must be the site's address only"},
        {"[site]\nurl = \"https://site:0\"\ndesk = \"d\"\ntoken_file = \"t\"\n" + kReader,
         "2: url \"https://site:0\" has no valid port"},
        {"[site]\nurl = \"http://127.0.0.1:1\"\ntoken_file = \"t\"\n" + kReader,
         "1: [site] needs this desk's name"},
        {"[site]\nurl = \"http://127.0.0.1:1\"\ndesk = \"d\"\ntoken_file = \"t\"\n"
         "ca_file = \"c\"\n" +
             kReader,
         "2: ca_file is for an https:// site"},
        {"[site]\nurl = \"http://127.0.0.1:1\"\ndesk = \"d\"\ntoken_file = \"t\"\nx = 1\n" +
             kReader,
         "5: unknown key 'x' in [site]"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted:\n" << c.text;
        } catch (const ConfigError& e) {
            const std::string what = e.what();
            // rfind from position 0 returns 0 only when what starts with the path, the colon and
            // the expected text, so this checks a prefix.
            EXPECT_EQ(what.rfind("/etc/keycardd/k.toml:" + c.expected, 0), 0u)
                << "got: " << what << "\nfor:\n"
                << c.text;
        }
    }
}

TEST(SiteConfig, FaultsOfTheWholeFile) {
    const std::string desk = "[[desk]]\nname = \"desk-1\"\ntoken_file = \"d1\"\n";
    const std::string site =
        "[site]\nurl = \"http://127.0.0.1:8787\"\ndesk = \"desk-1\"\ntoken_file = \"t\"\n";
    // Faults of the whole file carry no line, so only a substring is checked: desk_offline_ms
    // without any [[desk]], a [site] with no [[reader]], and a [site] alongside a [[desk]].
    const std::pair<std::string, std::string> cases[] = {
        {"desk_offline_ms = 5000\n" + kReader, "desk_offline_ms is set but no [[desk]] is"},
        {site, "no [[reader]] is configured"},
        {site + desk + kReader, "a file with [site] is a desk's"},
    };
    for (const auto& [text, expected] : cases) {
        try {
            parse(text);
            ADD_FAILURE() << "accepted:\n" << text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
}

TEST(SiteUrl, LoopbackMayBePlainAndPortsDefault) {
    struct Case {
        std::string url;
        std::string host;
        int port;
        bool https;
    };
    // Plain http is accepted here only for loopback and localhost hosts. A missing port defaults
    // to 80 or 443 by scheme, and IPv6 brackets are removed from host.
    const Case cases[] = {
        {"http://127.0.0.1:8787", "127.0.0.1", 8787, false},
        {"http://localhost/", "localhost", 80, false},
        {"http://[::1]:9000", "::1", 9000, false},
        {"https://[fd00::5]", "fd00::5", 443, true},
        {"https://site.hotel.lan:8443/", "site.hotel.lan", 8443, true},
    };
    for (const auto& c : cases) {
        DeskSettings d;
        // An empty string means the url was accepted; any other string is the reason it was
        // refused.
        EXPECT_EQ(parse_site_url(c.url, d), "") << c.url;
        EXPECT_EQ(d.host, c.host) << c.url;
        EXPECT_EQ(d.port, c.port) << c.url;
        EXPECT_EQ(d.https, c.https) << c.url;
    }
    // These are refused: no host, an IPv6 host without brackets, an empty port, an unclosed
    // bracket, user info, and plain http to a host that is not loopback.
    for (const char* bad : {"http://", "https://fd00::5", "https://site:", "https://[::1",
                            "https://user@site", "http://192.168.1.2"}) {
        DeskSettings d;
        EXPECT_NE(parse_site_url(bad, d), "") << bad;
    }
}

TEST(SiteWire, JobsAndResultsKeepEveryMember) {
    DeskJob job;
    job.id = 42;
    job.reader = "rf";
    job.card = frontdesk::Card::t5557;
    job.key.room = 206;
    job.key.valid_from = {2026, 12, 13, 14, 0};
    job.key.valid_to = {2026, 12, 15, 11, 0};
    job.verify = false;
    job.workstation = "FD-2";
    // Going through dump and parse tests the text form as well as the JSON object.
    const DeskJob back = job_from_json(nlohmann::json::parse(job_to_json(job).dump()));
    EXPECT_EQ(back.id, 42);
    EXPECT_EQ(back.reader, "rf");
    // write was never set on job, yet it reads true after the round trip.
    EXPECT_TRUE(back.write);
    EXPECT_EQ(back.card, frontdesk::Card::t5557);
    EXPECT_EQ(back.key, job.key);
    EXPECT_FALSE(back.verify);
    EXPECT_EQ(back.workstation, "FD-2");

    DeskResult r;
    r.status = OpStatus::not_verified;
    r.message = "the key was written but not verified";
    r.result = 3;
    r.card_uid = "0011223344";
    r.key = job.key;
    r.desk_journal_id = 7;
    const DeskResult rb = result_from_json(nlohmann::json::parse(result_to_json(r).dump()));
    EXPECT_EQ(rb.status, OpStatus::not_verified);
    EXPECT_EQ(rb.message, r.message);
    EXPECT_EQ(rb.result, 3);
    EXPECT_EQ(rb.card_uid, r.card_uid);
    EXPECT_EQ(rb.key, r.key);
    EXPECT_EQ(rb.desk_journal_id, 7);
    r.result.reset();
    // Here the result skips dump and parse. Without a result, it comes back as no value rather
    // than 0.
    EXPECT_FALSE(result_from_json(result_to_json(r)).result); // never tried stays null
}

TEST(SiteWire, MalformedMessagesAre400) {
    const char* jobs[] = {
        R"([])",
        R"({"reader": "rf", "kind": "read", "operation": "read-key", "card": "em4150"})",
        R"({"id": 0, "reader": "rf", "kind": "read", "operation": "read-key", "card": "em4150"})",
        R"({"id": 1, "reader": "rf", "kind": "erase", "operation": "x", "card": "em4150"})",
        R"({"id": 1, "reader": "rf", "kind": "read", "operation": "x", "card": "em4100"})",
        R"({"id": 1, "reader": "rf", "kind": "write", "operation": "x", "card": "em4150"})",
        R"({"id": 1, "reader": 5, "kind": "read", "operation": "x", "card": "em4150"})",
    };
    // Each malformed job must throw RequestError rather than yield a partly filled DeskJob.
    for (const char* text : jobs)
        EXPECT_THROW(job_from_json(nlohmann::json::parse(text)), RequestError) << text;
    const char* results[] = {
        R"({"status": "fine"})",
        R"({"message": "x"})",
        R"({"status": "ok", "result": "0"})",
        R"({"status": "ok", "result": 4294967296})",
        R"({"status": "ok", "verified": 1})",
    };
    // These fail on a status outside the known words, a missing status, a result given as text or
    // an out-of-range number, and a verified given as a number.
    for (const char* text : results)
        EXPECT_THROW(result_from_json(nlohmann::json::parse(text)), RequestError) << text;
}
