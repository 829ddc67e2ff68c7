// show_time: how long a program takes from its start to its window being
// shown on an X display.
//
//   show_time [--runs N] [--name TITLE] [--timeout-ms T] -- PROGRAM [ARGS...]
//
// Watches the root window for top-level windows being mapped
// (SubstructureNotify), then starts PROGRAM N times in turn. Each run is
// timed from just before fork() to the MapNotify of the first window whose
// WM_NAME is TITLE (any title when not given); the program is then sent
// SIGTERM and reaped. On a display without a window manager (Xvfb) the
// server exposes a window in the same request that maps it, so this is also
// the time it is exposed. One line per run, then "COLD first-run" and
// "SHOW median min max" over the other runs, in milliseconds. Exits 1 when a run shows no window
// within the time-out.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
    std::fprintf(stderr, "usage: show_time [--runs N] [--name TITLE] [--timeout-ms T] -- "
                         "PROGRAM [ARGS...]\n");
    return 2;
}

std::string window_name(Display* display, Window window) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        out = name;
        XFree(name);
    }
    return out;
}

// Waits for the mapping of a window named `title` (or any); returns its
// time, or nothing on time-out.
bool wait_for_map(Display* display, const std::string& title, Clock::time_point deadline,
                  Clock::time_point& when) {
    const int fd = ConnectionNumber(display);
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify) continue;
            const auto at = Clock::now();
            if (title.empty() || window_name(display, event.xmap.window) == title) {
                when = at;
                return true;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

} // namespace

int main(int argc, char** argv) {
    int runs = 10;
    long timeout_ms = 20000;
    std::string title;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--name" && i + 1 < argc)
            title = argv[++i];
        else if (a == "--timeout-ms" && i + 1 < argc)
            timeout_ms = std::atol(argv[++i]);
        else
            return usage();
    }
    if (i >= argc || runs < 1 || timeout_ms < 1) return usage();
    char** program = argv + i;

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "show_time: cannot open the X display (DISPLAY=%s)\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);

    std::vector<double> ms;
    int status = 0;
    for (int run = 0; run < runs; ++run) {
        XSync(display, True); // drop events of earlier runs
        const auto start = Clock::now();
        const pid_t child = fork();
        if (child < 0) {
            std::perror("show_time: fork");
            return 1;
        }
        if (child == 0) {
            execvp(program[0], program);
            std::perror("show_time: exec");
            _exit(127);
        }
        Clock::time_point shown;
        const bool ok =
            wait_for_map(display, title, start + std::chrono::milliseconds(timeout_ms), shown);
        kill(child, SIGTERM);
        int child_status = 0;
        waitpid(child, &child_status, 0);
        if (!ok) {
            std::fprintf(stderr, "show_time: run %d: no window%s%s shown within %ld ms\n", run + 1,
                         title.empty() ? "" : " named ", title.c_str(), timeout_ms);
            status = 1;
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(shown - start).count());
        std::printf("run %d: %.1f ms\n", run + 1, ms.back());
    }
    XCloseDisplay(display);
    if (ms.empty()) return 1;
    // The first run meets cold caches (libraries, fonts); the figure is
    // taken over the runs after it.
    std::printf("COLD %.1f\n", ms.front());
    std::vector<double> sorted(ms.size() > 1 ? ms.begin() + 1 : ms.begin(), ms.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("SHOW %.1f %.1f %.1f\n", median, sorted.front(), sorted.back());
    return status;
}
