#include "platform/host.h"

#include <utility>

namespace keycardd::platform {

std::string Control::stop_reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

void Control::running() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = running_hook_;
    }
    if (hook) hook();
}

bool Control::request_stop(const char* reason) {
    {
        std::lock_guard lock(mutex_);
        if (!reason_.empty()) return false;
        reason_ = reason;
    }
    // Outside the lock: the stop callbacks run here and may ask for the reason.
    return stop_.request_stop();
}

void Control::on_running(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    running_hook_ = std::move(hook);
}

} // namespace keycardd::platform
