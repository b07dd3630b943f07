#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "controllers/client/HttpClientProvider.hpp"
#include "platform/threads/ThreadSnapshotProvider.hpp"

namespace orv::platform {
class Executors;
class Scheduler;
}  // namespace orv::platform

namespace orv::diagnostics {

// Writes the runtime's health to the log: a heartbeat every 15 minutes, the event-loop check
// and the thread census every hour (also on demand from the debug endpoints), and the HTTP
// pool figures on demand. Reads the runtime only, through thread snapshots (a fresh one per
// step), and keeps no state but the heartbeat counter. Takes no lock; any worker thread may
// run any operation, also several at once. Every line goes to "orv.diagnostics.DebugScheduler".
class DebugScheduler {
public:
    struct HttpDiagnosticsSnapshot {
        std::int32_t parallelism = 1;
        std::int32_t poolSize = 0;
        std::int32_t activeThreadCount = 0;
        std::int32_t runningThreadCount = 0;
        std::int32_t queuedSubmissions = 0;
        std::int32_t stuckInSocketConnect = 0;
        controllers::HttpClientProvider::ConnectionPoolStats connectionPool;
        bool operator==(const HttpDiagnosticsSnapshot&) const = default;
    };

    // Name prefixes of the thread groups.
    static constexpr const char* kEventLoopPrefix = "eventloop-thread-";
    static constexpr const char* kWorkerPrefix = "executor";
    static constexpr const char* kPlatformWorkerPrefix = "blocking-thread-";
    static constexpr const char* kForkJoinPrefix = "ForkJoinPool.commonPool";

    DebugScheduler(controllers::HttpClientProvider& clients, platform::Executors& executors,
                   platform::ThreadSnapshotProvider& threads);
    // Reads the live threads of this process.
    DebugScheduler(controllers::HttpClientProvider& clients, platform::Executors& executors);

    void increment();
    void monitorEventLoops();
    void monitorThreads();
    HttpDiagnosticsSnapshot monitorHttpPool();

    // The three periodic jobs, each first at the scheduler's first check; `instance` gives the
    // one DebugScheduler (created by its first call).
    static void schedule(platform::Scheduler& scheduler, std::function<DebugScheduler&()> instance);

private:
    controllers::HttpClientProvider& clients_;
    platform::Executors& executors_;
    platform::ThreadSnapshotProvider& threads_;
    std::atomic<std::int32_t> runs_{0};
};

}  // namespace orv::diagnostics
