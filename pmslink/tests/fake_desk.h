// A card desk that records what it is asked and answers as told, for tests
// that must show which requests reach a card and which never do.
#pragma once

#include <mutex>
#include <vector>

#include "pmslink/keys.h"

namespace pmslink::testing_support {

struct FakeDesk : CardDesk {
    std::mutex mutex;
    std::vector<KeyOrder> writes;
    int reads = 0;
    std::vector<std::string> checkouts;
    std::vector<std::int64_t> unanswered; // journal rows whose KA was lost
    CardResult next{Outcome::ok, 0, "success", "1A2B3C4D", std::nullopt, 0};
    std::optional<KeyOrder> on_card; // what read_key finds
    std::function<void()> during;    // runs inside write_key (to hold it busy)

    CardResult write_key(const KeyOrder& order) override {
        {
            std::lock_guard lock(mutex);
            writes.push_back(order);
        }
        if (during) during();
        std::lock_guard lock(mutex);
        if (next.outcome == Outcome::ok) on_card = order;
        CardResult r = next;
        r.journal_row = static_cast<std::int64_t>(writes.size()); // rows count the writes
        return r;
    }
    CardResult read_key(const EncoderEntry&, const std::string&) override {
        std::lock_guard lock(mutex);
        ++reads;
        CardResult r = next;
        if (r.outcome == Outcome::ok) {
            if (!on_card) return CardResult{Outcome::bad_key, 255, "bad checksum", "", {}, 0};
            r.key = on_card->key;
        }
        return r;
    }
    void note_checkout(const std::string& room, const std::string&, const std::string&) override {
        std::lock_guard lock(mutex);
        checkouts.push_back(room);
    }
    void note_unanswered(std::int64_t journal_row) override {
        std::lock_guard lock(mutex);
        unanswered.push_back(journal_row);
    }
    std::size_t write_count() {
        std::lock_guard lock(mutex);
        return writes.size();
    }
};

inline Settings test_settings() {
    Settings s;
    s.encoders = {{"1", "desk-a", frontdesk::Card::em4150, ""},
                  {"2", "desk-b", frontdesk::Card::t5557, ""}};
    return s;
}

// 2026-12-12 10:15:00, the clock of every replayed exchange.
inline frontdesk::LocalTime fixed_now() {
    return {{2026, 12, 12, 10, 15}, 0};
}

} // namespace pmslink::testing_support
