// One worker thread per reader: each reader is owned by one thread with a
// bounded queue, so a reader makes one exchange at a time, as the libraries
// require, while different readers work in parallel.
//
// A task is any callable taking the reader's Station& and returning a value;
// submit() hands back a std::future of that value. A task that cannot run
// makes its future throw instead: ReaderBusy when the queue is full or the
// task waited past the queue's bound, ServiceStopping when the service stops
// before it ran.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "config.h"
#include "station.h"

namespace keycardd {

/// The reader's queue is full, or a task waited for the reader past its bound.
class ReaderBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The service is stopping; the task did not run.
class ServiceStopping : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// What /v1/readers shows of a reader.
struct ReaderStatus {
    std::string name;
    frontdesk::ReaderKind kind = frontdesk::ReaderKind::rf;
    std::string port;
    std::string state; ///< "idle", "busy", "unreachable" (last open or exchange failed), "stopped"
    std::size_t queued = 0; ///< tasks waiting, not counting the one under way
    std::string last_error; ///< why it is unreachable; empty otherwise
    /// A desk's reader at a site ("desk-1:rf"): its desk, and when the desk
    /// was last heard from (UTC "YYYY-MM-DDTHH:MM:SSZ", empty when never).
    /// Its state is then "idle", "busy" or "offline".
    std::string desk;
    std::string last_seen;
    bool kind_known = true; ///< false for a desk's reader not yet reported by its desk
};

class ReaderWorker {
  public:
    /// Starts the reader's thread, which first tries to open the reader.
    ReaderWorker(ReaderConfig config, const Config& service);
    /// Stops (as stop()) and joins the thread.
    ~ReaderWorker();
    ReaderWorker(const ReaderWorker&) = delete;
    ReaderWorker& operator=(const ReaderWorker&) = delete;

    const ReaderConfig& config() const { return config_; }

    /// Queues `task` (called as task(Station&) on the reader's thread). Throws
    /// ReaderBusy at once when the queue holds queue_limit tasks, and
    /// ServiceStopping after stop(). The future yields the task's value or
    /// exception, or throws ReaderBusy (not started within queue_wait) or
    /// ServiceStopping (the service stopped first).
    template <class F> auto submit(F task) -> std::future<std::invoke_result_t<F&, Station&>> {
        return submit_tracked(std::move(task), nullptr);
    }

    /// Runs `task` on the reader's thread and returns its value, waiting at
    /// most queue_wait for it to start: a task still queued then is withdrawn
    /// (it never runs) and ReaderBusy is thrown. Once started it runs to its
    /// end, which the task's own bounds (card_wait, the libraries' reply
    /// deadlines) limit. Throws ReaderBusy, ServiceStopping, or what the
    /// task throws.
    template <class F> auto call(F task) -> std::invoke_result_t<F&, Station&> {
        auto state = std::make_shared<std::atomic<int>>(kQueued);
        auto future = submit_tracked(std::move(task), state);
        if (future.wait_for(queue_wait_) == std::future_status::timeout) {
            int expected = kQueued;
            if (state->compare_exchange_strong(expected, kWithdrawn))
                throw ReaderBusy("reader " + config_.name + " stayed busy past " +
                                 std::to_string(queue_wait_.count()) + " ms");
        }
        return future.get();
    }

    /// Refuses every queued task (ServiceStopping), cancels a wait for a card,
    /// lets the task under way finish, then closes the reader. Returns at once;
    /// the destructor joins.
    void stop();

    /// Cancels the wait for a card of the operation under way, from any
    /// thread. An operation that has found its card already goes on (the wait
    /// looks at the cancel only while it polls for a card). Returns false when
    /// no operation is under way or it was cancelled already.
    bool cancel_wait();

    /// Waits for the thread to end (after stop()).
    void join();

    /// The reader's state now.
    ReaderStatus status() const;

    /// Tasks call this to say whether the reader answered (true) or is out of
    /// reach (false, with the reason); /v1/readers shows it.
    void set_reachable(bool reachable, const std::string& reason = {});

  private:
    // A tracked task's state: the worker starts it only from kQueued, and a
    // caller withdraws it only from kQueued, so exactly one of them wins.
    static constexpr int kQueued = 0, kStarted = 1, kWithdrawn = 2;
    using State = std::shared_ptr<std::atomic<int>>;

    template <class F>
    auto submit_tracked(F task, State state) -> std::future<std::invoke_result_t<F&, Station&>> {
        using R = std::invoke_result_t<F&, Station&>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        enqueue([this, promise, state, task = std::move(task)](Station* station,
                                                               std::exception_ptr refused) mutable {
            int expected = kQueued;
            if (state && !state->compare_exchange_strong(expected, kStarted)) return; // withdrawn
            if (station == nullptr) {
                promise->set_exception(refused);
                return;
            }
            // The reader shows as idle before the caller hears the answer.
            try {
                if constexpr (std::is_void_v<R>) {
                    task(*station);
                    mark_idle();
                    promise->set_value();
                } else {
                    R value = task(*station);
                    mark_idle();
                    promise->set_value(std::move(value));
                }
            } catch (...) {
                mark_idle();
                promise->set_exception(std::current_exception());
            }
        });
        return future;
    }

    void mark_idle();

    using Work = std::function<void(Station*, std::exception_ptr)>;
    struct Queued {
        Work work;
        std::chrono::steady_clock::time_point deadline;
    };
    void enqueue(Work work);
    void run(std::stop_token stop);

    ReaderConfig config_;
    std::size_t queue_limit_;
    std::chrono::milliseconds queue_wait_;
    std::chrono::milliseconds card_wait_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Queued> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    bool reachable_ = true;
    std::string last_error_;
    std::stop_source stop_source_;
    std::stop_source* current_op_ = nullptr; ///< the running operation's, under mutex_
    std::thread thread_;
};

/// The workers of every configured reader, by name.
class WorkerPool {
  public:
    explicit WorkerPool(const Config& config);
    /// The worker of reader `name`, or null.
    ReaderWorker* find(const std::string& name);
    /// Every worker, in the config's order.
    std::vector<ReaderWorker*> all();
    /// Stops every worker (ReaderWorker::stop) and waits for their threads.
    /// The workers stay, refusing new tasks with ServiceStopping.
    void stop();

  private:
    std::vector<std::unique_ptr<ReaderWorker>> workers_;
};

} // namespace keycardd
