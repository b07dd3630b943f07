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

#include "support/RawHttpClient.hpp"

namespace fs = std::filesystem;
using orv::test::RawHttpClient;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned short freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

struct BridgeProcess {
    pid_t pid = -1;
    fs::path dir;
    unsigned short port = 0;

    explicit BridgeProcess(const std::vector<std::pair<std::string, std::string>>& env = {}) {
        dir = fs::temp_directory_path() / ("bridge-proc-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
        fs::create_directories(dir);
        port = freePort();
        pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) _exit(127);
            int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("ORVBRIDGEPORT", std::to_string(port).c_str(), 1);
            ::unsetenv("INVOCATION_ID");
            ::unsetenv("JOURNAL_STREAM");
            ::unsetenv("ORVBRIDGE_LAUNCH_MODE");
            ::unsetenv("ORVBRIDGECONFIG");
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            ::execl(ORV_BRIDGE_EXE, ORV_BRIDGE_EXE, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    bool waitUntilListening() {
        for (int i = 0; i < 300; ++i) {
            try {
                RawHttpClient c(port);
                return true;
            } catch (...) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return false;
    }
    int stopWith(int sig) {
        ::kill(pid, sig);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    ~BridgeProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST(BridgeProcessTest, StartsInAnEmptyDirectoryAndStopsInOrderOnSigterm) {
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");

    RawHttpClient client(bridge.port);
    auto r = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301u);
    EXPECT_EQ(r->header("location"), "/Orventis-Bridge/");

    // runtime.json: one whole JSON document describing a console launch.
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
