// The front-desk page's pure parts: origins, the origin guard's verdicts, the
// login address, the allowed_origins key and the embedded files. The page
// itself is tested in a browser (tests/browser).
#include "web.h"
#include "web_assets.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace keycardd {
namespace {

TEST(Origin, Normalised) {
    const struct {
        const char* text;
        std::optional<std::string> origin;
    } cases[] = {
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"HTTPS://PMS.Example.com", "https://pms.example.com"},
        {"https://pms.example.com:443", "https://pms.example.com"},
        {"http://pms.example.com:80", "http://pms.example.com"},
        {"http://pms.example.com:443", "http://pms.example.com:443"},
        {"http://[::1]:8787", "http://[::1]:8787"},
        {"http://[::1]", "http://[::1]"},
        {"null", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"ftp://pms.example.com", std::nullopt},
        {"https://pms.example.com/", std::nullopt},
        {"https://pms.example.com/desk", std::nullopt},
        {"https://pms.example.com?x", std::nullopt},
        {"https://user@pms.example.com", std::nullopt},
        {"https://pms.example.com:", std::nullopt},
        {"https://pms.example.com:0", std::nullopt},
        {"https://pms.example.com:65536", std::nullopt},
        {"https://pms.example.com:+80", std::nullopt},
        {"https://", std::nullopt},
        {"http://[::1", std::nullopt},
    };
    // Streaming c.text names the failing input, because the loop does not stop at the first
    // mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(normalise_origin(c.text), c.origin) << c.text;
}

TEST(Origin, Verdicts) {
    const std::vector<std::string> listed{"https://pms.example.com"};
    using V = OriginVerdict;
    const struct {
        // Fields in the order origin, host, fetch_site, fetch_mode, method, as the failure message
        // below prints them.
        OriginHeaders request;
        bool tls;
        V verdict;
    } cases[] = {
        // Programs send no Origin and no fetch metadata.
        {{"", "127.0.0.1:8787", "", "", "POST"}, false, V::accepted},
        // The page itself.
        {{"http://127.0.0.1:8787", "127.0.0.1:8787", "same-origin", "cors", "POST"},
         false,
         V::accepted},
        {{"", "127.0.0.1:8787", "same-origin", "cors", "GET"}, false, V::accepted},
        {{"http://localhost:8787", "localhost:8787", "same-origin", "cors", "POST"},
         false,
         V::accepted},
        {{"https://desk.example:443", "desk.example", "same-origin", "cors", "POST"},
         true,
         V::accepted},
        // The same host on another scheme or port is another origin.
        {{"http://desk.example", "desk.example", "same-site", "cors", "POST"}, true, V::refused},
        {{"http://127.0.0.1:3000", "127.0.0.1:8787", "same-site", "cors", "GET"},
         false,
         V::refused},
        // A page opened from a file, sandboxed or on another site.
        {{"null", "127.0.0.1:8787", "cross-site", "cors", "POST"}, false, V::refused},
        {{"http://evil.example", "127.0.0.1:8787", "cross-site", "cors", "POST"},
         false,
         V::refused},
        // The Host header is not a way in.
        {{"http://evil.example", "evil.example", "cross-site", "cors", "POST"}, true, V::refused},
        // Requests another site's page makes without an Origin.
        {{"", "127.0.0.1:8787", "cross-site", "no-cors", "GET"}, false, V::refused},
        {{"", "127.0.0.1:8787", "same-site", "no-cors", "GET"}, false, V::refused},
        {{"", "127.0.0.1:8787", "cross-site", "navigate", "GET"}, false, V::accepted},
        {{"", "127.0.0.1:8787", "cross-site", "navigate", "POST"}, false, V::refused},
        {{"", "127.0.0.1:8787", "none", "navigate", "GET"}, false, V::accepted},
        // Listed origins, as browsers send them.
        {{"https://pms.example.com", "127.0.0.1:8787", "cross-site", "cors", "POST"},
         false,
         V::listed},
        {{"https://PMS.example.com:443", "127.0.0.1:8787", "cross-site", "cors", "GET"},
         false,
         V::listed},
        {{"http://pms.example.com", "127.0.0.1:8787", "cross-site", "cors", "GET"},
         false,
         V::refused},
    };
    // Every case is checked against the same single-entry list, so the only origin that can come
    // out as V::listed is that one, normalised.
    for (const auto& c : cases)
        EXPECT_EQ(judge_origin(c.request, c.tls, listed), c.verdict)
            << c.request.origin << " to " << c.request.host << " (" << c.request.fetch_site << ", "
            << c.request.fetch_mode << ", " << c.request.method << ")";
}

// The token goes after '#', so it sits in the fragment. The scheme follows tls_certificate: http
// without it, https with it.
TEST(LoginAddress, TokenInTheFragment) {
    Config config;
    EXPECT_EQ(login_address(config, 8787, "ab12"), "http://127.0.0.1:8787/#token=ab12");
    config.listen_host = "0.0.0.0";
    config.tls_certificate = "cert.pem";
    EXPECT_EQ(login_address(config, 9000, "ab12"), "https://127.0.0.1:9000/#token=ab12");
    config.listen_host = "::1";
    EXPECT_EQ(login_address(config, 9000, "x"), "https://[::1]:9000/#token=x");
    // A token from a hand-written file survives the browser's decoding.
    EXPECT_EQ(login_address(Config{}, 1, "a+b &c#d%"),
              "http://127.0.0.1:1/#token=a%2Bb%20%26c%23d%25");
}

// A config file: `head` and one reader.
std::string config_text(const std::string& head) {
    return head + "\n[[reader]]\nname = \"desk\"\nkind = \"contact\"\n";
}

TEST(AllowedOrigins, ConfigKey) {
    const std::vector<ConfigKey> keys{web_config_key()};
    const auto config =
        parse_config(config_text("allowed_origins = [\"https://PMS.example.com:443\", "
                                 "\"http://127.0.0.1:3000\"]"),
                     "k.toml", keys);
    // extra_as gives a pointer that is null when the key is absent, as the empty-head parse below
    // expects.
    const auto* settings = config.extra_as<WebSettings>(kAllowedOriginsKey);
    ASSERT_NE(settings, nullptr);
    // Entries are stored normalised and in their written order, so ":443" and the upper-case host
    // are gone.
    EXPECT_EQ(settings->allowed_origins,
              (std::vector<std::string>{"https://pms.example.com", "http://127.0.0.1:3000"}));
    EXPECT_EQ(
        parse_config(config_text(""), "k.toml", keys).extra_as<WebSettings>(kAllowedOriginsKey),
        nullptr);

    const struct {
        const char* text;
        const char* where;
    } bad[] = {
        {"allowed_origins = \"https://pms.example.com\"\n", "k.toml:1"},
        {"allowed_origins = [\n  \"https://a.example\",\n  \"https://b.example/desk\"\n]\n",
         "k.toml:3"},
        {"allowed_origins = [\"*\"]\n", "k.toml:1"},
        {"allowed_origins = [42]\n", "k.toml:1"},
    };
    for (const auto& c : bad) {
        try {
            parse_config(config_text(c.text), "k.toml", keys);
            // Reached only when parse_config did not throw for a text that must be rejected.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.where)) << e.what();
            EXPECT_NE(std::string(e.what()).find("allowed_origins"), std::string::npos) << e.what();
        }
    }
}

// The relative module paths ("./api.js") a script imports.
std::vector<std::string> imports_of(std::string_view script) {
    std::vector<std::string> out;
    // The search resumes from `at`, so each import is found once. Only single-quoted relative
    // imports written with the exact text " from './" are counted.
    for (std::size_t at = 0; (at = script.find(" from './", at)) != std::string_view::npos;) {
        // Adding 7 moves `at` onto the '.' of "./". The substring from at + 1 then starts at '/'.
        // For example, " from './api.js'" yields "/api.js", matching the asset keys.
        at += 7;
        const auto end = script.find('\'', at);
        // An unclosed quote ends the scan and keeps what was found so far.
        if (end == std::string_view::npos) break;
        out.emplace_back(script.substr(at + 1, end - at - 1));
    }
    return out;
}

TEST(Assets, ThePageAndWhatItLoads) {
    std::map<std::string, const WebAsset*> by_path;
    // Assets are keyed by path, so for duplicate paths only the last one remains.
    for (const auto& asset : web_assets())
        by_path[std::string(asset.path)] = &asset;
    // ASSERT stops the test here, before the lookups below would dereference a missing entry.
    ASSERT_TRUE(by_path.count("/index.html"));
    const std::string_view page = by_path["/index.html"]->body;
    EXPECT_TRUE(by_path["/index.html"]->content_type.starts_with("text/html"));
    // Everything the page names is embedded beside it.
    for (const char* file : {"main.js", "style.css", "favicon.svg"}) {
        // The page must name each file in double quotes, and that file must be embedded under "/"
        // plus its name.
        EXPECT_NE(page.find(std::string("\"") + file + "\""), std::string_view::npos) << file;
        EXPECT_TRUE(by_path.count(std::string("/") + file)) << file;
    }
    EXPECT_NE(page.find("<script type=\"module\" src=\"main.js\">"), std::string_view::npos);
    // A browser runs a module only when it comes as JavaScript, and every
    // module another one imports must be there.
    std::set<std::string> imported{"/main.js"};
    // `imported` starts with "/main.js" because the page loads it directly. Every other module
    // counts as loaded only if some .js asset imports it.
    for (const auto& [path, asset] : by_path) {
        if (!path.ends_with(".js")) continue;
        EXPECT_EQ(asset->content_type, "text/javascript; charset=utf-8") << path;
        for (const auto& module : imports_of(asset->body)) {
            EXPECT_TRUE(by_path.count(module)) << path << " imports " << module;
            imported.insert(module);
        }
    }
    // And no module is embedded that nothing loads.
    for (const auto& [path, asset] : by_path) {
        // Only .js assets are checked here, and only imports found in .js bodies count as loading
        // one.
        if (path.ends_with(".js")) {
            EXPECT_TRUE(imported.count(path)) << path << " is never loaded";
        }
    }
}

} // namespace
} // namespace keycardd
