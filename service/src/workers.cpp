#include "workers.h"

namespace keycardd {

ReaderWorker::ReaderWorker(ReaderConfig config, const Config& service)
    : config_(std::move(config)), queue_limit_(service.queue_limit),
      queue_wait_(service.queue_wait), card_wait_(service.card_wait) {
    thread_ = std::thread([this] { run(stop_source_.get_token()); });
}

ReaderWorker::~ReaderWorker() {
    stop();
    join();
}

void ReaderWorker::join() {
    if (thread_.joinable()) thread_.join();
}

void ReaderWorker::enqueue(Work work) {
    std::lock_guard lock(mutex_);
    if (stopping_) throw ServiceStopping("the service is stopping");
    if (queue_.size() >= queue_limit_)
        throw ReaderBusy("reader " + config_.name + " is busy: " + std::to_string(queue_limit_) +
                         " requests are already waiting for it");
    queue_.push_back({std::move(work), std::chrono::steady_clock::now() + queue_wait_});
    ready_.notify_one();
}

void ReaderWorker::stop() {
    std::deque<Queued> refused;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        refused.swap(queue_);
        ready_.notify_one();
    }
    stop_source_.request_stop();
    const auto reason = std::make_exception_ptr(ServiceStopping("the service is stopping"));
    for (auto& q : refused)
        q.work(nullptr, reason);
}

bool ReaderWorker::cancel_wait() {
    std::lock_guard lock(mutex_);
    // busy_ drops before the caller hears the answer: an operation that has
    // answered is not cancelled any more.
    if (!busy_ || current_op_ == nullptr) return false;
    return current_op_->request_stop();
}

void ReaderWorker::mark_idle() {
    std::lock_guard lock(mutex_);
    busy_ = false;
}

void ReaderWorker::set_reachable(bool reachable, const std::string& reason) {
    std::lock_guard lock(mutex_);
    reachable_ = reachable;
    last_error_ = reachable ? std::string() : reason;
}

ReaderStatus ReaderWorker::status() const {
    std::lock_guard lock(mutex_);
    ReaderStatus s;
    s.name = config_.name;
    s.kind = config_.kind;
    s.port = config_.port;
    s.queued = queue_.size();
    s.state = stopping_ && !busy_ ? "stopped"
              : busy_             ? "busy"
              : reachable_        ? "idle"
                                  : "unreachable";
    s.last_error = last_error_;
    return s;
}

void ReaderWorker::run(std::stop_token stop) {
    Station station(config_, card_wait_, stop);
    // Open at start, so the state shows at once and the first request does
    // not pay for the open; a reader missing now is tried again on use.
    try {
        station.reader();
    } catch (const std::exception& e) {
        set_reachable(false, e.what());
    }
    for (;;) {
        Queued next;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) break; // stopping, and stop() refused the rest
            next = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        if (std::chrono::steady_clock::now() > next.deadline) {
            next.work(nullptr, std::make_exception_ptr(
                                   ReaderBusy("reader " + config_.name + " stayed busy past " +
                                              std::to_string(queue_wait_.count()) + " ms")));
        } else {
            // Each operation has its own stop, so a clerk can cancel its wait
            // for a card without stopping the service; the service's stop
            // still reaches it through the link.
            std::stop_source op;
            std::stop_callback link(stop, [&op] { op.request_stop(); });
            {
                std::lock_guard lock(mutex_);
                current_op_ = &op;
            }
            station.set_operation(op.get_token());
            next.work(&station, nullptr);
            station.set_operation({});
            std::lock_guard lock(mutex_);
            current_op_ = nullptr;
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    station.close();
}

WorkerPool::WorkerPool(const Config& config) {
    for (const auto& reader : config.readers)
        workers_.push_back(std::make_unique<ReaderWorker>(reader, config));
}

ReaderWorker* WorkerPool::find(const std::string& name) {
    for (auto& w : workers_)
        if (w->config().name == name) return w.get();
    return nullptr;
}

std::vector<ReaderWorker*> WorkerPool::all() {
    std::vector<ReaderWorker*> out;
    for (auto& w : workers_)
        out.push_back(w.get());
    return out;
}

void WorkerPool::stop() {
    for (auto& w : workers_)
        w->stop();
    for (auto& w : workers_)
        w->join(); // the operations under way finish first
}

} // namespace keycardd
