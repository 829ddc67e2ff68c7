// The operators: the people (and scripts) who may use the service, each with
// a name, a role, an API token and, for the page's sign-in, a password. They
// live in the table `operators` of the service's database, so a change made
// at the host (keycardd operator ...) holds at once in a running service.
//
// No secret is stored: a password is kept as its Argon2id string (libsodium's
// crypto_pwhash_str), a token as its SHA-256. A token is 256 random bits,
// shown once when it is made. Comparisons of secrets take constant time.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rights.h"

namespace keycardd {

/// A store that cannot be opened, read or written; what() says why.
class OperatorStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A request the store refuses (a bad name, a name taken, no such operator,
/// a password too short); what() is a sentence for the person at the host.
class OperatorError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// One operator as `operator list` shows them: never a secret.
struct OperatorInfo {
    std::string name;
    Role role = Role::clerk;
    std::string created;   ///< UTC "YYYY-MM-DDTHH:MM:SSZ"
    std::string last_used; ///< empty when never used
    bool has_password = false;
};

/// Operator names: 1 to 32 of a-z, 0-9, '.', '_', '-', starting with a
/// letter; `service` and `pms` name the built-in principals and are taken.
inline constexpr std::size_t kOperatorNameMax = 32;
/// Passwords: 8 to 1024 bytes.
inline constexpr std::size_t kPasswordMin = 8;
inline constexpr std::size_t kPasswordMax = 1024;

/// Empty when `name` may name an operator, else the sentence saying why not.
std::string operator_name_fault(std::string_view name);

class OperatorStore {
  public:
    /// Opens the database at `path` (creating it and the table when missing).
    /// Throws OperatorStoreError.
    explicit OperatorStore(const std::filesystem::path& path);
    ~OperatorStore();
    OperatorStore(const OperatorStore&) = delete;
    OperatorStore& operator=(const OperatorStore&) = delete;

    /// Creates operator `name` with `role` and, when given, `password`.
    /// Returns their token (the only time it is seen). Throws OperatorError
    /// (a bad or taken name, a bad password) or OperatorStoreError.
    std::string add(const std::string& name, Role role,
                    const std::optional<std::string>& password = {});

    /// Every operator, by name. Throws OperatorStoreError.
    std::vector<OperatorInfo> list() const;

    /// Removes `name`; their token and password stop working at once.
    /// Throws OperatorError when there is no such operator.
    void remove(const std::string& name);

    /// Gives `name` a new token and returns it; the old one stops working at
    /// once. Throws OperatorError when there is no such operator.
    std::string new_token(const std::string& name);

    /// Sets `name`'s password. Throws OperatorError (no such operator, a
    /// password outside kPasswordMin to kPasswordMax bytes).
    void set_password(const std::string& name, const std::string& password);

    /// The operator holding `token`, or nothing. The token is looked up by its
    /// hash, so the time taken says nothing about how much of it matched.
    /// Counts as a use (the "last used" time). Throws OperatorStoreError.
    std::optional<OperatorInfo> by_token(std::string_view token);

    /// The operator `name` when `password` is theirs, or nothing. An unknown
    /// name, or one without a password, costs the same time as a wrong
    /// password, so the answer does not tell whether the name exists. One
    /// check runs at a time (each holds the hash's memory). Counts as a use.
    /// Throws OperatorStoreError.
    std::optional<OperatorInfo> check_password(std::string_view name, std::string_view password);

    /// The operator called `name`, or nothing (a session's operator may have
    /// been removed or given another role since). Throws OperatorStoreError.
    std::optional<OperatorInfo> find(std::string_view name) const;

  private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    void touch(const std::string& name);

    mutable std::mutex mutex_;
    std::mutex password_mutex_;
    std::unique_ptr<sqlite3, Close> db_;
    std::string dummy_hash_; ///< a password hash to check unknown names against
};

} // namespace keycardd
