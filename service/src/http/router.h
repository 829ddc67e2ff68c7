// Routes in one table: a method and a regular expression over the decoded
// path lead to a handler. A path no route matches is 404; a path matched
// under other methods only is 405 with an Allow header.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "message.h"

namespace keycardd::http {

class Router {
  public:
    /// Writes the body of an error the router answers itself (404, 405).
    using ErrorWriter = std::function<void(Response& res, int status, const std::string& sentence)>;

    /// `write_error` shapes the router's own errors (plain text when empty).
    explicit Router(ErrorWriter write_error = {});

    /// Adds a route: `method` ("GET", ...) and `pattern`, a regular
    /// expression that must match the whole path; its groups become the
    /// request's matches. Throws std::regex_error for a bad pattern.
    void add(std::string method, const std::string& pattern, Handler handler);

    /// Serves `req` with the first route that matches it, or answers 404/405.
    /// The handler sees a copy of `req` carrying the pattern's captures.
    void dispatch(const Request& req, Response& res) const;

    /// The router as a server handler.
    Handler handler() const {
        return [this](const Request& req, Response& res) { dispatch(req, res); };
    }

  private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
    ErrorWriter write_error_;
};

} // namespace keycardd::http
