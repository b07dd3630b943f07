#include "platform/runtime/ExitRequest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

namespace orv::platform {

namespace {

// Everything request() touches is a lock-free atomic or a plain system call, so that a signal
// handler may call it. The request flag and the code live in one word: they change together.
constexpr std::uint64_t kRequestedBit = std::uint64_t{1} << 32;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constinit std::atomic<std::uint64_t> gState{0};
// A byte in this pipe wakes every waiter; it is never drained while the request stands.
constinit std::atomic<int> gWakeRead{-1};
constinit std::atomic<int> gWakeWrite{-1};

struct WakePipe {
    WakePipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            gWakeRead.store(fds[0]);
            gWakeWrite.store(fds[1]);
        }
    }
};
const WakePipe gWakePipe;

int codeOf(std::uint64_t state) { return static_cast<int>(static_cast<std::uint32_t>(state)); }

extern "C" void onExitSignal(int) {
    const int savedErrno = errno;
    ExitRequest::request(0);
    errno = savedErrno;
}

}  // namespace

void ExitRequest::request(int exitCode) {
    std::uint64_t expected = 0;
    const std::uint64_t desired = kRequestedBit | static_cast<std::uint32_t>(exitCode);
    if (!gState.compare_exchange_strong(expected, desired)) return;  // the first code stands
    const int fd = gWakeWrite.load();
    if (fd >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
}

bool ExitRequest::requested() { return (gState.load() & kRequestedBit) != 0; }

int ExitRequest::exitCode() { return codeOf(gState.load()); }

int ExitRequest::waitForRequest() {
    for (;;) {
        const std::uint64_t s = gState.load();
        if (s & kRequestedBit) return codeOf(s);
        const int fd = gWakeRead.load();
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);  // EINTR or readable: look at the state again
    }
}

void ExitRequest::installSignalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = onExitSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            if (::sigaction(sig, &sa, nullptr) != 0) {
                throw std::system_error(errno, std::generic_category(), "sigaction");
            }
        }
    });
}

void ExitRequest::resetForTests() {
    // Not meant to race with request(): drain the wake-up bytes, then clear the request.
    const int fd = gWakeRead.load();
    if (fd >= 0) {
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }
    gState.store(0);
}

}  // namespace orv::platform
