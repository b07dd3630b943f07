// The debug endpoints over HTTP with real logins: roles, answers, and the session operations.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "controllers/client/HttpClientProvider.hpp"
#include "diagnostics/DebugResource.hpp"
#include "diagnostics/DebugScheduler.hpp"
#include "security/SecurityFixture.hpp"

namespace orv::diagnostics_test {
namespace {

using namespace std::chrono_literals;
using diagnostics::DebugResource;
using diagnostics::DebugScheduler;
using security_test::configWithUsers;
using security_test::kPassword;
using security_test::userJson;

// Runs the debug endpoints on a live server with tokens from real logins. startDebug() configures
// three users with one role each, then builds the DebugResource and registers its routes as the
// server comes up; the tests log in, call a route, and compare the status with the captured log
// lines. The DebugScheduler behind the resource is made by a supplier at its first use, so a null
// scheduler_ shows that no handler asked for it. Time comes from clock_, which the tests move by
// hand to expire a session or to leave the quiet time after a run.
class DebugResourceTest : public security_test::SecurityFixture {
protected:
    // The moreAuth text is a piece of raw JSON for the auth settings. The one test that passes it
    // gives the piece its own leading comma, as in ,"tokenExpiryHours":1. Logins need the running
    // server, so each test calls this first.
    void startDebug(const std::string& moreAuth = "") {
        start(configWithUsers(
                  {userJson("admin", kPassword, R"(["management"])"), userJson("led", kPassword, R"(["ledcontrol"])"),
                   userJson("installer", kPassword, R"(["setup"])")},
                  moreAuth),
              true);
        startServer([this](platform::Router& router) {
            debug_ = std::make_unique<DebugResource>(
                [this]() -> DebugScheduler& {
                    // Requests may reach this supplier on several threads at once: one builds, the
                    // others wait, and all get the same scheduler. The client provider comes first
                    // because the scheduler is constructed from a reference to it.
                    std::call_once(created_, [this] {
                        clients_ = std::make_unique<controllers::HttpClientProvider>(*store_, *executors_);
                        scheduler_ = std::make_unique<DebugScheduler>(*clients_, *executors_);
                    });
                    return *scheduler_;
                },
                *auth_, clock_);
            debug_->registerRoutes(router);
        });
    }

    // Members are destroyed in reverse order: the resource, then the scheduler, then the client
    // provider it refers to. Keep this order when adding a member. The flag cannot be reset, but
    // gtest makes a new fixture for each test.
    std::once_flag created_;
    std::unique_ptr<controllers::HttpClientProvider> clients_;
    std::unique_ptr<DebugScheduler> scheduler_;
    std::unique_ptr<DebugResource> debug_;
};

// Method and path of the routes the role test walks through. A debug route left out here does not
// get its 401 and 403 answers checked by that test.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "api/v2/debug/http-diagnostics"}, {"POST", "api/v2/debug/clear-sessions"},
    {"POST", "api/v2/debug/dump-sessions"},   {"POST", "api/v2/debug/monitor-event-loops"},
    {"POST", "api/v2/debug/monitor-threads"},
};

TEST_F(DebugResourceTest, OnlyManagementReachesTheRoutes) {
    startDebug();
    const std::string led = loginToken("led", kPassword);
    const std::string installer = loginToken("installer", kPassword);
    ASSERT_FALSE(led.empty());
    ASSERT_FALSE(installer.empty());
    for (const auto& [method, path] : kRoutes) {
        SCOPED_TRACE(method + " " + path);
        // No token and an unknown token both give 401; a valid token whose role does not fit gives
        // 403.
        EXPECT_EQ(call(method, path).status, 401u);
        EXPECT_EQ(callAs("not-a-token", method, path).status, 401u);
        EXPECT_EQ(callAs(led, method, path).status, 403u);
        EXPECT_EQ(callAs(installer, method, path).status, 403u);
    }
    // Nothing ran: no session was revoked, no monitor was made.
    EXPECT_EQ(auth_->sessionCount(), 2u);
    EXPECT_EQ(scheduler_, nullptr);
}

TEST_F(DebugResourceTest, HttpDiagnosticsAnswersAllTenIntegers) {
    startDebug();
    const std::string admin = loginToken("admin", kPassword);
    const auto r = callAs(admin, "GET", "api/v2/debug/http-diagnostics");
    ASSERT_EQ(r.status, 200u) << r.body;
    // A prefix test: rfind from position 0 matches only at the start, so a charset after the media
    // type is accepted.
    EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u);
    const auto body = r.json().as_object();
    ASSERT_EQ(body.size(), 2u);
    const auto& fj = body.at("forkJoinPool").as_object();
    const auto& pool = body.at("httpConnectionPool").as_object();
    for (const char* m :
         {"parallelism", "poolSize", "activeThreadCount", "runningThreadCount", "queuedSubmissions", "stuckInSocketConnect"})
        EXPECT_TRUE(fj.at(m).is_int64()) << m;
    for (const char* m : {"leased", "available", "pending", "max"}) EXPECT_TRUE(pool.at(m).is_int64()) << m;
    // Together with the names looked up above, the sizes rule out extra fields: 6 and 4 make the
    // ten integers.
    EXPECT_EQ(fj.size(), 6u);
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_GE(fj.at("parallelism").as_int64(), 1);
    EXPECT_EQ(fj.at("stuckInSocketConnect").as_int64(), 0);
    EXPECT_EQ(pool.at("max").as_int64(), 100);
    EXPECT_TRUE(logs_.contains("=== HTTP POOL DIAGNOSTICS ==="));
}

TEST_F(DebugResourceTest, MonitorsAnswer202AfterTheirLinesAreWritten) {
    startDebug();
    const std::string admin = loginToken("admin", kPassword);
    struct Case {
        const char* path;
        const char* lastLine;
    };
    // Each text stops where the varying part begins: the count follows the first and the third,
    // and the thread name stands before the bracket of the second.
    for (const Case& c : {Case{"api/v2/debug/monitor-threads", "WARNING : Workers/Executors blocked: "},
                          Case{"api/v2/debug/monitor-event-loops", "] Event loops status:"},
                          Case{"api/v2/debug/dump-sessions", "Auth sessions dump: active="}}) {
        // A line still queued when the answer goes out would be missed only in some runs, hence
        // the repeats. The clock step at the end of each round is needed: without it the next
        // monitor call would fall in the quiet time, write no new census, and leave the count at
        // its old value.
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(c.path) + " #" + std::to_string(round));
            const std::size_t before = logs_.count(c.lastLine);
            // A body is not read, whatever it holds.
            const auto r = callAs(admin, "POST", c.path, "{not json");
            // Read at once: the line must be out of every handler's queue already.
            const std::string written = logs_.writtenByNow();
            EXPECT_EQ(r.status, 202u);
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.hasHeader("content-type"));
            std::size_t now = 0;
            for (auto p = written.find(c.lastLine); p != std::string::npos; p = written.find(c.lastLine, p + 1)) ++now;
            // The text holds the lines of earlier rounds too, so the count is compared with the
            // one before the call: in the third round before is 2 and now must be 3.
            EXPECT_EQ(now, before + 1);
            clock_.advance(1s);  // past the quiet time after a run
        }
    }
}

// Callers that ask for the same monitor together get one run: the others wait for it and
// answer after its lines, each with one DEBUG line; another monitor is not held up.
TEST_F(DebugResourceTest, TwoMonitorCallsAtOnceRunOneCensus) {
    startDebug();
    const std::string admin = loginToken("admin", kPassword);
    const auto mark = logs_.mark();
    std::vector<std::thread> callers;
    // Sized before the threads start and not resized after, so each thread writes its own element
    // without a lock.
    std::vector<unsigned> statuses(4);
    for (std::size_t i = 0; i < statuses.size(); ++i)
        callers.emplace_back([&, i] { statuses[i] = callAs(admin, "POST", "api/v2/debug/monitor-threads").status; });
    for (auto& t : callers) t.join();
    for (unsigned s : statuses) EXPECT_EQ(s, 202u);
    // Four callers give one run and three "not run again" lines. The clock stands still meanwhile,
    // so a caller that comes after the run has ended falls in the quiet time and still starts no
    // second one.
    EXPECT_EQ(logs_.find(mark, "DEBUG", "=== MONITORING THREADS STATES ===").size(), 1u) << logs_.text();
    EXPECT_EQ(logs_.find(mark, "DEBUG", "WARNING : Workers/Executors blocked: ").size(), 1u);
    EXPECT_EQ(logs_.find(mark, "DEBUG", "monitor-threads not run again").size(), 3u);
    // Within the quiet time after a run: answered without a run.
    clock_.advance(999ms);
    EXPECT_EQ(callAs(admin, "POST", "api/v2/debug/monitor-threads").status, 202u);
    EXPECT_EQ(logs_.find(mark, "DEBUG", "=== MONITORING THREADS STATES ===").size(), 1u);
    // The quiet time is kept for each monitor apart: the event-loop check runs although the thread
    // census is still quiet.
    EXPECT_EQ(callAs(admin, "POST", "api/v2/debug/monitor-event-loops").status, 202u);
    EXPECT_EQ(logs_.find(mark, "DEBUG", "=== MONITORING EVENT LOOPS ===").size(), 1u);
    // 999 ms + 1 ms is exactly one second after the run, which is already enough for a new one.
    clock_.advance(1ms);
    EXPECT_EQ(callAs(admin, "POST", "api/v2/debug/monitor-threads").status, 202u);
    EXPECT_EQ(logs_.find(mark, "DEBUG", "=== MONITORING THREADS STATES ===").size(), 2u);
}

TEST_F(DebugResourceTest, ClearSessionsRevokesEveryoneTheCallerToo) {
    startDebug();
    const std::string admin = loginToken("admin", kPassword);
    const std::string led = loginToken("led", kPassword);
    // Shows that the token works beforehand, so the 401 answers below come from the clearing.
    ASSERT_EQ(callAs(admin, "GET", "api/v2/debug/http-diagnostics").status, 200u);
    const auto r = callAs(admin, "POST", "api/v2/debug/clear-sessions");
    EXPECT_EQ(r.status, 202u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(logs_.contains("Auth sessions cleared: 2 session(s) revoked")) << logs_.text();
    EXPECT_EQ(callAs(admin, "GET", "api/v2/debug/http-diagnostics").status, 401u);
    EXPECT_EQ(callAs(admin, "POST", "api/v2/debug/clear-sessions").status, 401u);
    // The other user's token is refused as well, and on a route outside the debug ones.
    EXPECT_EQ(callAs(led, "POST", "api/auth/logout").status, 401u);
    EXPECT_EQ(auth_->sessionCount(), 0u);
}

TEST_F(DebugResourceTest, DumpSessionsCountsAnExpiredSessionListsTheLiveOnesMaskedAndLogsNoToken) {
    startDebug(R"(,"tokenExpiryHours":1)");
    const std::string old = loginToken("led", kPassword);
    // One minute past the one-hour expiry. The admin logs in only after this step, so that session
    // is live while the older one has run out.
    clock_.advance(std::chrono::minutes(61));
    const std::string admin = loginToken("admin", kPassword);
    const auto mark = logs_.mark();
    const auto r = callAs(admin, "POST", "api/v2/debug/dump-sessions");
    EXPECT_EQ(r.status, 202u);
    EXPECT_TRUE(r.body.empty());
    const auto live = logs_.find(mark, "INFO", "Auth session active: ");
    ASSERT_EQ(live.size(), 1u) << logs_.text();
    EXPECT_EQ(live[0].rfind("Auth session active: user='admin' roles=", 0), 0u) << live[0];
    // Four characters from each end: a token abcdefghijkl would be written as abcd...ijkl.
    const std::string masked = admin.substr(0, 4) + "..." + admin.substr(admin.size() - 4);
    // The 6 is the length of "token=", so the line must end with the masked token and nothing
    // after it.
    EXPECT_EQ(live[0].substr(live[0].size() - masked.size() - 6), "token=" + masked);
    EXPECT_EQ(logs_.find(mark, "INFO", "Auth sessions dump: active=1 expiredRemoved=1").size(), 1u);
    // Searches the whole captured log, the lines of the logins included, not just those since the
    // mark.
    EXPECT_FALSE(logs_.contains(admin));
    EXPECT_FALSE(logs_.contains(old));
    EXPECT_EQ(callAs(old, "POST", "api/v2/debug/dump-sessions").status, 401u);
}

}  // namespace
}  // namespace orv::diagnostics_test
