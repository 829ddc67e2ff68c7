// Operators against a real keycardd on the simulators: each role's rights
// in one table, a replaced token, the page's sign-in with its cookie, idle
// expiry and sign-out, and the lock after failed sign-ins.
#include <cstdio>

#include "service_fixture.h"

using namespace keycardd_test;

namespace {

// The reply to one request as `call` sees it; a request that got no response leaves the status at
// 0 and the body null, so any status expectation fails.
struct Answer {
    int status = 0;
    json body;
    httplib::Headers headers;
};

// Runs each case against a daemon started through the fixture's `start`, and uses its `dir_`,
// `daemon_` and `token_` as the test's folder, server and service credential.
class OperatorsTest : public ServiceTest {
  protected:
    // `keycardd operator add` at the host; returns the token it printed.
    std::string add_operator(const std::string& name, const std::string& role,
                             const std::string& password = "") {
        // The config path is wrapped in single quotes so a folder with spaces stays one argument;
        // the name and role go in unquoted.
        std::string command = std::string(KEYCARDD_PATH) + " --config '" +
                              (dir_ / "keycardd.toml").string() + "' operator add " + name +
                              " --role " + role;
        // With a password, it is piped into `--password-stdin`, so keycardd reads it from standard
        // input rather than from its arguments; without one the operator gets only a token.
        if (!password.empty())
            command = "echo '" + password + "' | " + command + " --password-stdin";
        // The command prints the new token on its last line, e.g. "...\n<64 hex>\n" gives the
        // token.
        return last_line(run(command));
    }

    // Only standard output is captured; a failed `popen` returns an empty string, and a nonzero
    // exit records a failure but still returns what was printed.
    std::string run(const std::string& command) {
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr) return out;
        char buffer[4096];
        std::size_t n;
        // Reads until `fread` returns 0, at end of output or on a read error.
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        // `pclose` returns the command's wait status, which is 0 only when it exited with status
        // 0.
        EXPECT_EQ(pclose(p), 0) << command << ": " << out;
        return out;
    }

    // Drops every trailing newline, then keeps what follows the last remaining one, e.g.
    // "a\nb\n\n" becomes "b"; with no newline `rfind` gives npos, npos + 1 wraps to 0 and the
    // whole text is kept.
    static std::string last_line(std::string text) {
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }

    // One request with a bearer token, a cookie, or neither.
    Answer call(const std::string& method, const std::string& path, const std::string& token,
                const std::string& cookie = "", const json& body = nullptr) const {
        // A fresh client per call; the 60-second read timeout leaves room for requests that wait
        // at a reader for a card.
        httplib::Client c("127.0.0.1", daemon_->port());
        c.set_read_timeout(60, 0);
        httplib::Headers headers;
        // An empty token or cookie leaves its header out, so the same helper makes unauthenticated
        // calls.
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        // A null body is sent as empty text.
        const std::string text = body.is_null() ? "" : body.dump();
        // Every method other than GET and POST is sent as DELETE.
        auto res = method == "GET"    ? c.Get(path, headers)
                   : method == "POST" ? c.Post(path, headers, text, "application/json")
                                      : c.Delete(path, headers, text, "application/json");
        // No response at all (refused connection, timeout) yields status 0.
        if (!res) return {};
        // Parsing with exceptions off turns a non-JSON reply into a discarded value rather than
        // throwing inside the test.
        return {res->status, json::parse(res->body, nullptr, false), res->headers};
    }

    Answer sign_in(const std::string& name, const std::string& password) const {
        // Sends no token and no cookie, only the name and password as JSON.
        return call("POST", "/v1/session", "", "", {{"operator", name}, {"password", password}});
    }

    // Keeps the "name=value" part before the first ';' of the first Set-Cookie header, dropping
    // its attributes so it can be sent back as a Cookie header; empty if the reply set no cookie.
    static std::string cookie_of(const Answer& a) {
        const auto it = a.headers.find("Set-Cookie");
        if (it == a.headers.end()) return "";
        return it->second.substr(0, it->second.find(';'));
    }

    // Starts from the fixture's key body for reader desk-em with card em4150 and the given room,
    // and overrides only the card type.
    static json key_of_type(int card_type, int room) {
        json body = key_body("desk-em", "em4150", room);
        body["key"]["card_type"] = card_type;
        return body;
    }
};

} // namespace

TEST_F(OperatorsTest, EachRolesRightsInOneTable) {
    // The clerk may encode card types 1 and 2 only; a card wait of 1000 ms keeps reader waits
    // short.
    start("card_wait_ms = 1000\nclerk_card_types = [1, 2]\n");
    // Each call adds the operator through the host command and keeps the token it printed.
    const std::string clerk = add_operator("carla", "clerk");
    const std::string manager = add_operator("mona", "manager");
    const std::string auditor = add_operator("audrey", "auditor");
    struct Case {
        const char* method;
        std::string path;
        json body;
        // The expected HTTP status for each of the four callers, in the order clerk, manager,
        // auditor, service.
        int clerk, manager, auditor, service;
    };
    // Type 3 is outside the clerk's list, so only that key row refuses the clerk; reader rows
    // refuse the auditor, and export is for the auditor and the service only.
    const Case cases[] = {
        {"GET", "/v1/readers", nullptr, 200, 200, 403, 200},
        {"POST", "/v1/keys", key_of_type(1, 11), 201, 201, 403, 201},
        {"POST", "/v1/keys", key_of_type(2, 12), 201, 201, 403, 201},
        {"POST", "/v1/keys", key_of_type(3, 13), 403, 201, 403, 201},
        {"GET", "/v1/readers/desk-em/key?card=em4150", nullptr, 200, 200, 403, 200},
        {"POST", "/v1/readers/desk-em/cancel", nullptr, 200, 200, 403, 200},
        {"GET", "/v1/journal", nullptr, 200, 200, 200, 200},
        {"GET", "/v1/journal/export?format=jsonl", nullptr, 403, 403, 200, 200},
        {"GET", "/v1/session", nullptr, 200, 200, 200, 200},
    };
    // Every row is called by all four callers in turn, so the type-1 and type-2 keys are written
    // by carla, mona and the service, and the type-3 key by mona and the service.
    for (const auto& c : cases) {
        const std::pair<std::string, int> callers[] = {
            {clerk, c.clerk}, {manager, c.manager}, {auditor, c.auditor}, {token_, c.service}};
        for (const auto& [token, expected] : callers) {
            const Answer a = call(c.method, c.path, token, "", c.body);
            // The failure message asks /v1/session who the token belongs to, so a wrong status
            // names the caller.
            EXPECT_EQ(a.status, expected)
                << c.method << " " << c.path << " " << (c.body.is_null() ? "" : c.body.dump())
                << " as " << call("GET", "/v1/session", token).body["operator"] << ": "
                << a.body.dump();
        }
    }
    // The refusals say who may not do what, and the clerk's names the field.
    const Answer export_refused = call("GET", "/v1/journal/export?format=csv", clerk);
    // The whole body is compared, so a refusal must carry exactly the error text and a null
    // result.
    EXPECT_EQ(export_refused.body,
              json({{"error", "a clerk may not export the journal"}, {"result", nullptr}}));
    // Room 14 is a second refused type-3 write by the clerk, after the one in the table at room
    // 13.
    const Answer type_refused = call("POST", "/v1/keys", clerk, "", key_of_type(3, 14));
    EXPECT_EQ(type_refused.body["error"], "a clerk may not encode keys of card type 3");
    EXPECT_EQ(type_refused.body["fields"][0]["field"], "key.card_type");
    EXPECT_EQ(call("POST", "/v1/keys", auditor, "", key_of_type(1, 15)).body["error"],
              "an auditor may not encode keys");

    // Every write that reached a card names its operator; no refused one did.
    const auto entries = call("GET", "/v1/journal?limit=100", token_).body["entries"];
    std::map<std::string, int> written, refused;
    // Only write-key entries are counted, per operator and per outcome.
    for (const auto& e : entries) {
        if (e["operation"] != "write-key") continue;
        if (e["outcome"] == "complete") ++written[e["operator"].get<std::string>()];
        if (e["outcome"] == "refused") ++refused[e["operator"].get<std::string>()];
        if (e["outcome"] == "refused") {
            EXPECT_TRUE(e["result"].is_null()) << e.dump();
        }
    }
    // carla wrote types 1 and 2; mona and the service each wrote all three.
    EXPECT_EQ(written, (std::map<std::string, int>{{"carla", 2}, {"mona", 3}, {"service", 3}}));
    // carla's refusals are rooms 13 and 14; no auditor entry is expected, so the auditor's refused
    // writes must not appear as refused write-key entries.
    EXPECT_EQ(refused, (std::map<std::string, int>{{"carla", 2}}));
    // Room 13 as the clerk saw it: the read of the manager's card, and the
    // refused write.
    const auto room13 = call("GET", "/v1/journal?room=13&operator=carla", token_).body["entries"];
    // The read came after the refused write, so a journal listed newest first puts the read-key
    // entry first.
    ASSERT_EQ(room13.size(), 2u) << room13.dump();
    EXPECT_EQ(room13[0]["operation"], "read-key");
    EXPECT_EQ(room13[1]["operation"], "write-key");
    EXPECT_EQ(room13[1]["outcome"], "refused");
}

TEST_F(OperatorsTest, AReplacedTokenIsRefusedAtOnce) {
    start();
    const std::string old = add_operator("otto", "clerk");
    EXPECT_EQ(call("GET", "/v1/readers", old).status, 200);
    // `operator token` prints a replacement token on its last line.
    const std::string renewed =
        last_line(run(std::string(KEYCARDD_PATH) + " --config '" +
                      (dir_ / "keycardd.toml").string() + "' operator token otto"));
    // The old token fails immediately, with no daemon restart between.
    const Answer refused = call("GET", "/v1/readers", old);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body["error"], "the token is not valid (it may have been replaced)");
    EXPECT_EQ(call("GET", "/v1/readers", renewed).status, 200);
    // Removing the operator makes even the renewed token fail.
    run(std::string(KEYCARDD_PATH) + " --config '" + (dir_ / "keycardd.toml").string() +
        "' operator remove otto");
    EXPECT_EQ(call("GET", "/v1/readers", renewed).status, 401);
}

TEST_F(OperatorsTest, SignInCookieIdleExpiryAndSignOut) {
    // 0.05 minutes is 3 seconds of idle time.
    start("card_wait_ms = 1000\nsession_idle_minutes = 0.05\n"); // three seconds
    add_operator("sam", "manager", "sams password");
    const Answer in = sign_in("sam", "sams password");
    ASSERT_EQ(in.status, 200) << in.body.dump();
    EXPECT_EQ(in.body, json({{"operator", "sam"}, {"role", "manager"}}));
    // The raw Set-Cookie header is checked for its attributes; `cookie_of` would drop them.
    const std::string set_cookie = in.headers.find("Set-Cookie")->second;
    for (const char* flag : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(set_cookie.find(flag), std::string::npos) << set_cookie;
    EXPECT_EQ(set_cookie.find("Secure"), std::string::npos); // no TLS here
    // Only "name=value" is sent back from here on.
    const std::string cookie = cookie_of(in);

    const Answer who = call("GET", "/v1/session", "", cookie);
    EXPECT_EQ(who.body["operator"], "sam");
    EXPECT_EQ(who.body["signed_in"], true);
    // A write authorised by the session cookie alone, with no bearer token.
    const Answer written = call("POST", "/v1/keys", "", cookie, key_body("desk-em", "em4150", 21));
    ASSERT_EQ(written.status, 201) << written.body.dump();
    // Read with the service token, so it does not touch the session; the newest entry must be the
    // write just made, credited to sam.
    const auto entry = call("GET", "/v1/journal?limit=1", token_).body["entries"][0];
    EXPECT_EQ(entry["operator"], "sam");

    // 3.5 s after the cookie's last use at the write, past the 3-second idle limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const Answer expired = call("GET", "/v1/readers", "", cookie);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body["error"], "the session has ended; sign in again");

    // A fresh sign-in gives a new session and cookie.
    const std::string again = cookie_of(sign_in("sam", "sams password"));
    EXPECT_EQ(call("GET", "/v1/readers", "", again).status, 200);
    const Answer out = call("DELETE", "/v1/session", "", again);
    EXPECT_EQ(out.body["signed_out"], true);
    // The sign-out reply tells the browser to drop the cookie with Max-Age=0.
    EXPECT_NE(out.headers.find("Set-Cookie")->second.find("Max-Age=0"), std::string::npos);
    // The session has ended at the server as well, so replaying the old cookie fails.
    EXPECT_EQ(call("GET", "/v1/readers", "", again).status, 401);
}

TEST_F(OperatorsTest, FailedSignInsLockANameAndTheLockIsJournaled) {
    start();
    add_operator("lena", "clerk", "lenas password");
    // A real name and an unknown one get the same treatment and the same error text, so the
    // replies do not show which names exist.
    for (const std::string name : {"lena", "nobody"}) {
        for (int i = 0; i < 5; ++i) {
            const Answer wrong = sign_in(name, "not the password");
            EXPECT_EQ(wrong.status, 401) << name << " " << i;
            EXPECT_EQ(wrong.body["error"], "the operator name or the password is wrong");
        }
        // The sixth try is refused with 429 even with lena's correct password.
        const Answer locked = sign_in(name, "lenas password");
        EXPECT_EQ(locked.status, 429) << name;
        const auto retry = locked.headers.find("Retry-After");
        ASSERT_NE(retry, locked.headers.end());
        // The lock lasts 300 seconds; above 290 allows for the time the requests took.
        EXPECT_GT(std::stoi(retry->second), 290);
        EXPECT_EQ(locked.body["error"],
                  "too many failed sign-ins for this name; try again in 5 minutes");
        // Only one journal entry per name is expected: the lock itself, not the five failed tries.
        const auto lock = call("GET", "/v1/journal?operator=" + name, token_).body["entries"];
        ASSERT_EQ(lock.size(), 1u) << name;
        EXPECT_EQ(lock[0]["outcome"], "locked");
        EXPECT_EQ(lock[0]["operation"], "sign-in");
    }
    // Malformed sign-ins are 400 and count for nothing.
    EXPECT_EQ(call("POST", "/v1/session", "", "", {{"operator", "lena"}}).status, 400);
    EXPECT_EQ(call("POST", "/v1/session", "", "", {{"operator", 1}, {"password", "x"}}).status,
              400);
}
