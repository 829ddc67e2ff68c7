// pms-sim: plays the hotel's property-management system on the PMS link. It
// listens (the PMS is the interface server), starts the link as a PMS does,
// sends key requests from a script and prints every record both ways:
//   127.0.0.1:PORT          first line: where it listens
//   PMS > RECORD            sent to the lock system
//   PMS < RECORD            received from it
// Exit status: 0 when the script ran through, 1 when an expectation failed
// or the lock system did not connect or answer in time, 2 on bad usage.
#include <CLI/CLI.hpp>

#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "pmslink/link.h"
#include "pmslink/net.h"
#include "pmslink/record.h"
#include "script.h"

using namespace pmslink;
using Steady = std::chrono::steady_clock;

namespace {

// Marks a script step that did not go as expected; only this type is caught around the script run
// in main, where it becomes exit status 1 together with the script line of the failing step.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Serves one connection at a time from the listener; parser_ keeps partial bytes between reads,
// and inbox_ holds records already parsed but not yet handed out.
class Session {
  public:
    Session(TcpListener& listener, int answer_timeout_ms, int accept_timeout_ms)
        : listener_(listener), answer_ms_(answer_timeout_ms), accept_ms_(accept_timeout_ms) {}

    // The parser and inbox are reset so that a half-received record or unread records from a
    // dropped connection never leak into the next one.
    void accept() {
        conn_ = listener_.accept(accept_ms_);
        if (!conn_.connected()) throw Failure("the lock system did not connect in time");
        parser_ = RecordParser();
        inbox_.clear();
        std::cout << "pms-sim: lock system connected" << std::endl;
    }

    void send_record(const Record& r) {
        const auto framed = frame(r);
        if (!framed) throw Failure("cannot frame " + to_text(r));
        send_bytes(*framed);
        std::cout << "PMS > " << to_text(r) << std::endl;
    }

    void send_bytes(const std::string& bytes) {
        if (!conn_.connected() || !conn_.send_all(bytes, 5000))
            throw Failure("sending to the lock system failed");
    }

    // The next record within `ms`, or nullopt.
    std::optional<Record> next(int ms) {
        // Records arrive in batches, so any extras from one read wait in inbox_ and are handed out
        // one per call; a read that brings LD and LR together still yields LD first.
        const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
        while (inbox_.empty()) {
            // The remaining time is recomputed on each pass, so partial reads shorten the wait
            // instead of restarting it.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now())
                    .count();
            if (left <= 0) return std::nullopt;
            std::string data;
            const ReadStatus st = conn_.read_some(data, static_cast<int>(left));
            if (st == ReadStatus::closed || st == ReadStatus::error)
                throw Failure("the lock system closed the connection");
            // Any other status goes back to the deadline check, which ends the wait once the time
            // is used up.
            if (st != ReadStatus::data) continue;
            auto result = parser_.feed(data);
            // Dropped bytes are only logged; they never fail the step.
            for (auto& drop : result.drops)
                std::cout << "pms-sim: dropped " << drop.bytes << " bytes ("
                          << drop_reason_name(drop.reason) << ")" << std::endl;
            for (auto& r : result.records) {
                std::cout << "PMS < " << to_text(r) << std::endl;
                inbox_.push_back(std::move(r));
            }
        }
        Record r = std::move(inbox_.front());
        inbox_.pop_front();
        return r;
    }

    Record need(int ms, const std::string& what) {
        auto r = next(ms);
        if (!r) throw Failure("no " + what + " within " + std::to_string(ms) + " ms");
        return *r;
    }

    // Runs the link start: send LS, then read LD, which must carry DA, TI, V# and IF, then any
    // number of LR up to LA, and finally answer with LA. Each of these records gets the full
    // answer timeout to itself.
    void start() {
        const frontdesk::LocalTime now = frontdesk::local_clock();
        Record ls{"LS", {{"DA", date_field(now)}, {"TI", time_field(now)}}};
        send_record(ls);
        Record ld = need(answer_ms_, "link description");
        if (ld.type != "LD") throw Failure("expected LD, got " + ld.type);
        for (const char* id : {"DA", "TI", "V#", "IF"})
            if (!ld.find(id)) throw Failure(std::string("LD lacks ") + id);
        for (;;) {
            Record r = need(answer_ms_, "link record or link alive");
            if (r.type == "LA") break;
            if (r.type != "LR") throw Failure("expected LR or LA, got " + r.type);
        }
        // The answering LA reuses the time taken before LS was sent.
        send_record(Record{"LA", {{"DA", date_field(now)}, {"TI", time_field(now)}}});
    }

    // One deadline covers the whole wait, including records that are skipped. Records of another
    // type are thrown away, not kept for later steps. Only the listed fields are compared, so
    // extra fields pass; for example, "expect KA AS=OK" passes when LA arrives first and then KA
    // carries AS "OK".
    void expect(const pmssim::Step& s) {
        const auto deadline = Steady::now() + std::chrono::milliseconds(answer_ms_);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now())
                    .count();
            // A negative remaining time is clamped to 0, so records already in the inbox are still
            // checked once the deadline has passed, while an empty inbox returns nullopt at once.
            auto r = next(static_cast<int>(std::max<long long>(left, 0)));
            if (!r) throw Failure("no " + s.type + " within " + std::to_string(answer_ms_) + " ms");
            if (r->type != s.type) continue; // a keep-alive answer or the like
            for (const auto& [id, value] : s.fields) {
                const std::string* got = r->find(id);
                if (!got || *got != value)
                    throw Failure(s.type + ": " + id + " is \"" + (got ? *got : "(absent)") +
                                  "\", expected \"" + value + "\"");
            }
            return;
        }
    }

    // Passes only if nothing but LA records arrive within the whole `ms`; any other record fails
    // at once.
    void quiet(long ms) {
        const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now())
                    .count();
            if (left <= 0) return;
            auto r = next(static_cast<int>(left));
            if (r && r->type != "LA") throw Failure("expected nothing, got " + to_text(*r));
        }
    }

    void close() { conn_.close(); }

  private:
    TcpListener& listener_;
    int answer_ms_;
    int accept_ms_;
    TcpConnection conn_;
    RecordParser parser_;
    std::deque<Record> inbox_;
};

// Builds a framed record whose total length equals `bytes`: 1 + 5 + (bytes − 8) + 1 + 1. For
// example, 2001 gives 1993 padding bytes. parse_script refuses counts below 8, so the padding size
// never goes negative.
std::string oversized(long bytes) {
    // STX "KA|CT" padding "|" ETX
    std::string r(1, kStx);
    r += "KA|CT";
    r += std::string(static_cast<std::size_t>(bytes - 8), 'x');
    r += '|';
    r += kEtx;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"pms-sim: plays a hotel PMS on the key-request link"};
    app.footer("Script, one step a line ('#' starts a comment):\n"
               "  start | send RECORD | expect TYPE ID=VALUE ID=\"VALUE WITH BLANKS\" ...\n"
               "  keepalive | raw BYTES (\\xNN, \\\\) | oversized N | quiet MS | sleep MS |"
               " drop | end\n"
               "Placeholders in send and expect: {DA} {TI} (now), {DATE+N} {DATE-N} (days"
               " from today).\n"
               "Exit status: 0 the script ran through; 1 an answer was not as expected, or the"
               " lock system did not connect or answer in time; 2 bad usage, a bad script line"
               " (named with its number) or an address it cannot listen on.");
    // Port 0 lets the system pick a free port; the first output line reports the port actually
    // used.
    std::string listen = "127.0.0.1:0";
    std::string script_path;
    int answer_ms = 30000;
    int accept_ms = 30000;
    app.add_option("--listen", listen, "IPv4 address and port to listen on (port 0: any)");
    app.add_option("--script", script_path, "the script of steps to run")->required();
    app.add_option("--answer-timeout-ms", answer_ms, "how long to wait for each answer");
    app.add_option("--accept-timeout-ms", accept_ms, "how long to wait for the lock system");
    CLI11_PARSE(app, argc, argv);

    std::vector<pmssim::Step> steps;
    // Any read or parse failure ends with exit status 2. Because parse_script messages begin with
    // the line number, the printed message reads "path:LINE: reason".
    try {
        std::ifstream in(script_path);
        if (!in) throw std::runtime_error("cannot read the script");
        std::ostringstream text;
        text << in.rdbuf();
        steps = pmssim::parse_script(text.str());
    } catch (const std::exception& e) {
        std::cerr << "pms-sim: " << script_path << ":" << e.what() << std::endl;
        return 2;
    }
    // The split is at the last colon. atoi turns a non-numeric port into 0, which means any port.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "pms-sim: --listen needs HOST:PORT" << std::endl;
        return 2;
    }
    std::string error;
    TcpListener listener =
        TcpListener::listen(listen.substr(0, colon), std::atoi(listen.c_str() + colon + 1), &error);
    if (!listener.listening()) {
        std::cerr << "pms-sim: " << error << std::endl;
        return 2;
    }
    // Written first, before the wait for a connection, so that a caller can learn the port and
    // start the lock system against it.
    std::cout << listen.substr(0, colon) << ":" << listener.port() << std::endl;

    Session session(listener, answer_ms, accept_ms);
    // Holds the script line of the current step for the failure message; it stays 0 when the first
    // accept fails.
    int line = 0;
    try {
        session.accept();
        for (const auto& s : steps) {
            line = s.line;
            switch (s.kind) {
            case pmssim::Step::Kind::start:
                session.start();
                break;
            case pmssim::Step::Kind::send: {
                // Placeholders are filled in when the step runs, so {DA} and {TI} give the moment
                // of sending rather than the moment the script was parsed.
                auto r = parse_text(pmssim::substitute(s.text, frontdesk::local_clock()));
                if (!r) throw Failure("not a record: " + s.text);
                session.send_record(*r);
                break;
            }
            case pmssim::Step::Kind::raw:
                session.send_bytes(pmssim::unescape(s.text));
                std::cout << "PMS > (raw " << s.text << ")" << std::endl;
                break;
            case pmssim::Step::Kind::oversized:
                session.send_bytes(oversized(s.count));
                std::cout << "PMS > (a record of " << s.count << " bytes)" << std::endl;
                break;
            case pmssim::Step::Kind::expect: {
                // Works on a copy, so the parsed step keeps its placeholders while the expected
                // values take the time of this run.
                pmssim::Step filled = s;
                for (auto& field : filled.fields)
                    field.second = pmssim::substitute(field.second, frontdesk::local_clock());
                session.expect(filled);
                break;
            }
            case pmssim::Step::Kind::quiet:
                session.quiet(s.count);
                break;
            case pmssim::Step::Kind::keepalive: {
                const frontdesk::LocalTime now = frontdesk::local_clock();
                session.send_record(
                    Record{"LA", {{"DA", date_field(now)}, {"TI", time_field(now)}}});
                // An expect step with no fields, so any LA answers it.
                pmssim::Step la{pmssim::Step::Kind::expect, {}, "LA", {}, 0, s.line};
                session.expect(la);
                break;
            }
            // After the close, the lock system must reconnect within the accept timeout; the new
            // connection starts with a fresh parser and an empty inbox.
            case pmssim::Step::Kind::drop:
                session.close();
                std::cout << "pms-sim: connection dropped" << std::endl;
                session.accept();
                break;
            // LE is sent and the connection closed without waiting for any answer.
            case pmssim::Step::Kind::end: {
                const frontdesk::LocalTime now = frontdesk::local_clock();
                session.send_record(
                    Record{"LE", {{"DA", date_field(now)}, {"TI", time_field(now)}}});
                session.close();
                break;
            }
            case pmssim::Step::Kind::sleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(s.count));
                break;
            }
        }
    } catch (const Failure& e) {
        std::cout << "pms-sim: FAILED at " << script_path << ":" << line << ": " << e.what()
                  << std::endl;
        return 1;
    }
    std::cout << "pms-sim: script done" << std::endl;
    return 0;
}
