/*
 * Decides who a request comes from and runs the page's sign-in and sign-out, over the operator
 * store, a session table and a login throttle. identify tries the Authorization header first, and
 * the session cookie only when that header is absent. sign_in asks the throttle before it checks
 * the password. The free functions read the session cookie and build the values that set or clear
 * it.
 */
#include "access.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace keycardd {

namespace {

// Unequal lengths return false at once; equal ones are compared by sodium_memcmp, whose time does
// not depend on the contents.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The bearer token of an Authorization value, or empty.
std::string_view bearer(std::string_view authorization) {
    // Matched without regard to case: "Bearer abc" and "BEARER abc" both give "abc", while "Bearer
    // " alone gives empty.
    constexpr std::string_view scheme = "bearer ";
    if (authorization.size() <= scheme.size()) return {};
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return {};
    return authorization.substr(scheme.size());
}

// What the throttle counts a name under: operator names are lowercase, so a
// name typed with capitals is the same name; anything longer than a name can
// be is cut, so one person cannot fill the throttle with long keys.
std::string throttle_key(std::string_view name) {
    std::string key(name.substr(0, kOperatorNameMax + 1));
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

std::string minutes_text(long seconds) {
    // Rounds up: 61 seconds gives "2 minutes", and 60 gives "a minute".
    const long minutes = (seconds + 59) / 60;
    return minutes == 1 ? "a minute" : std::to_string(minutes) + " minutes";
}

} // namespace

Access::Access(OperatorStore& store, std::string integration_token,
               std::chrono::seconds session_idle, ThrottleRules rules)
    : store_(store), integration_token_(std::move(integration_token)), sessions_(session_idle),
      throttle_(rules) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

std::optional<Principal> Access::identify(std::string_view authorization, std::string_view cookie,
                                          LoginClock::time_point now, AccessRefusal& refusal) {
    // Any Authorization header decides alone: a wrong token gets 401 even when a valid session
    // cookie is also sent.
    if (!authorization.empty()) {
        const std::string_view token = bearer(authorization);
        // An empty integration token means none is set, so it never matches.
        if (!integration_token_.empty() && same_secret(token, integration_token_))
            return Principal{role_name(Role::service), Role::service, false};
        if (!token.empty())
            if (auto o = store_.by_token(token)) return Principal{o->name, o->role, false};
        refusal = {401, "the token is not valid (it may have been replaced)", 0};
        return std::nullopt;
    }
    const std::string id = session_from_cookie(cookie);
    if (id.empty()) {
        refusal = {401, "sign in, or send a token as \"Authorization: Bearer TOKEN\"", 0};
        return std::nullopt;
    }
    if (auto name = sessions_.use(id, now)) {
        // The operator's role now, not at sign-in; a removed operator is out.
        if (auto o = store_.find(*name)) return Principal{o->name, o->role, true};
        // The session names an operator no longer in the store, so every session of that name ends
        // and the request gets 401.
        sessions_.end_all(*name);
    }
    refusal = {401, "the session has ended; sign in again", 0};
    return std::nullopt;
}

SignIn Access::sign_in(std::string_view name, std::string_view password,
                       LoginClock::time_point now) {
    SignIn result;
    const std::string key = throttle_key(name);
    // A locked name is refused before its password is checked, and no failure is counted while it
    // stays locked.
    if (auto left = throttle_.locked_for(key, now)) {
        result.refusal = AccessRefusal{429,
                                       "too many failed sign-ins for this name; try again in " +
                                           minutes_text(left->count()),
                                       static_cast<long>(left->count())};
        return result;
    }
    if (auto o = store_.check_password(key, password)) {
        throttle_.succeeded(key);
        result.session = sessions_.start(o->name, now);
        result.principal = Principal{o->name, o->role, true};
        return result;
    }
    // True only on the failure that reaches the limit, so the lock is journaled once.
    result.locked_now = throttle_.failed(key, now);
    result.refusal = AccessRefusal{401, "the operator name or the password is wrong", 0};
    return result;
}

std::optional<std::string> Access::sign_out(std::string_view cookie, LoginClock::time_point now) {
    const std::string id = session_from_cookie(cookie);
    if (id.empty()) return std::nullopt;
    // use comes before end, so the name is returned only for a session live at now; use has
    // already erased an expired one.
    auto name = sessions_.use(id, now);
    sessions_.end(id);
    return name;
}

std::string session_from_cookie(std::string_view cookie) {
    // "a=1; keycardd_session=ID; b=2"
    std::size_t at = 0;
    while (at < cookie.size()) {
        while (at < cookie.size() && (cookie[at] == ' ' || cookie[at] == ';'))
            ++at;
        const std::size_t end = std::min(cookie.find(';', at), cookie.size());
        const std::string_view pair = cookie.substr(at, end - at);
        // The name must be followed by '=', so keycardd_session2=... is skipped. The first match
        // wins, and an empty value gives an empty id.
        if (pair.size() > kSessionCookie.size() &&
            pair.substr(0, kSessionCookie.size()) == kSessionCookie &&
            pair[kSessionCookie.size()] == '=')
            return std::string(pair.substr(kSessionCookie.size() + 1));
        at = end;
    }
    return {};
}

std::string session_cookie(std::string_view id, bool tls) {
    return std::string(kSessionCookie) + "=" + std::string(id) +
           "; HttpOnly; SameSite=Strict; Path=/" + (tls ? "; Secure" : "");
}

std::string cleared_session_cookie(bool tls) {
    // Max-Age=0 deletes the cookie. Its Path matches the one session_cookie sets, so the browser
    // replaces that same cookie.
    return std::string(kSessionCookie) + "=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/" +
           (tls ? "; Secure" : "");
}

} // namespace keycardd
