/*
 * Keeps one logger per category and turns enabled messages into records for the log manager. Each
 * logger caches its effective level together with the generation it was looked up for, so a
 * disabled message normally costs two comparisons. Once the manager's generation differs, the next
 * check looks the level up again. Records are built on the calling thread, so time and thread name
 * are the caller's.
 */
#include "platform/log/Logger.hpp"

#include <map>
#include <memory>
#include <shared_mutex>

#include "platform/log/LogFormatter.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/LogRecord.hpp"
#include "platform/log/ThreadName.hpp"

namespace orv::platform {

namespace {
struct Registry {
    // Guards `loggers`. The map holds pointers, and the transparent std::less<> lets a string_view
    // be looked up without building a string.
    std::shared_mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

// Never destroyed: references handed out stay valid until the process ends.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}
}  // namespace

Logger& Logger::get(std::string_view category) {
    auto& r = registry();
    {
        std::shared_lock lock(r.mutex);
        if (auto it = r.loggers.find(category); it != r.loggers.end()) return *it->second;
    }
    std::unique_lock lock(r.mutex);
    // Looks again because another thread may have added the category between the two locks.
    auto it = r.loggers.find(category);
    if (it == r.loggers.end())
        it = r.loggers.emplace(std::string(category), std::make_unique<Logger>(std::string(category))).first;
    return *it->second;
}

bool Logger::isEnabled(int sev) const {
    const std::uint32_t generation = LogManager::levelGeneration();
    const std::uint64_t cached = cachedLevel_.load(std::memory_order_acquire);
    int level;
    if (static_cast<std::uint32_t>(cached >> 32) == generation) {
        level = static_cast<int>(static_cast<std::uint32_t>(cached));
    } else {
        // The generation is read before the level, so a change racing with this lookup leaves a
        // stale generation behind and the next call looks again.
        level = LogManager::effectiveLevel(name_);
        // The cast to 32 bits keeps a negative level such as kAll from spreading its sign into the
        // generation half.
        cachedLevel_.store((static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(level),
                           std::memory_order_release);
    }
    // kOff is the largest int, so a severity of that same value would pass the comparison alone.
    return level != severity::kOff && sev >= level;
}

void Logger::write(int sev, std::string_view message, const std::exception* ex) const {
    // Checked before the copy, so a disabled message allocates nothing.
    if (isEnabled(sev)) write(sev, std::string(message), ex);
}

void Logger::write(int sev, std::string&& message, const std::exception* ex) const {
    if (!isEnabled(sev)) return;
    auto shared = std::make_shared<LogRecord>();
    LogRecord& r = *shared;
    r.time = std::chrono::system_clock::now();
    r.severity = sev;
    r.category = name_;
    r.thread = ThreadName::get();
    r.message = std::move(message);
    if (ex) r.exception = LogFormatter::describeException(*ex);
    LogManager::publish(std::move(shared));
}

}  // namespace orv::platform
