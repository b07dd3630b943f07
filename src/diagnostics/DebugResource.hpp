#pragma once
#include <functional>

#include "diagnostics/DebugScheduler.hpp"
#include "diagnostics/MonitorGate.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"
#include "security/AuthService.hpp"

namespace orv::diagnostics {

// "/api/v2/debug": run the event-loop check or the thread census now, write the live sessions
// to the log or revoke them all, read the HTTP pool figures. Role "management" only, checked
// before the body is read; every operation runs on the worker pool and answers only when its
// work is done and its log lines are written by every log handler. The three operations that
// only write to the log run once for callers that come together: asked for while the same one
// runs, or within a second of its last run, they answer 202 without running again.
class DebugResource {
public:
    // `debugScheduler` gives the one DebugScheduler, creating it at its first call; `clock`
    // spaces the runs of the monitors.
    DebugResource(std::function<DebugScheduler&()> debugScheduler, security::AuthService& authService,
                  const platform::Clock& clock = platform::Clock::system());

    void registerRoutes(platform::Router& router);

    platform::HttpResponse httpDiagnostics(const platform::HttpRequest& request);
    platform::HttpResponse debugClearSessions(const platform::HttpRequest& request);
    platform::HttpResponse debugDumpSessions(const platform::HttpRequest& request);
    platform::HttpResponse debugMonitorEventLoops(const platform::HttpRequest& request);
    platform::HttpResponse debugMonitorThreads(const platform::HttpRequest& request);

    static boost::json::object toJson(const DebugScheduler::HttpDiagnosticsSnapshot& s);

private:
    // Runs `work` through `gate` and waits until its lines are written; 202 either way.
    platform::HttpResponse runOnce(MonitorGate& gate, const char* name, const std::function<void()>& work);

    std::function<DebugScheduler&()> debugScheduler_;
    security::AuthService& authService_;
    MonitorGate eventLoopsGate_;
    MonitorGate threadsGate_;
    MonitorGate sessionsDumpGate_;
};

}  // namespace orv::diagnostics
