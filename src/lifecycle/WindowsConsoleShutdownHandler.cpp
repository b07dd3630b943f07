#include "lifecycle/WindowsConsoleShutdownHandler.hpp"

#include <stdexcept>
#include <thread>

#include "platform/runtime/ExitRequest.hpp"
#include "platform/log/Logger.hpp"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#endif

namespace orv::lifecycle {

namespace {

const orv::platform::Logger& log() {
    static const auto& l = orv::platform::Logger::get("orv.core.WindowsConsoleShutdownHandler");
    return l;
}

#ifdef _WIN32
std::atomic<WindowsConsoleShutdownHandler*> gRegistered{nullptr};

// The entry point handed to the system; stays valid for the life of the process.
BOOL WINAPI handlerStub(DWORD ctrlType) {
    auto* handler = gRegistered.load();
    return handler ? handler->onConsoleEvent(static_cast<int>(ctrlType)) : FALSE;
}
#endif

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

bool WindowsConsoleShutdownHandler::isWindowsNativeImage() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

void WindowsConsoleShutdownHandler::registerHandler() {
#ifdef _WIN32
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) kernel32 = ::LoadLibraryW(L"kernel32.dll");
    if (!kernel32) throw std::runtime_error("kernel32.dll not found");
    using SetHandlerFn = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);
    auto setHandler = reinterpret_cast<SetHandlerFn>(::GetProcAddress(kernel32, "SetConsoleCtrlHandler"));
    if (!setHandler) throw std::runtime_error("SetConsoleCtrlHandler not found in kernel32.dll");
    gRegistered.store(this);
    if (!setHandler(&handlerStub, TRUE)) throw std::runtime_error("SetConsoleCtrlHandler returned FALSE");
#else
    throw std::runtime_error("console control handlers exist on Windows only");
#endif
}

int WindowsConsoleShutdownHandler::onConsoleEvent(int ctrlType) noexcept {
    if (ctrlType != CTRL_CLOSE_EVENT && ctrlType != CTRL_LOGOFF_EVENT && ctrlType != CTRL_SHUTDOWN_EVENT) return 0;
    try {
        log().info("Windows console close/logoff/shutdown event received (type {}), stopping the application...",
                   ctrlType);
        orv::platform::ExitRequest::request(0);
        std::this_thread::sleep_for(grace_);
    } catch (...) {
        // Nothing may escape into the system's call.
    }
    return 1;
}

}  // namespace orv::lifecycle
