// What a desk owes its site: every job it took, kept in the desk's own
// journal file (table site_jobs) before the job runs, with its result once
// it ran, until the site has the result. After a lost link or a restart of
// either side the desk sends what it still owes, so the site's row is
// completed late instead of left unknown. Written through to the
// file (a killed desk loses nothing), not synced to the disk at every step.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wire.h"

namespace keycardd::site {

/// Reported rows kept for the record beyond those still owed.
inline constexpr int kOutboxKeep = 1000;

class DeskOutbox {
  public:
    /// Opens the table in the journal file at `path` (made when missing).
    /// Throws JournalError.
    explicit DeskOutbox(const std::filesystem::path& path);
    ~DeskOutbox();
    DeskOutbox(const DeskOutbox&) = delete;
    DeskOutbox& operator=(const DeskOutbox&) = delete;

    /// Records that job `id` was taken, before it runs. False when the desk
    /// still owes a job of that id (it must not run twice). Throws JournalError.
    bool taken(std::int64_t id);

    /// Records the job's result. Throws JournalError.
    void done(std::int64_t id, const DeskResult& result);

    /// Records that the site has the result (or that there is none to send);
    /// old reported rows beyond kOutboxKeep are dropped. Throws JournalError.
    void reported(std::int64_t id);

    /// A job still owed: its result, or nothing when the desk stopped while
    /// it ran (its card's state is unknown; the desk's journal row says so).
    struct Owed {
        std::int64_t id = 0;
        std::optional<DeskResult> result;
    };
    /// Every job still owed, oldest first. Throws JournalError.
    std::vector<Owed> owed() const;

  private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    mutable std::mutex mutex_;
    std::unique_ptr<sqlite3, Close> db_;
};

} // namespace keycardd::site
