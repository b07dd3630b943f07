/*
 * Keeps one name per thread, starting from a default, and passes each newly set name on to the
 * system and the thread registry.
 */
#include "platform/log/ThreadName.hpp"

#include "platform/threads/ThreadRegistry.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orv::platform {

namespace {
std::string defaultName() {
    const long tid = ::syscall(SYS_gettid);
    if (tid == static_cast<long>(::getpid())) return "main";
    return "thread-" + std::to_string(tid);
}

std::string& current() {
    thread_local std::string name = defaultName();
    return name;
}
}  // namespace

void ThreadName::set(std::string name) {
    // pthread_setname_np refuses a longer name outright instead of cutting it.
    const std::string osName = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), osName.c_str());
    current() = name;
    ThreadRegistry::instance().registerCurrent(std::move(name));
}

const std::string& ThreadName::get() { return current(); }

}  // namespace orv::platform
