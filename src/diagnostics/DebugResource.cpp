/*
 * Binds the debug routes to member functions and answers with JSON figures or an empty 202. Each
 * handler opens a DiagScope, then calls the scheduler or the authentication service. The three
 * operations that only write to the log go through runOnce, each with a gate of its own, so a
 * session dump never holds back a thread census. Clearing sessions and reading the pool figures
 * are not gated and do their work at each request.
 */
#include "diagnostics/DebugResource.hpp"

#include <boost/json/object.hpp>

#include "platform/http/RoleRequirement.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/Logger.hpp"
#include "platform/threads/DiagScope.hpp"

namespace orv::diagnostics {

namespace http = boost::beast::http;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.diagnostics.DebugResource");
    return l;
}

const platform::RoleRequirement& managementOnly() {
    static const auto r = platform::RoleRequirement::anyOf({"management"});
    return r;
}

using Operation = HttpResponse (DebugResource::*)(const HttpRequest&);

// The server has checked the route's role before it dispatches here.
boost::asio::awaitable<HttpResponse> run(DebugResource* self, Operation op, HttpRequest& request) {
    // The operation runs to its end without suspending, so it holds its worker thread throughout,
    // a wait at a gate included.
    co_return (self->*op)(request);
}

}  // namespace

// The scheduler getter is only stored here. Calling it would create the DebugScheduler, which is
// left to the first operation that needs it.
DebugResource::DebugResource(std::function<DebugScheduler&()> debugScheduler, security::AuthService& authService,
                             const platform::Clock& clock)
    : debugScheduler_(std::move(debugScheduler)),
      authService_(authService),
      eventLoopsGate_(clock),
      threadsGate_(clock),
      sessionsDumpGate_(clock) {}

void DebugResource::registerRoutes(platform::Router& router) {
    auto route = [&](http::verb method, const char* pattern, Operation op) {
        // The stored handler outlives this call: it copies `op` and keeps `this`, so the resource
        // must stay alive and in place while the router can dispatch to it.
        router.add(platform::RouteSpec{method, pattern, platform::ThreadKind::Worker, managementOnly(),
                                       [this, op](HttpRequest& r) { return run(this, op, r); }});
    };
    route(http::verb::get, "api/v2/debug/http-diagnostics", &DebugResource::httpDiagnostics);
    route(http::verb::post, "api/v2/debug/clear-sessions", &DebugResource::debugClearSessions);
    route(http::verb::post, "api/v2/debug/dump-sessions", &DebugResource::debugDumpSessions);
    route(http::verb::post, "api/v2/debug/monitor-event-loops", &DebugResource::debugMonitorEventLoops);
    route(http::verb::post, "api/v2/debug/monitor-threads", &DebugResource::debugMonitorThreads);
}

// Splits the flat snapshot into two nested objects. stuckInSocketConnect goes under forkJoinPool,
// although it is counted from the connects of the HTTP client's pool.
boost::json::object DebugResource::toJson(const DebugScheduler::HttpDiagnosticsSnapshot& s) {
    boost::json::object forkJoin;
    forkJoin["parallelism"] = s.parallelism;
    forkJoin["poolSize"] = s.poolSize;
    forkJoin["activeThreadCount"] = s.activeThreadCount;
    forkJoin["runningThreadCount"] = s.runningThreadCount;
    forkJoin["queuedSubmissions"] = s.queuedSubmissions;
    forkJoin["stuckInSocketConnect"] = s.stuckInSocketConnect;
    boost::json::object pool;
    pool["leased"] = s.connectionPool.leased;
    pool["available"] = s.connectionPool.available;
    pool["pending"] = s.connectionPool.pending;
    pool["max"] = s.connectionPool.max;
    boost::json::object out;
    out["forkJoinPool"] = std::move(forkJoin);
    out["httpConnectionPool"] = std::move(pool);
    return out;
}

HttpResponse DebugResource::httpDiagnostics(const HttpRequest&) {
    const platform::DiagScope frame;
    return HttpResponse::json(200, toJson(debugScheduler_().monitorHttpPool()));
}

HttpResponse DebugResource::debugClearSessions(const HttpRequest&) {
    const platform::DiagScope frame;
    authService_.clearAllSessions();
    // Flushed before answering, so that a client holding the 202 finds the lines of the revocation
    // already written.
    platform::LogManager::flush();
    return HttpResponse::empty(202);
}

HttpResponse DebugResource::debugDumpSessions(const HttpRequest&) {
    const platform::DiagScope frame;
    return runOnce(sessionsDumpGate_, "dump-sessions", [this] { authService_.dumpActiveSessionsToLog(); });
}

HttpResponse DebugResource::debugMonitorEventLoops(const HttpRequest&) {
    const platform::DiagScope frame;
    return runOnce(eventLoopsGate_, "monitor-event-loops", [this] { debugScheduler_().monitorEventLoops(); });
}

HttpResponse DebugResource::debugMonitorThreads(const HttpRequest&) {
    const platform::DiagScope frame;
    return runOnce(threadsGate_, "monitor-threads", [this] { debugScheduler_().monitorThreads(); });
}

HttpResponse DebugResource::runOnce(MonitorGate& gate, const char* name, const std::function<void()>& work) {
    // The lines are written before the run counts as ended, so a caller that waited for it
    // answers after them too.
    const bool ran = gate.run([&] {
        // If the work throws, the flush is skipped and the exception leaves runOnce, so this
        // caller gets no 202 from here.
        work();
        platform::LogManager::flush();
    });
    // False covers both a wait for another caller's run and a call within the quiet time. The
    // answer is 202 either way, so this debug line is the only sign that nothing was run.
    if (!ran) log().debug("{} not run again: it is running or ran less than a second ago", name);
    return HttpResponse::empty(202);
}

}  // namespace orv::diagnostics
