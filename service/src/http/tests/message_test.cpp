// Request targets and Host fields as the server reads them.
#include <gtest/gtest.h>

#include "message.h"
#include "server.h"

namespace {

using namespace keycardd::http;

TEST(Target, DecodesPathAndQuery) {
    // Escapes decode in the path (%2D gives -) and in values, where + becomes a space and %26 an
    // ampersand that does not split the pair. A name with no = gets an empty value, and "=x" gives
    // an empty name.
    const auto t = parse_target("/v1/readers/desk%2Drf/key?card=em4150&note=a+b%26c&flag&=x");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, "/v1/readers/desk-rf/key");
    EXPECT_EQ(t->params.find("card")->second, "em4150");
    EXPECT_EQ(t->params.find("note")->second, "a b&c");
    EXPECT_EQ(t->params.find("flag")->second, "");
    EXPECT_EQ(t->params.count(""), 1u);
}

TEST(Target, RefusesWhatDoesNotDecode) {
    // Refused in turn: an empty target, an asterisk, an absolute URI, a truncated or non-hex
    // escape, an escaped NUL, and a bad escape in the query.
    for (const char* target :
         {"", "*", "http://localhost/v1/health", "/a%2", "/a%zz", "/a%00b", "/a?x=%g0"})
        EXPECT_FALSE(parse_target(target)) << target;
}

TEST(Headers, NamesIgnoreCase) {
    Headers h;
    h.add("X-Workstation", "desk 1");
    h.add("x-workstation", "desk 2");
    EXPECT_EQ(h.get("X-WORKSTATION"), "desk 1");
    EXPECT_EQ(h.count("x-Workstation"), 2u);
    h.set("X-WORKSTATION", "desk 3");
    EXPECT_EQ(h.count("x-workstation"), 1u);
    EXPECT_EQ(h.get("x-workstation"), "desk 3");
}

struct HostCase {
    const char* listen;
    const char* host;
    bool own;
};

TEST(Host, OwnNamesOnly) {
    const HostCase cases[] = {
        {"127.0.0.1", "127.0.0.1:8787", true},
        {"127.0.0.1", "localhost:8787", true},
        {"127.0.0.1", "LOCALHOST", true},
        {"127.0.0.1", "[::1]:8787", true},
        {"127.0.0.1", "frontdesk.hotel.lan", true}, // listed for TLS
        {"::1", "[::1]", true},
        {"192.168.1.20", "192.168.1.20:443", true},
        {"127.0.0.1", "evil.example:8787", false},
        {"127.0.0.1", "localhost.evil.example", false},
        {"127.0.0.1", "127.0.0.2", false},
        {"0.0.0.0", "0.0.0.0:8787", false},
        {"127.0.0.1", "localhost:", false},
        {"127.0.0.1", "localhost:87x", false},
        {"127.0.0.1", "localhost:8787:1", false},
        {"127.0.0.1", "[::1", false},
        {"127.0.0.1", "[::1]x", false},
        {"127.0.0.1", "", false},
    };
    // The extra name is passed in mixed case, so matching the lower-case Host shows names compare
    // without case. A wildcard listen address is never an own name, and any malformed port or
    // bracket fails.
    for (const auto& c : cases)
        EXPECT_EQ(host_is_own(c.host, own_host_names(c.listen, {"FrontDesk.Hotel.lan"})), c.own)
            << c.listen << " / " << c.host;
}

} // namespace
