// The accept loop when descriptors run short and the connection caps, in a child process whose
// descriptor limit is lowered to 64: the test binary runs itself again with ORV_ACCEPT_CHILD
// set, and the parent drives it over loopback, from several loopback addresses.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/http/HttpServer.hpp"
#include "support/Eventually.hpp"
#include "support/Files.hpp"
#include "support/LoopbackAddresses.hpp"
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
constexpr const char* kHolding = "Holding a request";

// The child: a server under the lowered limit until the parent writes "quit". "api/hold" keeps
// its request until the parent writes "release".
TEST(AcceptLoopChild, Serve) {
    const char* dirText = std::getenv("ORV_ACCEPT_CHILD");
    if (!dirText) GTEST_SKIP() << "runs only as the child of the accept loop tests";
    const fs::path dir = dirText;
    const bool capped = std::getenv("ORV_ACCEPT_CAPPED") != nullptr;
    const char* firstByteMs = std::getenv("ORV_ACCEPT_FIRST_BYTE_MS");
    rlimit rl{kChildLimit, kChildLimit};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    {
        Executors executors(orv::test::smallExecutors(1, 1));
        HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.maxConnections = capped ? 0 : 100'000;  // uncapped: run the process out of descriptors
        o.acceptLogInterval = std::chrono::milliseconds(1000);
        // Silent and half-sent requests stay until a test says otherwise.
        o.firstByteTimeout = std::chrono::milliseconds(firstByteMs ? std::stoi(firstByteMs) : 60'000);
        o.readTimeout = std::chrono::seconds(60);
        HttpServer server(executors, o);
        server.router().add(
            {http::verb::get, "api/ping", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
             [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::text(200, "pong"); }});
        // Waits on the event loop, so that it costs neither a thread nor a descriptor.
        server.router().add({http::verb::get, "api/hold", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
                             [&dir](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
                                 std::printf("%s\n", kHolding);
                                 std::fflush(stdout);
                                 boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
                                 for (int i = 0; i < 6000 && !fs::exists(dir / "release"); ++i) {
                                     poll.expires_after(std::chrono::milliseconds(10));
                                     co_await poll.async_wait(boost::asio::use_awaitable);
                                 }
                                 co_return HttpResponse::text(200, "released");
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
    void startChild(bool capped, std::optional<int> firstByteMs = std::nullopt) {
        const std::string self = fs::read_symlink("/proc/self/exe");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ORV_ACCEPT_CHILD=" + dir.path().string());
        if (capped) env.push_back("ORV_ACCEPT_CAPPED=1");
        if (firstByteMs) env.push_back("ORV_ACCEPT_FIRST_BYTE_MS=" + std::to_string(*firstByteMs));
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
    std::unique_ptr<RawHttpClient> connect(const std::string& from) {
        return std::make_unique<RawHttpClient>(port, "127.0.0.1", from);
    }
    // Connections from `from`, each served one request and kept alive, oldest first.
    std::vector<std::unique_ptr<RawHttpClient>> keptAlive(const std::string& from, std::size_t n) {
        std::vector<std::unique_ptr<RawHttpClient>> out;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(connect(from));
            EXPECT_TRUE(served(*out.back())) << from << " #" << i << output();
        }
        return out;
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

// One address holding idle connections never takes more than its own cap: each newcomer of
// that address displaces its longest-silent one, and a second address is served.
TEST_F(AcceptLoopTest, IdleConnectionsFromOneAddressLeaveRoomForAnother) {
    startChild(true);
    const std::size_t cap = HttpServer::connectionCapFor(kChildLimit);
    const std::size_t peerCap = HttpServer::peerCapFor(cap);
    ASSERT_LT(peerCap, cap);
    const std::string holder = orv::test::LoopbackAddresses::next();
    std::vector<std::unique_ptr<RawHttpClient>> silent;
    for (std::size_t i = 0; i < cap + 8; ++i) silent.push_back(connect(holder));
    auto other = connect(orv::test::LoopbackAddresses::next());
    EXPECT_TRUE(served(*other)) << output();
    // The oldest were closed to make room; the newest are the ones left.
    for (std::size_t i = 0; i + peerCap < silent.size(); ++i)
        EXPECT_TRUE(silent[i]->closedByPeer(std::chrono::seconds(10))) << i;
    EXPECT_TRUE(served(*silent.back())) << output();
    EXPECT_EQ(linesWith("Connection refused: "), 0u) << output();
    EXPECT_EQ(linesWith("Accept failed: "), 0u) << output();
}

// A connection that sends nothing is closed after the short first-byte wait, while one that
// was served waits for its next request as long as the idle time-out allows.
TEST_F(AcceptLoopTest, TheFirstByteTimeOutClosesSilentConnections) {
    startChild(true, 300);
    const std::string from = orv::test::LoopbackAddresses::next();
    auto kept = keptAlive(from, 1);
    std::vector<std::unique_ptr<RawHttpClient>> silent;
    for (int i = 0; i < 6; ++i) silent.push_back(connect(from));
    for (auto& c : silent) EXPECT_TRUE(c->closedByPeer(std::chrono::seconds(10)));
    EXPECT_TRUE(served(*kept.front())) << output();
}

// At the cap of all connections, and at the cap of one address, the newcomer takes the place
// of the kept-alive connection that has waited longest for a request.
TEST_F(AcceptLoopTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
    startChild(true);
    const std::size_t cap = HttpServer::connectionCapFor(kChildLimit);
    const std::size_t peerCap = HttpServer::peerCapFor(cap);
    std::vector<std::vector<std::unique_ptr<RawHttpClient>>> byAddress;
    std::vector<std::string> addresses;
    for (std::size_t filled = 0; filled < cap; filled += peerCap) {
        addresses.push_back(orv::test::LoopbackAddresses::next());
        byAddress.push_back(keptAlive(addresses.back(), peerCap));
    }
    // All places taken: a newcomer from a new address displaces the oldest of all.
    auto newcomer = connect(orv::test::LoopbackAddresses::next());
    EXPECT_TRUE(served(*newcomer)) << output();
    EXPECT_TRUE(byAddress[0][0]->closedByPeer(std::chrono::seconds(10)));
    // An address at its own cap displaces its own oldest, not another address's.
    auto again = connect(addresses[1]);
    EXPECT_TRUE(served(*again)) << output();
    EXPECT_TRUE(byAddress[1][0]->closedByPeer(std::chrono::seconds(10)));
    EXPECT_TRUE(served(*byAddress[0][1])) << output();
    EXPECT_TRUE(served(*byAddress[1][1])) << output();
    EXPECT_EQ(linesWith("Connection refused: "), 0u) << output();
}

// When every place is held by a connection in the middle of a request, the newcomer is closed
// on arrival; once those requests are answered, the next one is served.
TEST_F(AcceptLoopTest, WhenEveryConnectionIsBusyTheNewcomerIsClosedOnArrival) {
    startChild(true);
    const std::size_t cap = HttpServer::connectionCapFor(kChildLimit);
    const std::size_t peerCap = HttpServer::peerCapFor(cap);
    std::vector<std::unique_ptr<RawHttpClient>> busy;
    std::vector<std::string> addresses;
    while (busy.size() < cap) {
        if (busy.size() % peerCap == 0) addresses.push_back(orv::test::LoopbackAddresses::next());
        busy.push_back(connect(addresses.back()));
        busy.back()->send(RawHttpClient::request("GET", "/Orventis-Bridge/api/hold"));
    }
    ASSERT_TRUE(waitFor([&] { return linesWith(kHolding) == cap; })) << output();
    auto extra = connect(orv::test::LoopbackAddresses::next());
    EXPECT_TRUE(extra->closedByPeer(std::chrono::seconds(10)));
    EXPECT_TRUE(waitFor([&] { return linesWith("client connections open, the most allowed") >= 1; })) << output();
    // An address at its own cap with every connection busy is refused the same way.
    auto samePeer = connect(addresses.front());
    EXPECT_TRUE(samePeer->closedByPeer(std::chrono::seconds(10)));
    orv::test::writeFile(dir.path() / "release", "");
    for (auto& c : busy) {
        const auto r = c->read();
        EXPECT_TRUE(r && r->body == "released");
    }
    auto next = connect(addresses.front());
    EXPECT_TRUE(served(*next)) << output();
    EXPECT_EQ(linesWith("Accept failed: "), 0u) << output();
}

}  // namespace
