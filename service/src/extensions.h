// The service's modules (the HTTP API, the front-desk page, the PMS link):
// each brings its own top-level config keys, its own HTTP routes and whatever
// it runs beside the readers. A module sees the service only through the
// narrow context it is created with; main.cpp lists the modules.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.h"

namespace keycardd {

class CardOperations;
class HttpApi;
class Journal;

/// What a module may use of the service. Everything outlives the module.
struct ModuleContext {
    /// The whole configuration; a module's own section is config.extra_as<T>(key).
    const Config& config;
    /// The card operations of every reader (journalled).
    CardOperations& cards;
    /// The journal: its rows and each door's card serial number.
    Journal& journal;
    /// The HTTP router: routes and hooks are added while the module is created.
    HttpApi& http;
    /// The access token. Never logged; the page's login address shows it.
    const std::string& token;
    /// True once the service has begun to stop.
    std::function<bool()> stopping;
};

/// A module's running part. Created after the readers' workers and the
/// journal exist, before the service listens.
class Module {
  public:
    virtual ~Module() = default;
    /// Starts the module's own work once the service listens on `port`.
    virtual void start(int /*port*/) {}
    /// Stops it; called before the readers stop. Must return promptly.
    virtual void stop() {}
};

/// One module: its config keys and a factory (which may return null when its
/// section is absent and it has nothing to do; it may still add routes).
struct Extension {
    std::vector<ConfigKey> config_keys;
    std::function<std::unique_ptr<Module>(const ModuleContext&)> create;
};

/// The config keys of every module in `modules`, for load_config.
std::vector<ConfigKey> config_keys(const std::vector<Extension>& modules);

} // namespace keycardd
