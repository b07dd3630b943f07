/*
 * Drives the self-update routes over real HTTP and checks statuses, JSON bodies, log lines and the
 * final hand-over to the update script. Requests go from call through the server and its role
 * check to the resource, which uses the fixture's service; that service in turn fetches from the
 * fake update server. Most apply tests follow one path: startServer, stage a release, POST apply,
 * then join the apply thread before looking at launches, exits and logs. Settings such as timing
 * are changed before startServer, because that is where the service is made.
 */
#include "SelfUpdateFixture.hpp"

#include "platform/http/HttpServer.hpp"
#include "selfupdate/SelfUpdateResource.hpp"
#include "support/FakeAuthMechanism.hpp"
#include "support/LogCapture.hpp"
#include "support/RawHttpClient.hpp"

namespace orv::selfupdate_test {
namespace {

class SelfUpdateResourceTest : public SelfUpdateFixture {
protected:
    // The order matters: the resource is built on *service, so makeService comes first, and the
    // authentication and the routes are in place before the server starts to accept requests. Port
    // 0 lets the system pick a free port, which call reads back from http.
    void startServer() {
        makeService("2.2.7");
        platform::HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        http = std::make_unique<platform::HttpServer>(*executors, o);
        // "Bearer admin" holds the role "management", "Bearer led" only "ledcontrol".
        http->setAuthenticationMechanism(
            std::make_shared<test::FakeAuthMechanism>(std::map<std::string, platform::SecurityIdentity>{
                {"admin", {"admin", {"management"}}}, {"led", {"led", {"ledcontrol"}}}}));
        resource = std::make_unique<selfupdate::SelfUpdateResource>(*service);
        resource->registerRoutes(http->router());
        http->start();
    }
    // The apply thread is joined before the server and the base fixture go down, so it cannot
    // outlive what it works with. The null checks cover a test that ended before startServer had
    // built everything.
    void TearDown() override {
        if (service) service->joinApplyThread();
        if (http) http->stop();
        SelfUpdateFixture::TearDown();
    }
    // Opens a new client for each request. op is appended to the path as it stands, so it may
    // carry a query such as staged?version=2.3.0, and an empty token leaves the Authorization
    // header out altogether. If no response arrives, the failure is recorded and a default
    // response returned, so the caller's own checks still run.
    test::RawResponse call(const std::string& method, const std::string& op, const std::string& body = "",
                           const std::string& token = "admin") {
        test::RawHttpClient c(http->port());
        std::map<std::string, std::string> h{{"Content-Type", "application/json"}};
        if (!token.empty()) h["Authorization"] = "Bearer " + token;
        auto r = c.roundTrip(
            test::RawHttpClient::request(method, "/Orventis-Bridge/api/v2/management/self-update/" + op, body, h));
        EXPECT_TRUE(r);
        return r.value_or(test::RawResponse{});
    }
    static std::string error(const test::RawResponse& r) {
        return std::string(boost::json::parse(r.body).at("error").as_string());
    }
    // Publishes a manifest with this one release and downloads it. The two nullopt values let
    // Release compute the digest and the signature itself, and the final true sets forceDisplay,
    // without which the running version 2.2.7 could not be staged. A failed ASSERT leaves this
    // helper but not the calling test.
    void stage(const std::string& version = "2.3.0") {
        publish(*server, key, {{version, "b.zip", buildZip(goodBundle()), std::nullopt, std::nullopt, true}});
        const auto r = call("POST", "download", R"({"version":")" + version + R"("})");
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(boost::json::parse(r.body), boost::json::parse(R"({"status":"staged","version":")" + version + R"("})"));
    }

    test::LogCapture logs;
    std::unique_ptr<platform::HttpServer> http;
    std::unique_ptr<selfupdate::SelfUpdateResource> resource;
};

TEST_F(SelfUpdateResourceTest, RoleManagementIsCheckedBeforeTheBody) {
    startServer();
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "check"}, {"POST", "download"}, {"POST", "apply"}, {"DELETE", "staged"}};
    for (const auto& [method, op] : routes) {
        SCOPED_TRACE(op);
        // The body is malformed JSON, so getting 401 or 403 instead of 400 shows that the role was
        // checked before any parsing.
        EXPECT_EQ(call(method, op, "{not json", "").status, 401u);
        EXPECT_EQ(call(method, op, "{not json", "led").status, 403u);
    }
    // Not even the check route may contact the update server for a refused caller.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(SelfUpdateResourceTest, DownloadStatusesBodiesAndLogLines) {
    startServer();
    Release good{"2.3.0", "good.zip", buildZip(goodBundle())};
    Release badDigest{"2.4.0", "bad.zip", buildZip(goodBundle()), sha256Hex("x")};
    Release old{"2.1.0", "old.zip", buildZip(goodBundle())};
    // This is the highest version below 2.2.7 and so the previous one, which leaves 2.1.0 neither
    // newer nor previous.
    Release older{"2.2.0", "older.zip", buildZip(goodBundle())};
    Release broken{"2.5.0", "missing.zip", ""};
    publish(*server, key, {good, badDigest, old, older, broken});
    // Has to follow publish, which sets a route for missing.zip too and would overwrite this one.
    server->set("/bridge/missing.zip", tools::FakeUpdateServer::Route{503});
    struct Row {
        std::string body;
        unsigned status;
        std::string error;
    };
    // An empty error means the text is not compared, as for the malformed body and the success.
    // The last row shows that an unknown text member does no harm, and it leaves 2.3.0 staged for
    // the check and the deletions below.
    const std::vector<Row> rows = {
        {"", 400, "Missing required field: version"},
        {"{}", 400, "Missing required field: version"},
        {R"({"version":"  "})", 400, "Missing required field: version"},
        {R"({"version":5})", 400, "Request body must be a JSON object of text members"},
        {R"(["2.3.0"])", 400, "Request body must be a JSON object of text members"},
        {"{oops", 400, ""},
        {R"({"version":"2.3"})", 404,
         "requested self-update version must be strict SemVer (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]): 2.3"},
        {R"({"version":"9.9.9"})", 404, "Version 9.9.9 not found in manifest for platform linux-amd64"},
        {R"({"version":"2.1.0"})", 400,
         "Bridge self-update can install a newer version or the previous manifest version only. Requested 2.1.0 while "
         "current version is 2.2.7"},
        {R"({"version":"2.5.0"})", 500,
         "Download failed: Failed downloading " + server->baseUrl() + "/bridge/missing.zip: HTTP 503"},
        {R"({"version":"2.3.0","note":"x"})", 200, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        const auto r = call("POST", "download", row.body);
        EXPECT_EQ(r.status, row.status) << r.body;
        if (!row.error.empty()) {
            EXPECT_EQ(error(r), row.error);
        }
    }
    // 2.4.0 is signed with the release key but carries the digest of "x", so the download succeeds
    // and the verification fails.
    const auto verification = call("POST", "download", R"({"version":"2.4.0"})");
    EXPECT_EQ(verification.status, 422u);
    EXPECT_EQ(boost::json::parse(verification.body),
              boost::json::parse(R"({"error":"Verification failed","verificationError":"SHA256_MISMATCH"})"));
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Verification failed for version 2.4.0: SHA256_MISMATCH"), 1);
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Non-installable version rejected for staging: 2.1.0"), 1);
    EXPECT_EQ(logs.count("ERROR", "[SelfUpdate] Download failed for version 2.5.0"), 1);
    EXPECT_EQ(logs.count("INFO", "[SelfUpdate] Version 2.3.0 staged and verified at "), 1);

    const auto check = call("GET", "check");
    ASSERT_EQ(check.status, 200u);
    const auto list = boost::json::parse(check.body);
    EXPECT_EQ(list.at("currentVersion").as_string(), "2.2.7");
    // Sorted newest first, the list starts 2.5.0, 2.4.0, 2.3.0. Index 2 is therefore the staged
    // release, and index 1 the one that failed verification and must not count as staged.
    EXPECT_EQ(list.at("releases").at(2).at("version").as_string(), "2.3.0");
    EXPECT_TRUE(list.at("releases").at(2).at("isStaged").as_bool());
    EXPECT_FALSE(list.at("releases").at(1).at("isStaged").as_bool());

    EXPECT_EQ(error(call("DELETE", "staged?version=9.9.9")), "No staged update to delete");
    const auto deleted = call("DELETE", "staged?version=2.3.0");
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(boost::json::parse(deleted.body), boost::json::parse(R"({"status":"deleted"})"));
    EXPECT_EQ(call("DELETE", "staged").status, 404u);
    EXPECT_EQ(error(call("POST", "apply", "{}")), "No staged update");

    // Takes effect on the running service, with no restart of the server. An unreachable manifest
    // gives 502 on check, while the failed bundle download above gave 500.
    setManifestUrl("https://127.0.70.9:443/bridge/manifest.json");  // nobody listens there
    const auto unreachable = call("GET", "check");
    EXPECT_EQ(unreachable.status, 502u);
    EXPECT_EQ(error(unreachable).rfind("Failed to fetch update manifest: ", 0), 0u) << unreachable.body;
    EXPECT_EQ(logs.count("ERROR", "[SelfUpdate] Manifest check failed"), 1);
}

TEST_F(SelfUpdateResourceTest, ApplyHandsOverWithTheExactArgumentVector) {
    startServer();
    stage("2.3.0");
    const auto first = call("POST", "apply", "{}");
    ASSERT_EQ(first.status, 202u) << first.body;
    EXPECT_EQ(boost::json::parse(first.body), boost::json::parse(R"({"status":"applying","version":"2.3.0"})"));
    // While the apply is accepted nothing else may touch the staged updates.
    EXPECT_EQ(error(call("POST", "apply", "{}")), "Self-update is already being applied");
    const auto del = call("DELETE", "staged");
    EXPECT_EQ(del.status, 409u);
    EXPECT_EQ(error(del), "Self-update is already being applied");
    const auto download = call("POST", "download", R"({"version":"2.3.0"})");
    EXPECT_EQ(download.status, 409u);
    EXPECT_EQ(error(download), "Self-update is already being applied");
    // Apply answers 202 before the hand-over is done, so launches, exits and the log are complete
    // only after this join.
    service->joinApplyThread();

    const fs::path staged = staging() / "2.3.0-linux-amd64.staging";
    const fs::path runner = staging() / "self-update-runner-4242.sh";
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0],
              (std::vector<std::string>{"/bin/sh", fs::absolute(runner).string(), "4242", fs::absolute(staged).string(),
                                        "/opt/orventis-bridge/orventis-bridge", "console",
                                        (work.path() / "orventis-bridge").string(), work.path().string()}));
    // The script runs from a copy beside the staged directory, not from inside it, and the copy
    // must match the staged file byte for byte.
    EXPECT_EQ(readFile(runner), readFile(staged / "self-update.sh"));
    EXPECT_EQ(exits, std::vector<int>{0});
    const auto messages = logs.messages();
    const auto at = std::find(messages.begin(), messages.end(),
                              "[SelfUpdate] Update script launched for version 2.3.0. Shutting down...");
    ASSERT_NE(at, messages.end());
    // The launch message and the five lines after it make six, so at[5] is in range.
    ASSERT_GE(messages.end() - at, 6);
    EXPECT_EQ(at[1], std::string(70, '='));
    EXPECT_EQ(at[2], "  BRIDGE UPDATED to version 2.3.0 by user 'admin'");
    EXPECT_EQ(at[3], "  A new window has been opened with the updated bridge.");
    EXPECT_EQ(at[4], "  This window can be closed.");
    EXPECT_EQ(at[5], std::string(70, '='));
    // Once handed over, the guard stays.
    EXPECT_EQ(call("POST", "apply", "{}").status, 409u);
}

TEST_F(SelfUpdateResourceTest, ApplyRefusesTheRunningVersionAndAlteredStagedFiles) {
    startServer();
    stage("2.2.7");
    const auto same = call("POST", "apply", R"({"version":"2.2.7"})");
    EXPECT_EQ(same.status, 400u);
    EXPECT_EQ(error(same),
              "Bridge self-update can install a newer version or the previous manifest version only. "
              "Requested 2.2.7 while current version is 2.2.7");
    // From here on each apply names its version, since 2.2.7 was staged earlier. Each refusal must
    // also release the guard, or the next apply would report an update in progress instead of the
    // file at fault.
    stage("2.3.0");
    const fs::path dir = staging() / "2.3.0-linux-amd64.staging";
    const std::string original = readFile(dir / "orventis-bridge");
    writeFile(dir / "orventis-bridge", original + "x");
    auto altered = call("POST", "apply", R"({"version":"2.3.0"})");
    EXPECT_EQ(altered.status, 409u);
    EXPECT_EQ(error(altered), "Staged update 2.3.0 no longer matches what was verified: orventis-bridge");
    // Restored first, so that the added file is the one difference the next apply can report.
    writeFile(dir / "orventis-bridge", original);
    writeFile(dir / "extra.so", "x");
    EXPECT_EQ(error(call("POST", "apply", R"({"version":"2.3.0"})")),
              "Staged update 2.3.0 no longer matches what was verified: extra.so");
    fs::remove(dir / "extra.so");
    fs::remove(dir / "orventis-bridge.service");
    // A symbolic link in place of a regular file must be refused under the name of the bundle file
    // it replaces.
    fs::create_symlink("/etc/hostname", dir / "orventis-bridge.service");
    EXPECT_EQ(error(call("POST", "apply", R"({"version":"2.3.0"})")),
              "Staged update 2.3.0 no longer matches what was verified: orventis-bridge.service");
    EXPECT_TRUE(launches.empty());
    EXPECT_TRUE(exits.empty());
}

TEST_F(SelfUpdateResourceTest, AScriptGoneBeforeTheHandOverLogsAndResetsTheGuard) {
    // Leaves time to remove the script between the accepted apply and the hand-over.
    timing.applyDelay = std::chrono::milliseconds(1500);
    startServer();
    stage("2.3.0");
    ASSERT_EQ(call("POST", "apply", "{}").status, 202u);
    const fs::path script = staging() / "2.3.0-linux-amd64.staging" / "self-update.sh";
    fs::remove(script);
    service->joinApplyThread();
    EXPECT_EQ(logs.count("ERROR", "[SelfUpdate] Scheduled apply failed for version 2.3.0"), 1);
    const auto next = call("POST", "apply", "{}");
    EXPECT_EQ(next.status, 409u);
    // The status is 409 for a held guard as well, so the message is what proves the reset: the
    // second apply got past the guard and found the script missing.
    EXPECT_EQ(error(next), "Staged self-update script is missing: " + script.string());
    EXPECT_TRUE(launches.empty());
    EXPECT_TRUE(exits.empty());
}

TEST_F(SelfUpdateResourceTest, AStopDuringThePauseHandsNothingOver) {
    timing.applyDelay = std::chrono::milliseconds(60000);
    realPause = true;
    startServer();
    stage("2.3.0");
    ASSERT_EQ(call("POST", "apply", "{}").status, 202u);
    const auto t0 = std::chrono::steady_clock::now();
    service->interruptApply();
    service->joinApplyThread();
    // Were the interrupt ignored, the join would last the full 60 seconds of the pause; 30 leaves
    // room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(logs.count("ERROR", "[SelfUpdate] Scheduled apply failed for version 2.3.0"), 1);
    EXPECT_TRUE(launches.empty());
    EXPECT_TRUE(exits.empty());
}

}  // namespace
}  // namespace orv::selfupdate_test
