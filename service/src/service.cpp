#include "service.h"

#include "extensions.h"
#include "http_api.h"
#include "token.h"

namespace keycardd {

Service::Service(Config config) : config_(std::move(config)) {
    token_ = load_or_create_token(config_.token_file);
    journal_ = std::make_unique<Journal>(config_.journal);
    workers_ = std::make_unique<WorkerPool>(config_);
    http_ = std::make_unique<HttpApi>(*this);
    for (auto& extension : extensions())
        if (auto module = extension.create(*this)) modules_.push_back(std::move(module));
    for (auto& module : modules_)
        module->add_routes(*http_);
}

Service::~Service() {
    stop();
}

void Service::start() {
    port_ = http_->bind();
    for (auto& module : modules_)
        module->start();
}

void Service::serve() {
    http_->serve();
}

void Service::stop() {
    std::lock_guard lock(stop_mutex_);
    if (stopping_.exchange(true)) return;
    for (auto& module : modules_)
        module->stop();
    // Requests that arrive from now on find the workers stopped: 503.
    workers_->stop();
    http_->stop();
}

} // namespace keycardd
