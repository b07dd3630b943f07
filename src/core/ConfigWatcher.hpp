#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orv::platform {
class FileWatcher;
}

namespace orv::core {

// Follows one file from the thread "ConfigWatcher": watches its directory, and 300 ms after the
// last change concerning the file (debounce) runs the reload callback on that same thread, so
// reloads never overlap. A stop request wakes the thread at once.
class ConfigWatcher {
public:
    static constexpr std::chrono::milliseconds kPollInterval{500};
    static constexpr std::chrono::milliseconds kDebounce{300};

    ConfigWatcher(std::filesystem::path file, std::function<void(ConfigWatcher&)> reload);
    ~ConfigWatcher();  // requests the stop and joins
    ConfigWatcher(const ConfigWatcher&) = delete;
    ConfigWatcher& operator=(const ConfigWatcher&) = delete;

    // Creates the directory when missing, registers it and starts the thread.
    // Throws when the directory cannot be created or watched.
    void start();
    // Any thread, including the watcher's own (from the reload callback).
    void requestStop();
    // requestStop, then waits at most `limit` for the thread to end (not when called from the
    // watcher thread itself). True when it has ended.
    bool stop(std::chrono::milliseconds limit);
    // True from start() until a stop is requested.
    bool running() const { return running_.load(); }
    // Pauses the reload's retries; false at once when a stop is requested.
    bool sleepUnlessStopped(std::chrono::milliseconds d);
    bool onWatcherThread() const;

private:
    void loop();

    std::filesystem::path file_;
    std::filesystem::path dir_;
    std::function<void(ConfigWatcher&)> reload_;
    std::unique_ptr<platform::FileWatcher> fw_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
    bool finished_ = false;
};

}  // namespace orv::core
