/*
 * Runs a thread that waits for directory events and calls the reload callback once changes to one
 * file have settled. start() registers the directory and launches loop(), which passes events
 * through concerns() to the debounce, while followLinks() rebuilds the list of watched names that
 * concerns() matches against. That list belongs to the watcher thread and needs no lock; mutex_
 * guards the two flags through which requestStop(), stop() and sleepUnlessStopped() coordinate
 * with the thread.
 */
#include "core/ConfigWatcher.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/ConfigFileUtil.hpp"
#include "core/ReloadDebounce.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/log/ThreadName.hpp"

namespace orv::core {

namespace {
const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.core.ConfigWatcher");
    return l;
}
std::string safe(const std::filesystem::path& p) { return platform::LogSanitizer::escapeControl(p.string()); }
}  // namespace

ConfigWatcher::ConfigWatcher(std::filesystem::path file, std::function<void(ConfigWatcher&)> reload,
                             const platform::Clock& clock)
    : file_(std::move(file)), reload_(std::move(reload)), clock_(clock) {
    // A bare name such as "config.json" has an empty parent path, which cannot be watched, so the
    // current directory stands in for it.
    dir_ = file_.parent_path();
    if (dir_.empty()) dir_ = std::filesystem::current_path();
}

ConfigWatcher::~ConfigWatcher() {
    requestStop();
    if (thread_.joinable()) {
        if (onWatcherThread()) thread_.detach();  // cannot happen in practice: the owner is not destroyed from here
        else thread_.join();
    }
}

void ConfigWatcher::start() {
    // On a restart the old thread must end before fw_ is replaced below, because its loop still
    // uses it. Joining from the watcher thread itself would wait forever, hence the exception.
    if (thread_.joinable()) {
        if (onWatcherThread()) throw std::logic_error("watcher restarted from its own thread");
        requestStop();
        thread_.join();
    }
    std::error_code ec;
    if (!std::filesystem::exists(dir_, ec)) {
        std::filesystem::create_directories(dir_);
        log().info("[Watcher] Created missing config directory: {}", safe(dir_));
    }
    log().debug("[Watcher] Watching directory: {} for file {}", safe(dir_), safe(file_.filename()));
    // Created on the caller's thread, so a directory that cannot be watched makes start() throw
    // instead of ending the loop later.
    fw_ = std::make_unique<platform::FileWatcher>(dir_);
    {
        // Cleared before the new thread exists; a leftover finished_ would make stop() take the
        // new thread for ended, and a leftover stopRequested_ would cut every sleep short.
        std::lock_guard lk(mutex_);
        stopRequested_ = false;
        finished_ = false;
    }
    running_ = true;
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        running_ = false;
        throw;
    }
    log().debug("Configuration file watcher started");
}

void ConfigWatcher::requestStop() {
    running_ = false;
    {
        // The flag changes under the lock so that a waiter between its check and its sleep cannot
        // miss the notification.
        std::lock_guard lk(mutex_);
        stopRequested_ = true;
    }
    cv_.notify_all();
    // The condition variable does not reach a thread blocked in fw_->wait(), so that one is woken
    // separately. fw_ is null until the first start().
    if (fw_) fw_->wake();
}

bool ConfigWatcher::stop(std::chrono::milliseconds limit) {
    requestStop();
    if (!thread_.joinable()) return true;
    // The thread cannot wait for its own end; the stop stays requested and the loop leaves after
    // the callback returns.
    if (onWatcherThread()) return false;
    bool ended;
    {
        std::unique_lock lk(mutex_);
        ended = cv_.wait_for(lk, limit, [this] { return finished_; });
    }
    // Joined only once finished_ is set, so the limit holds. After a timeout the thread stays
    // joinable, and a later stop(), start() or the destructor joins it.
    if (ended) thread_.join();
    else log().warn("[Watcher] Watcher thread did not end within {} ms", limit.count());
    return ended;
}

bool ConfigWatcher::sleepUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock lk(mutex_);
    // wait_for returns the predicate's value, so true here means the whole time passed without a
    // stop; a stop requested earlier returns false without sleeping.
    return !cv_.wait_for(lk, d, [this] { return stopRequested_; });
}

bool ConfigWatcher::onWatcherThread() const { return thread_.get_id() == std::this_thread::get_id(); }

bool ConfigWatcher::followLinks() {
    std::vector<std::filesystem::path> files;
    try {
        files = ConfigFileUtil::linkChain(file_);
    } catch (const std::exception& e) {
        log().debug("[Watcher] Links of {} not followed: {}", safe(file_), platform::LogSanitizer::escapeControl(e.what()));
        files = {file_};
    }
    std::map<std::filesystem::path, int> folders;
    // The file itself is the first entry, under the primary watch, so the loop below starts at 1.
    // With /a/c.json linking to /b/d.json, the chain becomes (primary, c.json), (watch of /b,
    // d.json).
    std::vector<std::pair<int, std::string>> chain{{fw_->primary(), file_.filename().string()}};
    bool complete = true;
    for (std::size_t i = 1; i < files.size(); ++i) {
        const std::filesystem::path dir = files[i].parent_path();
        int id;
        // Folders watched since the last call keep their id; otherwise an unchanged chain would
        // compare as different and cause a reload.
        if (auto kept = linkFolders_.find(dir); kept != linkFolders_.end()) {
            id = kept->second;
        } else if (auto added = folders.find(dir); added != folders.end()) {
            id = added->second;
        } else {
            try {
                id = fw_->add(dir);
            } catch (const std::exception&) {
                complete = false;  // a folder not there yet: tried again at the next poll
                continue;
            }
        }
        folders.emplace(dir, id);
        chain.emplace_back(id, files[i].filename().string());
    }
    for (const auto& [dir, id] : linkFolders_) {
        // Compared by id, not path, and never the primary watch: removing that one would end the
        // notifications for the file's own directory.
        const bool used = id == fw_->primary() ||
                          std::any_of(folders.begin(), folders.end(), [id = id](const auto& f) { return f.second == id; });
        if (!used) fw_->remove(id);
    }
    // A folder that was missing adds its entry once it can be watched, so its return counts as a
    // change too.
    const bool changed = chain != chain_;
    if (changed) {
        for (std::size_t i = 1; i < files.size(); ++i)
            log().debug("[Watcher] Following link {} to {}", safe(files[i - 1]), safe(files[i]));
    }
    linkFolders_ = std::move(folders);
    chain_ = std::move(chain);
    chainComplete_ = complete;
    return changed;
}

// A folder of the chain went away or moved: its watch no longer names it, and the folder is
// looked for again at the next poll.
void ConfigWatcher::unwatched(int watch) {
    const auto erased = std::erase_if(linkFolders_, [watch](const auto& folder) { return folder.second == watch; });
    if (erased == 0) return;
    // Makes the loop call followLinks() in the same pass. If the folder is still gone, the chain
    // gets shorter, which counts as a change and schedules a reload.
    chainComplete_ = false;
    fw_->remove(watch);  // a moved folder would still report
}

bool ConfigWatcher::concerns(const platform::FileWatcher::Event& event) const {
    // Lost events may have concerned the file: check it again rather than miss an edit.
    if (event.kind == platform::FileWatcher::Kind::Overflow) return true;
    // Both parts must match: a file of the same name in another watched folder does not concern
    // this one.
    return std::any_of(chain_.begin(), chain_.end(),
                       [&](const auto& link) { return link.first == event.watch && link.second == event.name; });
}

void ConfigWatcher::loop() {
    platform::ThreadName::set("ConfigWatcher");
    ReloadDebounce debounce(kDebounce);  // the one scheduled reload
    auto runReload = [this] {
        // Caught here so that a failed reload leaves the watch running; the outer handler would
        // end it.
        try {
            reload_(*this);
        } catch (const std::exception& e) {
            log().error("Unexpected error during config reload: {}", platform::LogSanitizer::escapeControl(e.what()));
        }
    };
    // Changes at 0 ms and 200 ms give a single reload, due at 500 ms.
    auto schedule = [&] {
        if (debounce.changed(clock_.steadyNow())) log().debug("[Watcher] Previous reload cancelled (debounce)");
    };
    try {
        // Fills chain_ before the first wait; while it is empty, concerns() accepts nothing but an
        // overflow.
        followLinks();
        log().debug("[Watcher] Watcher thread started for {}", safe(dir_));
        std::vector<platform::FileWatcher::Event> events;
        bool interrupted = false;
        while (running_) {
            const auto timeout = debounce.waitAtMost(clock_.steadyNow(), kPollInterval);
            events.clear();
            auto res = fw_->wait(timeout, events);
            // Leaves before the events are looked at, and a reload still pending is dropped.
            if (res == platform::FileWatcher::WaitResult::Woken || !running_) {
                interrupted = true;
                break;
            }
            bool relevant = false;
            for (const auto& ev : events) {
                auto kind = platform::FileWatcher::kindName(ev.kind);
                if (ev.kind == platform::FileWatcher::Kind::Unwatched) {
                    unwatched(ev.watch);
                    continue;
                }
                log().debug("[Watcher] Event received: {} on {}", kind, platform::LogSanitizer::escapeControl(ev.name));
                if (!concerns(ev)) continue;
                log().debug("Watcher event on {} ({})", safe(file_), kind);
                schedule();
                relevant = true;
            }
            // A link may have been pointed elsewhere; a folder of the chain may have come back.
            if (relevant) followLinks();
            else if (!chainComplete_ && followLinks()) schedule();
            // Tested after the events, so a change delivered together with the end of the watch is
            // already scheduled and can still run below.
            if (res == platform::FileWatcher::WaitResult::Invalid) {
                log().warn("Invalid WatchKey for {}, stopping watcher", safe(dir_));
                break;
            }
            if (debounce.takeDue(clock_.steadyNow())) runReload();
        }
        if (interrupted) {
            log().warn("[Watcher] Thread interrupted for {}", safe(dir_));
        } else {
            // Also reached when a stop arrives during a reload and the loop condition ends the
            // loop; sleepUnlessStopped() then returns false and nothing more runs.
            log().warn("[Watcher] Watch loop ended for {}", safe(dir_));
            // A reload already scheduled still runs when the watch ends on its own (the
            // directory went away); only a stop cancels it.
            if (debounce.pending() && sleepUnlessStopped(debounce.left(clock_.steadyNow()))) runReload();
        }
    } catch (const std::exception& e) {
        log().error("Configuration watcher error: {}", platform::LogSanitizer::escapeControl(e.what()));
    }
    {
        // Placed after the handler, so stop() also learns of a loop that ended through an
        // exception.
        std::lock_guard lk(mutex_);
        finished_ = true;
    }
    cv_.notify_all();
}

}  // namespace orv::core
