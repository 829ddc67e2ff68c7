/*
 * Opens the reader lazily by its configured kind, builds card waits from the operation's or the
 * service's stop token, and drops the reader after an unreachable result so that reader() opens it
 * again.
 */
#include "station.h"

namespace keycardd {

Station::Station(ReaderConfig config, std::chrono::milliseconds card_wait, std::stop_token stop)
    : config_(std::move(config)), card_wait_(card_wait), stop_(std::move(stop)) {}

frontdesk::Reader& Station::reader() {
    // The concrete reader is chosen by config_.kind: rf opens on the configured port, and every
    // other kind gets a contact reader.
    if (!reader_) {
        if (config_.kind == frontdesk::ReaderKind::rf)
            reader_ = std::make_unique<frontdesk::RfReader>(config_.port);
        else
            reader_ = std::make_unique<frontdesk::ContactReader>();
    }
    return *reader_;
}

frontdesk::Wait Station::wait() const {
    frontdesk::Wait w;
    w.timeout = card_wait_;
    // An empty operation token cannot stop, so the service's token is used instead.
    w.stop = op_stop_.stop_possible() ? op_stop_ : stop_;
    return w;
}

bool Station::check_link(const frontdesk::Result& result) {
    if (result.outcome != frontdesk::Outcome::unreachable) return false;
    // Dropping the reader closes it; the next reader() call builds a fresh one.
    reader_.reset();
    return true;
}

} // namespace keycardd
