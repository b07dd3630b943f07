/*
 * Lists the process's threads and reads their names and wait states from /proc/self/task.
 * waitState() opens the thread's "syscall" file by path, waitStateAt() reads one that
 * openSyscallFile() opened earlier, and both leave the decoding to parseWait(). A file that cannot
 * be read gives an empty name or no state.
 */
#include "platform/threads/ProcTasks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orv::platform {

namespace {

// Reads a small /proc file whole; empty when it cannot be read.
std::string readSmall(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string taskPath(long tid, const char* leaf) { return "/proc/self/task/" + std::to_string(tid) + "/" + leaf; }

}  // namespace

std::vector<long> ProcTasks::ids() {
    std::vector<long> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long tid = std::strtol(e->d_name, &end, 10);
        // The entries "." and ".." parse as 0 and drop out here.
        if (tid > 0 && end && *end == '\0') out.push_back(tid);
    }
    ::closedir(d);
    return out;
}

std::string ProcTasks::name(long tid) {
    std::string n = readSmall(taskPath(tid, "comm"));
    while (!n.empty() && (n.back() == '\n' || n.back() == '\0')) n.pop_back();
    return n;
}

std::optional<ThreadState> ProcTasks::waitState(long tid) { return parseWait(readSmall(taskPath(tid, "syscall"))); }

int ProcTasks::openSyscallFile(long tid) { return ::open(taskPath(tid, "syscall").c_str(), O_RDONLY | O_CLOEXEC); }

std::optional<ThreadState> ProcTasks::waitStateAt(int fd) {
    if (fd < 0) return std::nullopt;
    char buf[256];
    // Reading at offset 0 lets the same descriptor serve again and again; read() would move on
    // from the previous position.
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? parseWait(std::string(buf, static_cast<std::size_t>(n))) : std::nullopt;
}

std::optional<ThreadState> ProcTasks::parseWait(const std::string& line) {
    // "<nr> <arg1> ... <arg6> <sp> <pc>" while in a call; "running" or "-1 ..." otherwise.
    if (line.empty() || line[0] < '0' || line[0] > '9') return std::nullopt;
    char* p = nullptr;
    const long nr = std::strtol(line.c_str(), &p, 10);
    unsigned long args[6] = {};
    // Each call moves p past one argument; fields that are absent stay 0.
    for (auto& a : args) a = std::strtoul(p, &p, 16);
    if (nr == SYS_nanosleep || nr == SYS_clock_nanosleep) return ThreadState::TIMED_WAITING;
    if (nr != SYS_futex) return std::nullopt;
    // futex(uaddr, op, val, timeout, ...): only the wait operations; a timeout makes it timed.
    const unsigned long cmd = args[1] & 0x7f;
    constexpr unsigned long kWait = 0, kLockPi = 6, kWaitBitset = 9, kWaitRequeuePi = 11, kLockPi2 = 13;
    // The mask has removed the flag bits: op 0x189 & 0x7f is 9, which is kWaitBitset and passes,
    // while op 0x81 gives 1 and is turned away.
    if (cmd != kWait && cmd != kLockPi && cmd != kWaitBitset && cmd != kWaitRequeuePi && cmd != kLockPi2)
        return std::nullopt;
    return args[3] != 0 ? ThreadState::TIMED_WAITING : ThreadState::WAITING;
}

long ProcTasks::currentId() {
    // The kernel is asked once per thread, which keeps the call cheap for DiagMutex, where every
    // successful lock makes it.
    thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
    return tid;
}

}  // namespace orv::platform
