// The service's optional modules (the front-desk page, the PMS link): each
// brings its own top-level config keys, its own HTTP routes and whatever it
// runs beside the readers. extensions.cpp lists them, one line each.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "config.h"

namespace keycardd {

class Service;
class HttpApi;

/// A module's running part. Created after the readers' workers and the
/// journal exist, before the service listens.
class Module {
  public:
    virtual ~Module() = default;
    /// Adds the module's routes and hooks (before the service listens).
    virtual void add_routes(HttpApi& /*http*/) {}
    /// Starts the module's own work, after the service listens (the bound
    /// port is Service::port()).
    virtual void start() {}
    /// Stops it; called before the readers stop. Must return promptly.
    virtual void stop() {}
};

/// One optional module: its config keys and a factory (which may return null
/// when its section is absent and it has nothing to do).
struct Extension {
    std::vector<ConfigKey> config_keys;
    std::function<std::unique_ptr<Module>(Service&)> create;
};

/// Every optional module of the service.
std::vector<Extension> extensions();

/// The config keys of every module, for load_config.
std::vector<ConfigKey> extension_config_keys();

} // namespace keycardd
