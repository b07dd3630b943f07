// The accept loop when descriptors run short, in a child process whose descriptor limit is
// lowered to 64: the test binary runs itself again with ORV_ACCEPT_CHILD set, and the parent
// drives it over loopback.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/http/HttpServer.hpp"
#include "support/Eventually.hpp"
#include "support/Files.hpp"
#include "support/RawHttpClient.hpp"
#include "support/SmallExecutors.hpp"
#include "support/TempDir.hpp"

extern char** environ;

using namespace orv::platform;
using orv::test::RawHttpClient;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

constexpr rlim_t kChildLimit = 64;

// The child: a server under the lowered limit until the parent writes "quit".
TEST(AcceptLoopChild, Serve) {
    const char* dirText = std::getenv("ORV_ACCEPT_CHILD");
    if (!dirText) GTEST_SKIP() << "runs only as the child of the accept loop tests";
    const fs::path dir = dirText;
    const bool capped = std::getenv("ORV_ACCEPT_CAPPED") != nullptr;
    rlimit rl{kChildLimit, kChildLimit};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    {
        Executors executors(orv::test::smallExecutors(1, 1));
        HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.maxConnections = capped ? 0 : 100'000;  // uncapped: run the process out of descriptors
        o.acceptLogInterval = std::chrono::milliseconds(1000);
        HttpServer server(executors, o);
        server.router().add({http::verb::get, "api/ping", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
                             [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
                                 co_return HttpResponse::text(200, "pong");
                             }});
        server.start();
        orv::test::writeFile(dir / "port.tmp", std::to_string(server.port()));
        fs::rename(dir / "port.tmp", dir / "port");
        for (int i = 0; i < 1200 && !fs::exists(dir / "quit"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.stop();
        executors.stop();
    }
    std::cout.flush();
}

class AcceptLoopTest : public ::testing::Test {
protected:
    void startChild(bool capped) {
        const std::string self = fs::read_symlink("/proc/self/exe");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ORV_ACCEPT_CHILD=" + dir.path().string());
        if (capped) env.push_back("ORV_ACCEPT_CAPPED=1");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=AcceptLoopChild.Serve";
        char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (dir.path() / "out.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(waitFor([&] { return fs::exists(dir.path() / "port"); })) << output();
        port = static_cast<unsigned short>(std::stoi(orv::test::readFile(dir.path() / "port")));
    }
    void TearDown() override {
        if (child <= 0) return;
        orv::test::writeFile(dir.path() / "quit", "");
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
    }

    static bool waitFor(const std::function<bool()>& condition) {
        return orv::test::eventually(condition, std::chrono::seconds(30));
    }
    std::string output() const { return orv::test::readFile(dir.path() / "out.txt"); }
    std::size_t linesWith(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& l : orv::test::splitLines(output()))
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool served(RawHttpClient& c) {
        c.send(RawHttpClient::request("GET", "/Orventis-Bridge/api/ping"));
        auto r = c.read(std::chrono::seconds(10));
        return r && r->status == 200 && r->body == "pong";
    }

    orv::test::TempDir dir;
    pid_t child = -1;
    unsigned short port = 0;
};

// Out of descriptors, the loop rests between attempts and reports once per interval with a
// count; once connections end it serves again.
TEST_F(AcceptLoopTest, RunningOutOfDescriptorsPausesInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors (they probe memory through a pipe), so out
    // of descriptors they report faults that are not there.
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
    startChild(false);
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (rlim_t i = 0; i < kChildLimit + 40; ++i) idle.push_back(std::make_unique<RawHttpClient>(port));
    // The second report carries the count of failures since the first.
    ASSERT_TRUE(waitFor([&] { return linesWith("more since the last report") >= 1; })) << output();
    const auto reports = linesWith("Accept failed: ");
    EXPECT_GE(reports, 2u);
    EXPECT_LE(reports, 40u);  // one a second at most; a spinning loop logs thousands
    // Resting 100 ms between attempts makes about ten failures a second, not millions.
    for (const auto& l : orv::test::splitLines(output())) {
        const auto at = l.find(" more since the last report");
        if (at == std::string::npos) continue;
        const auto open = l.rfind('(', at);
        ASSERT_NE(open, std::string::npos) << l;
        EXPECT_LE(std::stoul(l.substr(open + 1, at - open - 1)), 100u) << l;
    }
    idle.clear();
    RawHttpClient fresh(port);
    EXPECT_TRUE(served(fresh)) << output();
}

// Above the cap derived from the limit, connections are closed on arrival; those within it
// are served, and a freed place is taken by the next one.
TEST_F(AcceptLoopTest, ConnectionsAboveTheCapAreClosedOnArrival) {
    startChild(true);
    const std::size_t cap = HttpServer::connectionCapFor(kChildLimit);
    std::vector<std::unique_ptr<RawHttpClient>> open;
    for (std::size_t i = 0; i < cap; ++i) {
        open.push_back(std::make_unique<RawHttpClient>(port));
        ASSERT_TRUE(served(*open.back())) << i << output();
    }
    RawHttpClient extra(port);
    EXPECT_TRUE(extra.closedByPeer(std::chrono::seconds(10)));
    EXPECT_TRUE(waitFor([&] { return linesWith("Connection refused: ") >= 1; })) << output();
    open.pop_back();
    EXPECT_TRUE(waitFor([&] {
        RawHttpClient next(port);
        return served(next);
    })) << output();
    EXPECT_EQ(linesWith("Accept failed: "), 0u) << output();
}

}  // namespace
