#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace orv::provisioning {

// The wait between a Wi-Fi scan and the network list: one thread, "wifi-scan-wait", running
// timers only, so any number of waits share it and none holds a thread.
class WifiScanExecutorService {
public:
    // delay() after shutdown().
    class RejectedException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    WifiScanExecutorService();
    ~WifiScanExecutorService();
    WifiScanExecutorService(const WifiScanExecutorService&) = delete;
    WifiScanExecutorService& operator=(const WifiScanExecutorService&) = delete;

    // Completes once `ms` have passed; the awaiting coroutine resumes on its own executor.
    // Throws RejectedException after shutdown().
    boost::asio::awaitable<void> delay(std::int64_t ms);

    // Stops the thread at once: pending waits are dropped and never complete. Idempotent.
    void shutdown();
    bool isShutdown() const { return stopped_.load(); }

private:
    void ensureThread();

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
};

}  // namespace orv::provisioning
