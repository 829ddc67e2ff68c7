/*
 * Tries routes in the order they were added: the first whose regex matches the whole decoded path
 * and whose method equals the request's serves it. Routes matching the path under other methods
 * are gathered into the Allow list of a 405; with none of those, the answer is 404.
 */
#include "router.h"

namespace keycardd::http {

Router::Router(ErrorWriter write_error) : write_error_(std::move(write_error)) {
    if (!write_error_)
        write_error_ = [](Response& res, int status, const std::string& sentence) {
            res.status = status;
            res.set_content(sentence + "\n", "text/plain; charset=utf-8");
        };
}

void Router::add(std::string method, const std::string& pattern, Handler handler) {
    routes_.push_back(
        {std::move(method), std::regex(pattern, std::regex::ECMAScript), std::move(handler)});
}

void Router::dispatch(const Request& req, Response& res) const {
    std::string allowed;
    for (const Route& route : routes_) {
        std::smatch match;
        if (!std::regex_match(req.path, match, route.pattern)) continue;
        // Methods compare case-sensitively; a method already in the list is not added again,
        // giving for example "GET, POST".
        if (route.method != req.method) {
            if (allowed.find(route.method) == std::string::npos)
                allowed += (allowed.empty() ? "" : ", ") + route.method;
            continue;
        }
        // The handler gets a copy carrying the captures, so req itself stays unchanged.
        Request routed = req;
        routed.matches.assign(match.begin(), match.end());
        route.handler(routed, res);
        return;
    }
    if (!allowed.empty()) {
        res.set_header("Allow", allowed);
        write_error_(res, 405, "the route " + req.path + " takes only " + allowed);
        return;
    }
    write_error_(res, 404, "there is no route " + req.method + " " + req.path);
}

} // namespace keycardd::http
