#include "station.h"

#include "mwic_32.h"
#include "zarvel.h"

namespace keycardd {

bool is_link_failure(std::int32_t code, frontdesk::ReaderKind kind) {
    if (kind == frontdesk::ReaderKind::rf)
        return code == ZARVEL_FRAME_FAILURE || code == ZARVEL_WRITE_FAILED;
    return code == MWIC_E_NO_READER || code == MWIC_E_BAD_HANDLE || code == MWIC_E_IO;
}

Station::Station(ReaderConfig config, std::chrono::milliseconds card_wait, std::stop_token stop)
    : config_(std::move(config)), card_wait_(card_wait), stop_(std::move(stop)) {}

frontdesk::ReaderKind Station::kind() const {
    return config_.kind == ReaderKind::rf ? frontdesk::ReaderKind::rf
                                          : frontdesk::ReaderKind::contact;
}

frontdesk::Reader& Station::reader() {
    if (!reader_) {
        if (config_.kind == ReaderKind::rf)
            reader_ = std::make_unique<frontdesk::RfReader>(config_.port);
        else
            reader_ = std::make_unique<frontdesk::ContactReader>();
    }
    return *reader_;
}

frontdesk::Wait Station::wait() const {
    frontdesk::Wait w;
    w.timeout = card_wait_;
    w.stop = op_stop_.stop_possible() ? op_stop_ : stop_;
    return w;
}

bool Station::check_link(const frontdesk::Result& result) {
    if (result.outcome != frontdesk::Outcome::failed || !is_link_failure(result.code, kind()))
        return false;
    reader_.reset();
    return true;
}

} // namespace keycardd
