/*
 * Turns raw inotify records into Events for a primary directory and added ones. wait() polls the
 * inotify descriptor together with an eventfd that wake() writes to, then reads until the queue is
 * empty and translates the records. Loss of the primary directory sets invalid_, which is never
 * cleared, while loss of an added one is just an event. The eventfd is never read back, so one
 * wake() holds for the rest of the object's life.
 */
#include "platform/runtime/FileWatcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace orv::platform {

namespace {
// IN_ONLYDIR is a flag, not an event: it makes adding a watch fail when the path is not a
// directory.
constexpr std::uint32_t kMask =
    IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

FileWatcher::FileWatcher(const std::filesystem::path& directory) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) throwErrno("inotify_init1");
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        // errno is saved first because close() may overwrite it. The destructor does not run when
        // this constructor throws, so open descriptors are closed by hand.
        int e = errno;
        ::close(inotifyFd_);
        throw std::system_error(e, std::generic_category(), "eventfd");
    }
    watchId_ = ::inotify_add_watch(inotifyFd_, directory.c_str(), kMask);
    if (watchId_ < 0) {
        int e = errno;
        ::close(wakeFd_);
        ::close(inotifyFd_);
        throw std::system_error(e, std::generic_category(), "inotify_add_watch " + directory.string());
    }
}

FileWatcher::~FileWatcher() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (inotifyFd_ >= 0) ::close(inotifyFd_);  // also drops the watch
}

int FileWatcher::add(const std::filesystem::path& directory) {
    const int id = ::inotify_add_watch(inotifyFd_, directory.c_str(), kMask);
    if (id < 0) throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + directory.string());
    return id;
}

void FileWatcher::remove(int watch) {
    // inotify returns the existing id for a directory already watched, so add() may hand out the
    // primary id; removing that one is ignored.
    if (watch != watchId_) ::inotify_rm_watch(inotifyFd_, watch);
}

void FileWatcher::wake() {
    std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable, which is all that matters.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

FileWatcher::WaitResult FileWatcher::wait(std::chrono::milliseconds timeout, std::vector<Event>& out) {
    if (invalid_) return WaitResult::Invalid;
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    // A negative timeout polls without blocking, instead of waiting forever as poll() would with
    // -1.
    int ms = timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
    int rc = ::poll(fds, 2, ms);
    if (rc < 0) {
        if (errno == EINTR) return WaitResult::Timeout;
        throwErrno("poll");
    }
    // Waking takes precedence; pending inotify records stay queued unread.
    if (fds[0].revents != 0) return WaitResult::Woken;
    if (rc == 0 || fds[1].revents == 0) return WaitResult::Timeout;

    alignas(inotify_event) char buf[16 * 1024];
    bool any = false;
    for (;;) {
        ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            throwErrno("read inotify");
        }
        if (n == 0) break;
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            // ev->len includes the zero padding after the name. For "a.txt" it is 16, so the step
            // is 16 + 16 = 32 bytes, and strnlen below cuts the name back to 5.
            p += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                out.push_back({Kind::Overflow, {}});
                any = true;
                continue;
            }
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                if (ev->wd == watchId_) {
                    invalid_ = true;
                } else if (ev->mask & (IN_IGNORED | IN_MOVE_SELF)) {
                    // A deleted or unmounted directory is reported by the IN_IGNORED that follows,
                    // which gives one event instead of two. A move sends no IN_IGNORED, so
                    // IN_MOVE_SELF has to count by itself.
                    out.push_back({Kind::Unwatched, {}, ev->wd});
                    any = true;
                }
                continue;
            }
            std::string name = ev->len > 0 ? std::string(ev->name, ::strnlen(ev->name, ev->len)) : std::string();
            Kind kind;
            if (ev->mask & IN_MODIFY) kind = Kind::Modify;
            else if (ev->mask & IN_ATTRIB) kind = Kind::Attrib;
            else if (ev->mask & IN_CREATE) kind = Kind::Create;
            else if (ev->mask & IN_DELETE) kind = Kind::Delete;
            else if (ev->mask & IN_MOVED_TO) kind = Kind::MovedTo;
            else if (ev->mask & IN_MOVED_FROM) kind = Kind::MovedFrom;
            else continue;
            out.push_back({kind, std::move(name), ev->wd});
            any = true;
        }
    }
    // Events read along with the loss of the primary directory are delivered first; the next call
    // returns Invalid.
    if (any) return WaitResult::Events;
    return invalid_ ? WaitResult::Invalid : WaitResult::Timeout;
}

std::string_view FileWatcher::kindName(Kind kind) {
    switch (kind) {
        case Kind::Modify:
            return "IN_MODIFY";
        case Kind::Attrib:
            return "IN_ATTRIB";
        case Kind::Create:
            return "IN_CREATE";
        case Kind::Delete:
            return "IN_DELETE";
        case Kind::MovedTo:
            return "IN_MOVED_TO";
        case Kind::MovedFrom:
            return "IN_MOVED_FROM";
        case Kind::Overflow:
            return "IN_Q_OVERFLOW";
        case Kind::Unwatched:
            return "IN_IGNORED";
    }
    return "UNKNOWN";
}

}  // namespace orv::platform
