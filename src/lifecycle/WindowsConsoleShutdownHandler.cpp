/*
 * Maps console control events to a requested exit with code 0. In this build isWindowsNativeImage
 * returns false, so onStart returns before registering, and registerHandler throws if called
 * directly. onConsoleEvent does not check for registration and can be called by itself with any
 * event type.
 */
#include "lifecycle/WindowsConsoleShutdownHandler.hpp"

#include <stdexcept>
#include <thread>

#include "platform/log/Logger.hpp"
#include "platform/runtime/ExitRequest.hpp"

namespace orv::lifecycle {

namespace {

const orv::platform::Logger& log() {
    static const auto& l = orv::platform::Logger::get("orv.core.WindowsConsoleShutdownHandler");
    return l;
}

}  // namespace

WindowsConsoleShutdownHandler::WindowsConsoleShutdownHandler(std::chrono::milliseconds grace) : grace_(grace) {}

void WindowsConsoleShutdownHandler::onStart() {
    if (!isWindowsNativeImage()) return;
    try {
        registerHandler();
        log().debug("Windows console close/logoff/shutdown handler registered");
    } catch (const std::exception& ex) {
        log().warnEx(ex,
                     "Unable to register the Windows console close handler: the application will not shut down "
                     "gracefully when its console window is closed");
    }
}

// Only a Windows image registers; this build runs on Linux, where signals stop the bridge.
bool WindowsConsoleShutdownHandler::isWindowsNativeImage() { return false; }

void WindowsConsoleShutdownHandler::registerHandler() {
    throw std::runtime_error("console control handlers exist on Windows only");
}

int WindowsConsoleShutdownHandler::onConsoleEvent(int ctrlType) noexcept {
    // Other types, such as 0 for Ctrl+C, are passed on without a log line or an exit request.
    if (ctrlType != CTRL_CLOSE_EVENT && ctrlType != CTRL_LOGOFF_EVENT && ctrlType != CTRL_SHUTDOWN_EVENT) return 0;
    try {
        log().info("Windows console close/logoff/shutdown event received (type {}), stopping the application...", ctrlType);
        orv::platform::ExitRequest::request(0);
        // Windows may end the process as soon as a close handler returns, so this thread waits,
        // 4500 ms by default, while the requested stop runs elsewhere.
        std::this_thread::sleep_for(grace_);
    } catch (...) {
        // Nothing may escape into the system's call.
    }
    // Also reached after a swallowed exception, so the event still counts as handled.
    return 1;
}

}  // namespace orv::lifecycle
