// The page's sign-in, without I/O: the throttle that locks a name after
// repeated failed logins, and the table of signed-in sessions. Both take the
// time from the caller, so tests drive them with a clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace keycardd {

using LoginClock = std::chrono::steady_clock;

/// The throttle's rules.
struct ThrottleRules {
    int failures = 5;                                     ///< failures that lock a name...
    std::chrono::seconds window{std::chrono::minutes(5)}; ///< ...within this time
    std::chrono::seconds lock{std::chrono::minutes(5)};   ///< how long the lock holds
    std::size_t names = 10000; ///< names remembered at most (the oldest are forgotten first)
};

/// Counts failed logins per name. A name that is not an operator is counted
/// and locked exactly like one that is, so the answers never tell whether a
/// name exists. Thread-safe.
class LoginThrottle {
  public:
    explicit LoginThrottle(ThrottleRules rules = {}) : rules_(rules) {}

    /// How long `name` stays locked at `now`, or nothing when it may try.
    /// A locked name is refused even with the right password.
    std::optional<std::chrono::seconds> locked_for(std::string_view name,
                                                   LoginClock::time_point now);

    /// Counts a failed login for `name`. Returns true when this failure locks
    /// the name (the caller journals the lock once, here).
    bool failed(std::string_view name, LoginClock::time_point now);

    /// A successful login forgets the name's failures.
    void succeeded(std::string_view name);

    /// Names currently remembered (for tests of the bound).
    std::size_t size() const;

  private:
    struct State {
        int failures = 0;
        LoginClock::time_point first;        ///< the first failure of the current window
        LoginClock::time_point locked_until; ///< past when not locked
        LoginClock::time_point last;         ///< the latest failure, for eviction
    };
    void make_room(LoginClock::time_point now);

    ThrottleRules rules_;
    mutable std::mutex mutex_;
    std::map<std::string, State, std::less<>> names_;
};

/// A signed-in operator as a session knows them.
struct Session {
    std::string operator_name;
    LoginClock::time_point last_used;
};

/// The signed-in sessions. A session id is 256 random bits as 64 hexadecimal
/// digits; the table keeps only a hash of each id, so looking one up reveals
/// nothing through its timing. A session ends when it has not been used for
/// `idle`, when it is ended, or when its operator is removed. Thread-safe.
class SessionTable {
  public:
    /// `idle`: the idle time that ends a session; `capacity`: sessions held
    /// at most (a new session past it ends the least recently used one).
    explicit SessionTable(std::chrono::seconds idle = std::chrono::minutes(480),
                          std::size_t capacity = 1000)
        : idle_(idle), capacity_(capacity) {}

    /// Starts a session for `operator_name` and returns its id (the cookie's
    /// value). Throws std::runtime_error when no random bytes are available.
    std::string start(const std::string& operator_name, LoginClock::time_point now);

    /// The operator of session `id` when it is live at `now` (and counts this
    /// as a use), or nothing for an unknown, ended or expired id.
    std::optional<std::string> use(std::string_view id, LoginClock::time_point now);

    /// Ends session `id`. Returns false when there was none.
    bool end(std::string_view id);

    /// Ends every session of `operator_name` (removed, or given a new
    /// password). Returns how many ended.
    int end_all(std::string_view operator_name);

    /// Live sessions (expired ones are dropped as they are met).
    std::size_t size() const;

  private:
    std::chrono::seconds idle_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, Session, std::less<>> sessions_; ///< by the id's hash
};

/// 32 random bytes as 64 lowercase hexadecimal digits (tokens, session ids).
/// Throws std::runtime_error when the system has no random bytes to give.
std::string random_secret();

/// The SHA-256 of `secret` as 64 lowercase hexadecimal digits: what is kept
/// of a token or a session id.
std::string secret_hash(std::string_view secret);

} // namespace keycardd
