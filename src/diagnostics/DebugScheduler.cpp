/*
 * Examines the process's threads and the HTTP pools and writes what it finds to the log. The
 * event-loop check and the thread census sort threads by name prefix and state, log a summary, and
 * add stack frames only when something stands out. The pool check also returns its figures to the
 * caller. Steps of one check take separate snapshots, so their numbers may differ slightly when
 * threads change state in between. schedule() registers the periodic runs, and the same methods
 * can be called directly at any time.
 */
#include "diagnostics/DebugScheduler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/Logger.hpp"
#include "platform/log/ThreadName.hpp"
#include "platform/runtime/Executors.hpp"
#include "platform/runtime/Scheduler.hpp"
#include "platform/threads/DiagScope.hpp"
#include "platform/threads/ThreadRegistry.hpp"

namespace orv::diagnostics {

using platform::ThreadInfo;
using platform::ThreadState;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.diagnostics.DebugScheduler");
    return l;
}

constexpr std::size_t kEventLoopFrames = 20;
constexpr std::size_t kSampleFrames = 10;
constexpr std::size_t kSampleThreads = 3;
// The sample needs more than this many waiting threads: 5 give only the count, 6 also give the
// stacks of up to 3 threads with at most 10 frames each.
constexpr std::int64_t kSampleAbove = 5;

// substr cuts at the end of the name, so a name shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view name, std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; }

bool isEventLoop(const ThreadInfo& t) { return startsWith(t.name, DebugScheduler::kEventLoopPrefix); }

// Neither running nor in a timed wait: an event loop in this state does not serve its sockets.
bool isBlockedLoop(const ThreadInfo& t) {
    return isEventLoop(t) && t.state != ThreadState::RUNNABLE && t.state != ThreadState::TIMED_WAITING;
}

// Goes by name and state alone, so the reason for the wait plays no part. Unlike for event loops,
// a timed wait counts here too.
bool isWaitingPoolThread(const ThreadInfo& t) {
    const bool pool = startsWith(t.name, DebugScheduler::kWorkerPrefix) ||
                      startsWith(t.name, DebugScheduler::kPlatformWorkerPrefix) ||
                      startsWith(t.name, DebugScheduler::kForkJoinPrefix);
    return pool && (t.state == ThreadState::WAITING || t.state == ThreadState::TIMED_WAITING);
}

// The smaller of limit and stack depth bounds the loop, so a thread without frames writes nothing.
void writeFrames(const ThreadInfo& t, std::size_t limit) {
    const std::size_t n = std::min(limit, t.stack.size());
    for (std::size_t i = 0; i < n; ++i) log().debug("  {}", t.stack[i].text);
}

// Two states give the form "[first, second]", and an empty list gives "[]".
std::string stateList(const std::vector<ThreadState>& states) {
    std::string out = "[";
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i) out += ", ";
        out += platform::threadStateName(states[i]);
    }
    return out + "]";
}

}  // namespace

DebugScheduler::DebugScheduler(controllers::HttpClientProvider& clients, platform::Executors& executors,
                               platform::ThreadSnapshotProvider& threads)
    : clients_(clients), executors_(executors), threads_(threads) {}

DebugScheduler::DebugScheduler(controllers::HttpClientProvider& clients, platform::Executors& executors)
    : DebugScheduler(clients, executors, platform::ThreadRegistry::instance()) {}

void DebugScheduler::increment() {
    // fetch_add returns the value before the addition, so the first run is logged as #1.
    // Concurrent runs still get different numbers, and relaxed order is enough because no other
    // data depends on the counter.
    const std::int32_t run = runs_.fetch_add(1, std::memory_order_relaxed) + 1;
    log().debug("[{}] Heavy is the CRON #{}", platform::ThreadName::get(), run);
}

void DebugScheduler::monitorEventLoops() {
    const platform::DiagScope frame;
    log().debug("=== MONITORING EVENT LOOPS ===");
    // Each name with the states of the threads bearing it, names in order of appearance.
    std::vector<std::pair<std::string, std::vector<ThreadState>>> byName;
    for (const auto& t : threads_.takeSnapshot()) {
        if (!isEventLoop(t)) continue;
        auto it = std::find_if(byName.begin(), byName.end(), [&](const auto& e) { return e.first == t.name; });
        // insert returns the position of the new element, which stays usable even when the vector
        // had to move its storage.
        if (it == byName.end()) it = byName.insert(byName.end(), {t.name, {}});
        it->second.push_back(t.state);
    }
    log().debug("[{}] Event loops status:", platform::ThreadName::get());
    for (const auto& [name, states] : byName) log().debug("  {}: {}", name, stateList(states));

    std::int64_t blocked = 0;
    // Counted on a new snapshot, and the list below reads another one: a loop that frees itself in
    // between is counted but not listed.
    for (const auto& t : threads_.takeSnapshot()) blocked += isBlockedLoop(t) ? 1 : 0;
    if (blocked == 0) return;
    log().debug("EVENT LOOPS BLOCKED: {}", blocked);
    for (const auto& t : threads_.takeSnapshot()) {
        if (!isBlockedLoop(t)) continue;
        log().debug("BLOCKED: {} - {}", t.name, platform::threadStateName(t.state));
        writeFrames(t, kEventLoopFrames);
    }
}

void DebugScheduler::monitorThreads() {
    const platform::DiagScope frame;
    log().debug("=== MONITORING THREADS STATES ===");
    // Read in a statement of its own, since the order in which call arguments are evaluated is not
    // fixed. The live count is thus taken before the peak printed beside it.
    const int live = threads_.liveThreadCount();
    log().debug("[{}] Threads: {}/{} (current/peak)", platform::ThreadName::get(), live, threads_.peakThreadCount());
    if (!threads_.findDeadlockedThreads().empty()) log().debug("DEADLOCK DETECTED!");

    // The map orders the lines by the enum's values, and a state that no thread is in gets no
    // line.
    std::map<ThreadState, std::int64_t> perState;
    for (const auto& t : threads_.takeSnapshot()) ++perState[t.state];
    log().debug("Thread states:");
    for (const auto& [state, count] : perState) log().debug("  {}: {}", platform::threadStateName(state), count);

    std::int64_t waiting = 0;
    for (const auto& t : threads_.takeSnapshot()) waiting += isWaitingPoolThread(t) ? 1 : 0;
    // Written at each run, also when the count is zero.
    log().debug("WARNING : Workers/Executors blocked: {}", waiting);
    if (waiting <= kSampleAbove) return;
    log().debug("=== BLOCKED THREADS SAMPLE ===");
    std::size_t shown = 0;
    for (const auto& t : threads_.takeSnapshot()) {
        if (shown == kSampleThreads) break;
        if (!isWaitingPoolThread(t)) continue;
        ++shown;
        log().debug("Thread: {} - {}", t.name, platform::threadStateName(t.state));
        writeFrames(t, kSampleFrames);
    }
}

DebugScheduler::HttpDiagnosticsSnapshot DebugScheduler::monitorHttpPool() {
    const platform::DiagScope frame;
    HttpDiagnosticsSnapshot s;
    const platform::HandoffPool& forkJoin = executors_.forkJoin();
    // The floors keep the reported figures in range: a parallelism of 0 is shown as 1, and a
    // negative active or running count as 0. The pool size and the queue length are taken as they
    // come.
    s.parallelism = std::max(1, executors_.forkJoinParallelism());
    s.poolSize = forkJoin.aliveCount();
    s.activeThreadCount = std::max(0, forkJoin.activeCount());
    s.runningThreadCount = std::max(0, forkJoin.runningCount());
    s.queuedSubmissions = forkJoin.queuedCount();
    // Controller exchanges run on the event loops, so no thread sits in a connect: what can
    // hang is a connect under way, and the pool knows each one.
    const auto connects = clients_.getHttpClient().pool().connects().list();
    // The count and the warnings below come from the same list, so they agree even if connects
    // begin or end meanwhile.
    s.stuckInSocketConnect = static_cast<std::int32_t>(connects.size());
    s.connectionPool = clients_.getConnectionPoolStats();

    log().info("=== HTTP POOL DIAGNOSTICS ===");
    log().info("ForkJoinPool: parallelism={} poolSize={} active={} running={} queuedSubmissions={} stuckInSocket={}",
               s.parallelism, s.poolSize, s.activeThreadCount, s.runningThreadCount, s.queuedSubmissions,
               s.stuckInSocketConnect);
    log().info("[ControllerHttpClient] ConnectionPool: leased={} available={} pending={} max={}", s.connectionPool.leased,
               s.connectionPool.available, s.connectionPool.pending, s.connectionPool.max);
    if (!connects.empty()) {
        log().warn("=== FJP THREADS STUCK IN socket.connect() ===");
        for (const auto& c : connects) {
            // The state is a fixed text, not read from a thread: the entry describes a connect
            // under way.
            log().warn("Thread: {} [{}]", c.thread, platform::threadStateName(ThreadState::RUNNABLE));
            log().warn("  orv::controllers::ControllerHttpClient::connect({}, {} ms)", c.route, c.elapsed.count());
        }
    }
    return s;
}

// Each job keeps its own copy of `instance` and calls it only when it runs, so registering the
// jobs creates no DebugScheduler.
void DebugScheduler::schedule(platform::Scheduler& scheduler, std::function<DebugScheduler&()> instance) {
    using namespace std::chrono_literals;
    scheduler.every("heartbeat counter", 15min, [instance] { instance().increment(); });
    scheduler.every("event-loop check", 1h, [instance] { instance().monitorEventLoops(); });
    scheduler.every("thread census", 1h, [instance] { instance().monitorThreads(); });
}

}  // namespace orv::diagnostics
