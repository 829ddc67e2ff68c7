// The front-desk page's files, embedded at build time (service/web/embed.cmake
// writes the table from the files in service/web).
#pragma once

#include <span>
#include <string_view>

namespace keycardd {

/// One file of the page.
struct WebAsset {
    std::string_view path;         ///< "/index.html", "/app.js", ...
    std::string_view content_type; ///< the Content-Type it is sent with
    std::string_view body;         ///< the file's bytes
};

/// Every file of the page; the table lives as long as the program.
std::span<const WebAsset> web_assets();

} // namespace keycardd
