// A desk's agent: it dials out to its site, holds a poll for jobs, runs each
// job on the desk's own reader (the verified write and card wait of every
// local request), and sends the result back. When the site is gone it tries
// again after 1 s, doubling up to 30 s. Every job is recorded in the desk's
// outbox before it runs and its result after, so a result the link lost is
// sent when the link is back. No listening socket, no OS calls: the desk
// side builds wherever the kit does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "hub.h"
#include "outbox.h"
#include "wire.h"

namespace keycardd::site {

/// The site refused this desk (a wrong token, an unknown desk name, another
/// live connection of it, a session that ended): not a transport fault,
/// though the agent handles it the same way, by trying again later.
class LinkRefused : public LinkError {
  public:
    LinkRefused(int status, const std::string& message) : LinkError(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

/// The desk routes as the agent uses them. Every call throws LinkError (or
/// LinkRefused) when there is no good answer; `stop` cuts a call short.
class SiteLink {
  public:
    virtual ~SiteLink() = default;
    /// Opens a connection for this desk with its readers; returns the session.
    virtual std::string connect(const std::vector<DeskReader>& readers, std::stop_token stop) = 0;
    /// Holds a poll; a job, or nothing when the site's hold ended.
    virtual std::optional<DeskJob> poll(const std::string& session, std::stop_token stop) = 0;
    /// Sends job `id`'s result; returns true when the site took it as late.
    virtual bool report(const std::string& session, std::int64_t id, const DeskResult& result,
                        std::stop_token stop) = 0;
    /// Ends the connection, so the site lets a restarted desk in at once.
    virtual void disconnect(const std::string& session) = 0;
};

/// The desk routes over HTTP (see README: "A site and its desks").
class HttpSiteLink : public SiteLink {
  public:
    /// `client` must outlive the link; `desk` is this desk's name and
    /// `token` its token (never logged).
    HttpSiteLink(const SiteClient& client, std::string desk, std::string token);
    std::string connect(const std::vector<DeskReader>& readers, std::stop_token stop) override;
    std::optional<DeskJob> poll(const std::string& session, std::stop_token stop) override;
    bool report(const std::string& session, std::int64_t id, const DeskResult& result,
                std::stop_token stop) override;
    void disconnect(const std::string& session) override;

  private:
    const SiteClient& client_;
    std::string desk_;
    std::string token_;
    std::chrono::milliseconds poll_hold_{30000}; ///< as the site says at connect
};

/// Runs one job on the desk's reader and says what came of it.
using JobRunner = std::function<DeskResult(const DeskJob& job)>;

struct AgentOptions {
    std::vector<DeskReader> readers;
    std::chrono::milliseconds backoff_first{1000};
    std::chrono::milliseconds backoff_last{30000};
    /// Waits `delay` unless `stop` comes first (then returns false). Empty:
    /// a real wait. Tests record the delays instead.
    std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)> pause;
    /// Where the agent says what happens to its link (one line each, never
    /// a token). Empty: stderr.
    std::function<void(const std::string& line)> log;
};

class DeskAgent {
  public:
    /// Everything given must outlive the agent. Nothing runs before start().
    DeskAgent(SiteLink& link, DeskOutbox& outbox, JobRunner runner, AgentOptions options);
    /// Stops (as stop()).
    ~DeskAgent();
    DeskAgent(const DeskAgent&) = delete;
    DeskAgent& operator=(const DeskAgent&) = delete;

    /// Starts the agent's thread.
    void start();
    /// Cuts the held poll short, waits for the agent's thread and says
    /// goodbye to the site: no job is taken from now on. Jobs under way go
    /// on (stopping the readers ends their waits for a card); their results
    /// are sent when the desk is back.
    void stop_taking();
    /// As stop_taking(), then waits for the jobs under way (each bounded by
    /// its card wait and the result's send).
    void stop();

    /// True while the agent holds a session with the site.
    bool connected() const { return connected_; }

  private:
    void run(std::stop_token stop);
    void serve(const std::string& session, std::stop_token stop);
    void start_job(const DeskJob& job, std::stop_token stop);
    void send_owed(std::stop_token stop);
    bool send(std::int64_t id, const DeskResult& result, std::stop_token stop);
    std::string session() const;
    void say(const std::string& line);
    void reap();

    SiteLink& link_;
    DeskOutbox& outbox_;
    JobRunner runner_;
    AgentOptions options_;
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    std::string session_;
    std::map<std::string, std::int64_t> running_; ///< reader -> job under way on it
    std::vector<std::jthread> jobs_;
    std::vector<std::jthread> done_jobs_;
    std::string last_fault_;
    std::jthread thread_;
};

} // namespace keycardd::site
