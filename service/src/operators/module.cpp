#include "operators/module.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "journal.h"

namespace keycardd {

namespace {

constexpr const char* kClerkCardTypes = "clerk_card_types";
constexpr const char* kSessionIdle = "session_idle_minutes";
constexpr const char* kKeepDays = "journal_keep_days";

// The settings are kept per key: each key parses alone.
ConfigKey integer_key(const char* key, std::int64_t low, std::int64_t high) {
    return {key, [key, low, high](const toml::node& node, const std::filesystem::path&) {
                const auto v = node.value_exact<std::int64_t>();
                if (!v) config_error(node, std::string(key) + " must be an integer");
                if (*v < low || *v > high)
                    config_error(node, std::string(key) + " must lie in " + std::to_string(low) +
                                           " to " + std::to_string(high));
                return std::any(static_cast<int>(*v));
            }};
}

ConfigKey card_types_key() {
    return {kClerkCardTypes, [](const toml::node& node, const std::filesystem::path&) {
                const toml::array* list = node.as_array();
                if (list == nullptr)
                    config_error(node, std::string(kClerkCardTypes) +
                                           " must be a list of card types, such as [1, 2]");
                std::vector<int> types;
                for (const toml::node& item : *list) {
                    const auto v = item.value_exact<std::int64_t>();
                    if (!v || *v < 0 || *v > 255)
                        config_error(item, std::string(kClerkCardTypes) +
                                               ": each card type is an integer 0 to 255");
                    types.push_back(static_cast<int>(*v));
                }
                return std::any(std::move(types));
            }};
}

// Drops the old entries now and then once a day, until stopped.
class JournalUpkeep : public Module {
  public:
    JournalUpkeep(Journal& journal, std::filesystem::path folder, int keep_days)
        : journal_(journal), folder_(std::move(folder)), keep_days_(keep_days) {}
    ~JournalUpkeep() override { stop(); }

    void start(int) override {
        thread_ = std::thread([this] { run(); });
    }

    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            drop_old();
            lock.lock();
            wake_.wait_for(lock, std::chrono::hours(24), [this] { return stopping_; });
        }
    }

    void drop_old() {
        std::string stamp = journal_time_now();
        std::erase(stamp, '-');
        std::erase(stamp, ':');
        const auto file = folder_ / ("journal-dropped-" + stamp + ".jsonl");
        try {
            const auto dropped = journal_.drop_older_than(keep_days_, file);
            if (dropped > 0)
                std::cerr << "keycardd: " << dropped << " journal entries older than " << keep_days_
                          << " days exported to " << file.string() << " and dropped\n";
            else
                std::filesystem::remove(file);
        } catch (const std::exception& e) {
            std::cerr << "keycardd: the old journal entries stay: " << e.what() << "\n";
        }
    }

    Journal& journal_;
    std::filesystem::path folder_;
    int keep_days_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

AccessSettings access_settings(const Config& config) {
    AccessSettings s;
    if (const auto* types = config.extra_as<std::vector<int>>(kClerkCardTypes))
        s.clerk_card_types = *types;
    if (const auto* idle = config.extra_as<int>(kSessionIdle))
        s.session_idle = std::chrono::minutes(*idle);
    if (const auto* days = config.extra_as<int>(kKeepDays)) s.journal_keep_days = *days;
    return s;
}

Extension access_extension() {
    return {{card_types_key(), integer_key(kSessionIdle, 1, 60 * 24 * 30),
             integer_key(kKeepDays, 1, 365 * 100)},
            [](const ModuleContext& context) -> std::unique_ptr<Module> {
                const AccessSettings s = access_settings(context.config);
                if (!s.journal_keep_days) return nullptr;
                return std::make_unique<JournalUpkeep>(
                    context.journal, context.config.journal.parent_path(), *s.journal_keep_days);
            }};
}

} // namespace keycardd
