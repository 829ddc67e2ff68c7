// The site's routes for its desks, apart from any HTTP library: each takes
// the request's Authorization value, its X-Desk-Session value and body, and
// gives a status and a JSON body (the service's error shape on a fault).
// Only a desk's own token opens them (401 otherwise, in constant time, and
// the token is never logged); a client token opens none of them.
//
//   POST /v1/desk/connect              {"desk": "desk-1", "readers": [{"name": "rf", "kind":
//   "rf"}]}
//     200 {"session": "...", "poll_ms": 3750, "offline_ms": 15000}
//     401 not this desk's token; 409 another connection of the desk is live
//   GET  /v1/desk/jobs                 (X-Desk-Session) held up to poll_ms
//     200 {"job": {...}}, or {"job": null} when the hold ended without one
//     409 the session is not the live one (connect again); 503 the site stops
//   POST /v1/desk/jobs/ID/result       (X-Desk-Session) a result (wire.h)
//     200 {"late": false}  (true when it completed a row left unknown)
//     404 no job ID was handed to this desk; 409 as above
//   POST /v1/desk/disconnect           (X-Desk-Session) a desk stopping
//     200 {"disconnected": true}; 409 as above
#pragma once

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "hub.h"

namespace keycardd::site {

/// The most readers a desk may report.
inline constexpr std::size_t kMaxDeskReaders = 16;

struct RouteAnswer {
    int status = 200;
    nlohmann::json body;
};

class DeskRoutes {
  public:
    /// `hub` must outlive the routes.
    explicit DeskRoutes(DeskHub& hub) : hub_(hub) {}

    RouteAnswer connect(std::string_view authorization, const std::string& body);
    RouteAnswer poll(std::string_view authorization, const std::string& session,
                     std::stop_token stop);
    RouteAnswer result(std::string_view authorization, const std::string& session,
                       const std::string& id, const std::string& body);
    RouteAnswer disconnect(std::string_view authorization, const std::string& session);

  private:
    DeskHub& hub_;
};

/// The token of an Authorization value "Bearer TOKEN" (scheme in any case),
/// or "" when it is not one.
std::string_view bearer_token(std::string_view authorization);

} // namespace keycardd::site
