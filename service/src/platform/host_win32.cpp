#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/host.h"

namespace keycardd::platform {

namespace {

// --- The console ---

// The console's control handler runs on a thread of its own; it reaches the
// run through this pointer, set for the run's duration.
Control* console_control = nullptr;
std::mutex console_mutex;
std::condition_variable console_done;
bool console_finished = false;

BOOL WINAPI on_console_event(DWORD event) {
    const char* reason = nullptr;
    switch (event) {
    case CTRL_C_EVENT:
        reason = "Ctrl+C";
        break;
    case CTRL_BREAK_EVENT:
        reason = "Ctrl+Break";
        break;
    case CTRL_CLOSE_EVENT:
        reason = "the console was closed";
        break;
    case CTRL_LOGOFF_EVENT:
        reason = "logoff";
        break;
    case CTRL_SHUTDOWN_EVENT:
        reason = "shutdown";
        break;
    default:
        return FALSE;
    }
    std::unique_lock lock(console_mutex);
    if (console_control == nullptr) return FALSE;
    Control* control = console_control;
    lock.unlock();
    control->request_stop(reason);
    // Windows ends the process when the handler of a close, logoff or
    // shutdown returns: hold it until the service has stopped (Windows
    // allows a few seconds).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        lock.lock();
        console_done.wait_for(lock, std::chrono::seconds(20), [] { return console_finished; });
    }
    return TRUE;
}

// --- The Service Control Manager ---

// How long the SCM is told to wait for the next progress report while the
// service starts or stops; the reporter sends one every second.
constexpr DWORD kPendingHintMs = 5000;

// ServiceMain and the control handler receive no pointer of ours; the one
// service this process runs is reached through this.
struct ServiceRun {
    const char* name = nullptr;
    const Body* body = nullptr;
    Control control;
    int result = 0;

    std::mutex mutex;
    std::condition_variable changed;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};

    // Reports `state` to the SCM; pending states count their checkpoint up.
    void report(DWORD state, int exit_code = 0) {
        std::lock_guard lock(mutex);
        report_locked(state, exit_code);
    }

    void report_locked(DWORD state, int exit_code = 0) {
        const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        if (status.dwCurrentState == SERVICE_STOP_PENDING && state == SERVICE_RUNNING) return;
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwControlsAccepted =
            state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        status.dwCheckPoint = pending && state == status.dwCurrentState ? status.dwCheckPoint + 1
                              : pending                                 ? 1
                                                                        : 0;
        status.dwCurrentState = state;
        status.dwWaitHint = pending ? kPendingHintMs : 0;
        status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
        SetServiceStatus(handle, &status);
        changed.notify_all();
    }

    // The stop's callbacks (which finish the operation under way) run on a
    // thread of their own: the SCM wants its control handler back at once.
    std::jthread stopper;
    void request_stop(const char* reason) {
        std::lock_guard lock(mutex);
        if (stopper.joinable()) return;
        stopper = std::jthread([this, reason] { control.request_stop(reason); });
    }

    // While the service starts or stops, tells the SCM every second that it
    // still makes progress, so that a start that opens the journal or a stop
    // that finishes a card operation is not taken for a hang.
    void report_progress(std::stop_token done) {
        std::unique_lock lock(mutex);
        while (!done.stop_requested()) {
            changed.wait_for(lock, std::chrono::seconds(1));
            if (done.stop_requested()) break;
            const DWORD state = status.dwCurrentState;
            if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
                report_locked(state);
        }
    }
};

ServiceRun* service_run = nullptr;

DWORD WINAPI on_service_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        service_run->report(SERVICE_STOP_PENDING);
        service_run->request_stop(control == SERVICE_CONTROL_STOP
                                      ? "a stop from the Service Control Manager"
                                      : "shutdown");
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPSTR*) {
    ServiceRun& run = *service_run;
    run.handle = RegisterServiceCtrlHandlerExA(run.name, on_service_control, nullptr);
    if (run.handle == nullptr) {
        run.result = -1;
        return;
    }
    run.report(SERVICE_START_PENDING);
    int result = 1;
    {
        std::jthread progress([&run](std::stop_token done) { run.report_progress(done); });
        run.control.on_running([&run] { run.report(SERVICE_RUNNING); });
        try {
            result = (*run.body)(run.control);
        } catch (...) {
            // The body reports its own failures; nothing may leave ServiceMain.
        }
        run.control.on_running(nullptr);
        {
            std::unique_lock lock(run.mutex);
            std::jthread stopper = std::move(run.stopper);
            lock.unlock();
        }
        progress.request_stop();
        run.changed.notify_all();
    }
    run.result = result;
    // The last call: after it the SCM may end the process.
    run.report(SERVICE_STOPPED, result);
}

} // namespace

int run_in_console(const Body& body) {
    Control control;
    {
        std::lock_guard lock(console_mutex);
        console_control = &control;
        console_finished = false;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    const int result = body(control);
    {
        std::lock_guard lock(console_mutex);
        console_control = nullptr;
        console_finished = true;
    }
    console_done.notify_all();
    SetConsoleCtrlHandler(on_console_event, FALSE);
    return result;
}

int run_as_service(const char* name, const Body& body, std::string& error) {
    ServiceRun run;
    run.name = name;
    run.body = &body;
    service_run = &run;
    char service_name[64] = {};
    lstrcpynA(service_name, name, sizeof service_name);
    SERVICE_TABLE_ENTRYA table[] = {{service_name, service_main}, {nullptr, nullptr}};
    // Returns when the service has stopped.
    const BOOL dispatched = StartServiceCtrlDispatcherA(table);
    service_run = nullptr;
    if (!dispatched) {
        const DWORD code = GetLastError();
        error = code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                    ? "not started by the Service Control Manager (start it with: sc start " +
                          std::string(name) + ", or run without --service in a console)"
                    : "the Service Control Manager did not take the service (error " +
                          std::to_string(code) + ")";
        return -1;
    }
    return run.result;
}

} // namespace keycardd::platform
