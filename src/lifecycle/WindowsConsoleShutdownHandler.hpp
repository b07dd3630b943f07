#pragma once
#include <chrono>

namespace orv::lifecycle {

// Turns the Windows console close, logoff and shutdown events into the bridge's orderly exit,
// holding the event long enough for the stop to run. Registered once and never removed, so an
// instance that registered must live as long as the process.
class WindowsConsoleShutdownHandler {
public:
    static constexpr int CTRL_CLOSE_EVENT = 2;
    static constexpr int CTRL_LOGOFF_EVENT = 5;
    static constexpr int CTRL_SHUTDOWN_EVENT = 6;
    static constexpr int HANDLER_GRACE_MS = 4500;

    explicit WindowsConsoleShutdownHandler(std::chrono::milliseconds grace = std::chrono::milliseconds(HANDLER_GRACE_MS));
    WindowsConsoleShutdownHandler(const WindowsConsoleShutdownHandler&) = delete;
    WindowsConsoleShutdownHandler& operator=(const WindowsConsoleShutdownHandler&) = delete;

    // Start hook: registers the handler on Windows; elsewhere does nothing.
    void onStart();
    // Whether this build runs on Windows, where registration applies: never for this Linux build.
    static bool isWindowsNativeImage();
    // Adds the handler to the console; throws when it cannot, as it always does on Linux.
    void registerHandler();
    // The callback: 1 when handled, 0 to pass the event on. Never throws.
    int onConsoleEvent(int ctrlType) noexcept;

private:
    std::chrono::milliseconds grace_;
};

}  // namespace orv::lifecycle
