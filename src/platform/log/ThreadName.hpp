#pragma once
#include <string>

namespace orv::platform {

// Name of the current thread as shown in console log lines ("executor-thread-3", "ConfigWatcher").
class ThreadName {
public:
    // Names the calling thread; also sets the operating system's name (cut to its 15-byte limit)
    // and enters the thread in the ThreadRegistry under its full name.
    static void set(std::string name);
    // The name set on this thread; "main" for the process's initial thread, else "thread-<tid>".
    static const std::string& get();
};

}  // namespace orv::platform
