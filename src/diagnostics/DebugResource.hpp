#pragma once
#include <functional>

#include "diagnostics/DebugScheduler.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"
#include "security/AuthService.hpp"

namespace orv::diagnostics {

// "/api/v2/debug": run the event-loop check or the thread census now, write the live sessions
// to the log or revoke them all, read the HTTP pool figures. Role "management" only, checked
// before the body is read; every operation runs on the worker pool and answers only when its
// work and its log lines are done. Holds no state of its own.
class DebugResource {
public:
    // `debugScheduler` gives the one DebugScheduler, creating it at its first call.
    DebugResource(std::function<DebugScheduler&()> debugScheduler, security::AuthService& authService);

    void registerRoutes(platform::Router& router);

    platform::HttpResponse httpDiagnostics(const platform::HttpRequest& request);
    platform::HttpResponse debugClearSessions(const platform::HttpRequest& request);
    platform::HttpResponse debugDumpSessions(const platform::HttpRequest& request);
    platform::HttpResponse debugMonitorEventLoops(const platform::HttpRequest& request);
    platform::HttpResponse debugMonitorThreads(const platform::HttpRequest& request);

    static boost::json::object toJson(const DebugScheduler::HttpDiagnosticsSnapshot& s);

private:
    std::function<DebugScheduler&()> debugScheduler_;
    security::AuthService& authService_;
};

}  // namespace orv::diagnostics
