// The lock system's TCP client on the PMS link: connects to the PMS's
// interface server, runs the link (link.h) over it, hands key requests to one
// worker thread per key coder (keys.h) and sends their answers; reconnects
// with back-off when the link drops and sends LE when stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pmslink/keys.h"
#include "pmslink/link.h"

namespace pmslink {

class TcpConnection;

struct ClientOptions {
    // Where log lines go (one line each, no newline). Never given a secret.
    std::function<void(const std::string&)> log;
    Clock clock = frontdesk::local_clock;
    std::chrono::milliseconds first_retry = std::chrono::seconds(1);
    std::chrono::milliseconds max_retry = std::chrono::seconds(30);
    int connect_timeout_ms = 5000;
    int send_timeout_ms = 5000;
};

class PmsClient {
  public:
    // `settings` and `handler` must outlive the client.
    PmsClient(const Settings& settings, KeyHandler& handler, ClientOptions options);
    ~PmsClient(); // stop()

    // Starts the link thread and the encoder workers.
    void start();
    // Sends LE on a live connection, closes it and ends the link thread;
    // tells the encoder workers to end after the request under way, without
    // waiting for them (a request may be waiting for a card). Idempotent.
    void shutdown();
    // shutdown(), then waits for the workers. Idempotent.
    void stop();

    bool link_alive() const { return alive_.load(); }
    // Connections made so far (tests watch reconnects with it).
    int connections() const { return connections_.load(); }

  private:
    struct Worker;

    void run();
    // Runs one connection; true when its link came alive.
    bool session(TcpConnection& conn);
    bool send(const Record& record, unsigned session);
    void dispatch(const Record& request, unsigned session);
    void log(const std::string& line) const;
    void sleep_for(std::chrono::milliseconds delay);

    const Settings& settings_;
    KeyHandler& handler_;
    ClientOptions options_;

    std::thread thread_;
    std::vector<std::unique_ptr<Worker>> workers_;

    std::mutex mutex_; // guards conn_, session_, stopping_ wake-ups
    std::condition_variable wake_;
    TcpConnection* conn_ = nullptr;
    unsigned session_ = 0;
    bool stopping_ = false;
    std::atomic<bool> alive_{false};
    std::atomic<int> connections_{0};
    std::set<std::string> logged_once_;
};

} // namespace pmslink
