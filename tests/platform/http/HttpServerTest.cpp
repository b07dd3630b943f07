/*
 * Drives a real HttpServer over loopback sockets and checks what a client sees: status, headers,
 * body, and whether the connection stays open. The fixture registers a redirect, an error mapper,
 * authentication, a static page and a set of small routes, then starts the server and keeps the
 * port it was given. Each fixture test opens its own connections to that port, with requests
 * either built by RawHttpClient or written out by hand where they must be malformed, incomplete or
 * chunked. The idle-time test builds its own servers because it needs other timeouts, and the root
 * path test needs no server.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <thread>

#include "platform/http/ConstraintViolationExceptionMapper.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/http/RootPathRedirectRoute.hpp"
#include "platform/log/ThreadName.hpp"
#include "support/FakeAuthMechanism.hpp"
#include "support/RawHttpClient.hpp"
#include "support/SmallExecutors.hpp"

using namespace orv::platform;
using orv::test::RawHttpClient;
namespace http = boost::beast::http;

namespace {

// "Bearer good" has the management role, "Bearer plain" none.
std::shared_ptr<orv::test::FakeAuthMechanism> testAuth() {
    // alice comes back as the principal in the echo answer. bob is known but has an empty role
    // set, which is what tells a 403 from a 401 in the role matrix.
    return std::make_shared<orv::test::FakeAuthMechanism>(
        std::map<std::string, SecurityIdentity>{{"good", {"alice", {"management"}}}, {"plain", {"bob", {}}}},
        "Bearer realm=\"Test\"");
}

// Larger than what loopback sockets buffer between the two ends, with no repeat that would hide a
// piece written twice or left out.
const std::string& bigBody() {
    // Built once, on first use. The route handler and the test's comparison read the same string
    // from different threads, which is sound because initialization of a local static is
    // synchronized and the string is const afterwards.
    static const std::string body = [] {
        std::string b;
        // Gives "0,1,2,3," and so on. The size is tested before each number is added, so the text
        // ends on a whole number and comma, at or just past 24 MiB.
        for (int i = 0; b.size() < 24u * 1024 * 1024; ++i) b += std::to_string(i) + ',';
        return b;
    }();
    return body;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        executors = std::make_unique<Executors>(orv::test::smallExecutors());
        HttpServerOptions o;
        o.host = "127.0.0.1";
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The real
        // number is read back after start().
        o.port = 0;
        // Short, so that the slow client test sees its connection cut well inside the 5 seconds it
        // waits.
        o.readTimeout = std::chrono::milliseconds(400);
        // The limit test sends 5000 bytes to go over this; the other bodies here are far smaller.
        o.maxBodyBytes = 4096;
        server = std::make_unique<HttpServer>(*executors, o);
        orv::platform::RootPathRedirectRoute("/Orventis-Bridge/").registerRedirect(*server);
        orv::platform::ConstraintViolationExceptionMapper::install(*server);
        server->setAuthenticationMechanism(testAuth());
        // The one page that exists. The redirect test's two 200 rows rest on it, since no route
        // below is registered for the bare root.
        server->setStaticFiles([](std::string_view name) -> std::optional<HttpResponse> {
            if (name == "index.html") return HttpResponse::text(200, "<html></html>", "text/html;charset=UTF-8");
            return std::nullopt;
        });
        auto& r = server->router();
        r.add({http::verb::get, "api/ping", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
               [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                   // The object keeps insertion order, so q is written before path. The routing
                   // test compares the exact text and would fail if these two were swapped.
                   boost::json::object o;
                   o["q"] = req.query("q").value_or("");
                   o["path"] = req.path;
                   co_return HttpResponse::json(200, o);
               }});
        r.add({http::verb::post, "api/echo", ThreadKind::Worker, RoleRequirement::anyOf({"management"}),
               [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                   // An empty result becomes JSON null, so the answer has a body member either
                   // way.
                   auto v = JsonBody::read(req, [](std::string_view) { return false; }).value_or(nullptr);
                   boost::json::object o;
                   o["body"] = v;
                   // Read inside the handler, so the answer shows which thread really ran it.
                   o["thread"] = ThreadName::get();
                   o["user"] = req.principal();
                   co_return HttpResponse::json(200, o);
               }});
        r.add({http::verb::get, "api/any", ThreadKind::EventLoop, RoleRequirement::anyAuthenticated(),
               [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::empty(204); }});
        // Refuses even alice, who has the management role: she gets 403, and a caller without
        // credentials still gets 401.
        r.add({http::verb::get, "api/nobody", ThreadKind::EventLoop, RoleRequirement::nobody(),
               [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::empty(204); }});
        r.add({http::verb::get, "api/items/{id}", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
               [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                   co_return HttpResponse::text(200, *req.pathParam("id"));
               }});
        // Added after api/items/{id}, which matches the same path. The answer "literal" therefore
        // shows that a literal segment wins over a parameter even when it is registered later.
        r.add({http::verb::get, "api/items/special", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
               [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::text(200, "literal"); }});
        r.add({http::verb::get, "api/big", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
               [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::text(200, bigBody()); }});
        r.add({http::verb::post, "api/validate", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
               [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
                   // With no co_await or co_return in it, this lambda is an ordinary function and
                   // not a coroutine: the exception leaves the call itself, before there is an
                   // awaitable to wait on. Adding a co_return would move the throw to the point
                   // where the result is awaited.
                   throw ValidationException({{"list.controllers[0].hostname", "controller hostname must not be blank"},
                                              {"controllers", "controllers array must not be empty"}});
               }});
        server->start();
        port = server->port();
    }
    // The server stops first because its handlers run on the executors. The null checks matter
    // when SetUp throws half way, since the framework still calls TearDown then.
    void TearDown() override {
        if (server) server->stop();
        if (executors) executors->stop();
    }

    // Declared before the server so that it is destroyed after it; the server is built on these
    // executors.
    std::unique_ptr<Executors> executors;
    std::unique_ptr<HttpServer> server;
    unsigned short port = 0;
};

// The redirect ignores the method and drops the query: /Orventis-Bridge?x=1&y=2 leads to plain
// /Orventis-Bridge/. The match is case-sensitive, and api/.. is resolved back to the root before
// the page is looked up.
TEST_F(HttpServerTest, RootWithoutSlashIsRedirectedPermanently) {
    struct Case {
        std::string method, target;
        unsigned status;
        std::string location;
    } cases[] = {
        {"GET", "/Orventis-Bridge", 301, "/Orventis-Bridge/"},
        {"GET", "/Orventis-Bridge?x=1&y=2", 301, "/Orventis-Bridge/"},
        {"POST", "/Orventis-Bridge", 301, "/Orventis-Bridge/"},
        {"GET", "/orventis-bridge", 404, ""},
        {"GET", "/Orventis-Bridge/", 200, ""},
        {"GET", "/Orventis-Bridge/api/..", 200, ""},
    };
    for (const auto& c : cases) {
        RawHttpClient client(port);
        auto r = client.roundTrip(RawHttpClient::request(c.method, c.target));
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r->header("location"), c.location) << c.target;
        // Only the redirects have to be empty; the 200 rows carry the page.
        if (c.status == 301) {
            EXPECT_EQ(r->body, "");
        }
    }
}

TEST(RootPathRedirectRouteTest, SlashlessConfigurationBehavesTheSameAndRootRegistersNothing) {
    struct Case {
        const char* configured;
        const char* withSlash;
        const char* withoutSlash;
    } cases[] = {
        {"/Orventis-Bridge", "/Orventis-Bridge/", "/Orventis-Bridge"},
        {"/Orventis-Bridge/", "/Orventis-Bridge/", "/Orventis-Bridge"},
        {"/", "/", ""},  // nothing to redirect: no filter
        {"", "/", ""},
    };
    for (const auto& c : cases) {
        orv::platform::RootPathRedirectRoute route(c.configured);
        EXPECT_EQ(route.rootWithSlash(), c.withSlash) << c.configured;
        EXPECT_EQ(route.rootWithoutSlash(), c.withoutSlash) << c.configured;
    }
}

// Without an accepted identity the answer is 401 with a challenge; with an identity that lacks the
// role it is 403 without one. The lower-case "bearer good" counts as no identity, hence 401 and
// not 200.
TEST_F(HttpServerTest, RoleMatrixIsDecidedBeforeTheBodyIsRead) {
    struct Case {
        std::string target, method, auth;
        unsigned status;
        bool challenge;
    } cases[] = {
        {"/Orventis-Bridge/api/echo", "POST", "", 401, true},
        {"/Orventis-Bridge/api/echo", "POST", "Bearer plain", 403, false},
        {"/Orventis-Bridge/api/echo", "POST", "bearer good", 401, true},
        {"/Orventis-Bridge/api/any", "GET", "", 401, true},
        {"/Orventis-Bridge/api/any", "GET", "Bearer plain", 204, false},
        {"/Orventis-Bridge/api/nobody", "GET", "", 401, true},
        {"/Orventis-Bridge/api/nobody", "GET", "Bearer good", 403, false},
    };
    for (const auto& c : cases) {
        RawHttpClient client(port);
        std::map<std::string, std::string> h;
        if (!c.auth.empty()) h["Authorization"] = c.auth;
        // An invalid JSON body must never turn a refusal into a 400.
        auto r = client.roundTrip(RawHttpClient::request(c.method, c.target, c.method == "POST" ? "{not json" : "", h));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.target << " " << c.auth;
        EXPECT_EQ(r->hasHeader("www-authenticate"), c.challenge) << c.target << " " << c.auth;
        EXPECT_EQ(r->body, "");
        // The connection is still sound for the next request.
        auto again = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/ping"));
        // If the refused body stayed in the stream, its "{not json" would be read as the start of
        // this request's head and the ping would not get its 200.
        ASSERT_TRUE(again) << c.target;
        EXPECT_EQ(again->status, 200u);
    }
}

TEST_F(HttpServerTest, WorkerRouteReadsBodyOnTheWorkerPool) {
    RawHttpClient client(port);
    auto r = client.roundTrip(
        RawHttpClient::request("POST", "/Orventis-Bridge/api/echo", R"({"a":[1,2]})", {{"Authorization", "Bearer good"}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u);
    auto v = boost::json::parse(r->body).as_object();
    EXPECT_EQ(boost::json::serialize(v["body"]), R"({"a":[1,2]})");
    EXPECT_EQ(v["user"].as_string(), "alice");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // thread name is left open.
    EXPECT_EQ(std::string(v["thread"].as_string()).rfind("executor-thread-", 0), 0u) << v["thread"];
    EXPECT_EQ(r->header("content-type"), "application/json");
}

// The counterpart of the role matrix: once the caller is allowed in, a broken body does count.
// Only the presence of the error member is checked, so the parser's wording may change.
TEST_F(HttpServerTest, InvalidJsonOnAnAllowedRequestIs400WithErrorBody) {
    RawHttpClient client(port);
    auto r = client.roundTrip(
        RawHttpClient::request("POST", "/Orventis-Bridge/api/echo", "{nope", {{"Authorization", "Bearer good"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_TRUE(boost::json::parse(r->body).as_object().contains("error"));
}

// Paths are split before they are decoded, so a%2Fb stays one segment and reaches the handler as
// a/b. A "." segment is dropped. In the query both %20 and + become spaces, and the path given to
// the handler has no query.
TEST_F(HttpServerTest, RoutingQueryAndPathParameters) {
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/Orventis-Bridge/api/items/42", 200, "42"},
        {"/Orventis-Bridge/api/items/a%2Fb", 200, "a/b"},
        {"/Orventis-Bridge/api/items/special", 200, "literal"},
        {"/Orventis-Bridge/api/./items/7", 200, "7"},
        {"/Orventis-Bridge/api/unknown", 404, ""},
        {"/elsewhere", 404, ""},
        {"/Orventis-Bridge/api/ping?q=a%20b+c", 200, R"({"q":"a b c","path":"/Orventis-Bridge/api/ping"})"},
    };
    for (const auto& c : cases) {
        RawHttpClient client(port);
        auto r = client.roundTrip(RawHttpClient::request("GET", c.target));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.target;
        EXPECT_EQ(r->body, c.body) << c.target;
    }
    // A known path with a method it does not serve is 405, unlike the 404 for an unknown path.
    RawHttpClient client(port);
    auto r = client.roundTrip(RawHttpClient::request("DELETE", "/Orventis-Bridge/api/ping"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405u);
}

// Runs through the mapper installed in SetUp: list.controllers[0].hostname is shortened to
// hostname, and both violations share one error text in the order they were thrown.
TEST_F(HttpServerTest, ValidationFailureIsOne400WithItemsJoined) {
    RawHttpClient client(port);
    auto r = client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/validate", "{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(
        r->body,
        R"({"error":"hostname: controller hostname must not be blank, controllers: controllers array must not be empty"})");
}

// Both requests carry good credentials, because a refusal would be decided before the body and
// hide the limit.
TEST_F(HttpServerTest, BodyOverTheLimitIs413) {
    RawHttpClient client(port);
    auto r = client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/echo", std::string(5000, 'x'),
                                                     {{"Authorization", "Bearer good"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    // Chunked bodies are bounded as well.
    RawHttpClient chunked(port);
    std::string big(5000, 'y');
    // One chunk of 5000 bytes, its size written in hex as 1388, then the closing zero chunk. The
    // head has no Content-Length, so the excess shows only once the body is being read.
    std::string req =
        "POST /Orventis-Bridge/api/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n";
    auto c = chunked.roundTrip(req);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 413u);
}

TEST_F(HttpServerTest, SlowClientIsCutAtTheReadTimeout) {
    RawHttpClient client(port);
    // The blank line that ends the head is left out, so the server keeps waiting for more until
    // its 400 ms are up.
    client.send("GET /Orventis-Bridge/api/ping HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(client.closedByPeer(std::chrono::seconds(5)));
}

// In turn: a line that is no request line, a header without a colon, and a length that is not a
// number. Each needs its own connection because the server closes after the 400; the last request
// shows that new connections are still served.
TEST_F(HttpServerTest, MalformedRequestGets400AndClose) {
    for (std::string bad : {std::string("NOT-HTTP\r\n\r\n"), std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
                            std::string("GET /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n")}) {
        RawHttpClient client(port);
        auto r = client.roundTrip(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 400u);
        EXPECT_FALSE(r->keepAlive);
    }
    RawHttpClient ok(port);
    auto r = ok.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/ping"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

TEST_F(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
    RawHttpClient client(port);
    for (int i = 0; i < 20; ++i) {
        auto r = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/items/" + std::to_string(i)));
        ASSERT_TRUE(r);
        // The number differs per request, so a late or repeated answer would be noticed.
        EXPECT_EQ(r->body, std::to_string(i));
        EXPECT_TRUE(r->keepAlive);
    }
}

// An answer the socket cannot take at once is written whole, and the connection goes on with the
// next request, whose head had already arrived with the first.
TEST_F(HttpServerTest, AnAnswerLargerThanTheSocketTakesIsWrittenWholeAndTheConnectionGoesOn) {
    RawHttpClient client(port);
    // Both requests go out in one send, so bytes of the second can already be in the server's read
    // buffer while the big answer is being written. They must survive until its turn.
    client.send(RawHttpClient::request("GET", "/Orventis-Bridge/api/big") +
                RawHttpClient::request("GET", "/Orventis-Bridge/api/items/7"));
    auto big = client.read(std::chrono::seconds(30));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200u);
    EXPECT_EQ(big->body.size(), bigBody().size());
    // Compared as a bool so that a mismatch does not print two 24 MiB strings; the size check
    // before it gives the readable hint.
    EXPECT_TRUE(big->body == bigBody());
    EXPECT_TRUE(big->keepAlive);
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "7");
    EXPECT_TRUE(next->keepAlive);
}

// A kept-alive connection waits the idle time for its next request, whichever of the two waits is
// the longer, and requests that keep coming keep it open.
TEST(HttpServerWaitTest, AKeptAliveConnectionWaitsTheIdleTimeNotTheFirstBytesTime) {
    // One wait is 200 ms and the other 30 s, then the reverse. Only the server whose idle time is
    // the short one may close within the 2 seconds the test watches.
    struct Case {
        std::chrono::milliseconds firstByte, idle;
        bool closedSoon;
    } cases[] = {
        {std::chrono::seconds(30), std::chrono::milliseconds(200), true},
        {std::chrono::milliseconds(200), std::chrono::seconds(30), false},
    };
    for (const auto& c : cases) {
        auto executors = std::make_unique<Executors>(orv::test::smallExecutors());
        HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.firstByteTimeout = c.firstByte;
        o.idleTimeout = c.idle;
        HttpServer server(*executors, o);
        server.router().add(
            {http::verb::get, "api/ping", ThreadKind::EventLoop, RoleRequirement::publicAccess(),
             [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::text(200, "pong"); }});
        server.start();
        RawHttpClient client(server.port());
        // Requests sent one after another, so the connection is a kept-alive one before the
        // silence starts.
        for (int i = 0; i < 3; ++i) {
            auto r = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/ping"));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, "pong");
        }
        // Past the shorter of the two waits.
        EXPECT_EQ(client.closedByPeer(std::chrono::seconds(2)), c.closedSoon) << c.idle.count();
        // Not being closed is not enough: the connection must still answer after the silence.
        if (!c.closedSoon) {
            auto r = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/ping"));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, "pong");
        }
        // Same order as in TearDown, done by hand because this test has no fixture.
        server.stop();
        executors->stop();
    }
}

}  // namespace
