/*
 * Makes the random secrets behind tokens and session ids, and the SHA-256 hex that is kept of
 * them, and implements the login throttle and the session table. Each class guards its map with
 * its own mutex in every public method. The throttle counts failures per name within a window and
 * evicts names when full. The session table looks sessions up by the hash of their id.
 */
#include "login.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace keycardd {

namespace {

void need_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    // sodium_bin2hex writes 2n digits and a closing NUL, so the buffer has room for 2n + 1 and the
    // NUL is then popped: 32 bytes give 64 digits.
    std::string text(n * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, n);
    text.pop_back();
    return text;
}

} // namespace

std::string random_secret() {
    need_sodium();
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string text = hex(bytes.data(), bytes.size());
    // The raw bytes are wiped once they are encoded.
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

std::string secret_hash(std::string_view secret) {
    need_sodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    // No salt is used, so the same id always gives the same key; this is how use and end find a
    // session.
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(secret.data()),
                       secret.size());
    return hex(digest.data(), digest.size());
}

std::optional<std::chrono::seconds> LoginThrottle::locked_for(std::string_view name,
                                                              LoginClock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(name);
    if (it == names_.end() || it->second.locked_until <= now) return std::nullopt;
    // Rounded up, so a Retry-After never invites a try that is still refused.
    auto left = std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now);
    return left;
}

bool LoginThrottle::failed(std::string_view name, LoginClock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(name);
    if (it == names_.end()) {
        // Room is made only for a name not yet remembered.
        make_room(now);
        it = names_.emplace(std::string(name), State{}).first;
    }
    State& s = it->second;
    if (s.locked_until > now) return false; // already locked; the caller refused it
    // The window runs from the first failure and does not slide. With the defaults, failures at
    // minutes 0 to 3 count 1 to 4, and a fifth at minute 4 locks the name until minute 9; a fifth
    // at minute 6 instead restarts the count at 1.
    if (s.failures == 0 || now - s.first >= rules_.window) {
        s.failures = 0;
        s.first = now;
    }
    s.last = now;
    if (++s.failures < rules_.failures) return false;
    // The count restarts, so after the lock ends the next failure opens a new window.
    s.failures = 0;
    s.locked_until = now + rules_.lock;
    return true;
}

void LoginThrottle::succeeded(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(name);
    if (it != names_.end()) names_.erase(it);
}

std::size_t LoginThrottle::size() const {
    std::lock_guard lock(mutex_);
    return names_.size();
}

void LoginThrottle::make_room(LoginClock::time_point now) {
    if (names_.size() < rules_.names) return;
    // First the names that no longer count for anything, then the unlocked
    // one whose latest failure is the oldest.
    std::erase_if(names_, [&](const auto& entry) {
        const State& s = entry.second;
        return s.locked_until <= now && now - s.first >= rules_.window;
    });
    if (names_.size() < rules_.names) return;
    // A flood of names must not free a locked one: those go last.
    const auto older = [&](const auto& a, const auto& b) {
        const bool a_locked = a.second.locked_until > now, b_locked = b.second.locked_until > now;
        // Unlocked names sort before locked ones and then by latest failure, so min_element picks
        // the stalest unlocked name.
        if (a_locked != b_locked) return b_locked;
        return a.second.last < b.second.last;
    };
    auto oldest = std::min_element(names_.begin(), names_.end(), older);
    names_.erase(oldest);
}

std::string SessionTable::start(const std::string& operator_name, LoginClock::time_point now) {
    std::string id = random_secret();
    // The random id and its hash are made before the lock is taken.
    const std::string key = secret_hash(id);
    std::lock_guard lock(mutex_);
    // Idle sessions are swept first, so the capacity counts only live ones.
    std::erase_if(sessions_, [&](const auto& s) { return now - s.second.last_used >= idle_; });
    if (sessions_.size() >= capacity_) {
        auto oldest =
            std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                return a.second.last_used < b.second.last_used;
            });
        sessions_.erase(oldest);
    }
    // Only the hash is stored; the returned id is not kept.
    sessions_[key] = Session{operator_name, now};
    return id;
}

std::optional<std::string> SessionTable::use(std::string_view id, LoginClock::time_point now) {
    const std::string key = secret_hash(id);
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    // An expired session is erased when met. A live one gets last_used = now, so with 480 idle
    // minutes a use at minute 479 keeps it until minute 959.
    if (now - it->second.last_used >= idle_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.last_used = now;
    return it->second.operator_name;
}

bool SessionTable::end(std::string_view id) {
    const std::string key = secret_hash(id);
    std::lock_guard lock(mutex_);
    return sessions_.erase(key) == 1;
}

int SessionTable::end_all(std::string_view operator_name) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::erase_if(
        sessions_, [&](const auto& s) { return s.second.operator_name == operator_name; }));
}

std::size_t SessionTable::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

} // namespace keycardd
