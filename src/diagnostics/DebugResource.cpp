#include "diagnostics/DebugResource.hpp"

#include <boost/json/object.hpp>

#include "platform/http/RoleRequirement.hpp"
#include "platform/threads/DiagScope.hpp"

namespace orv::diagnostics {

namespace http = boost::beast::http;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

const platform::RoleRequirement& managementOnly() {
    static const auto r = platform::RoleRequirement::anyOf({"management"});
    return r;
}

using Operation = HttpResponse (DebugResource::*)(const HttpRequest&);

// The server has checked the route's role before it dispatches here.
boost::asio::awaitable<HttpResponse> run(DebugResource* self, Operation op, HttpRequest& request) {
    co_return (self->*op)(request);
}

}  // namespace

DebugResource::DebugResource(std::function<DebugScheduler&()> debugScheduler, security::AuthService& authService)
    : debugScheduler_(std::move(debugScheduler)), authService_(authService) {}

void DebugResource::registerRoutes(platform::Router& router) {
    auto route = [&](http::verb method, const char* pattern, Operation op) {
        router.add(platform::RouteSpec{method, pattern, platform::ThreadKind::Worker, managementOnly(),
                                       [this, op](HttpRequest& r) { return run(this, op, r); }});
    };
    route(http::verb::get, "api/v2/debug/http-diagnostics", &DebugResource::httpDiagnostics);
    route(http::verb::post, "api/v2/debug/clear-sessions", &DebugResource::debugClearSessions);
    route(http::verb::post, "api/v2/debug/dump-sessions", &DebugResource::debugDumpSessions);
    route(http::verb::post, "api/v2/debug/monitor-event-loops", &DebugResource::debugMonitorEventLoops);
    route(http::verb::post, "api/v2/debug/monitor-threads", &DebugResource::debugMonitorThreads);
}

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
    return HttpResponse::empty(202);
}

HttpResponse DebugResource::debugDumpSessions(const HttpRequest&) {
    const platform::DiagScope frame;
    authService_.dumpActiveSessionsToLog();
    return HttpResponse::empty(202);
}

HttpResponse DebugResource::debugMonitorEventLoops(const HttpRequest&) {
    const platform::DiagScope frame;
    debugScheduler_().monitorEventLoops();
    return HttpResponse::empty(202);
}

HttpResponse DebugResource::debugMonitorThreads(const HttpRequest&) {
    const platform::DiagScope frame;
    debugScheduler_().monitorThreads();
    return HttpResponse::empty(202);
}

}  // namespace orv::diagnostics
