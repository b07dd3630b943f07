#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/threads/ThreadState.hpp"

namespace orv::platform {

// What the kernel tells about this process's threads (/proc/self/task), read without
// stopping or signalling any of them.
class ProcTasks {
public:
    // Identifiers of the live threads.
    static std::vector<long> ids();
    // The kernel's name of a thread (at most 15 bytes); empty when it has ended.
    static std::string name(long tid);
    // WAITING or TIMED_WAITING while the thread sleeps in a wait for another thread (a futex)
    // or in a timed sleep; nothing while it runs or sits in any other call.
    static std::optional<ThreadState> waitState(long tid);
    // The same read through a descriptor kept open on the thread's "syscall" file, which spares
    // the path lookup on every snapshot.
    static std::optional<ThreadState> waitStateAt(int syscallFd);
    static int openSyscallFile(long tid);
    // The calling thread's identifier.
    static long currentId();

private:
    static std::optional<ThreadState> parseWait(const std::string& syscallLine);
};

}  // namespace orv::platform
