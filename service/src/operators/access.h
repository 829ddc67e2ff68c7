// Who is calling, decided from a request's credentials, and the page's
// sign-in and sign-out, without any HTTP library: the HTTP layer hands in
// the Authorization and Cookie headers and turns the answers into 401, 403
// and 429 responses. The integration token (the config's token_file) is the
// principal "service"; an operator's token or session is that operator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "login.h"
#include "operators.h"
#include "rights.h"

namespace keycardd {

/// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "keycardd_session";

/// Who a request comes from.
struct Principal {
    std::string name; ///< the operator's name, "service" or "pms"
    Role role = Role::clerk;
    bool by_session = false; ///< signed in on the page (not a token)
};

/// A refused request: the HTTP status (401 or 429), its sentence, and for
/// 429 the seconds for Retry-After.
struct AccessRefusal {
    int status = 401;
    std::string message;
    long retry_after = 0;
};

/// What a sign-in came to.
struct SignIn {
    std::optional<Principal> principal; ///< set when signed in
    std::string session;                ///< the new session's id, for the cookie
    std::optional<AccessRefusal> refusal;
    /// True when this failure locked the name: the caller journals it once.
    bool locked_now = false;
};

/// The callers' credentials and the page's sign-ins. Thread-safe.
class Access {
  public:
    /// `integration_token`: the token_file's token (empty: none). The store
    /// and `rules` outlive this object.
    Access(OperatorStore& store, std::string integration_token,
           std::chrono::seconds session_idle = std::chrono::minutes(480), ThrottleRules rules = {});

    /// The principal of a request with these headers' values (empty when
    /// absent), or why it is refused (401). A bearer token is tried before
    /// a session cookie.
    std::optional<Principal> identify(std::string_view authorization, std::string_view cookie,
                                      LoginClock::time_point now, AccessRefusal& refusal);

    /// Signs `name` in with `password`. A locked name is refused with 429
    /// whatever the password; a wrong password and an unknown name get the
    /// same 401, after the same work.
    SignIn sign_in(std::string_view name, std::string_view password, LoginClock::time_point now);

    /// Ends the session in `cookie`, if any. Returns the operator it was for
    /// when it was still live at `now`.
    std::optional<std::string> sign_out(std::string_view cookie, LoginClock::time_point now);

  private:
    OperatorStore& store_;
    std::string integration_token_;
    SessionTable sessions_;
    LoginThrottle throttle_;
};

/// The session id in a Cookie header's value, or empty.
std::string session_from_cookie(std::string_view cookie);

/// The Set-Cookie value that gives the browser session `id`: HttpOnly,
/// SameSite=Strict, Path=/, and Secure when `tls`.
std::string session_cookie(std::string_view id, bool tls);

/// The Set-Cookie value that removes the session cookie.
std::string cleared_session_cookie(bool tls);

} // namespace keycardd
