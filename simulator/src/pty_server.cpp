/*
 * Runs a simulated reader behind a pseudo-terminal so a client can open the slave path like a
 * serial port. The constructor opens the master and starts serve() on its own thread. serve()
 * polls the master and a wake pipe, feeds each read byte through optional line faults into a
 * RequestParser, and logs it. Every complete frame goes to the reader, and the reply is rendered
 * with the current faults and written back. The request log, received text, faults and line faults
 * are shared with callers under mutex_. The destructor sets stop_ and writes to the wake pipe so
 * poll returns, then joins before closing any descriptor.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "rfsim.h"

namespace rfsim {

PtyServer::PtyServer(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Any failure while setting up the master throws before the thread starts, so a half-built
    // server never serves.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("cannot name the pseudo-terminal");
    slave_path_ = name;
    // Holding the slave open keeps the master readable after a client closes
    // it, and lets the line start raw before any client opens it.
    slave_keepalive_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // If the slave cannot be opened here, the line keeps whatever mode the terminal starts with.
    if (slave_keepalive_ >= 0) {
        termios tio{};
        tcgetattr(slave_keepalive_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_keepalive_, TCSANOW, &tio);
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    // The thread is started last, once every descriptor it uses is in place.
    thread_ = std::thread([this] { serve(); });
}

PtyServer::~PtyServer() {
    // stop_ is set before the wake byte is written, so the woken poll loop sees it and returns.
    // The join comes before the close so serve() never uses a closed descriptor.
    stop_ = true;
    if (wake_[1] >= 0) {
        const char c = 'x';
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {master_, slave_keepalive_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void PtyServer::set_faults(const Faults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

// Returns a copy taken under the lock, so the caller can read it while serving goes on.
std::vector<std::string> PtyServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void PtyServer::clear_requests() {
    std::lock_guard lock(mutex_);
    // Both logs are cleared together so they stay in step.
    requests_.clear();
    received_.clear();
}

std::string PtyServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void PtyServer::send(const std::string& bytes) {
    // The paced path writes byte by byte and gives up quietly when stop_ is set.
    if (pacing_.on()) { // at the line's pace instead (pacing.cpp)
        pacing_.send(master_, bytes, stop_);
        return;
    }
    std::size_t offset = 0;
    // Partial writes are resumed and EINTR is retried. Any other write error drops the rest of the
    // reply.
    while (offset < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + offset, bytes.size() - offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        offset += static_cast<std::size_t>(n);
    }
}

void PtyServer::serve() {
    RequestParser parser;
    std::string frame;
    bool babbling = false;
    unsigned babble_count = 0;
    while (!stop_) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // While babbling, a 1 ms timeout makes an idle tick almost every millisecond. Otherwise
        // 200 ms bounds how long a stop can go unnoticed.
        const int r = poll(fds, 2, babbling ? 1 : 200);
        if (r < 0 && errno != EINTR) return;
        if (stop_) return;
        // A timeout or a wake-pipe event means no request bytes. While babbling, each such tick
        // sends either one "~0000\r" frame or the next of the 13 characters in turn.
        if (r == 0 || !(fds[0].revents & POLLIN)) {
            if (babbling) {
                Faults f;
                {
                    std::lock_guard lock(mutex_);
                    f = faults_;
                }
                if (f.babble_frames)
                    send("~0000\r");
                else
                    send(std::string(1, "xyz0123456789"[babble_count++ % 13]));
            }
            continue;
        }
        char buf[256];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        // Pacing is told the raw byte count as read, before line faults alter the bytes.
        pacing_.received(static_cast<std::size_t>(n));
        std::shared_ptr<LineFaults> line; // faults on the line (line_faults.cpp)
        {
            std::lock_guard lock(mutex_);
            line = line_faults_;
        }
        const std::string got = line ? line->receive({buf, static_cast<std::size_t>(n)})
                                     : std::string(buf, static_cast<std::size_t>(n));
        for (const char c : got) {
            // frame holds the raw text since the last '~', so the request log keeps whole frames,
            // including bad ones.
            if (c == '~') frame.clear();
            frame += c;
            {
                std::lock_guard lock(mutex_);
                received_ += c;
            }
            const auto outcome = parser.feed(c);
            if (outcome == RequestParser::Outcome::more) continue;
            // Any complete frame, good or bad, stops babbling until the faults ask for it again.
            babbling = false;
            Faults f;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(frame);
                f = faults_;
            }
            const std::string taken = std::exchange(frame, std::string());
            const bool accepted = outcome == RequestParser::Outcome::request;
            // A rejected frame is still answered, with the bad-request status.
            Reply reply =
                accepted ? reader_->handle(parser.request()) : Reply{ZARVEL_STATUS_BAD_REQUEST, {}};
            // With silent set, the reader has still handled the request, so its effects on the
            // reader and the field remain.
            if (f.silent) continue;
            if (f.babble || f.babble_frames) {
                babbling = true;
                continue;
            }
            std::string out = render_reply(reply, f);
            // Line faults may rewrite the finished reply. They get the raw frame and the parsed
            // request, or null when the frame was rejected.
            if (line)
                out = line->reply(taken, accepted ? &parser.request() : nullptr, std::move(out),
                                  reader_->field());
            send(out);
        }
    }
}

} // namespace rfsim
