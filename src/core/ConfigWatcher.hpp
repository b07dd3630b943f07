#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock/Clock.hpp"
#include "platform/runtime/FileWatcher.hpp"

namespace orv::core {

// Follows one file from the thread "ConfigWatcher": watches its directory, and 300 ms after the
// last change concerning the file (debounce) runs the reload callback on that same thread, so
// reloads never overlap. A stop request wakes the thread at once.
//
// When the file is a symbolic link, the folder of each link of the chain and of its target is
// watched too, and a change of any of them (the target written, a link replaced) concerns the
// file. The chain is read again after every such change, so a link pointed elsewhere is
// followed to its new target; a folder of the chain that cannot be watched yet (missing) is
// tried again at every poll.
class ConfigWatcher {
public:
    static constexpr std::chrono::milliseconds kPollInterval{500};
    static constexpr std::chrono::milliseconds kDebounce{300};

    // `clock` times the debounce; it outlives the watcher.
    ConfigWatcher(std::filesystem::path file, std::function<void(ConfigWatcher&)> reload,
                  const platform::Clock& clock = platform::Clock::system());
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
    // Brings the watched folders in line with the file's chain of links; true when it changed.
    bool followLinks();
    void unwatched(int watch);
    bool concerns(const platform::FileWatcher::Event& event) const;
    void loop();

    std::filesystem::path file_;
    std::filesystem::path dir_;
    std::function<void(ConfigWatcher&)> reload_;
    const platform::Clock& clock_;
    std::unique_ptr<platform::FileWatcher> fw_;
    // Watcher thread only: the watched folders of the chain besides the file's own, and each
    // file of the chain as (folder watch, name).
    std::map<std::filesystem::path, int> linkFolders_;
    std::vector<std::pair<int, std::string>> chain_;
    bool chainComplete_ = true;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
    bool finished_ = false;
};

}  // namespace orv::core
