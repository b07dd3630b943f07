/*
 * Runs a real HttpServer on a loopback port and checks how each route's BodyPolicy governs the
 * request body. The fixture registers routes that buffer the body in memory or stream it to a
 * file, and their handlers answer with the size they received, so a test can compare bytes sent
 * with bytes delivered. Raw client connections let the tests send a head without its body, or
 * broken chunk framing, and see whether the server closes. A separate test limits the total of
 * buffered bytes and follows one request that has to wait for another.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/http/HttpServer.hpp"
#include "platform/log/ThreadName.hpp"
#include "support/Eventually.hpp"
#include "support/Files.hpp"
#include "support/RawHttpClient.hpp"
#include "support/SmallExecutors.hpp"
#include "support/TempDir.hpp"

using namespace orv::platform;
using orv::test::RawHttpClient;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// Bound in bytes for the small, upload and hold routes. The tests send exactly this much, which
// must pass, and one byte more, which must not.
constexpr std::uint64_t kSmall = 1000;

// A directory that does not exist counts as 0: the iterator sets ec and the loop does not run. The
// checks on "incoming" therefore hold whether or not it was ever created.
std::size_t filesIn(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// Each chunk is its size in hex, its data and a line end, so 400 bytes go out under the size line
// "190". The zero-size chunk ends the body. An empty string in chunks would be written as that end
// marker too early.
std::string chunked(const std::string& target, const std::vector<std::string>& chunks) {
    std::string s = "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto& c : chunks) s += fmt::format("{:x}\r\n", c.size()) + c + "\r\n";
    return s + "0\r\n\r\n";
}

// Routes stating each body mode, on a real server.
class RouteBodyTest : public ::testing::Test {
protected:
    // The order matters: the server is built on the executors, the routes are in place before
    // start(), and the port is read after it, because port 0 leaves the choice to the system.
    void SetUp() override {
        executors = std::make_unique<Executors>(orv::test::smallExecutors());
        HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.readTimeout = std::chrono::milliseconds(2000);
        server = std::make_unique<HttpServer>(*executors, o);
        auto& r = server->router();
        // Answers with the size of what it got and the thread it ran on.
        auto echo = [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
            // A streamed body is found in bodyFile and a buffered one in body, so the same handler
            // can serve either policy.
            std::string got = req.bodyFile.empty() ? req.body : orv::test::readFile(req.bodyFile);
            co_return HttpResponse::text(200, fmt::format("{} {}", got.size(), ThreadName::get()));
        };
        r.add({http::verb::post, "api/small", ThreadKind::EventLoop, RoleRequirement::publicAccess(), echo,
               BodyPolicy::buffered(kSmall)});
        // No policy is given here, so BodyPolicy::kDefaultMaxBytes is the bound, as the size table
        // below checks.
        r.add({http::verb::post, "api/default", ThreadKind::Worker, RoleRequirement::publicAccess(), echo});
        r.add({http::verb::post, "api/check", ThreadKind::PasswordCheck, RoleRequirement::publicAccess(), echo});
        r.add({http::verb::post, "api/upload", ThreadKind::Worker, RoleRequirement::publicAccess(),
               [this](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                   // Kept so that a test can look for the file after the handler has finished. The
                   // tests read it only once the response has arrived.
                   seenFile = req.bodyFile;
                   const std::string got = orv::test::readFile(req.bodyFile);
                   // Moving the file out of "incoming" is how a handler keeps it: the removal
                   // after the handler concerns the old path, where nothing is left.
                   if (req.query("keep")) fs::rename(req.bodyFile, dir.path() / "kept.bin");
                   co_return HttpResponse::text(200, fmt::format("{} {}", got.size(), got.substr(0, 3)));
               },
               BodyPolicy::streamed(dir.path() / "incoming", kSmall)});
        server->start();
        port = server->port();
    }
    // The server stops first, while the executors it was built on are still running.
    void TearDown() override {
        server->stop();
        executors->stop();
    }

    std::optional<orv::test::RawResponse> post(const std::string& path, const std::string& body) {
        RawHttpClient c(port);
        return c.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/" + path, body));
    }

    // Declared first and so destroyed last, after the server that writes uploads into it.
    orv::test::TempDir dir;
    fs::path seenFile;
    std::unique_ptr<Executors> executors;
    std::unique_ptr<HttpServer> server;
    unsigned short port = 0;
};

// A body over the route's bound is refused on its head alone: the client sends no byte of it
// and still gets the 413, and the connection is closed.
TEST_F(RouteBodyTest, BoundIsTheRoutesOwnAndJudgedBeforeReading) {
    struct Row {
        std::string path;
        std::uint64_t size;
        bool refused;
    } rows[] = {
        {"api/small", kSmall, false},
        {"api/small", kSmall + 1, true},
        {"api/default", BodyPolicy::kDefaultMaxBytes, false},
        {"api/default", BodyPolicy::kDefaultMaxBytes + 1, true},
        {"api/upload", kSmall, false},
        {"api/upload", kSmall + 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + " " + std::to_string(row.size));
        RawHttpClient c(port);
        c.send(
            fmt::format("POST /Orventis-Bridge/{} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", row.path, row.size));
        if (row.refused) {
            auto r = c.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 413u);
            EXPECT_FALSE(r->keepAlive);
            EXPECT_TRUE(c.closedByPeer());
        } else {
            c.send(std::string(row.size, 'x'));
            auto r = c.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200u);
            // The handlers answer with the size, a space and then a thread name or the first
            // bytes, so the text before the space is the number of bytes received.
            EXPECT_EQ(r->body.substr(0, r->body.find(' ')), std::to_string(row.size));
        }
    }
    // Covers both outcomes: the refused uploads left nothing, and the accepted one was removed
    // after its handler.
    EXPECT_EQ(filesIn(dir.path() / "incoming"), 0u);
}

// Without Content-Length the bytes are counted while they arrive: a chunk header that passes
// the bound is refused before its data, and so is the chunk that makes the total pass it.
TEST_F(RouteBodyTest, ChunkedBodiesAreCountedWhileReceiving) {
    for (const std::string path : {"api/small", "api/upload"}) {
        SCOPED_TRACE(path);
        const std::string target = "/Orventis-Bridge/" + path;
        {
            RawHttpClient c(port);
            // The size line announces 1001 bytes, "3e9" in hex, and no data follows. The 413 can
            // therefore come only from the announced size.
            c.send("POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   fmt::format("{:x}\r\n", kSmall + 1));
            auto r = c.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 413u);
            EXPECT_TRUE(c.closedByPeer());
        }
        {
            RawHttpClient c(port);
            // 400 + 400 + 201 = 1001: each chunk is within the bound by itself, and only the third
            // takes the total past it.
            auto r = c.roundTrip(chunked(target, {std::string(400, 'a'), std::string(400, 'b'), std::string(201, 'c')}));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 413u);
        }
        {
            RawHttpClient c(port);
            // 400 + 600 = 1000, exactly the bound. Size lines and line ends are not counted, or
            // this body would be refused.
            auto r = c.roundTrip(chunked(target, {std::string(400, 'a'), std::string(600, 'b')}));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200u);
            EXPECT_EQ(r->body.substr(0, 5), "1000 ");
            EXPECT_TRUE(r->keepAlive);
        }
    }
    // A refused upload leaves no partial file behind.
    EXPECT_EQ(filesIn(dir.path() / "incoming"), 0u);
}

TEST_F(RouteBodyTest, StreamedBodyIsAFileTheHandlerMayKeep) {
    // 3 + 500 bytes give the 503 in the answer, and "abc" shows that the file starts with the
    // first bytes sent.
    auto r = post("api/upload", "abc" + std::string(500, 'z'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "503 abc");
    EXPECT_EQ(seenFile.parent_path(), dir.path() / "incoming");
    EXPECT_FALSE(fs::exists(seenFile));  // removed once the handler was done
    r = post("api/upload?keep=1", "xyz123");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "6 xyz");
    EXPECT_EQ(orv::test::readFile(dir.path() / "kept.bin"), "xyz123");
    EXPECT_EQ(filesIn(dir.path() / "incoming"), 0u);
}

// Malformed chunked framing is answered like a malformed head: 400, then the connection closes.
TEST_F(RouteBodyTest, MalformedChunkedBodyGets400AndClose) {
    const std::string head = "POST /Orventis-Bridge/api/small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // In "chunk shorter than its size" the 5 bytes taken are "ab", the line end and "0". The next
    // line end then closes the chunk, and the empty line after it stands where a size is due. In
    // "data longer than its size" the two bytes "ab" are followed by "cd" where a line end is due.
    // The value 2^64 is one more than a 64-bit size can hold.
    struct Case {
        std::string name, body;
    } cases[] = {
        {"size zz", "zz\r\nab\r\n0\r\n\r\n"},
        {"size -1", "-1\r\nab\r\n0\r\n\r\n"},
        {"size 2^64", "10000000000000000\r\nab\r\n0\r\n\r\n"},
        {"empty size line", "\r\nab\r\n0\r\n\r\n"},
        {"chunk shorter than its size", "5\r\nab\r\n0\r\n\r\n"},
        {"data longer than its size", "2\r\nabcdef\r\n0\r\n\r\n"},
        {"bad extension", "2;\x01\r\nab\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(port);
        client.send(head + c.body);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, R"({"error":"Bad request"})");
        EXPECT_FALSE(r->keepAlive);
        EXPECT_TRUE(client.closedByPeer());
    }
    // The refusals cost only their own connections: a new one is served as usual.
    auto ok = post("api/small", "fine");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200u);
}

TEST_F(RouteBodyTest, PasswordCheckRoutesRunOnTheirOwnPool) {
    auto r = post("api/check", "x");
    ASSERT_TRUE(r);
    // The echo answer is the body size and then the thread name, so this prefix checks that one
    // byte arrived and which pool ran the handler.
    EXPECT_EQ(r->body.rfind("1 password-check-", 0), 0u) << r->body;
    r = post("api/default", "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.rfind("1 executor-thread-", 0), 0u) << r->body;
}

// With room for one buffered body at a time, a second request waits before its body is read,
// its client is not told to send it, and it is served once the first handler is done.
TEST(BufferedBodyBudgetTest, ARequestPastTheBoundWaitsAndIsThenServed) {
    Executors executors(orv::test::smallExecutors());
    HttpServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    // Room for one body of 1000 bytes but not for two, which would need 2000.
    o.maxBufferedBodyBytes = 1500;
    HttpServer server(executors, o);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    server.router().add({http::verb::post, "api/hold", ThreadKind::Worker, RoleRequirement::publicAccess(),
                         [&](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                             // fetch_add returns the old value, so only the first request sees 0
                             // and blocks; the second passes straight through. The wait blocks its
                             // whole thread, which is why the route runs on a worker and not on
                             // the event loop.
                             if (entered.fetch_add(1) == 0) released.wait();
                             co_return HttpResponse::text(200, std::to_string(req.body.size()));
                         },
                         BodyPolicy::buffered(kSmall)});
    server.start();

    RawHttpClient first(server.port());
    first.send(RawHttpClient::request("POST", "/Orventis-Bridge/api/hold", std::string(kSmall, 'a')));
    ASSERT_TRUE(orv::test::eventually([&] { return entered == 1; }));
    // The bytes stay counted while the handler runs, not just while the body is being received.
    EXPECT_EQ(server.bufferedBodies().heldBytes, kSmall);

    RawHttpClient second(server.port());
    second.send(
        "POST /Orventis-Bridge/api/hold HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: 1000\r\n\r\n");
    ASSERT_TRUE(orv::test::eventually([&] { return server.bufferedBodies().waiting == 1; }));
    // The waiting request has neither reached the handler nor added its 1000 bytes to the held
    // total.
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(server.bufferedBodies().heldBytes, kSmall);

    release.set_value();
    const auto one = first.read();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->body, "1000");
    const auto interim = second.read();  // now, and only now, the client may send
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    second.send(std::string(kSmall, 'b'));
    const auto two = second.read();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->status, 200u);
    EXPECT_EQ(two->body, "1000");
    // Polled, because the client can have the response before the server has given the bytes back.
    EXPECT_TRUE(orv::test::eventually([&] { return server.bufferedBodies().heldBytes == 0; }));
    server.stop();
    executors.stop();
}

}  // namespace
