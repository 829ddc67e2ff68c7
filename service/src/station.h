// A reader as its worker thread owns it: opened on first use (and at start),
// closed after a failure that points at the line, so the next request
// reopens it. Only the reader's worker thread touches a Station.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "config.h"
#include "frontdesk.h"

namespace keycardd {

class Station {
  public:
    /// `stop` cancels a wait for a card when the service stops.
    Station(ReaderConfig config, std::chrono::milliseconds card_wait, std::stop_token stop);
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    const ReaderConfig& config() const { return config_; }

    /// The open reader; opens it first when it is closed. Throws
    /// frontdesk::ReaderError when it cannot be opened.
    frontdesk::Reader& reader();

    /// True while the reader is open.
    bool is_open() const { return reader_ != nullptr; }

    /// How an operation waits for a card: up to card_wait, cancelled when the
    /// service stops or the operation's own stop token (set_operation) fires.
    frontdesk::Wait wait() const;

    /// Sets the stop token of the operation about to run (the worker links it
    /// to the service's stop); an empty token falls back to the service's.
    void set_operation(std::stop_token op) { op_stop_ = std::move(op); }

    /// True when the running operation's wait was cancelled on its own (a
    /// clerk's cancel), not because the service stops.
    bool cancelled() const { return op_stop_.stop_requested() && !stop_.stop_requested(); }

    /// Looks at a result of the reader: an unreachable reader (it did not
    /// answer, or its line failed) is closed, so the next use reopens it.
    /// Returns true when it was.
    bool check_link(const frontdesk::Result& result);

    /// Closes the reader (the next use reopens it).
    void close() { reader_.reset(); }

  private:
    ReaderConfig config_;
    std::chrono::milliseconds card_wait_;
    std::stop_token stop_;
    std::stop_token op_stop_;
    std::unique_ptr<frontdesk::Reader> reader_;
};

} // namespace keycardd
