/*
 * Builds the service's parts in dependency order, runs them and stops them once. The journal and
 * workers come before the card operations that use both, and modules get a context whose callback
 * reads stopping_. stop takes down modules, workers and HTTP in that order under stop_mutex_.
 */
#include "service.h"

#include "http_api.h"
#include "operations.h"
#include "token.h"
#include "workers.h"

namespace keycardd {

Service::Service(Config config, const std::vector<Extension>& modules)
    : config_(std::move(config)) {
    token_ = load_or_create_token(config_.token_file);
    journal_ = std::make_unique<Journal>(config_.journal);
    workers_ = std::make_unique<WorkerPool>(config_);
    cards_ =
        std::make_unique<CardOperations>(*workers_, *journal_, config_.rooms, config_.card_wait);
    http_ = std::make_unique<HttpApi>(config_, token_);
    const ModuleContext context{config_, *cards_, *journal_,
                                *http_,  token_,  [this] { return stopping_.load(); }};
    for (const Extension& module : modules)
        if (auto running = module.create(context)) modules_.push_back(std::move(running));
}

Service::~Service() {
    stop();
}

void Service::start() {
    // A desk that names its site and no listen address dials out only.
    listening_ = config_.listen_given || config_.extra.count("site") == 0;
    if (listening_) port_ = http_->bind();
    for (auto& module : modules_)
        module->start(port_);
}

void Service::serve() {
    if (listening_) {
        http_->serve();
        return;
    }
    std::unique_lock lock(stop_mutex_);
    // With no HTTP server to block in, serve waits until stop() sets stopping_ and notifies.
    stopped_.wait(lock, [this] { return stopping_.load(); });
}

void Service::stop() {
    std::lock_guard lock(stop_mutex_);
    // exchange lets only the first call do the shutdown; later calls return at once.
    if (stopping_.exchange(true)) return;
    for (auto& module : modules_)
        module->stop();
    // Requests that arrive from now on find the workers stopped: 503.
    workers_->stop();
    if (listening_) http_->stop();
    stopped_.notify_all();
}

} // namespace keycardd
