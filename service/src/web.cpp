/*
 * Serves the bundled front-desk page and guards every HTTP request by its browser origin headers.
 * WebModule registers guard_origin as a request hook, and guard_origin turns the headers into a
 * verdict through judge_origin. Accepted requests go on, refused ones get a 403, and origins on
 * the configured list get CORS headers, with a 204 for preflights. Origins are always compared
 * after normalise_origin. web_config_key stores the configured list already normalised, so plain
 * string equality suffices. At start the module prints a login address that carries the token in
 * the URL fragment.
 */
#include "web.h"

#include "http_api.h"
#include "web_assets.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <charconv>
#include <iostream>
#include <memory>

namespace keycardd {
namespace {

// Each char goes through unsigned char, because std::tolower is undefined for negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// The host of an origin: a name or IPv4 address, or an IPv6 address in brackets.
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // "[x]" is the shortest form that passes. Only hex digits, ':' and '.' may appear between
        // the brackets.
        if (host.size() < 3 || host.back() != ']') return false;
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
    }
    // Names and IPv4 addresses are checked only by character set, so "a..b" or "-x" also pass.
    return std::all_of(host.begin(), host.end(), is_host_char);
}

// Percent-encodes all but the characters a URL fragment's value keeps as
// they are, so any token survives the browser's decoding.
std::string fragment_value(std::string_view text) {
    // Uppercase hex: a space becomes "%20" and '=' becomes "%3D", while letters, digits and -_.~
    // stay as they are.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// A backslash goes before every character except letters, digits, '/', '-' and '_'. For example,
// "/app.js" becomes "/app\.js", so the dot matches only a dot.
std::string regex_escape(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '_')
            out += '\\';
        out += c;
    }
    return out;
}

// Every asset gets the same restrictive set of headers, so no file is framed, sniffed or shared
// across origins.
void send_asset(const WebAsset& asset, http::Response& response) {
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cross-Origin-Opener-Policy", "same-origin");
    response.set_header("Cross-Origin-Resource-Policy", "same-origin");
    // The files change only with the program; revalidating keeps a
    // browser from mixing an old script with a new page.
    response.set_header("Cache-Control", "no-cache");
    response.set_content(std::string(asset.body), asset.content_type);
}

const std::vector<std::string>& allowed_origins(const Config& config) {
    // A static empty list lets the function return a reference even when no allowed origins were
    // configured.
    static const std::vector<std::string> none;
    const auto* settings = config.extra_as<WebSettings>(kAllowedOriginsKey);
    return settings ? settings->allowed_origins : none;
}

} // namespace

std::optional<std::string> normalise_origin(std::string_view text) {
    const std::string origin = lower(text);
    std::string_view rest = origin;
    std::string scheme;
    for (const char* s : {"http", "https"}) {
        const std::string prefix = std::string(s) + "://";
        if (rest.starts_with(prefix)) {
            scheme = s;
            rest.remove_prefix(prefix.size());
        }
    }
    if (scheme.empty()) return std::nullopt;

    std::string_view host = rest;
    std::string_view port;
    const auto bracket = rest.rfind(']');
    const auto colon = rest.rfind(':');
    // In "[::1]" the last colon lies before the ']', so it is not taken as a port. In "[::1]:8080"
    // it lies after the ']', so the port is 8080.
    const bool has_port =
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (has_port) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (!valid_host(host)) return std::nullopt;

    std::string out = scheme + "://" + std::string(host);
    if (has_port) {
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        // The port must be all digits, from 1 to 65535, and at most 5 characters long. That length
        // limit refuses a padded form such as "000080".
        if (ec != std::errc{} || end != port.data() + port.size() || number == 0 ||
            number > 65535 || port.size() > 5)
            return std::nullopt;
        const unsigned standard = scheme == "https" ? 443 : 80;
        if (number != standard) out += ":" + std::to_string(number);
    }
    return out;
}

// When an Origin header is present, it is checked against the request's own Host, then against the
// allowed list. A malformed origin is refused outright.
OriginVerdict judge_origin(const OriginHeaders& request, bool tls,
                           const std::vector<std::string>& allowed) {
    if (!request.origin.empty()) {
        const auto origin = normalise_origin(request.origin);
        if (!origin) return OriginVerdict::refused;
        const auto own =
            normalise_origin(std::string(tls ? "https://" : "http://") + std::string(request.host));
        if (own && *origin == *own) return OriginVerdict::accepted;
        if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end())
            return OriginVerdict::listed;
        return OriginVerdict::refused;
    }
    // Browsers send no Origin with some requests of another site's page (an
    // image, a script, a no-cors GET), but they do mark them.
    if (request.fetch_site == "same-site" || request.fetch_site == "cross-site") {
        const bool navigation = request.fetch_mode == "navigate" &&
                                (request.method == "GET" || request.method == "HEAD");
        return navigation ? OriginVerdict::accepted : OriginVerdict::refused;
    }
    // Same-origin requests, user-typed navigations, and clients that send no Sec-Fetch-Site at all
    // are accepted here.
    return OriginVerdict::accepted;
}

ConfigKey web_config_key() {
    // Every entry is normalised while the configuration is read, so judge_origin can match the
    // normalised request origin by plain equality.
    return {kAllowedOriginsKey, [](const toml::node& node, const std::filesystem::path&) {
                const toml::array* list = node.as_array();
                if (list == nullptr)
                    config_error(node, std::string(kAllowedOriginsKey) +
                                           " must be a list of origins, such as "
                                           "[\"https://pms.example.com\"]");
                WebSettings settings;
                for (const toml::node& item : *list) {
                    const auto text = item.value<std::string>();
                    const auto origin = text ? normalise_origin(*text) : std::nullopt;
                    if (!origin)
                        config_error(item, std::string(kAllowedOriginsKey) +
                                               ": each entry must be an origin: http:// or "
                                               "https://, a host and an optional port, nothing "
                                               "after them (\"https://pms.example.com:8443\")");
                    settings.allowed_origins.push_back(*origin);
                }
                return std::any(std::move(settings));
            }};
}

std::string login_address(const Config& config, int port, std::string_view token) {
    // A service on every address, or with an empty listen host, is reached from this machine on
    // the loopback.
    std::string host = config.listen_host;
    // A service on every address is reached from this machine on the loopback.
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    // An IPv6 literal needs brackets before ":port", so "::" becomes "::1" and then "[::1]".
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return std::string(config.tls() ? "https://" : "http://") + host + ":" + std::to_string(port) +
           "/#token=" + fragment_value(token);
}

// Returns true when the response is finished here, either a 403 refusal or a preflight answer, and
// false when the request should go on to its route.
bool guard_origin(const http::Request& request, http::Response& response, const Config& config) {
    const std::string origin = request.get_header_value("Origin");
    const std::string host = request.get_header_value("Host");
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    const std::string mode = request.get_header_value("Sec-Fetch-Mode");
    const OriginHeaders headers{origin, host, site, mode, request.method};
    const auto& allowed = allowed_origins(config);

    // The answer depends on Origin, so caches must keep responses apart by it.
    if (!origin.empty()) response.set_header("Vary", "Origin");
    switch (judge_origin(headers, config.tls(), allowed)) {
    case OriginVerdict::accepted:
        return false;
    case OriginVerdict::refused: {
        const auto named = normalise_origin(origin);
        const std::string who = named ? *named : std::string("another site");
        HttpApi::send_error(response, 403,
                            "requests from pages of " + who +
                                " are refused; the service takes browsers' requests only from "
                                "its own page and from the origins in " +
                                kAllowedOriginsKey);
        return true;
    }
    case OriginVerdict::listed:
        break;
    }
    // Only a listed verdict reaches this point, and that verdict requires an origin that
    // normalised; the value is the normalised form.
    response.set_header("Access-Control-Allow-Origin", *normalise_origin(origin));
    // A CORS preflight is answered here with a 204. The browser may cache the grant for 600
    // seconds.
    if (request.method == "OPTIONS" && request.has_header("Access-Control-Request-Method")) {
        response.set_header("Access-Control-Allow-Methods", "GET, POST");
        response.set_header("Access-Control-Allow-Headers",
                            "Authorization, Content-Type, X-Workstation");
        response.set_header("Access-Control-Max-Age", "600");
        response.status = 204;
        return true;
    }
    return false;
}

namespace {

class WebModule : public Module {
  public:
    // The hook runs before the routes and gets the chance to end each request first.
    explicit WebModule(const ModuleContext& context) : context_(context) {
        HttpApi& http = context.http;
        const Config& config = context.config;
        http.on_request([&config](const http::Request& request, http::Response& response) {
            return guard_origin(request, response, config);
        });
        for (const WebAsset& asset : web_assets()) {
            const auto handler = [&asset](const http::Request&, http::Response& response) {
                send_asset(asset, response);
            };
            // Each asset is routed at its escaped path, and index.html is also served at "/".
            http.route("GET", regex_escape(asset.path), handler, true);
            if (asset.path == "/index.html") http.route("GET", "/", handler, true);
        }
    }

    // The one place the token is shown: standard output, at start, for the
    // person who started the service. A desk that listens nowhere has no page.
    void start(int port) override {
        // Port 0 means the desk listens nowhere, so no address is printed.
        if (port == 0) return;
        std::cout << "keycardd: front-desk page at "
                  << login_address(context_.config, port, context_.token) << std::endl;
    }

  private:
    // A copy of the context is kept so start() can reach the configuration and the token later.
    ModuleContext context_;
};

} // namespace

// Puts the allowed-origins configuration key and a factory for WebModule into one extension.
Extension web_extension() {
    return {{web_config_key()},
            [](const ModuleContext& context) { return std::make_unique<WebModule>(context); }};
}

} // namespace keycardd
