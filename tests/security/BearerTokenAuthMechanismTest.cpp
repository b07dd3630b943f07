/*
 * Tests bearer authentication at two levels. The first group hands hand-built requests straight to
 * the mechanism and looks at the identity or the challenge it produces. The second starts a real
 * server with probe routes, one per kind of role requirement, and checks status, headers and body
 * as a client sees them. The probes count their entries, which shows whether a refusal came before
 * the handler ran. Tokens are made directly for a user name, so no password or configured user is
 * needed.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "SecurityFixture.hpp"
#include "platform/http/JsonBody.hpp"

using namespace orv::security_test;
using orv::platform::HttpRequest;
using orv::platform::HttpResponse;
using orv::platform::JsonBody;
using orv::platform::RoleRequirement;
using orv::platform::Router;
using orv::platform::RouteSpec;
using orv::platform::ThreadKind;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

class BearerMechanism : public SecurityFixture {
protected:
    void SetUp() override {
        SecurityFixture::SetUp();
        start(configWithUsers({}), true);
    }
    // Uses insert rather than set, so repeated Authorization headers stay separate and in order,
    // which the two-header cases in the table rely on.
    std::optional<orv::platform::SecurityIdentity> authenticate(std::vector<std::string> authorization) {
        HttpRequest r;
        for (auto& v : authorization) r.headers.insert(http::field::authorization, v);
        return mechanism_->authenticate(r);
    }
};

}  // namespace

TEST_F(BearerMechanism, AuthorizationHeaderTable) {
    const std::string token = auth_->getOrCreateTokenForUser("alice", {"management"});
    std::string upper = token;
    // Through unsigned char, because std::toupper is undefined for negative values other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::vector<std::string> headers;
        bool identified;
    };
    // The scheme must be exactly "Bearer" followed by one space, and all that follows is the
    // token, compared exactly. A second space, an added digit or upper-case letters therefore make
    // it an unknown token.
    const Case cases[] = {
        {{}, false},
        {{"Bearer " + token}, true},
        {{"bearer " + token}, false},
        {{"BEARER " + token}, false},
        {{"Bearer  " + token}, false},  // the token would start with a blank
        {{"Bearer\t" + token}, false},
        {{"Bearer" + token}, false},
        {{"Bearer"}, false},
        {{"Bearer "}, false},
        {{"Bearer " + token + "0"}, false},
        {{"Bearer " + upper}, false},
        {{"Basic " + base64("alice:" + kPassword)}, false},
        {{"Token " + token}, false},
        {{"Basic eA==", "Bearer " + token}, false},  // only the first header counts
        {{"Bearer " + token, "Basic eA=="}, true},
    };
    for (const auto& c : cases) {
        auto id = authenticate(c.headers);
        // The message shows only the first header, guarded because the first case has none.
        EXPECT_EQ(id.has_value(), c.identified) << (c.headers.empty() ? "<none>" : c.headers[0]);
        if (id) {
            EXPECT_EQ(id->principal, "alice");
            EXPECT_EQ(id->roles, (std::set<std::string>{"management"}));
        }
    }
}

TEST_F(BearerMechanism, UseIsRecordedAndAnExpiredTokenIsRemoved) {
    const std::string token = auth_->getOrCreateTokenForUser("alice", {});
    clock_.advance(30min);
    ASSERT_TRUE(authenticate({"Bearer " + token}));
    // The session dump would show the last use; here: still alive at 12 h, gone just after.
    clock_.advance(11h + 30min);
    EXPECT_TRUE(authenticate({"Bearer " + token}));
    clock_.advance(1ms);
    EXPECT_FALSE(authenticate({"Bearer " + token}));
    // The refused attempt also removed the entry; nothing else here cleans up.
    EXPECT_EQ(auth_->sessionCount(), 0u);
}

TEST_F(BearerMechanism, ChallengeIsExactlyTheBearerHeaderWithoutBody) {
    // Starts from a filled response, so the test shows that the challenge overwrites the status
    // and clears body and content type instead of only adding its header.
    HttpResponse r = HttpResponse::json(500, boost::json::object{{"x", 1}});
    mechanism_->challenge(r);
    EXPECT_EQ(r.status, 401u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.contentType.empty());
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "WWW-Authenticate");
    EXPECT_EQ(r.headers[0].second, "Bearer realm=\"Orventis-Bridge\"");
}

namespace {

// Each probe declares a different role requirement, and the routes are spread over both thread
// kinds, so the checks are shown to hold on the event loop as well as on workers.
class RoleMatrix : public SecurityFixture {
protected:
    void SetUp() override {
        SecurityFixture::SetUp();
        start(configWithUsers({}));
        startServer([this](Router& router) {
            auto probe = [this, &router](const char* path, RoleRequirement roles, ThreadKind thread) {
                // The handler captures only the fixture. The router reference and this helper are
                // gone once setup returns, while requests arrive later.
                RouteSpec spec{http::verb::post, path, thread, std::move(roles),
                               [this](HttpRequest& r) -> boost::asio::awaitable<HttpResponse> {
                                   // Counted before the body is read, so a request that then fails
                                   // with 400 is still known to have entered.
                                   ++entered_;
                                   auto v = JsonBody::read(r, [](std::string_view) {
                                                return false;
                                            }).value_or(nullptr);  // throws 400 on the invalid body
                                   co_return HttpResponse::json(200, v);
                               }};
                router.add(std::move(spec));
            };
            probe("api/probe/public", RoleRequirement::publicAccess(), ThreadKind::EventLoop);
            probe("api/probe/any", RoleRequirement::anyAuthenticated(), ThreadKind::Worker);
            probe("api/probe/list", RoleRequirement::anyOf({"management", "setup"}), ThreadKind::Worker);
            probe("api/probe/none", RoleRequirement::nobody(), ThreadKind::EventLoop);
        });
        // These two differ only in name and roles; together with a caller without a token they
        // make up the three columns of the table below.
        noRole_ = auth_->getOrCreateTokenForUser("norole", {});
        withRole_ = auth_->getOrCreateTokenForUser("admin", {"setup"});
    }
    // Raised on server threads and read on the test thread, hence atomic.
    std::atomic<int> entered_{0};
    std::string noRole_;
    std::string withRole_;
};

}  // namespace

TEST_F(RoleMatrix, StatusChallengeAndEmptyBodyPerDeclarationAndCaller) {
    // 401 means no identity was found, 403 that the identity lacks a required role. The body is
    // invalid on purpose: a 400 can only come from the handler, so it proves that access was
    // granted.
    struct Case {
        std::string route;
        int anonymous, noRole, withRole;  // 400: entered and failed decoding the invalid body
    };
    // On the route open to nobody, an anonymous caller still gets 401 and not 403: identity is
    // asked for before roles are compared.
    const Case cases[] = {
        {"api/probe/public", 400, 400, 400},
        {"api/probe/any", 401, 400, 400},
        {"api/probe/list", 401, 403, 400},
        {"api/probe/none", 401, 403, 403},
    };
    for (const auto& c : cases) {
        const std::pair<std::string, int> callers[] = {{"", c.anonymous}, {noRole_, c.noRole}, {withRole_, c.withRole}};
        for (const auto& [token, expected] : callers) {
            std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
            if (!token.empty()) headers["Authorization"] = "Bearer " + token;
            // The counter runs on over all cases, so each one compares with its own starting
            // value.
            const int before = entered_;
            auto r = call("POST", c.route, "{not json", headers);
            const std::string who = token.empty() ? "anonymous" : token == noRole_ ? "no role" : "with role";
            EXPECT_EQ(r.status, static_cast<unsigned>(expected)) << c.route << " " << who;
            if (expected == 401 || expected == 403) {
                // call() has the full response by now, so a handler that ran would already have
                // been counted.
                EXPECT_EQ(entered_, before) << c.route << " " << who;
                EXPECT_TRUE(r.body.empty()) << c.route << " " << who;
                if (expected == 401) EXPECT_EQ(r.header("www-authenticate"), "Bearer realm=\"Orventis-Bridge\"") << c.route;
                else EXPECT_FALSE(r.hasHeader("www-authenticate")) << c.route;
            } else {
                EXPECT_EQ(entered_, before + 1) << c.route << " " << who;
            }
        }
    }
}

TEST_F(RoleMatrix, RefusalDoesNotWaitForABodyThatNeverComes) {
    // The head announces a body too large to be drained and never sent: the answer can only come
    // from the head.
    orv::test::RawHttpClient client(port_);
    // Promises 2,000,000 bytes and sends one. The token is valid but has no roles, so the expected
    // answer is 403 and not a challenge.
    client.send(
        "POST /Orventis-Bridge/api/probe/list HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer " +
        noRole_ + "\r\nContent-Length: 2000000\r\n\r\n{");
    // The time limit turns a server that waits for the body into a failed test instead of one that
    // hangs.
    auto r = client.read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403u);
    EXPECT_EQ(entered_, 0);
}
