// Operators, rights, the login throttle, sessions and the host's commands:
// the store against a real database file, the rest with a clock of the
// test's own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "journal/chain.h"
#include "operators/access.h"
#include "operators/admin.h"
#include "operators/login.h"
#include "operators/operators.h"
#include "operators/rights.h"

using namespace keycardd;
using namespace std::chrono_literals;

namespace {

// Owns a unique folder under /tmp and deletes it with all its contents when the test ends.
class TempDir {
  public:
    TempDir() {
        // `mkdtemp` overwrites the X's in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/keycardd-ops-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A fixed starting instant, so every time in the tests below is an exact offset from it and
// independent of the real clock.
const LoginClock::time_point t0{std::chrono::hours(1000)};

} // namespace

TEST(Rights, EachRoleInOneTable) {
    struct Case {
        Role role;
        Operation op;
        // The card type only matters for key encoding; without one a clerk's encode is allowed.
        std::optional<int> card_type;
        // With no list passed, the default clerk card types allow type 1 and refuse type 3.
        const char* refusal; // nullptr: allowed
    };
    const Case cases[] = {
        {Role::clerk, Operation::encode_key, 1, nullptr},
        {Role::clerk, Operation::encode_key, 3, "a clerk may not encode keys of card type 3"},
        {Role::clerk, Operation::encode_key, std::nullopt, nullptr},
        {Role::clerk, Operation::issue_card, {}, "a clerk may not issue cards"},
        {Role::clerk, Operation::read_card, {}, nullptr},
        {Role::clerk, Operation::cancel_wait, {}, nullptr},
        {Role::clerk, Operation::list_readers, {}, nullptr},
        {Role::clerk, Operation::read_journal, {}, nullptr},
        {Role::clerk, Operation::export_journal, {}, "a clerk may not export the journal"},
        {Role::clerk, Operation::verify_journal, {}, "a clerk may not verify the journal"},
        {Role::manager, Operation::encode_key, 3, nullptr},
        {Role::manager, Operation::issue_card, {}, nullptr},
        {Role::manager, Operation::read_card, {}, nullptr},
        {Role::manager, Operation::read_journal, {}, nullptr},
        {Role::manager, Operation::export_journal, {}, "a manager may not export the journal"},
        {Role::auditor, Operation::encode_key, 1, "an auditor may not encode keys"},
        {Role::auditor, Operation::read_card, {}, "an auditor may not read cards"},
        {Role::auditor, Operation::cancel_wait, {}, "an auditor may not cancel a wait for a card"},
        {Role::auditor, Operation::list_readers, {}, "an auditor may not list the readers"},
        {Role::auditor, Operation::read_journal, {}, nullptr},
        {Role::auditor, Operation::export_journal, {}, nullptr},
        {Role::auditor, Operation::verify_journal, {}, nullptr},
        {Role::service, Operation::encode_key, 200, nullptr},
        {Role::service, Operation::export_journal, {}, nullptr},
        {Role::pms, Operation::encode_key, 7, nullptr},
    };
    for (const auto& c : cases) {
        // Three-argument form, so the default clerk card types apply.
        const Decision d = check_right(c.role, c.op, c.card_type);
        SCOPED_TRACE(std::string(role_name(c.role)) + " " + operation_words(c.op));
        // Allowed exactly when no refusal is expected; the text is compared only for refusals.
        EXPECT_EQ(d.allowed, c.refusal == nullptr);
        if (c.refusal) {
            EXPECT_EQ(d.refusal, c.refusal);
        }
    }
}

// A list passed in replaces the default: with {1, 4} type 4 is allowed, and an empty list refuses
// even type 1.
TEST(Rights, ClerkCardTypesComeFromTheConfiguration) {
    const std::vector<int> types{1, 4};
    EXPECT_TRUE(check_right(Role::clerk, Operation::encode_key, 4, types).allowed);
    EXPECT_FALSE(check_right(Role::clerk, Operation::encode_key, 2, types).allowed);
    EXPECT_FALSE(check_right(Role::clerk, Operation::encode_key, 1, std::vector<int>{}).allowed);
}

// Eight distinct operations, each on exactly one row; a second row for an operation fails the
// insert.
TEST(Rights, TheTableHasOneRowPerOperation) {
    std::set<Operation> seen;
    for (const auto& r : rights_table())
        EXPECT_TRUE(seen.insert(r.operation).second) << operation_words(r.operation);
    EXPECT_EQ(seen.size(), 8u);
}

// The built-in roles cannot be given to an operator, and the match is case-sensitive: "Clerk" is
// refused.
TEST(Rights, OnlyOperatorRolesCanBeGiven) {
    EXPECT_EQ(operator_role_from_name("auditor"), Role::auditor);
    EXPECT_FALSE(operator_role_from_name("service"));
    EXPECT_FALSE(operator_role_from_name("pms"));
    EXPECT_FALSE(operator_role_from_name("Clerk"));
}

TEST(OperatorNames, Rules) {
    struct Case {
        const char* name;
        const char* fault; // nullptr: a good name
    };
    // The length limit is 32 characters: the 32-letter name passes, the 33-letter one fails; bytes
    // outside a-z, 0-9, '.', '_' and '-' are refused.
    const Case cases[] = {
        {"anna", nullptr},
        {"j.doe-2_b", nullptr},
        {"", "an operator needs a name"},
        {"Anna", "an operator's name starts with a letter a to z"},
        {"2anna", "an operator's name starts with a letter a to z"},
        {"anna smith", "an operator's name is made of a-z, 0-9, '.', '_' and '-'"},
        {"ann\xc3\xa9", "an operator's name is made of a-z, 0-9, '.', '_' and '-'"},
        {"service", "\"service\" names a built-in principal"},
        {"pms", "\"pms\" names a built-in principal"},
        {"abcdefghijabcdefghijabcdefghijab", nullptr},
        {"abcdefghijabcdefghijabcdefghijabc", "an operator's name has at most 32 characters"},
    };
    // An empty fault string means the name is acceptable.
    for (const auto& c : cases)
        EXPECT_EQ(operator_name_fault(c.name), c.fault ? c.fault : "") << c.name;
}

TEST(OperatorStore, ATokenNamesItsOperatorUntilReplaced) {
    TempDir dir;
    OperatorStore store(dir / "k.sqlite");
    // A new operator gets a 64-character token.
    const std::string token = store.add("anna", Role::clerk);
    EXPECT_EQ(token.size(), 64u);
    auto who = store.by_token(token);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->name, "anna");
    EXPECT_EQ(who->role, Role::clerk);
    // Changing only the last character gives a token that names no one, and an empty token names
    // no one either.
    EXPECT_FALSE(store.by_token(token.substr(0, 63) + (token[63] == '0' ? "1" : "0")));
    EXPECT_FALSE(store.by_token(""));

    // The running service's store sees the host's change at once.
    OperatorStore host(dir / "k.sqlite");
    // A second store on the same file plays the host's command; `new_token` replaces anna's token.
    const std::string replaced = host.new_token("anna");
    EXPECT_NE(replaced, token);
    EXPECT_FALSE(store.by_token(token));
    ASSERT_TRUE(store.by_token(replaced));
    // Removal ends the replacement token as well.
    host.remove("anna");
    EXPECT_FALSE(store.by_token(replaced));
}

TEST(OperatorStore, ListsWithoutSecretsAndKeepsNone) {
    TempDir dir;
    const std::string password = "correct horse battery";
    std::string token;
    {
        OperatorStore store(dir / "k.sqlite");
        // bob has a password; alice, added after him, has a token only.
        token = store.add("bob", Role::manager, password);
        store.add("alice", Role::auditor);
        // Using bob's token sets his last-used time, checked below.
        ASSERT_TRUE(store.by_token(token));
        const auto all = store.list();
        ASSERT_EQ(all.size(), 2u);
        // alice comes first although added second, so the list is expected in name order.
        EXPECT_EQ(all[0].name, "alice");
        EXPECT_EQ(all[0].role, Role::auditor);
        EXPECT_FALSE(all[0].has_password);
        EXPECT_TRUE(all[0].last_used.empty());
        EXPECT_EQ(all[1].name, "bob");
        EXPECT_TRUE(all[1].has_password);
        EXPECT_FALSE(all[1].last_used.empty()); // the token was used
        // 20 characters is the length of a UTC time written like "2026-12-13T00:00:00Z".
        EXPECT_EQ(all[1].created.size(), 20u);
    }
    // Neither secret is anywhere in the file; the password is an Argon2id hash.
    std::string bytes = file_bytes(dir / "k.sqlite") + file_bytes(dir / "k.sqlite-wal");
    EXPECT_EQ(bytes.find(token), std::string::npos);
    EXPECT_EQ(bytes.find(password), std::string::npos);
    // The stored password hash is expected in the "$argon2id$" encoded form.
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
}

TEST(OperatorStore, PasswordsAreCheckedAndChanged) {
    TempDir dir;
    OperatorStore store(dir / "k.sqlite");
    store.add("carl", Role::clerk, std::string("first password"));
    store.add("dora", Role::clerk); // a token only
    EXPECT_TRUE(store.check_password("carl", "first password"));
    // A one-letter change and an unknown name both fail.
    EXPECT_FALSE(store.check_password("carl", "first passwore"));
    EXPECT_FALSE(store.check_password("nobody", "first password"));
    // An operator with a token only cannot sign in with an empty password.
    EXPECT_FALSE(store.check_password("dora", ""));
    // A password longer than `kPasswordMax` fails the check even for the right operator.
    EXPECT_FALSE(store.check_password("carl", std::string(kPasswordMax + 1, 'x')));
    store.set_password("carl", "second password");
    EXPECT_FALSE(store.check_password("carl", "first password"));
    // A successful check returns the operator, whose role is kept across the password change.
    EXPECT_EQ(store.check_password("carl", "second password")->role, Role::clerk);
    // Setting a password gives a token-only operator one.
    store.set_password("dora", "dora's password");
    EXPECT_TRUE(store.check_password("dora", "dora's password"));
}

TEST(OperatorStore, RefusalsSaySo) {
    TempDir dir;
    OperatorStore store(dir / "k.sqlite");
    store.add("erin", Role::clerk);
    // Runs the call and fails if it returns normally; an `OperatorError` must carry exactly the
    // message, and any other exception escapes and fails the test.
    const auto refused = [&](auto call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no refusal: " << message;
        } catch (const OperatorError& e) {
            EXPECT_EQ(e.what(), message);
        }
    };
    refused([&] { store.add("erin", Role::manager); },
            "there is already an operator called \"erin\"");
    refused([&] { store.add("Erin", Role::clerk); },
            "an operator's name starts with a letter a to z");
    // An operator may not be given the built-in service role.
    refused([&] { store.add("svc", Role::service); }, "an operator cannot have the role service");
    refused([&] { store.add("fred", Role::clerk, std::string("short")); },
            "a password needs at least 8 characters");
    refused([&] { store.set_password("erin", std::string(kPasswordMax + 1, 'p')); },
            "a password may have at most 1024 bytes");
    refused([&] { store.remove("zed"); }, "there is no operator called \"zed\"");
    refused([&] { store.new_token("zed"); }, "there is no operator called \"zed\"");
    refused([&] { store.set_password("zed", "long enough"); },
            "there is no operator called \"zed\"");
    // The add refused for its short password left no operator behind.
    EXPECT_FALSE(store.find("fred")); // a refused add leaves nothing
}

TEST(LoginThrottle, FiveFailuresWithinFiveMinutesLockForFive) {
    LoginThrottle t;
    for (int i = 0; i < 4; ++i) {
        // Failures at t0, +60 s, +120 s and +180 s: four, no lock yet.
        EXPECT_FALSE(t.failed("anna", t0 + i * 60s));
        EXPECT_FALSE(t.locked_for("anna", t0 + i * 60s));
    }
    // `failed` returns true on the failure that starts the lock.
    EXPECT_TRUE(t.failed("anna", t0 + 299s)); // the fifth, inside the window
    // The lock runs from +299 s to +599 s, so 300 s remain.
    EXPECT_EQ(t.locked_for("anna", t0 + 299s), 300s);
    // 299.75 s remain, rounded up to whole seconds: 300 s.
    EXPECT_EQ(t.locked_for("anna", t0 + 299s + 250ms), 300s); // rounded up
    // At +598 s one second is left; at +599 s the lock is over.
    EXPECT_EQ(t.locked_for("anna", t0 + 598s), 1s);
    EXPECT_FALSE(t.locked_for("anna", t0 + 599s));
    EXPECT_FALSE(t.locked_for("bert", t0 + 300s)); // one name's lock is its own
    // After the lock the count starts again.
    EXPECT_FALSE(t.failed("anna", t0 + 600s));
    EXPECT_FALSE(t.locked_for("anna", t0 + 600s));
}

TEST(LoginThrottle, FailuresSpreadWiderThanTheWindowDoNotLock) {
    LoginThrottle t;
    for (int i = 0; i < 4; ++i)
        t.failed("anna", t0 + i * 10s);
    // Failures at 0, 10, 20 and 30 s; the fifth at exactly 300 s falls outside a window measured
    // from the first, whereas the fifth at 299 s in the test above fell inside.
    EXPECT_FALSE(t.failed("anna", t0 + 300s)); // the window began at t0 and has passed
    EXPECT_FALSE(t.locked_for("anna", t0 + 300s));
}

TEST(LoginThrottle, ASuccessForgetsTheFailures) {
    LoginThrottle t;
    for (int i = 0; i < 4; ++i)
        t.failed("anna", t0);
    // A success clears the count, so the next four failures are the first four again.
    t.succeeded("anna");
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(t.failed("anna", t0 + 1s));
}

TEST(LoginThrottle, HoldsABoundedNumberOfNames) {
    // Tracks at most 100 names; the other options keep their defaults.
    LoginThrottle t({.names = 100});
    for (int i = 0; i < 1000; ++i)
        t.failed("name" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    EXPECT_LE(t.size(), 100u);
    // A locked name is not pushed out by names tried once each.
    for (int i = 0; i < 5; ++i)
        t.failed("target", t0 + 2s);
    // A thousand further one-off names evict others but must leave the locked name in place.
    for (int i = 0; i < 1000; ++i)
        t.failed("other" + std::to_string(i), t0 + 3s);
    EXPECT_LE(t.size(), 100u);
    EXPECT_TRUE(t.locked_for("target", t0 + 4s));
}

TEST(Sessions, LiveWhileUsedEndAfterIdle) {
    // Sessions end after ten idle minutes.
    SessionTable table(10min);
    const std::string id = table.start("anna", t0);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(table.use(id, t0 + 9min), "anna");
    // Nine minutes after the use at +9 min, so the session is still live.
    EXPECT_EQ(table.use(id, t0 + 18min), "anna"); // each use restarts the idle time
    // Ten minutes after the last use at +18 min: exactly ten idle minutes ends it.
    EXPECT_FALSE(table.use(id, t0 + 28min));      // ten idle minutes
    // An ended session is gone, so even an earlier time cannot revive it, and the table is empty.
    EXPECT_FALSE(table.use(id, t0 + 1min));       // and it stays ended
    EXPECT_EQ(table.size(), 0u);
}

TEST(Sessions, EndedOneByOneOrByOperator) {
    SessionTable table(10min);
    const std::string a1 = table.start("anna", t0);
    // Two sign-ins by one name get distinct ids.
    const std::string a2 = table.start("anna", t0);
    const std::string b = table.start("bert", t0);
    EXPECT_NE(a1, a2);
    EXPECT_FALSE(table.use("not-a-session", t0));
    // A 63-character prefix of a real id is not accepted.
    EXPECT_FALSE(table.use(a1.substr(0, 63), t0));
    EXPECT_TRUE(table.end(a1));
    // `end` returns true only for a live session, so a second end returns false.
    EXPECT_FALSE(table.end(a1));
    EXPECT_FALSE(table.use(a1, t0));
    // Only a2 is still live for anna, so `end_all` reports 1.
    EXPECT_EQ(table.end_all("anna"), 1);
    EXPECT_FALSE(table.use(a2, t0));
    EXPECT_EQ(table.use(b, t0), "bert");
}

TEST(Sessions, ACapacityEndsTheLeastRecentlyUsed) {
    // Room for three sessions.
    SessionTable table(10min, 3);
    const std::string s1 = table.start("a", t0);
    const std::string s2 = table.start("b", t0 + 1s);
    const std::string s3 = table.start("c", t0 + 2s);
    // s1 is used at +3 s, so s2, last used at +1 s, becomes the least recently used.
    table.use(s1, t0 + 3s);
    // A fourth start at capacity ends s2.
    const std::string s4 = table.start("d", t0 + 4s);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.use(s2, t0 + 5s));
    EXPECT_TRUE(table.use(s1, t0 + 5s));
    EXPECT_TRUE(table.use(s3, t0 + 5s));
    EXPECT_TRUE(table.use(s4, t0 + 5s));
}

TEST(Secrets, RandomAndHashed) {
    const std::string a = random_secret(), b = random_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    // 64 lowercase hex digits, and two draws differ.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The hash is pinned to one fixed hex value, so any change of algorithm or of its text form
    // fails here.
    EXPECT_EQ(secret_hash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

namespace {

// The exit status and whatever the command wrote to its output and error streams.
struct Ran {
    int status;
    std::string out, err;
};

// Runs a host command in-process, with string streams for standard input, output and error.
Ran admin(const std::filesystem::path& db, std::vector<std::string> args,
          const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = run_admin_command(args, db, in, out, err);
    return {status, out.str(), err.str()};
}

// Unlike the fixture's helper, this strips only one trailing newline; text without a newline is
// returned whole.
std::string last_line(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') + 1);
}

} // namespace

TEST(AdminCommands, OperatorsAreManagedAtTheHost) {
    TempDir dir;
    const auto db = dir / "k.sqlite";
    // The password arrives on standard input with its newline.
    const Ran added = admin(db, {"operator", "add", "anna", "--role", "clerk", "--password-stdin"},
                            "anna's password\n");
    ASSERT_EQ(added.status, admin_ok) << added.err;
    const std::string token = last_line(added.out);
    EXPECT_EQ(token.size(), 64u);
    OperatorStore store(db);
    EXPECT_EQ(store.by_token(token)->name, "anna");
    // The check with no newline succeeds, so the trailing newline was stripped.
    EXPECT_TRUE(store.check_password("anna", "anna's password"));

    const Ran list = admin(db, {"operator", "list"});
    EXPECT_EQ(list.status, admin_ok);
    EXPECT_NE(list.out.find("anna"), std::string::npos);
    EXPECT_NE(list.out.find("clerk"), std::string::npos);
    // The list shows name and role but never the token.
    EXPECT_EQ(list.out.find(token), std::string::npos);

    const Ran renewed = admin(db, {"operator", "token", "anna"});
    EXPECT_EQ(renewed.status, admin_ok);
    // The store opened earlier sees the replacement made through the command.
    EXPECT_FALSE(store.by_token(token));
    EXPECT_TRUE(store.by_token(last_line(renewed.out)));

    EXPECT_EQ(
        admin(db, {"operator", "password", "anna", "--password-stdin"}, "another one\r\n").status,
        admin_ok);
    EXPECT_TRUE(store.check_password("anna", "another one"));
    EXPECT_EQ(admin(db, {"operator", "remove", "anna"}).status, admin_ok);
    EXPECT_FALSE(store.find("anna"));
}

TEST(AdminCommands, FaultsHaveTheirExitStatus) {
    TempDir dir;
    const auto db = dir / "k.sqlite";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char* says;
    };
    // Faults in the arguments give `admin_usage`; input the store refuses gives `admin_refused`,
    // and each must say the given text on standard error.
    const Case cases[] = {
        {{"operator", "add", "bob"}, "", admin_usage, "--role must be"},
        {{"operator", "add", "bob", "--role", "service"}, "", admin_usage, "--role must be"},
        {{"operator", "add", "bob", "--role"}, "", admin_usage, "--role needs a value"},
        {{"operator", "add", "--role", "clerk"}, "", admin_usage, "give one operator name"},
        {{"operator", "add", "Bob", "--role", "clerk"}, "", admin_refused, "starts with a letter"},
        {{"operator", "add", "bob", "--role", "clerk", "--password-stdin"},
         "",
         admin_refused,
         "no password on standard input"},
        {{"operator", "add", "bob", "--role", "clerk", "--password-stdin"},
         "short\n",
         admin_refused,
         "at least 8 characters"},
        {{"operator", "add", "bob", "--role=clerk", "--password", "x"},
         "",
         admin_usage,
         "unknown option --password"},
        {{"operator", "password", "bob"}, "", admin_usage, "give --password-stdin"},
        {{"operator", "remove", "nobody"}, "", admin_refused, "no operator called \"nobody\""},
        {{"operator", "fire", "bob"}, "", admin_usage, "unknown command operator fire bob"},
        {{"journal", "export"}, "", admin_usage, "needs --format jsonl or --format csv"},
        {{"journal", "export", "--format", "xml"}, "", admin_usage, "needs --format"},
        {{"journal", "export", "--format", "csv", "--from", "yesterday"},
         "",
         admin_usage,
         "--from must be a UTC time"},
    };
    for (const auto& c : cases) {
        const Ran r = admin(db, c.args, c.input);
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        // The failure message shows the arguments joined by spaces.
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << line << ": " << r.err;
    }
}

TEST(AdminCommands, TheJournalVerifiesAndExports) {
    TempDir dir;
    const auto db = dir / "k.sqlite";
    {
        // The journal is written and closed inside this block before the commands open the file.
        JournalChain j(db);
        for (int i = 0; i < 3; ++i) {
            ChainEntry e;
            e.event = "refused";
            e.operator_name = "anna";
            e.room = 200 + i;
            j.append(e);
        }
    }
    const Ran verified = admin(db, {"journal", "verify"});
    EXPECT_EQ(verified.status, admin_ok) << verified.err;
    // A verified journal reports its entry count; its last line is kept as `head` and compared
    // with what verifying each export prints.
    EXPECT_NE(verified.out.find("the journal holds: 3 entries"), std::string::npos) << verified.out;
    const std::string head = last_line(verified.out);

    for (const char* format : {"jsonl", "csv"}) {
        const std::string file = (dir / "export").string() + "." + format;
        // A start of 2000-01-01 takes in every entry.
        const Ran exported = admin(db, {"journal", "export", "--format", format, "--from",
                                        "2000-01-01", "--output", file});
        EXPECT_EQ(exported.status, admin_ok) << exported.err;
        const Ran checked = admin(db, {"journal", "verify", "--export", file});
        EXPECT_EQ(checked.status, admin_ok) << checked.out;
        EXPECT_EQ(last_line(checked.out), head);
    }
    const Ran to_stdout = admin(db, {"journal", "export", "--format", "jsonl"});
    // A JSON-lines export to standard output has one line per entry: 3.
    EXPECT_EQ(std::count(to_stdout.out.begin(), to_stdout.out.end(), '\n'), 3);

    // Changing a stored row behind the journal's back makes that entry no longer match its hash.
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    sqlite3_exec(raw, "UPDATE entries SET room = 299 WHERE id = 2", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    const Ran broken = admin(db, {"journal", "verify"});
    // Verification then fails with `admin_refused` and names the changed entry.
    EXPECT_EQ(broken.status, admin_refused);
    EXPECT_NE(broken.out.find("entry 2 does not match its hash"), std::string::npos) << broken.out;
}

TEST(AdminCommands, TimeBounds) {
    struct Case {
        const char* text;
        bool end;
        std::optional<std::string> bound;
    };
    // A date alone spans the whole day (00:00:00 to 23:59:59), a time to the minute spans that
    // minute, and seconds are exact; a space separator and a trailing Z are accepted, while
    // single-digit fields, an offset and empty text give no bound.
    const Case cases[] = {
        {"2026-12-13", false, "2026-12-13T00:00:00Z"},
        {"2026-12-13", true, "2026-12-13T23:59:59Z"},
        {"2026-12-13T02:10", false, "2026-12-13T02:10:00Z"},
        {"2026-12-13T02:10", true, "2026-12-13T02:10:59Z"},
        {"2026-12-13 02:10:05Z", false, "2026-12-13T02:10:05Z"},
        {"2026-12-13T02:10:05", true, "2026-12-13T02:10:05Z"},
        {"2026-12-1", false, std::nullopt},
        {"2026-12-13T2:10", false, std::nullopt},
        {"2026-12-13T02:10:05+01:00", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(journal_time_bound(c.text, c.end), c.bound) << c.text;
}

TEST(Access, EachCredentialNamesItsPrincipal) {
    TempDir dir;
    OperatorStore store(dir / "k.sqlite");
    // A made-up 64-character integration token that identifies the built-in service.
    const std::string integration(64, '7');
    Access access(store, integration, 10min);
    const std::string anna = store.add("anna", Role::clerk, std::string("anna's password"));
    const std::string old = store.add("otto", Role::auditor);
    // otto's first token is replaced, so `old` must now be refused with its own message.
    const std::string otto = store.new_token("otto");
    const SignIn signed_in = access.sign_in("anna", "anna's password", t0);
    ASSERT_TRUE(signed_in.principal);
    // The session cookie follows another cookie, so it must be picked out of a longer header.
    const std::string cookie =
        "theme=dark; " + std::string(kSessionCookie) + "=" + signed_in.session;
    struct Case {
        std::string authorization, cookie;
        std::optional<std::string> name;
        const char* refusal;
    };
    // The scheme matches in any case ("bearer"), other schemes are refused, a bearer token wins
    // over a cookie, and an unknown session id reads as an ended session.
    const Case cases[] = {
        {"Bearer " + integration, "", "service", nullptr},
        {"bearer " + anna, "", "anna", nullptr},
        {"Bearer " + otto, "", "otto", nullptr},
        {"Bearer " + old, "", {}, "the token is not valid (it may have been replaced)"},
        {"Bearer " + integration.substr(1), "", {}, "the token is not valid"},
        {"Basic " + anna, "", {}, "the token is not valid"},
        {"Bearer ", "", {}, "the token is not valid"},
        {"", cookie, "anna", nullptr},
        {"Bearer " + otto, cookie, "otto", nullptr}, // a token comes first
        {"", "keycardd_session=" + std::string(64, '0'), {}, "the session has ended"},
        {"", "other=1", {}, "sign in, or send a token"},
        {"", "", {}, "sign in, or send a token"},
    };
    for (const auto& c : cases) {
        AccessRefusal refusal;
        const auto who = access.identify(c.authorization, c.cookie, t0 + 1min, refusal);
        SCOPED_TRACE(c.authorization + " | " + c.cookie);
        EXPECT_EQ(who ? std::optional(who->name) : std::nullopt, c.name);
        if (c.refusal) {
            EXPECT_EQ(refusal.status, 401);
            // Checks that the refusal message starts with the expected text.
            EXPECT_EQ(refusal.message.rfind(c.refusal, 0), 0u) << refusal.message;
        }
    }
    AccessRefusal refusal;
    EXPECT_EQ(access.identify("Bearer " + integration, "", t0, refusal)->role, Role::service);
    // A principal found through the session cookie is marked as such.
    EXPECT_TRUE(access.identify("", cookie, t0, refusal)->by_session);
}

TEST(Access, SessionsEndByIdleTimeSignOutAndRemoval) {
    TempDir dir;
    OperatorStore store(dir / "k.sqlite");
    // An empty integration token, so only operators can be identified.
    Access access(store, "", 10min);
    store.add("anna", Role::manager, std::string("anna's password"));
    AccessRefusal refusal;
    // Each call signs in afresh at t0, giving a new session.
    const auto cookie = [&] {
        return "keycardd_session=" + access.sign_in("anna", "anna's password", t0).session;
    };
    const std::string idle = cookie();
    EXPECT_TRUE(access.identify("", idle, t0 + 9min, refusal));
    // Used at +9 min, then ten idle minutes to +19 min end it.
    EXPECT_FALSE(access.identify("", idle, t0 + 19min, refusal));
    EXPECT_EQ(refusal.message, "the session has ended; sign in again");

    const std::string out = cookie();
    // Sign-out returns the name; a second sign-out with the same cookie finds nothing.
    EXPECT_EQ(access.sign_out(out, t0 + 1min), "anna");
    EXPECT_FALSE(access.identify("", out, t0 + 1min, refusal));
    EXPECT_FALSE(access.sign_out(out, t0 + 1min));

    const std::string removed = cookie();
    // Removing the operator also ends the sessions already open for that name.
    store.remove("anna");
    EXPECT_FALSE(access.identify("", removed, t0 + 1min, refusal));
}

TEST(Access, FiveFailedSignInsLockANameKnownOrNot) {
    TempDir dir;
    OperatorStore store(dir / "k.sqlite");
    // No integration token and the default idle time.
    Access access(store, "");
    store.add("anna", Role::clerk, std::string("anna's password"));
    for (const std::string name : {"anna", "nobody"}) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 5; ++i) {
            // Failures at 0, 10, 20, 30 and 40 s; only the fifth reports that it started the lock.
            const SignIn s = access.sign_in(name, "wrong password", t0 + i * 10s);
            ASSERT_TRUE(s.refusal);
            EXPECT_EQ(s.refusal->status, 401);
            EXPECT_EQ(s.refusal->message, "the operator name or the password is wrong");
            EXPECT_EQ(s.locked_now, i == 4);
        }
        // The lock began at +40 s and lasts 300 s, so at +60 s 280 s remain.
        const SignIn locked = access.sign_in(name, "anna's password", t0 + 60s);
        ASSERT_TRUE(locked.refusal);
        EXPECT_FALSE(locked.principal);
        EXPECT_EQ(locked.refusal->status, 429);
        EXPECT_EQ(locked.refusal->retry_after, 280);
        EXPECT_EQ(locked.refusal->message,
                  "too many failed sign-ins for this name; try again in 5 minutes");
        // A try refused by an existing lock does not count as starting one.
        EXPECT_FALSE(locked.locked_now);
    }
    // The lock ends; the name is the same whatever its capitals.
    const SignIn later = access.sign_in("ANNA", "anna's password", t0 + 40s + 5min);
    ASSERT_TRUE(later.principal) << later.refusal->message;
    EXPECT_EQ(later.principal->name, "anna");
}

TEST(Access, TheCookieCarriesItsFlags) {
    // The Secure flag is added only when its argument is true.
    EXPECT_EQ(session_cookie("abc", false),
              "keycardd_session=abc; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(session_cookie("abc", true),
              "keycardd_session=abc; HttpOnly; SameSite=Strict; Path=/; Secure");
    EXPECT_EQ(cleared_session_cookie(false),
              "keycardd_session=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
    struct Case {
        const char* header;
        const char* id;
    };
    // The name must match exactly between separators, with or without a space after ';'; a name
    // with extra letters on either side, or an empty value, gives an empty id.
    const Case cases[] = {
        {"keycardd_session=abc", "abc"},
        {"a=1; keycardd_session=abc; b=2", "abc"},
        {"a=1;keycardd_session=abc", "abc"},
        {"xkeycardd_session=abc", ""},
        {"keycardd_sessionx=abc", ""},
        {"keycardd_session=", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_from_cookie(c.header), c.id) << c.header;
}

TEST(Rights, EachRouteAsksForItsOperation) {
    struct Case {
        const char* method;
        const char* path;
        std::optional<Operation> op;
    };
    // Routes outside the rights table (health, sign-in, static files, GET /v1/keys) map to no
    // operation, as do an empty reader name and an extra path segment.
    const Case cases[] = {
        {"POST", "/v1/keys", Operation::encode_key},
        {"GET", "/v1/keys", std::nullopt},
        {"GET", "/v1/readers", Operation::list_readers},
        {"GET", "/v1/readers/desk-rf/key", Operation::read_card},
        {"GET", "/v1/readers//key", std::nullopt},
        {"GET", "/v1/readers/desk-rf/key/x", std::nullopt},
        {"POST", "/v1/readers/desk-rf/cancel", Operation::cancel_wait},
        {"GET", "/v1/journal", Operation::read_journal},
        {"GET", "/v1/journal/export", Operation::export_journal},
        {"GET", "/v1/health", std::nullopt},
        {"POST", "/v1/session", std::nullopt},
        {"GET", "/index.html", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_operation(c.method, c.path), c.op) << c.method << " " << c.path;
}
