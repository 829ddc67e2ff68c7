/*
 * Keeps operators in a SQLite table and answers who holds a token or a password. Every store call
 * after construction takes mutex_ around its use of the single connection, prepares a statement,
 * binds text and steps it; SQLite failures become OperatorStoreError and refusals become
 * OperatorError. Slow or random work, such as Argon2id hashing and making a token, runs before
 * mutex_ is taken. by_token and check_password release mutex_ before calling touch, which takes it
 * again to write the last-used time. Password checks also hold password_mutex_, so only one
 * Argon2id verify runs at a time.
 */
#include "operators.h"

#include <sodium.h>

#include <chrono>

#include "journal/chain.h"
#include "login.h"

namespace keycardd {

namespace {

// The CHECK lists only the three operator roles, so service and pms can never be stored. A NULL
// password_hash means the operator has no password. UNIQUE on token_hash lets a token find at most
// one row.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS operators (
    name          TEXT PRIMARY KEY,
    role          TEXT NOT NULL CHECK (role IN ('clerk', 'manager', 'auditor')),
    created       TEXT NOT NULL,
    last_used     TEXT,
    password_hash TEXT,
    token_hash    TEXT NOT NULL UNIQUE
);
)sql";

// Argon2id at the cost OWASP names for interactive logins: 2 passes over
// 19 MiB. A check of a stored hash uses the cost written in it.
constexpr unsigned long long kPasswordPasses = 2;
// 19u << 20 is 19 × 1,048,576 = 19,922,944 bytes.
constexpr std::size_t kPasswordMemory = 19u << 20;

// "last used" is written at most this often per operator, so a busy token
// does not cost a disk write per request.
constexpr std::chrono::seconds kLastUsedGrain{60};

// A deleter for Statement, so a prepared statement is finalized when it leaves scope, including
// when fail throws.
struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// db is null only when SQLite could not allocate a handle, and then there is no error message to
// read.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw OperatorStoreError("operators: " + what + ": " +
                             (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A length of -1 makes SQLite read sql up to its terminating NUL.
Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, "cannot prepare");
    return Statement(s);
}

// SQLITE_TRANSIENT makes SQLite copy the text at once. This is why a temporary, such as now_text()
// at the INSERT, can be bound safely. Parameter indexes start at 1.
void bind_text(sqlite3_stmt* s, int i, std::string_view text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A NULL column reads as "". This is how a never-used last_used becomes empty and a missing
// password_hash becomes an empty stored hash.
std::string column_text(sqlite3_stmt* s, int i) {
    const auto* p = sqlite3_column_text(s, i);
    return p ? reinterpret_cast<const char*>(p) : "";
}

void step_done(sqlite3* db, sqlite3_stmt* s, const std::string& what) {
    if (sqlite3_step(s) != SQLITE_DONE) fail(db, what);
}

std::string now_text() {
    return utc_time_text(std::chrono::system_clock::now());
}

// True when a "last used" time is worth writing again.
bool stale(const std::string& last_used) {
    // Compares time texts as strings, which relies on utc_time_text giving fixed-width text whose
    // order is time order. Example: last used 12:00:30, now 12:01:00, cutoff 12:00:00, not stale;
    // at 12:01:31 the cutoff is 12:00:31, so it is stale.
    return last_used.empty() ||
           last_used <= utc_time_text(std::chrono::system_clock::now() - kLastUsedGrain);
}

// Columns 0 to 4 as read_info expects, the last giving 0 or 1. Queries that append another column
// read it at index 5.
const char* const kInfoColumns = "name, role, created, last_used, password_hash IS NOT NULL";

OperatorInfo read_info(sqlite3_stmt* s) {
    OperatorInfo o;
    o.name = column_text(s, 0);
    // A role text the table should never hold falls back to clerk.
    o.role = operator_role_from_name(column_text(s, 1)).value_or(Role::clerk);
    o.created = column_text(s, 2);
    o.last_used = column_text(s, 3);
    o.has_password = sqlite3_column_int(s, 4) != 0;
    return o;
}

// Both limits count bytes of the given text.
std::string password_fault(std::string_view password) {
    if (password.size() < kPasswordMin)
        return "a password needs at least " + std::to_string(kPasswordMin) + " characters";
    if (password.size() > kPasswordMax)
        return "a password may have at most " + std::to_string(kPasswordMax) + " bytes";
    return {};
}

std::string hash_password(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    // The result is a NUL-terminated string that carries the algorithm, its cost and a random
    // salt, so equal passwords give different hashes.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordPasses,
                              kPasswordMemory, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw OperatorStoreError("operators: no memory to hash a password");
    return out;
}

} // namespace

std::string operator_name_fault(std::string_view name) {
    // Emptiness is checked first, so name[0] below is always in range. Example: "7x" fails the
    // first-letter test, while "service" passes the character test but is refused as a built-in
    // principal.
    if (name.empty()) return "an operator needs a name";
    if (name.size() > kOperatorNameMax)
        return "an operator's name has at most " + std::to_string(kOperatorNameMax) + " characters";
    if (name[0] < 'a' || name[0] > 'z') return "an operator's name starts with a letter a to z";
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
            return "an operator's name is made of a-z, 0-9, '.', '_' and '-'";
    if (name == role_name(Role::service) || name == role_name(Role::pms))
        return "\"" + std::string(name) + "\" names a built-in principal";
    return {};
}

OperatorStore::OperatorStore(const std::filesystem::path& path) {
    // A negative result is a failure; libsodium must start before any hashing or comparing.
    if (sodium_init() < 0) throw OperatorStoreError("operators: libsodium cannot start");
    std::error_code ec;
    // Errors are kept in ec and not thrown; a directory that cannot be made shows up as the open
    // failing below.
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec))
        std::filesystem::create_directories(path.parent_path(), ec);
    sqlite3* db = nullptr;
    // SQLite takes UTF-8 names on every platform.
    const std::u8string name = path.u8string();
    const int rc = sqlite3_open_v2(
        reinterpret_cast<const char*>(name.c_str()), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // Ownership is taken before rc is checked, because SQLite may hand back a handle even when
    // opening fails, and that handle still needs closing.
    db_.reset(db);
    if (rc != SQLITE_OK) fail(db, "cannot open " + path.string());
    // Waits up to 5 seconds for a lock held by another connection to the same file before a
    // statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        fail(db, "cannot use a write-ahead log in " + path.string());
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, "cannot create the operators table in " + path.string());
}

OperatorStore::~OperatorStore() = default;

std::string OperatorStore::add(const std::string& name, Role role,
                               const std::optional<std::string>& password) {
    if (auto fault = operator_name_fault(name); !fault.empty()) throw OperatorError(fault);
    // Only clerk, manager and auditor have a name that maps back to a role, so service and pms are
    // refused here.
    if (!operator_role_from_name(role_name(role)))
        throw OperatorError(std::string("an operator cannot have the role ") + role_name(role));
    std::string hash;
    if (password) {
        if (auto fault = password_fault(*password); !fault.empty()) throw OperatorError(fault);
        hash = hash_password(*password);
    }
    // The plain token goes only to the caller; the table receives its hash.
    std::string token = random_secret();
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "INSERT INTO operators (name, role, created, password_hash, token_hash) "
                         "VALUES (?, ?, ?, ?, ?)");
    bind_text(s.get(), 1, name);
    bind_text(s.get(), 2, role_name(role));
    bind_text(s.get(), 3, now_text());
    if (password)
        bind_text(s.get(), 4, hash);
    else
        sqlite3_bind_null(s.get(), 4);
    bind_text(s.get(), 5, secret_hash(token));
    const int rc = sqlite3_step(s.get());
    // The name is the primary key, so inserting a taken name breaks a constraint.
    if (rc == SQLITE_CONSTRAINT)
        throw OperatorError("there is already an operator called \"" + name + "\"");
    if (rc != SQLITE_DONE) fail(db, "cannot add " + name);
    return token;
}

std::vector<OperatorInfo> OperatorStore::list() const {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(
        db, (std::string("SELECT ") + kInfoColumns + " FROM operators ORDER BY name").c_str());
    std::vector<OperatorInfo> all;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        all.push_back(read_info(s.get()));
    if (rc != SQLITE_DONE) fail(db, "cannot list the operators");
    return all;
}

void OperatorStore::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "DELETE FROM operators WHERE name = ?");
    bind_text(s.get(), 1, name);
    step_done(db, s.get(), "cannot remove " + name);
    // Zero changed rows means the name matched nothing. mutex_ is still held, so the count belongs
    // to this DELETE.
    if (sqlite3_changes(db) != 1)
        throw OperatorError("there is no operator called \"" + name + "\"");
}

std::string OperatorStore::new_token(const std::string& name) {
    // Made before taking the lock, like the hashing in add and set_password.
    std::string token = random_secret();
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "UPDATE operators SET token_hash = ? WHERE name = ?");
    bind_text(s.get(), 1, secret_hash(token));
    bind_text(s.get(), 2, name);
    step_done(db, s.get(), "cannot give " + name + " a new token");
    if (sqlite3_changes(db) != 1)
        throw OperatorError("there is no operator called \"" + name + "\"");
    return token;
}

void OperatorStore::set_password(const std::string& name, const std::string& password) {
    if (auto fault = password_fault(password); !fault.empty()) throw OperatorError(fault);
    const std::string hash = hash_password(password);
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "UPDATE operators SET password_hash = ? WHERE name = ?");
    bind_text(s.get(), 1, hash);
    bind_text(s.get(), 2, name);
    step_done(db, s.get(), "cannot set the password of " + name);
    if (sqlite3_changes(db) != 1)
        throw OperatorError("there is no operator called \"" + name + "\"");
}

std::optional<OperatorInfo> OperatorStore::by_token(std::string_view token) {
    // An empty token matches no operator, and no lookup is run for it.
    if (token.empty()) return std::nullopt;
    const std::string hash = secret_hash(token);
    std::optional<OperatorInfo> found;
    {
        std::lock_guard lock(mutex_);
        sqlite3* db = db_.get();
        auto s = prepare(db, (std::string("SELECT ") + kInfoColumns +
                              ", token_hash FROM operators WHERE token_hash = ?")
                                 .c_str());
        bind_text(s.get(), 1, hash);
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_ROW) {
            const std::string stored = column_text(s.get(), 5);
            // The SQL match is checked again with sodium_memcmp, in constant time, before the row
            // counts as found.
            if (stored.size() == hash.size() &&
                sodium_memcmp(stored.data(), hash.data(), hash.size()) == 0)
                found = read_info(s.get());
        } else if (rc != SQLITE_DONE) {
            fail(db, "cannot look a token up");
        }
    }
    // touch takes mutex_ itself, which is not recursive, so it runs only after the block above has
    // released it.
    if (found && stale(found->last_used)) touch(found->name);
    return found;
}

std::optional<OperatorInfo> OperatorStore::check_password(std::string_view name,
                                                          std::string_view password) {
    std::string stored;
    std::optional<OperatorInfo> info;
    {
        std::lock_guard lock(mutex_);
        sqlite3* db = db_.get();
        auto s = prepare(db, (std::string("SELECT ") + kInfoColumns +
                              ", password_hash FROM operators WHERE name = ?")
                                 .c_str());
        bind_text(s.get(), 1, name);
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_ROW) {
            info = read_info(s.get());
            stored = column_text(s.get(), 5);
        } else if (rc != SQLITE_DONE) {
            fail(db, "cannot look an operator up");
        }
    }
    // Held through the verify, so concurrent sign-ins wait their turn instead of each allocating
    // the hash's memory.
    std::lock_guard one_at_a_time(password_mutex_);
    // The check is not real when no row was found, when the row has no password hash, or when the
    // password is longer than kPasswordMax.
    const bool real = !stored.empty() && password.size() <= kPasswordMax;
    if (!real) {
        // The same work as a real check, against a hash no password matches.
        if (dummy_hash_.empty()) dummy_hash_ = hash_password(random_secret());
        stored = dummy_hash_;
    }
    const bool match =
        crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
    // When the check is real, a row was found, so info holds a value below.
    if (!real || !match) return std::nullopt;
    if (stale(info->last_used)) touch(info->name);
    return info;
}

std::optional<OperatorInfo> OperatorStore::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(
        db, (std::string("SELECT ") + kInfoColumns + " FROM operators WHERE name = ?").c_str());
    bind_text(s.get(), 1, name);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return read_info(s.get());
    if (rc != SQLITE_DONE) fail(db, "cannot look an operator up");
    return std::nullopt;
}

void OperatorStore::touch(const std::string& name) {
    // Callers must not hold mutex_ when calling this.
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "UPDATE operators SET last_used = ? WHERE name = ?");
    bind_text(s.get(), 1, now_text());
    bind_text(s.get(), 2, name);
    step_done(db, s.get(), "cannot note when " + name + " was last seen");
}

} // namespace keycardd
