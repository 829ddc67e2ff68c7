#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "platform/host.h"

namespace keycardd::platform {

int run_in_console(const Body& body) {
    // Signals are taken by one thread, which requests the stop; the body runs
    // on this one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Control control;
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
        control.request_stop(name);
    });
    const int result = body(control);
    // The body also returns on its own (a failure): wake the waiter.
    if (control.request_stop("the service ended")) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return result;
}

int run_as_service(const char*, const Body&, std::string& error) {
    error = "there is no service manager to run under here; run in the foreground";
    return -1;
}

} // namespace keycardd::platform
