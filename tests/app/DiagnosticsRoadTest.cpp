// The diagnostics through the real executable: the monitors' first run at the scheduler's first
// check, and the debug group behind its role.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "BridgeProcess.hpp"
#include "support/Base64.hpp"
#include "support/Eventually.hpp"

namespace {

using namespace orv::test;

// Covers two things in one run: the monitor reports in the log, then access to the debug address
// with two different roles.
TEST(DiagnosticsRoadTest, MonitorsRunAtTheFirstCheckAndTheDebugGroupAnswersManagementOnly) {
    // The two users differ in role, which is what decides between 200 and 403 below. The text is
    // in the file before the bridge starts, so no setup call is needed.
    const std::string config = R"({
  "auth" : { "users" : [
    { "username" : "admin", "password" : "Adm1n-Text-Pass!", "roles" : [ "management" ] },
    { "username" : "operator", "password" : "Pl41n-Text-Pass!", "roles" : [ "ledcontrol" ] } ] }
})";
    BridgeProcess bridge({}, config);
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");
    const auto logFile = bridge.dir / "log" / "orventis-bridge.log";
    // Each try reads the log once and looks for all three texts in that one copy; the monitors may
    // write them at different moments.
    ASSERT_TRUE(eventually([&] {
        const std::string log = readFile(logFile);
        return log.find("Heavy is the CRON #1") != std::string::npos &&
               log.find("WARNING : Workers/Executors blocked: ") != std::string::npos &&
               log.find("] Event loops status:") != std::string::npos;
    })) << readFile(logFile);
    {
        const std::string log = readFile(logFile);
        // All 20 event loops idle, none blocked.
        for (int i = 0; i < 20; ++i)
            EXPECT_NE(log.find("  eventloop-thread-" + std::to_string(i) + ": [RUNNABLE]"), std::string::npos) << i;
        // The absence of these texts means something only because the wait above has already seen
        // the reports in the log.
        EXPECT_EQ(log.find("EVENT LOOPS BLOCKED"), std::string::npos);
        EXPECT_EQ(log.find("DEADLOCK DETECTED!"), std::string::npos);
    }

    RawHttpClient client(bridge.port);
    auto tokenOf = [&](const std::string& user, const std::string& password) {
        auto r = client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/auth/login", "",
                                                         {{"Authorization", basicAuth(user, password)}}));
        // EXPECT and not ASSERT, because a lambda that returns a value cannot use the bare return
        // inside ASSERT. A failed login yields an empty token, and the requests below then fail
        // too.
        EXPECT_TRUE(r && r->status == 200u);
        return r && r->status == 200u ? std::string(boost::json::parse(r->body).at("token").as_string()) : std::string();
    };
    const std::string admin = tokenOf("admin", "Adm1n-Text-Pass!");
    const std::string operatorToken = tokenOf("operator", "Pl41n-Text-Pass!");
    auto get = [&](const std::string& token) {
        return client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/v2/debug/http-diagnostics", "",
                                                       {{"Authorization", "Bearer " + token}}));
    };
    auto ok = get(admin);
    ASSERT_TRUE(ok);
    // Ends the test with the body shown if access is refused, before the parser meets a text that
    // may lack the expected members.
    ASSERT_EQ(ok->status, 200u) << ok->body;
    const auto body = boost::json::parse(ok->body).as_object();
    EXPECT_EQ(body.at("forkJoinPool").at("stuckInSocketConnect").as_int64(), 0);
    EXPECT_EQ(body.at("httpConnectionPool").at("max").as_int64(), 100);
    auto refused = get(operatorToken);
    ASSERT_TRUE(refused);
    // 403 and not 401: the operator's login succeeded, so what is refused is the role, not the
    // token.
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(bridge.stopWith(SIGTERM), 0);
}

}  // namespace
