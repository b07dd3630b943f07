#pragma once

namespace orv::platform {

// The process's one exit request. The first recorded exit code stands; the first request
// wakes whoever waits in waitForRequest(). Safe from any thread and from signal handlers.
class ExitRequest {
public:
    static void request(int exitCode);
    static bool requested();
    static int exitCode();
    // Blocks until an exit was requested; returns the exit code.
    static int waitForRequest();
    // SIGINT, SIGTERM and SIGHUP request the exit with code 0.
    static void installSignalHandlers();
    // Tests only.
    static void resetForTests();
};

}  // namespace orv::platform
