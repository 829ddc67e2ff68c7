#include "agent.h"

#include <algorithm>
#include <iostream>

#include "config.h"
#include "journal.h"

namespace keycardd::site {

using nlohmann::json;
using namespace std::chrono;

namespace {

// How long a request other than the poll may take.
constexpr milliseconds kRequestTime{10000};
// What the poll may take beyond the site's hold.
constexpr milliseconds kPollSlack{10000};

json parse_answer(const HttpAnswer& answer) {
    try {
        return json::parse(answer.body);
    } catch (const json::exception&) {
        throw LinkError("the site's answer is not JSON (status " + std::to_string(answer.status) +
                        ")");
    }
}

// A refusal carries the site's sentence in the error shape.
[[noreturn]] void refused(const HttpAnswer& answer, const std::string& what) {
    std::string sentence;
    try {
        sentence = json::parse(answer.body).value("error", "");
    } catch (const json::exception&) {
    }
    throw LinkRefused(answer.status, "the site refused " + what + " (" +
                                         std::to_string(answer.status) +
                                         (sentence.empty() ? "" : ": " + sentence) + ")");
}

} // namespace

HttpSiteLink::HttpSiteLink(const SiteClient& client, std::string desk, std::string token)
    : client_(client), desk_(std::move(desk)), token_(std::move(token)) {}

std::string HttpSiteLink::connect(const std::vector<DeskReader>& readers, std::stop_token stop) {
    json list = json::array();
    for (const auto& r : readers)
        list.push_back({{"name", r.name}, {"kind", reader_kind_name(r.kind)}});
    const HttpAnswer answer =
        client_.request("POST", "/v1/desk/connect", json{{"desk", desk_}, {"readers", list}}.dump(),
                        token_, {}, kRequestTime, stop);
    if (answer.status != 200) refused(answer, "this desk's connection");
    const json body = parse_answer(answer);
    if (!body.contains("session") || !body["session"].is_string() || !body.contains("poll_ms") ||
        !body["poll_ms"].is_number_integer())
        throw LinkError("the site's answer to a connection lacks session or poll_ms");
    poll_hold_ = milliseconds(body["poll_ms"].get<std::int64_t>());
    return body["session"].get<std::string>();
}

std::optional<DeskJob> HttpSiteLink::poll(const std::string& session, std::stop_token stop) {
    const HttpAnswer answer =
        client_.request("GET", "/v1/desk/jobs", {}, token_, session, poll_hold_ + kPollSlack, stop);
    if (answer.status != 200) refused(answer, "the poll");
    try {
        const json body = parse_answer(answer);
        if (body.at("job").is_null()) return std::nullopt;
        return job_from_json(body.at("job"));
    } catch (const std::exception& e) {
        throw LinkError(std::string("the site sent a job this desk cannot read: ") + e.what());
    }
}

bool HttpSiteLink::report(const std::string& session, std::int64_t id, const DeskResult& result,
                          std::stop_token stop) {
    const HttpAnswer answer =
        client_.request("POST", "/v1/desk/jobs/" + std::to_string(id) + "/result",
                        result_to_json(result).dump(), token_, session, kRequestTime, stop);
    if (answer.status != 200) refused(answer, "the result of job " + std::to_string(id));
    const json body = parse_answer(answer);
    return body.value("late", false);
}

void HttpSiteLink::disconnect(const std::string& session) {
    client_.request("POST", "/v1/desk/disconnect", {}, token_, session, milliseconds(2000));
}

DeskAgent::DeskAgent(SiteLink& link, DeskOutbox& outbox, JobRunner runner, AgentOptions options)
    : link_(link), outbox_(outbox), runner_(std::move(runner)), options_(std::move(options)) {
    if (!options_.pause) {
        options_.pause = [](milliseconds delay, std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
        };
    }
    if (!options_.log) options_.log = [](const std::string& line) { std::cerr << line << "\n"; };
}

DeskAgent::~DeskAgent() {
    stop();
}

void DeskAgent::start() {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void DeskAgent::stop_taking() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    const std::string s = session();
    {
        std::lock_guard lock(mutex_);
        session_.clear(); // results from now on wait for the next start
    }
    if (s.empty()) return;
    try {
        link_.disconnect(s);
    } catch (const LinkError&) {
        // The site lets the connection go desk_offline_ms after it last heard from it.
    }
}

void DeskAgent::stop() {
    stop_taking();
    std::vector<std::jthread> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs = std::move(jobs_);
        for (auto& j : done_jobs_)
            jobs.push_back(std::move(j));
        done_jobs_.clear();
    }
    jobs.clear(); // joins: each job is bounded by its card wait
}

void DeskAgent::say(const std::string& line) {
    options_.log("keycardd: site: " + line);
}

std::string DeskAgent::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void DeskAgent::run(std::stop_token stop) {
    milliseconds delay = options_.backoff_first;
    while (!stop.stop_requested()) {
        bool held_elsewhere = false;
        try {
            const std::string session = link_.connect(options_.readers, stop);
            {
                std::lock_guard lock(mutex_);
                session_ = session;
            }
            connected_ = true;
            last_fault_.clear();
            say("connected");
            delay = options_.backoff_first;
            send_owed(stop);
            serve(session, stop);
        } catch (const LinkError& e) {
            connected_ = false;
            if (stop.stop_requested()) break;
            // The site is there but still holds this desk's older connection
            // (a restart after a crash): it lets go desk_offline_ms after it
            // last heard from it, so ask again soon rather than backing off.
            const auto* refusal = dynamic_cast<const LinkRefused*>(&e);
            held_elsewhere = refusal != nullptr && refusal->status() == 409;
            // One line per kind of fault, not one per attempt.
            if (e.what() != last_fault_)
                say(std::string(e.what()) + "; trying again from " + std::to_string(delay.count()) +
                    " ms on, up to " + std::to_string(options_.backoff_last.count()) + " ms apart");
            last_fault_ = e.what();
        }
        connected_ = false;
        if (!options_.pause(delay, stop)) break;
        delay =
            held_elsewhere ? options_.backoff_first : std::min(delay * 2, options_.backoff_last);
    }
    connected_ = false;
}

void DeskAgent::serve(const std::string& session, std::stop_token stop) {
    while (!stop.stop_requested()) {
        reap();
        std::optional<DeskJob> job = link_.poll(session, stop);
        if (job) start_job(*job, stop);
    }
}

void DeskAgent::reap() {
    std::lock_guard lock(mutex_);
    done_jobs_.clear(); // joins threads that ended
}

void DeskAgent::start_job(const DeskJob& job, std::stop_token stop) {
    std::optional<std::int64_t> holder;
    {
        std::lock_guard lock(mutex_);
        if (auto it = running_.find(job.reader); it != running_.end()) holder = it->second;
    }
    if (holder) {
        // The site hands a reader one job at a time; a second is refused
        // untouched rather than queued behind the first.
        DeskResult busy;
        busy.status = OpStatus::busy;
        busy.message = "reader " + job.reader + " of this desk is busy with job " +
                       std::to_string(*holder) + "; the card was not touched";
        send(job.id, busy, stop);
        return;
    }
    try {
        if (!outbox_.taken(job.id)) {
            say("job " + std::to_string(job.id) + " was taken before; it is not run again");
            return;
        }
    } catch (const JournalError& e) {
        DeskResult refused;
        refused.status = OpStatus::journal_failed;
        refused.message = std::string("the desk's journal cannot be written, so no card is "
                                      "touched: ") +
                          e.what();
        send(job.id, refused, stop);
        return;
    }
    std::lock_guard lock(mutex_);
    running_[job.reader] = job.id;
    jobs_.emplace_back([this, job](std::stop_token) {
        const DeskResult result = runner_(job);
        try {
            outbox_.done(job.id, result);
        } catch (const JournalError& e) {
            say(e.what());
        }
        {
            // The reader is free before the site hears of it, so the site's
            // next job for it is not refused as busy.
            std::lock_guard inner(mutex_);
            running_.erase(job.reader);
        }
        // The agent's stop does not cut this short: a result in hand is sent
        // if the site is there (bounded by the request's deadline).
        send(job.id, result, {});
        std::lock_guard inner(mutex_);
        // Hand this thread to the reaper; it cannot join itself.
        auto self = std::find_if(jobs_.begin(), jobs_.end(), [](const std::jthread& t) {
            return t.get_id() == std::this_thread::get_id();
        });
        if (self != jobs_.end()) {
            done_jobs_.push_back(std::move(*self));
            jobs_.erase(self);
        }
    });
}

bool DeskAgent::send(std::int64_t id, const DeskResult& result, std::stop_token stop) {
    const std::string s = session();
    if (s.empty()) return false;
    try {
        const bool late = link_.report(s, id, result, stop);
        if (late) say("job " + std::to_string(id) + ": the site took its result late");
        outbox_.reported(id);
        return true;
    } catch (const LinkRefused& e) {
        if (e.status() == 404) {
            // The site has no such job for this desk: nothing more to send.
            say("job " + std::to_string(id) + ": " + e.what());
            try {
                outbox_.reported(id);
            } catch (const JournalError&) {
            }
        }
    } catch (const LinkError&) {
        // Kept in the outbox; sent when the link is back.
    } catch (const JournalError& e) {
        say(e.what());
    }
    return false;
}

void DeskAgent::send_owed(std::stop_token stop) {
    std::vector<DeskOutbox::Owed> owed;
    try {
        owed = outbox_.owed();
    } catch (const JournalError& e) {
        say(e.what());
        return;
    }
    for (const auto& o : owed) {
        {
            std::lock_guard lock(mutex_);
            bool under_way = false;
            for (const auto& [reader, id] : running_)
                under_way = under_way || id == o.id;
            if (under_way) continue; // its own thread sends it
        }
        if (!o.result) {
            // The desk stopped while the job ran: its journal row reads
            // unknown, and so does the site's. Nothing is guessed.
            say("job " + std::to_string(o.id) +
                " was under way when this desk stopped; its card is unknown");
            try {
                outbox_.reported(o.id);
            } catch (const JournalError& e) {
                say(e.what());
            }
            continue;
        }
        send(o.id, *o.result, stop);
    }
}

} // namespace keycardd::site
