/*
 * Runs one PMS link as a record-level state machine with no I/O of its own: receive takes one
 * Record and returns a Step holding records to send, key requests to forward and log lines. An LS
 * is answered with start_answer's description, and the next LA makes the link alive. Only after
 * that are KR, KD, KM and KZ requests forwarded, and each later LA is echoed. LE or stop ends the
 * link, and Backoff hands out doubling reconnect delays.
 */
#include "pmslink/link.h"

#include <algorithm>
#include <cstdio>

namespace pmslink {

namespace {

// Formats three values, each taken modulo 100, as six zero-padded digits; for example 9, 5, 7
// gives "090507".
std::string two_digits3(int a, int b, int c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", a % 100, b % 100, c % 100);
    return buf;
}

} // namespace

std::string date_field(const frontdesk::LocalTime& t) {
    return two_digits3(t.minute.year % 100, t.minute.month, t.minute.day);
}
std::string time_field(const frontdesk::LocalTime& t) {
    return two_digits3(t.minute.hour, t.minute.minute, t.second);
}

const std::vector<RecordLayout>& key_records() {
    // Built once on first use. Each fields string is a run of two-character ids, and start_answer
    // advertises these same strings in LR records.
    static const std::vector<RecordLayout> layouts = {
        {"KR", "KCKTRNWSG#GDDTDATI"},     {"KD", "KCRNWSG#DATI"},
        {"KM", "KCRNROWSG#GDDTDATI"},     {"KZ", "KCWSDATI"},
        {"KA", "ASKCWSG#RNGDDTCT$2DATI"},
    };
    return layouts;
}

bool is_key_request(const std::string& type) {
    // KA has a layout but is not accepted here, so receive logs an incoming KA as unsupported and
    // drops it.
    return type == "KR" || type == "KD" || type == "KM" || type == "KZ";
}

Link::Link(LinkIdentity identity, Clock clock, std::set<std::string>* log_once)
    : identity_(std::move(identity)), clock_(std::move(clock)), once_(log_once) {}

void Link::note_once(Step& step, const std::string& key, const std::string& line) {
    // When log_once was null, the Link's own set is used, so the suppression covers only this
    // Link.
    std::set<std::string>& once = once_ ? *once_ : own_once_;
    if (once.insert(key).second) step.log.push_back(line);
}

void Link::check_fields(Step& step, const Record& record) {
    const auto& layouts = key_records();
    auto layout = std::find_if(layouts.begin(), layouts.end(),
                               [&](const RecordLayout& l) { return record.type == l.type; });
    if (layout == layouts.end()) return;
    const std::string known = layout->fields;
    for (const Field& f : record.fields) {
        bool found = false;
        // Ids match only at even offsets: in KR's "KCKTRNWSG#GDDTDATI", a field "TR" spans offsets
        // 3–4 and is not found.
        for (std::size_t i = 0; i + 1 < known.size(); i += 2)
            if (known.compare(i, 2, f.id) == 0) found = true;
        // Unknown fields are only logged; receive still forwards the record unchanged.
        if (!found)
            note_once(step, "field " + record.type + f.id,
                      "PMS link: field " + f.id + " of " + record.type +
                          " records is not supported; ignored");
    }
}

std::vector<Record> Link::start_answer() const {
    const frontdesk::LocalTime now = clock_();
    std::vector<Record> out;
    Record ld;
    ld.type = "LD";
    ld.add("DA", date_field(now))
        .add("TI", time_field(now))
        .add("V#", identity_.version)
        .add("IF", identity_.family);
    out.push_back(ld);
    for (const RecordLayout& layout : key_records()) {
        Record lr;
        lr.type = "LR";
        lr.add("RI", layout.type).add("FL", layout.fields);
        out.push_back(lr);
    }
    Record la;
    la.type = "LA";
    la.add("DA", date_field(now)).add("TI", time_field(now));
    out.push_back(la);
    return out;
}

Link::Step Link::receive(const Record& record) {
    Step step;
    const std::string& type = record.type;
    if (type == "LS") {
        // A link start, first or repeated: announce ourselves again.
        step.send = start_answer();
        // LS restarts the handshake from any state, ended included, and re-arms the once-per-link
        // notice for early requests.
        state_ = State::waiting_alive;
        ignored_before_alive_ = false;
        step.log.push_back("PMS link: link start received; link description sent");
        return step;
    }
    if (type == "LA") {
        // An LA in any state other than waiting_alive or alive is dropped without a reply.
        if (state_ == State::waiting_alive) {
            state_ = State::alive;
            step.log.push_back("PMS link: link alive");
        } else if (state_ == State::alive) {
            // The PMS checks that we are still there.
            const frontdesk::LocalTime now = clock_();
            Record la;
            la.type = "LA";
            la.add("DA", date_field(now)).add("TI", time_field(now));
            step.send.push_back(la);
        }
        return step;
    }
    if (type == "LE") {
        state_ = State::ended;
        step.log.push_back("PMS link: link end received");
        return step;
    }
    if (type == "LD" || type == "LR") {
        note_once(step, "type " + type,
                  "PMS link: " + type + " records from the PMS are not needed; ignored");
        return step;
    }
    if (!is_key_request(type)) {
        note_once(step, "type " + type,
                  "PMS link: record type " + type + " is not supported; ignored");
        return step;
    }
    // Key requests that arrive before the LA following an LS are dropped, and only the first of
    // them is logged.
    if (state_ != State::alive) {
        if (!ignored_before_alive_)
            step.log.push_back("PMS link: " + type +
                               " record before the link is alive; ignored (logged once per link)");
        ignored_before_alive_ = true;
        return step;
    }
    check_fields(step, record);
    step.requests.push_back(record);
    return step;
}

std::vector<Record> Link::stop() {
    std::vector<Record> out;
    // LE is sent only if the link has not already ended, so a repeated stop returns an empty list.
    if (state_ != State::ended) {
        const frontdesk::LocalTime now = clock_();
        Record le;
        le.type = "LE";
        le.add("DA", date_field(now)).add("TI", time_field(now));
        out.push_back(le);
    }
    state_ = State::ended;
    return out;
}

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
    : first_(first), max_(std::max(first, max)), current_(first) {}

std::chrono::milliseconds Backoff::next() {
    const auto delay = current_;
    // Doubles up to max_: a first of 500 ms and a max of 4000 ms give 500, 1000, 2000, 4000, 4000
    // and so on.
    current_ = std::min(current_ * 2, max_);
    return delay;
}

} // namespace pmslink
