// The whole update road in a temporary install directory: the test-hooks bridge (trusting the
// test CA and the test's release key) downloads and applies a release from the fake HTTPS
// server, the real update script installs it and starts it; then a release whose executable
// cannot start is rolled back to the previous one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "SelfUpdateTestSupport.hpp"
#include "support/Base64.hpp"
#include "support/ListenPorts.hpp"
#include "support/RawHttpClient.hpp"

namespace orv::selfupdate_test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kFullCycleIp = "127.0.70.2";

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists until
// its parent collects it, so the state line decides, and Z counts as ended.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    return status.find("State:\tZ") == std::string::npos;
}

// Processes of the group that still run (zombies have ended).
std::vector<pid_t> runningInGroup(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(entry.path() / "stat");
        // The program name stands in parentheses and may itself contain spaces or a ')', so
        // parsing starts behind the last one. From "812 (a) b) S 1 800" this reads state S, parent
        // 1 and group 800.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (state != "Z" && pgrp == group) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Polls every 100 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. It stops at the first true, which lets a condition collect a child
// with waitpid.
template <typename F>
bool waitFor(F condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

class SelfUpdateFullCycleTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Each start is a process group of its own.
        for (pid_t p : startedPids()) ::kill(-p, SIGKILL);
        // The guard matters because child is -1 when nothing runs, and kill with -1 would signal
        // every process this user may signal.
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (server) server->stop();
    }

    fs::path installDir() const { return install.path() / "bridge"; }
    fs::path exe() const { return installDir() / "orventis-bridge"; }
    std::string updateLog() const { return readFile(installDir() / "log" / "self-update.log"); }

    // Processes the update script started ("Started <cmd> (pid N).").
    std::vector<pid_t> startedPids() const {
        std::vector<pid_t> out;
        static const std::regex started(R"(Started .* \(pid ([0-9]+)\)\.)");
        // The iterator points into the text and the pattern, so both need a name and must outlive
        // the loop; a temporary string would be gone too early.
        const std::string text = updateLog();
        for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it)
            out.push_back(static_cast<pid_t>(std::stol((*it)[1])));
        return out;
    }

    void startOldBridge() { startBridge(exe()); }

    void startBridge(const fs::path& program) {
        child = ::fork();
        ASSERT_GE(child, 0);
        // The variables are set after the fork, so the test process keeps its own environment. The
        // child leaves through _exit, because a normal exit would run the exit handlers copied
        // from the test process.
        if (child == 0) {
            if (::chdir(installDir().c_str()) != 0) _exit(127);
            const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("ORVBRIDGEPORT", std::to_string(port).c_str(), 1);
            ::setenv("ORVBRIDGE_TEST_CA_FILE", ca->caFile.c_str(), 1);
            ::setenv("ORVBRIDGE_TEST_SELF_UPDATE_KEY", key.publicHex().c_str(), 1);
            // systemd sets the first two for its services. If the test itself runs under such a
            // service, the bridge would inherit them and could take itself for one.
            for (const char* v : {"INVOCATION_ID", "JOURNAL_STREAM", "ORVBRIDGE_LAUNCH_MODE", "ORVBRIDGECONFIG",
                                  "ORVBRIDGE_RESTART_COMMAND", "ORVBRIDGE_WORKING_DIR"})
                ::unsetenv(v);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // A refused connection throws and simply means not yet, so waitFor can poll this while the
    // bridge is still starting.
    bool listening() const {
        try {
            test::RawHttpClient c(port);
            auto r = c.roundTrip(test::RawHttpClient::request("GET", "/Orventis-Bridge/api/auth/info"));
            return r && r->status == 200;
        } catch (...) {
            return false;
        }
    }

    test::RawResponse call(const std::string& method, const std::string& target, const std::string& body,
                           const std::string& authorization) {
        test::RawHttpClient c(port);
        auto r = c.roundTrip(
            test::RawHttpClient::request(method, "/Orventis-Bridge/" + target, body,
                                         {{"Authorization", authorization}, {"Content-Type", "application/json"}}));
        // A missing answer becomes a default RawResponse, so callers meet it in their status
        // check.
        return r.value_or(test::RawResponse{});
    }

    std::string login() {
        const auto r = call("POST", "api/auth/login", "", test::basicAuth("admin", "Upd4te-Adm1n-Pass!"));
        EXPECT_EQ(r.status, 200u) << r.body;
        return "Bearer " + std::string(boost::json::parse(r.body).at("token").as_string());
    }

    // Logs in, downloads and applies one version; the running bridge then exits.
    void update(const std::string& version) {
        // Logs in anew for each version, because the second update talks to a process other than
        // the first. The ASSERTs below leave only this helper; the test itself goes on.
        const std::string token = login();
        const auto download =
            call("POST", "api/v2/management/self-update/download", R"({"version":")" + version + R"("})", token);
        ASSERT_EQ(download.status, 200u) << download.body;
        const auto apply = call("POST", "api/v2/management/self-update/apply", "{}", token);
        // 202 says the work was accepted, not finished, so the caller has to wait for its effects.
        ASSERT_EQ(apply.status, 202u) << apply.body;
    }

    std::optional<TestCa> ca;
    std::unique_ptr<tools::FakeUpdateServer> server;
    ReleaseKey key;
    TempDir install;
    unsigned short port = 0;
    pid_t child = -1;
};

TEST_F(SelfUpdateFullCycleTest, NewVersionAnswersThenAFailedStartRestoresThePreviousOne) {
    ca.emplace(kFullCycleIp);
    server = std::make_unique<tools::FakeUpdateServer>(kFullCycleIp, 443, ca->certFile, ca->keyFile);
    fs::create_directories(installDir() / "conf");
    // A smaller copy of the test-hooks bridge is the installed version; the new version is the
    // same program with other bytes (trailing data an ELF loader ignores).
    run("strip -g -o " + exe().string() + " " + ORV_TESTHOOKS_EXE);
    fs::permissions(exe(), fs::perms(0755));
    const std::string oldExe = readFile(exe());
    // The appended bytes change the digest, which lets the test tell the two executables apart
    // although they behave alike.
    const std::string newExe = oldExe + "\nrelease 1.1.0\n";
    // Each release brings its own script and unit too, so that a roll-back shows which came back.
    const std::string script = readFile(ORV_UPDATE_SCRIPT);
    const std::string service = readFile(fs::path(ORV_UPDATE_SCRIPT).parent_path() / "orventis-bridge.service.in");
    // A line that starts with # is a comment in a shell script and in a unit file, so the tag
    // changes the bytes and not the behaviour.
    auto release = [&](const std::string& tag) {
        return std::pair{script + "# release " + tag + "\n", service + "# release " + tag + "\n"};
    };
    const auto [script110, service110] = release("1.1.0");
    const auto [script120, service120] = release("1.2.0");
    // 1.2.0 cannot start: its executable leaves a child behind and ends before it listens.
    const std::string failing = "#!/bin/sh\nsleep 600 &\necho $! > \"$(dirname \"$0\")/left-child.pid\"\nexit 3\n";
    publish(
        *server, key,
        {{"1.1.0", "orventis-bridge-1.1.0.zip",
          buildZip({{"orventis-bridge", newExe}, {"self-update.sh", script110}, {"orventis-bridge.service", service110}})},
         {"1.2.0", "orventis-bridge-1.2.0.zip",
          buildZip(
              {{"orventis-bridge", failing}, {"self-update.sh", script120}, {"orventis-bridge.service", service120}})}});
    writeFile(
        installDir() / "conf" / "config.json",
        R"({"autoReloadConfigFile":false,"selfUpdate":{"manifestUrl":")" + server->baseUrl() +
            R"(/bridge/manifest.json"},"auth":{"users":[{"username":"admin","password":"Upd4te-Adm1n-Pass!","roles":["management"]}]}})");
    port = test::ListenPorts::next();

    startOldBridge();
    ASSERT_TRUE(waitFor([&] { return listening(); }, 30s)) << readFile(installDir() / "stdout.txt");
    update("1.1.0");
    int status = 0;
    // The test is the bridge's parent, so it can collect the exit status; WNOHANG keeps the poll
    // from blocking past the limit.
    ASSERT_TRUE(waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s));
    // Once collected, the pid may be given to another process, so TearDown must no longer signal
    // it.
    child = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The script works on after the bridge has exited, so its closing log line is what marks the
    // end.
    ASSERT_TRUE(waitFor([&] { return updateLog().find("Self-update complete.") != std::string::npos; }, 60s)) << updateLog();
    // Comparing digests keeps a failure message short, where the contents would print a whole
    // executable.
    EXPECT_EQ(sha256Hex(readFile(exe())), sha256Hex(newExe));
    EXPECT_EQ(sha256Hex(readFile(installDir() / "orventis-bridge.previous")), sha256Hex(oldExe));
    EXPECT_EQ(readFile(installDir() / "self-update.sh"), script110);
    EXPECT_EQ(readFile(installDir() / "orventis-bridge.service"), service110);
    // What the bridge keeps under updates/ and the update's log are its user's only.
    EXPECT_EQ(modeOf(installDir() / "updates"), fs::perms(0700));
    EXPECT_EQ(modeOf(installDir() / "updates" / "bridge"), fs::perms(0700));
    EXPECT_EQ(modeOf(installDir() / "log" / "self-update.log"), fs::perms(0600));
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_EQ(startedPids().size(), 1u);
    const pid_t newPid = startedPids().back();
    EXPECT_TRUE(alive(newPid));
    EXPECT_TRUE(listening()) << "the new version answers";

    // A release whose executable cannot start: every file it replaced comes back, byte for
    // byte, and nothing it started is left running.
    update("1.2.0");
    // The script started this process, not the test, so waitpid cannot be used and alive() has to
    // poll.
    ASSERT_TRUE(waitFor([&] { return !alive(newPid); }, 30s));
    ASSERT_TRUE(waitFor([&] { return updateLog().find("The previous version runs again.") != std::string::npos; }, 60s))
        << updateLog();
    EXPECT_NE(updateLog().find("The new bridge ended before it listened"), std::string::npos) << updateLog();
    EXPECT_EQ(sha256Hex(readFile(exe())), sha256Hex(newExe));
    EXPECT_EQ(readFile(installDir() / "self-update.sh"), script110);
    EXPECT_EQ(readFile(installDir() / "orventis-bridge.service"), service110);
    EXPECT_TRUE(listening()) << "the previous version answers again";
    // The starts appear in log order: 1.1.0, the failing 1.2.0, then 1.1.0 again. Index 1 is
    // therefore the failed one.
    ASSERT_EQ(startedPids().size(), 3u) << updateLog();
    const pid_t failedStart = startedPids()[1];
    // The failing program writes this file next to itself, and it was installed as
    // orventis-bridge, so the file lies in the install directory.
    const pid_t leftChild = static_cast<pid_t>(std::stol(readFile(installDir() / "left-child.pid")));
    // The left child sleeps for 600 s, so its end within 10 s cannot be its own doing. The group
    // check also finds processes whose pid was not written down.
    EXPECT_TRUE(waitFor([&] { return !alive(leftChild) && runningInGroup(failedStart).empty(); }, 10s))
        << "left running: " << runningInGroup(failedStart).size();
}

// The shipped executable has no code that reads the test variables: the test CA stays foreign.
TEST_F(SelfUpdateFullCycleTest, TheShippedBridgeIgnoresTheTestVariables) {
    ca.emplace(kFullCycleIp);
    server = std::make_unique<tools::FakeUpdateServer>(kFullCycleIp, 443, ca->certFile, ca->keyFile);
    publish(*server, key, {{"1.1.0", "b.zip", buildZip(goodBundle())}});
    fs::create_directories(installDir() / "conf");
    writeFile(
        installDir() / "conf" / "config.json",
        R"({"autoReloadConfigFile":false,"selfUpdate":{"manifestUrl":")" + server->baseUrl() +
            R"(/bridge/manifest.json"},"auth":{"users":[{"username":"admin","password":"Upd4te-Adm1n-Pass!","roles":["management"]}]}})");
    port = test::ListenPorts::next();
    // Runs from its build location, but startBridge changes to the install directory first, which
    // is where the config.json written above lies.
    startBridge(ORV_BRIDGE_EXE);
    ASSERT_TRUE(waitFor([&] { return listening(); }, 30s)) << readFile(installDir() / "stdout.txt");
    const std::string token = login();
    const auto check = call("GET", "api/v2/management/self-update/check", "", token);
    EXPECT_EQ(check.status, 502u) << check.body;
    EXPECT_NE(check.body.find("certificate"), std::string::npos) << check.body;
    // The TLS handshake fails on the unknown certificate authority, so no HTTP request may have
    // reached the server.
    EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace orv::selfupdate_test
