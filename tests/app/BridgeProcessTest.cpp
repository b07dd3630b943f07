// Runs the real executable in an empty directory and checks what a user sees of its life:
// banner, runtime.json, the root redirect, the log file, and an orderly exit on SIGTERM.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BridgeProcess.hpp"
#include "support/Eventually.hpp"

namespace fs = std::filesystem;
using orv::test::RawHttpClient;

namespace {

using namespace orv::test;

TEST(BridgeProcessTest, StartsInAnEmptyDirectoryAndStopsInOrderOnSigterm) {
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");

    RawHttpClient client(bridge.port);
    auto r = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301u);
    EXPECT_EQ(r->header("location"), "/Orventis-Bridge/");

    // runtime.json: one whole JSON document describing a console launch, written once it listens.
    ASSERT_TRUE(eventually([&] { return fs::exists(bridge.dir / "runtime.json"); }));
    auto runtime = boost::json::parse(readFile(bridge.dir / "runtime.json")).as_object();
    EXPECT_EQ(runtime["launchMode"].as_string(), "console");
    EXPECT_EQ(runtime["restartStrategy"].as_string(), "process-start");
    EXPECT_TRUE(fs::exists(bridge.dir / "conf" / "config.json"));

    EXPECT_EQ(bridge.stopWith(SIGTERM), 0);

    const std::string out = readFile(bridge.dir / "stdout.txt");
    const std::string middle = "Bridge version : " + std::string(ORV_APP_VERSION) +
                               " | Local access URL: http://localhost:" + std::to_string(bridge.port) +
                               "/Orventis-Bridge/ | Launch mode: console";
    EXPECT_NE(out.find(middle), std::string::npos) << out;
    // The banner art comes before the first log line.
    const auto firstLog = out.find(" INFO ");
    ASSERT_NE(firstLog, std::string::npos);
    EXPECT_GT(firstLog, 40u);

    const std::string log = readFile(bridge.dir / "log" / "orventis-bridge.log");
    EXPECT_NE(log.find(middle), std::string::npos);
    std::istringstream lines(log);
    std::string line;
    const std::regex format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (TRACE|DEBUG|INFO |WARN |ERROR|FATAL) \[[^\]]+\] .*)");
    int checked = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '\t' || line[0] == ' ') continue;  // continuation of an attached failure
        EXPECT_TRUE(std::regex_match(line, format)) << line;
        ++checked;
    }
    EXPECT_GT(checked, 3);
    const auto stopping = log.find("Stopping the bridge");
    const auto stopped = log.find("Bridge stopped");
    ASSERT_NE(stopping, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(stopping, stopped);
}

fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Started with umask 0022, the bridge's own state is its user's only: new files 0600, the log
// folder 0700, and files left 0644 (by an older version) tightened when they are next written.
TEST(BridgeProcessTest, StateFilesAreTheUsersOnlyUnderTheUsualUmask) {
    BridgeProcess first;
    ASSERT_TRUE(first.waitUntilListening()) << readFile(first.dir / "stdout.txt");
    const fs::path runtime = first.dir / "runtime.json";
    const fs::path log = first.dir / "log" / "orventis-bridge.log";
    // The file is written once the bridge listens, so it may come a moment after the port.
    ASSERT_TRUE(orv::test::eventually([&] { return fs::exists(runtime); }));
    EXPECT_EQ(modeOf(runtime), fs::perms(0600));
    EXPECT_EQ(modeOf(first.dir / "log"), fs::perms(0700));
    EXPECT_EQ(modeOf(log), fs::perms(0600));
    EXPECT_FALSE(fs::exists(first.dir / "runtime.json.tmp"));
    ASSERT_EQ(first.stopWith(SIGTERM), 0);

    for (const auto& p : {runtime, log}) fs::permissions(p, fs::perms(0644));
    BridgeProcess second({first, "stdout-2.txt"});
    ASSERT_TRUE(second.waitUntilListening()) << readFile(first.dir / "stdout-2.txt");
    // Until the second start rewrites it, the file is still the first one's.
    EXPECT_TRUE(orv::test::eventually([&] { return modeOf(runtime) == fs::perms(0600); }));
    EXPECT_EQ(modeOf(log), fs::perms(0600));
    EXPECT_EQ(second.stopWith(SIGTERM), 0);
}

// A second start on the port of a running bridge says so in its first line, naming the port and
// the variable that chooses another, ends non-zero and leaves the running bridge's file alone.
TEST(BridgeProcessTest, ASecondStartOnATakenPortSaysSoFirstAndLeavesTheRunningBridgeAlone) {
    BridgeProcess running;
    ASSERT_TRUE(running.waitUntilListening()) << readFile(running.dir / "stdout.txt");
    // The file is written once the bridge listens, so it may come a moment after the port.
    ASSERT_TRUE(orv::test::eventually([&] { return !readFile(running.dir / "runtime.json").empty(); }));
    const std::string before = readFile(running.dir / "runtime.json");

    BridgeProcess second({running, "second.txt"});
    EXPECT_EQ(second.waitForExit(std::chrono::seconds(20)), 1);
    const std::string out = readFile(running.dir / "second.txt");
    const std::string firstLine = out.substr(0, out.find('\n'));
    EXPECT_NE(firstLine.find("Port " + std::to_string(running.port) + " "), std::string::npos) << out;
    EXPECT_NE(firstLine.find("ORVBRIDGEPORT"), std::string::npos) << out;
    EXPECT_EQ(firstLine.find("boost"), std::string::npos) << out;
    EXPECT_EQ(readFile(running.dir / "runtime.json"), before);

    RawHttpClient client(running.port);
    auto r = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/auth/info"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(running.stopWith(SIGTERM), 0);
}

TEST(BridgeProcessTest, EverySignalOfTheSetEndsWithCodeZero) {
    for (int sig : {SIGINT, SIGHUP}) {
        BridgeProcess bridge;
        ASSERT_TRUE(bridge.waitUntilListening());
        EXPECT_EQ(bridge.stopWith(sig), 0) << sig;
    }
}

TEST(BridgeProcessTest, ForcedServiceModeShowsInTheBanner) {
    BridgeProcess bridge(std::vector<std::pair<std::string, std::string>>{{"ORVBRIDGE_LAUNCH_MODE", "service"}});
    ASSERT_TRUE(bridge.waitUntilListening());
    EXPECT_EQ(bridge.stopWith(SIGTERM), 0);
    EXPECT_NE(readFile(bridge.dir / "stdout.txt").find("| Launch mode: service"), std::string::npos);
}

}  // namespace
