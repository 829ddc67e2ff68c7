// The service as a whole: its configuration, token, journal, reader workers,
// card operations, HTTP router and modules, started and stopped in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "extensions.h"
#include "journal.h"

namespace keycardd {

class CardOperations;
class HttpApi;
class WorkerPool;

class Service {
  public:
    /// Reads (or creates) the token, opens the journal, starts a worker per
    /// reader and creates the modules in the order given. Throws TokenError,
    /// JournalError, or ConfigError from a module.
    Service(Config config, const std::vector<Extension>& modules);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const Config& config() const { return config_; }
    Journal& journal() { return *journal_; }

    /// Binds the listening socket and starts the modules. A desk whose
    /// config has no listen key binds nothing. Throws std::runtime_error when
    /// the address cannot be bound or TLS set up.
    void start();
    /// The port bound by start() (useful with listen port 0); 0 when none is.
    int port() const { return port_; }
    /// True when start() bound a listening socket.
    bool listening() const { return listening_; }
    /// Serves requests until stop(); then returns.
    void serve();
    /// Stops in order: the modules, the readers (queued requests answered
    /// 503, the operation under way finished, readers closed), then HTTP.
    /// Safe to call from any thread, more than once.
    void stop();
    /// True once stop() has begun.
    bool stopping() const { return stopping_; }

  private:
    Config config_;
    std::string token_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<WorkerPool> workers_;
    std::unique_ptr<CardOperations> cards_;
    std::unique_ptr<HttpApi> http_;
    std::vector<std::unique_ptr<Module>> modules_;
    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::condition_variable stopped_;
    bool listening_ = false;
    int port_ = 0;
};

} // namespace keycardd
