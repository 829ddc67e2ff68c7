// How keycardd's process runs: in the foreground until a stop signal, or under
// the Windows Service Control Manager. One file per platform implements it
// (host_posix.cpp, host_win32.cpp); the service itself only sees a stop token.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace keycardd::platform {

/// What the host hands the service's body: the stop request and a way to say
/// that the service now serves.
class Control {
  public:
    Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    /// Stop is requested on this token (a signal, a console event, the SCM).
    std::stop_token stop_token() const noexcept { return stop_.get_token(); }

    /// Why the stop was requested ("SIGTERM", "Ctrl+C", "a stop from the
    /// Service Control Manager"); empty while none was.
    std::string stop_reason() const;

    /// The body calls this once it serves; under the SCM the service is then
    /// reported running (until then, starting).
    void running();

    /// Host side: records the reason and requests the stop. False when a stop
    /// was requested already.
    bool request_stop(const char* reason);

    /// Host side: what running() calls.
    void on_running(std::function<void()> hook);

  private:
    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::string reason_;
    std::function<void()> running_hook_;
};

/// The service's life: start, call control.running() once serving, return
/// the process's exit status once a stop is requested (or on a failure).
using Body = std::function<int(Control& control)>;

/// Runs `body` in the foreground and returns its result. A stop is requested
/// on SIGTERM, SIGINT or SIGHUP (POSIX; SIGPIPE is ignored), or on Ctrl+C,
/// Ctrl+Break, closing the console, logoff or shutdown (Windows).
int run_in_console(const Body& body);

/// Runs `body` as the service `name` under the Windows Service Control
/// Manager: start pending while the body starts, running after
/// control.running(), stop pending (with progress the SCM sees) from a stop
/// or shutdown control until the body returns, then stopped with the body's
/// result as the service-specific exit code when it is not 0. Returns the
/// body's result. Returns -1 with `error` set when the process was not
/// started by the SCM, or on POSIX, which has no such manager.
int run_as_service(const char* name, const Body& body, std::string& error);

} // namespace keycardd::platform
