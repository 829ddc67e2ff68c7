/*
 * Registers a GET /openapi.json route that answers 200 with the embedded OpenAPI document as JSON
 * text. openapi_extension gives the service a factory that builds this route module from a
 * ModuleContext.
 */
#include "openapi.h"

#include <string>

#include "http_api.h"

namespace keycardd {
namespace {

class OpenApiRoute : public Module {
  public:
    explicit OpenApiRoute(const ModuleContext& context) {
        context.http.route(
            "GET", R"(/openapi\.json)",
            [](const http::Request&, http::Response& res) {
                res.status = 200;
                res.set_content(std::string(openapi_document()), "application/json");
            },
            true);
    }
};

} // namespace

Extension openapi_extension() {
    return {{},
            [](const ModuleContext& context) { return std::make_unique<OpenApiRoute>(context); }};
}

} // namespace keycardd
