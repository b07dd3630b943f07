#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// Change notifications for the entries of one directory (not its subdirectories), and of more
// directories added later, over inotify. One thread waits, adds and removes; wake() may be
// called from any thread and makes every later wait return Woken at once.
class FileWatcher {
public:
    enum class Kind {
        Modify,  // content written
        Attrib,  // times, mode or owner changed (also a plain touch)
        Create,
        Delete,
        MovedTo,  // an entry renamed into the directory or over an existing one
        MovedFrom,  // an entry renamed away
        Overflow,  // the queue overflowed; events were lost (no name)
        Unwatched,  // an added directory is gone, moved or removed from the watch (no name)
    };
    struct Event {
        Kind kind;
        std::string name;  // entry name inside the directory; empty for Overflow and Unwatched
        int watch = -1;  // the directory: primary() or an id from add()
    };
    enum class WaitResult {
        Events,  // at least one event was appended
        Timeout,
        Woken,
        Invalid,  // the directory is gone or no longer watchable
    };

    // Throws std::system_error when the directory cannot be watched.
    explicit FileWatcher(const std::filesystem::path& directory);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // The directory of the constructor; when it goes, the watch is Invalid.
    int primary() const { return watchId_; }
    // Watches one more directory; its events carry the id returned. The same directory gives
    // the same id. Throws std::system_error when it cannot be watched.
    int add(const std::filesystem::path& directory);
    // Ends an added directory's watch (an Unwatched event follows). Never the primary one.
    void remove(int watch);

    // Waits at most `timeout` and appends the events of one batch to `out`.
    // Throws std::system_error on an unexpected failure of the notification service.
    WaitResult wait(std::chrono::milliseconds timeout, std::vector<Event>& out);
    void wake();

    static std::string_view kindName(Kind kind);

private:
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    int watchId_ = -1;
    bool invalid_ = false;
};

}  // namespace orv::platform
