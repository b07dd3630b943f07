/*
 * Tests the auth endpoints for login, info, first-user setup, password change and logout, with a
 * real configuration file behind them. A test first calls start() with the file's text and then
 * startServer() if it needs HTTP; those that change the configuration midway stop the server, the
 * executors and the store before starting again. Many checks are about order: a caller without
 * rights, or a setup that comes too late, has to be refused before the body is read or judged.
 * Others compare the stored users, the file on disk, the live sessions and the log, which must
 * agree after success and after failure.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "SecurityFixture.hpp"
#include "security/AutologinPolicy.hpp"

using namespace orv::security_test;
using orv::platform::HttpRequest;
namespace json = boost::json;

namespace {

// JSON text that is pasted into the user entries, not a list of C++ values.
const std::string kAllRoles = R"(["setup","management","ledcontrol"])";

class AuthEndpoints : public SecurityFixture {
protected:
    // moreAuth is raw JSON that joins the auth section next to the users, so callers begin it with
    // a comma, as in ,"loginRateLimit":{...}.
    void startWithUsers(const std::vector<std::string>& users, const std::string& moreAuth = "") {
        start(configWithUsers(users, moreAuth));
        startServer();
    }
    // nullopt sends no Authorization header at all, which is a different case from a header with a
    // bad value.
    orv::test::RawResponse login(const std::optional<std::string>& authorization) {
        std::map<std::string, std::string> h;
        if (authorization) h["Authorization"] = *authorization;
        return call("POST", "api/auth/login", "", h);
    }
    // Adds up the buckets per address and those per address and user. The sum grows when a login
    // reaches the limiter with an address or a name that it has not counted yet.
    std::size_t bucketCount() {
        auto s = limiter_->getSnapshot();
        return s.ipBuckets.size() + s.ipUserBuckets.size();
    }
};

}  // namespace

TEST_F(AuthEndpoints, LoginHeaderTable) {
    startWithUsers({userJson("alice", kPassword, kAllRoles)});
    struct Case {
        const char* name;
        std::optional<std::string> header;
        unsigned status;
        bool basicChallenge;
        bool reachesLimiter;
    };
    // These are the right credentials, so the rows that use them fail because of the header's form
    // and nothing else.
    const std::string creds = base64("alice:" + kPassword);
    // "alice:pw12" has 10 bytes, which encode to 16 characters ending in "==". Removing the
    // padding leaves 14.
    std::string unpadded = base64("alice:pw12");
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_NE(unpadded, base64("alice:pw12"));  // the case must really lack padding
    // There are three groups. A missing header or another scheme gives 401 with a challenge, and
    // the scheme is case-sensitive. "Basic " with text that does not decode to name and password
    // gives 400; a second blank already counts as part of that text. Readable but wrong
    // credentials give 401 without a challenge. For the URL-safe row, the bytes fb ff encode to a
    // text starting with "+/", which is replaced by "-_".
    const Case cases[] = {
        {"no header", std::nullopt, 401, true, false},
        {"lower-case scheme", "basic " + creds, 401, true, false},
        {"bearer scheme", "Bearer " + creds, 401, true, false},
        {"blank inside", "Basic YWxp Y2U6cHc=", 400, false, false},
        {"exclamation mark", "Basic YWxpY2U6cHc!", 400, false, false},
        {"URL-safe alphabet", "Basic " + base64("\xfb\xff:pw").replace(0, 2, "-_"), 400, false, false},
        {"leading blank", "Basic  " + creds, 400, false, false},
        {"no colon", "Basic " + base64("alicepw"), 400, false, false},
        {"no padding, wrong password", "Basic " + unpadded, 401, false, true},
        {"empty user name", "Basic " + base64(":pw"), 401, false, true},
    };
    for (const auto& c : cases) {
        const auto before = bucketCount();
        auto r = login(c.header);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.body.empty()) << c.name;
        if (c.basicChallenge) EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"Orventis-Bridge\"") << c.name;
        else EXPECT_FALSE(r.hasHeader("www-authenticate")) << c.name;
        // This works because the two rows that reach the limiter bring different names. A row that
        // repeated a counted name would add no bucket and look as if it had been stopped earlier.
        EXPECT_EQ(bucketCount() > before, c.reachesLimiter) << c.name;
    }
    // The empty name was counted under the key for blank names.
    bool blank = false;
    for (const auto& b : limiter_->getSnapshot().ipUserBuckets) blank = blank || b.username == "<blank>";
    EXPECT_TRUE(blank);

    // Without padding, and with colons in the password, good credentials pass.
    std::string good = base64("alice:" + kPassword);
    while (good.back() == '=') good.pop_back();
    // Missing padding is accepted, so the 401 of the unpadded row above came from its password and
    // not from its form.
    EXPECT_EQ(login("Basic " + good).status, 200u);
}

TEST_F(AuthEndpoints, PasswordMayContainColonsAndSuccessAnswersTokenAndRoles) {
    // Only the first colon of "alice:Pass:word:12:Xy" separates name and password. Splitting at
    // the last one would look for a user "alice:Pass:word:12".
    const std::string colonPassword = "Pass:word:12:Xy";
    startWithUsers({userJson("alice", colonPassword, kAllRoles)});
    auto r = login(basicAuth("alice", colonPassword));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.size(), 2u);
    ASSERT_TRUE(body.contains("token") && body.contains("roles"));
    // Collected in a set, so the order of the roles in the answer does not matter.
    std::set<std::string> roles;
    for (auto& v : body.at("roles").as_array()) roles.insert(std::string(v.as_string()));
    EXPECT_EQ(roles, (std::set<std::string>{"setup", "management", "ledcontrol"}));
    EXPECT_EQ(body.at("token").as_string().size(), 64u);
    EXPECT_NE(logText().find("Auth login success for user 'alice'"), std::string::npos);
}

TEST_F(AuthEndpoints, SeventhWrongPasswordIsRateLimitedWithRetryAfter) {
    // A still clock: six slow password checks on a busy machine must not refill the bucket.
    start(configWithUsers({userJson("alice", kPassword, kAllRoles)}), /*manualClock=*/true);
    startServer();
    // Six failures use up what the limiter allows for this name and address, so the next attempt
    // is refused whatever its password.
    for (int i = 0; i < 6; ++i) {
        auto r = login(basicAuth("alice", "Wrong-password-1"));
        EXPECT_EQ(r.status, 401u) << i;
        EXPECT_TRUE(r.body.empty());
        EXPECT_FALSE(r.hasHeader("www-authenticate"));
    }
    auto r = login(basicAuth("alice", kPassword));  // even the right password: not checked any more
    EXPECT_EQ(r.status, 429u);
    // Seconds. The exact value can be expected because the clock does not move during the test.
    EXPECT_EQ(r.header("retry-after"), "600");
    EXPECT_EQ(r.body, R"({"error":"Too many login attempts. Try again later."})");
    const std::string log = logText();
    EXPECT_EQ(countOf(log, "Auth login failed for user 'alice'"), 6);
    EXPECT_EQ(countOf(log, "Auth login rate-limited for user 'alice' from '127.0.0.1' (retryAfter=600s)"), 1) << log;
    // Another user from the same address still gets in.
    EXPECT_EQ(login(basicAuth("bob", kPassword)).status, 401u);
}

TEST_F(AuthEndpoints, AStoredHashThatRaisesStillReturnsThePermit) {
    startWithUsers(
        {R"({"username":"broken","passwordHash":"not-a-hash","roles":["setup"]})", userJson("alice", kPassword, kAllRoles)},
        R"(,"loginRateLimit":{"maxConcurrentPasswordChecks":1})");
    // Each round takes the one permit and then fails on the unusable hash, so a permit lost in the
    // first round would already show in the second.
    for (int i = 0; i < 3; ++i) {
        auto r = login(basicAuth("broken", "whatever"));
        EXPECT_EQ(r.status, 400u) << i;
        EXPECT_TRUE(r.body.empty());
    }
    // With a single permit, one that leaked would make this 429.
    EXPECT_EQ(login(basicAuth("alice", kPassword)).status, 200u);
    // Asks the limiter directly with a fresh address and name, so that no earlier failure can be
    // the reason for a refusal.
    auto a = limiter_->tryAcquire("10.9.9.9", "x");
    EXPECT_TRUE(a.allowed);
    // An allowed attempt holds its permit until complete() is called.
    limiter_->complete(a, false);
}

// The bodies are compared as text, so the order of the keys and the explicit nulls are part of the
// contract. The handler is called directly, without a server.
TEST_F(AuthEndpoints, InfoTableAnswersExactJson) {
    const std::string hashed = userJson("alice", kPassword, kAllRoles);
    const std::string autologin = R"({"username":"dev","passwordHash":"x","roles":["setup"],"autologin":true})";
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    };
    // Two of the rows that expect this text set allowRememberMe to true in the file. Without users
    // the answer is false all the same.
    const std::string setupJson =
        R"({"allowRememberMe":false,"requiresSetup":true,"autologinToken":null,"autologinUsername":null,"autologinRoles":null})";
    const Case cases[] = {
        {"no auth section", R"({"controllers":[],"autoReloadConfigFile":false})", setupJson},
        {"no users", configWith(R"({"allowRememberMe":true})"), setupJson},
        {"empty users", configWith(R"({"users":[],"allowRememberMe":true})"), setupJson},
        {"users, remember-me", configWith(R"({"users":[)" + hashed + R"(],"allowRememberMe":true})"),
         R"({"allowRememberMe":true,"requiresSetup":false,"autologinToken":null,"autologinUsername":null,"autologinRoles":null})"},
        {"users, remember-me absent", configWith(R"({"users":[)" + hashed + "]}"),
         R"({"allowRememberMe":false,"requiresSetup":false,"autologinToken":null,"autologinUsername":null,"autologinRoles":null})"},
        {"autologin outside development builds", configWith(R"({"users":[)" + autologin + "]}"),
         R"({"allowRememberMe":false,"requiresSetup":false,"autologinToken":null,"autologinUsername":null,"autologinRoles":null})"},
        // A file that does not load is no first run.
        {"not loaded", "{ this is not json",
         R"({"allowRememberMe":false,"requiresSetup":false,"autologinToken":null,"autologinUsername":null,"autologinRoles":null})"},
    };
    for (const auto& c : cases) {
        // The first round has no store yet. Later rounds stop the old one and delete its file, so
        // nothing carries over from the row before.
        if (store_) store_->stop();
        std::filesystem::remove(path_);
        start(c.file);
        HttpRequest req;
        // A loopback address, so that in the autologin row the build mode is what decides.
        req.remoteAddress = "127.0.0.1";
        auto r = authResource_->getInfo(req);
        EXPECT_EQ(r.status, 200u) << c.name;
        EXPECT_EQ(r.contentType, "application/json") << c.name;
        // The row is picked by the word "autologin" in its name, so renaming it would switch this
        // branch off. The token differs from run to run, which is why the fields are checked
        // singly and the text comparison is skipped.
        if (AuthResource::kDevelopmentMode && std::string_view(c.name).find("autologin") != std::string_view::npos) {
            // Development build: a loopback caller gets the autologin token.
            auto o = json::parse(r.body).as_object();
            EXPECT_EQ(o.at("autologinUsername"), "dev");
            EXPECT_EQ(o.at("autologinRoles"), json::array{"setup"});
            EXPECT_EQ(o.at("autologinToken").as_string().size(), 64u);
            continue;
        }
        EXPECT_EQ(r.body, c.expected) << c.name;
    }
    // Outside development mode the refusal must leave a log line and must not leave a session
    // behind.
    if (!AuthResource::kDevelopmentMode) {
        const std::string log = logText();
        EXPECT_NE(log.find("Auth autologin: refused for user 'dev' (dev mode and direct loopback request only)"),
                  std::string::npos);
        EXPECT_EQ(auth_->sessionCount(), 0u);
    }
}

TEST_F(AuthEndpoints, AutologinPolicyRules) {
    using orv::security::AutologinPolicy;
    // The whole 127.x.x.x range counts, as do ::1 and an IPv4 loopback address written in IPv6
    // form. "localhost" does not, because the text has to be an address.
    EXPECT_TRUE(AutologinPolicy::isLoopback("127.0.0.1"));
    EXPECT_TRUE(AutologinPolicy::isLoopback("127.8.9.10"));
    EXPECT_TRUE(AutologinPolicy::isLoopback("::1"));
    EXPECT_TRUE(AutologinPolicy::isLoopback("::ffff:127.0.0.1"));
    EXPECT_FALSE(AutologinPolicy::isLoopback("192.168.1.2"));
    EXPECT_FALSE(AutologinPolicy::isLoopback("localhost"));
    std::map<std::string, std::string> headers;
    // Reads headers by reference, so the changes made below are seen by the next call. The map is
    // case-sensitive, so isForwarded has to ask for "Forwarded" in exactly this spelling.
    auto lookup = [&](std::string_view n) -> std::optional<std::string> {
        auto it = headers.find(std::string(n));
        if (it == headers.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_FALSE(AutologinPolicy::isForwarded(lookup));
    headers["X-Forwarded-For"] = "  ";
    // A header that holds only blanks does not mark the request as forwarded.
    EXPECT_FALSE(AutologinPolicy::isForwarded(lookup));
    headers["Forwarded"] = "for=1.2.3.4";
    EXPECT_TRUE(AutologinPolicy::isForwarded(lookup));
    HttpRequest req;
    req.remoteAddress = "127.0.0.1";
    EXPECT_EQ(AuthResource::isAutologinAllowed(&req), AuthResource::kDevelopmentMode);
    EXPECT_FALSE(AuthResource::isAutologinAllowed(nullptr));
    // The address is still loopback, but the header points to a proxy in between, which rules
    // autologin out in development builds too.
    req.headers.set("X-Real-IP", "10.0.0.1");
    EXPECT_FALSE(AuthResource::isAutologinAllowed(&req));
}

TEST_F(AuthEndpoints, SetupCreatesTheFirstUserOnceThen409) {
    start(configWith(R"({"users":[]})"));
    startServer();
    auto info = call("GET", "api/auth/info");
    EXPECT_NE(info.body.find(R"("requiresSetup":true)"), std::string::npos);

    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    // The name is checked before the password, and a missing or null body counts as a missing
    // name. The 33 letters are one more than the limit of 32.
    const Case refusals[] = {
        {"no body", "", "username is required"},
        {"null body", "null", "username is required"},
        {"blank name", R"({"username":"  ","password":"x"})", "username is required"},
        {"bad name", R"({"username":"a b","password":"x"})",
         "Username must be 1\u201332 characters: letters, digits, _ or -"},
        {"long name", R"({"username":")" + std::string(33, 'a') + R"(","password":"x"})",
         "Username must be 1\u201332 characters: letters, digits, _ or -"},
        {"blank password", R"({"username":"admin","password":"   "})", "password is required"},
        {"no password", R"({"username":"admin"})", "password is required"},
    };
    for (const auto& c : refusals) {
        auto r = call("POST", "api/auth/setup", c.body);
        EXPECT_EQ(r.status, 400u) << c.name;
        EXPECT_EQ(json::parse(r.body).at("error").as_string(), c.error) << c.name;
    }
    auto weak = call("POST", "api/auth/setup", R"({"username":"admin","password":"short 1"})");
    EXPECT_EQ(weak.status, 400u);
    // The expected text is taken from the validator itself, so a change to a rule's wording does
    // not break the test. At least three messages are required so that the joining is really
    // exercised.
    const auto messages = orv::core::PasswordUtils::validatePassword("short 1");
    ASSERT_GE(messages.size(), 3u);
    std::string joined;
    // Puts a blank between messages but none in front: A, B and C become "A B C".
    for (const auto& m : messages) joined += (joined.empty() ? "" : " ") + m;
    EXPECT_EQ(json::parse(weak.body).at("error").as_string(), joined);
    // None of the refusals may have left a user behind, or the successful setup below would get
    // 409.
    EXPECT_EQ(store_->getConfig()->userList().size(), 0u);

    // The blanks around the name are trimmed. The roles and the unknown key are ignored: the first
    // user gets all three roles whatever the body asks for.
    auto ok = call("POST", "api/auth/setup",
                   R"({"username":"  admin ","password":")" + kPassword + R"(","roles":["ledcontrol"],"extra":1})");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(ok.body, R"({"status":"ok"})");
    const auto& users = store_->getConfig()->userList();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].username, "admin");
    EXPECT_EQ(users[0].roles, (std::vector<std::string>{"setup", "management", "ledcontrol"}));
    // Only the hash is kept, and the file must hold the same hash as the configuration in memory.
    EXPECT_FALSE(users[0].password);
    EXPECT_FALSE(users[0].autologin);
    ASSERT_TRUE(users[0].passwordHash);
    EXPECT_TRUE(orv::core::PasswordUtils::verifyPassword(kPassword, *users[0].passwordHash));
    EXPECT_NE(readFile(path_).find(*users[0].passwordHash), std::string::npos);
    EXPECT_NE(logText().find("Auth setup: initial user 'admin' created with all roles."), std::string::npos);
    EXPECT_EQ(auth_->sessionCount(), 0u);  // setup logs nobody in

    // Even an empty body now gets 409 instead of the earlier 400, so the existing user is noticed
    // before the fields are checked.
    for (const std::string& body :
         {std::string(R"({"username":"other","password":")" + kPassword + "\"}"), std::string(), std::string("{}")}) {
        auto again = call("POST", "api/auth/setup", body);
        EXPECT_EQ(again.status, 409u) << body;
        EXPECT_EQ(again.body, R"({"error":"Initial user is already configured"})");
    }
    EXPECT_EQ(login(basicAuth("admin", kPassword)).status, 200u);
}

// The server must settle the refusal from the request head and the configuration alone. Otherwise
// a caller could make it wait for a huge body that is of no use.
TEST_F(AuthEndpoints, SetupIsRefusedBeforeItsBodyIsRead) {
    struct Case {
        const char* name;
        std::string file;  // empty: a file that does not load
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"a user exists", configWithUsers({userJson("admin", kPassword, kAllRoles)}), 409,
         R"({"error":"Initial user is already configured"})"},
        {"nothing loaded", "", 500, R"({"error":"Configuration not loaded"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // start() with an empty text leaves the file on disk as it is, so the broken content has
        // to be written first.
        if (c.file.empty()) writeFile(path_, "{ broken");
        start(c.file);
        startServer();
        // 150 MB announced, one byte sent: the answer comes without waiting for the rest.
        orv::test::RawHttpClient client(port_);
        client.send(
            "POST /Orventis-Bridge/api/auth/setup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: 150000000\r\n\r\n{");
        // Only one byte of the announced body ever arrives. A server that read the body first
        // would still be waiting when the 5 seconds are over.
        auto r = client.read(std::chrono::seconds(5));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        // The server stops first, then the executors and the store behind it. The next round can
        // then start everything anew.
        server_->stop();
        executors_->stop();
        server_.reset();
        store_->stop();
    }
    // Before the first user the gate lets setup through to its body.
    start(configWith(R"({"users":[]})"));
    startServer();
    EXPECT_EQ(call("POST", "api/auth/setup", R"({"username":"admin","password":")" + kPassword + "\"}").status, 200u);
    // %75 is the letter u, so the path decodes to api/auth/setup. The encoded spelling must meet
    // the same check and get the same 409.
    EXPECT_EQ(call("POST", "api/auth/set%75p", "{}").status, 409u);
}

TEST_F(AuthEndpoints, EightConcurrentSetupsCreateExactlyOneUser) {
    start(configWith(R"({"users":[]})"));
    startServer();
    // Sized in advance so that each thread writes to its own element. That needs no lock, and the
    // vector must not grow while the threads run.
    std::vector<unsigned> statuses(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs. Each
        // thread has its own connection and asks for a different name, so the refusals cannot come
        // from a name that is already taken.
        threads.emplace_back([&, i] {
            orv::test::RawHttpClient client(port_);
            const std::string body = R"({"username":"admin)" + std::to_string(i) + R"(","password":")" + kPassword + "\"}";
            auto r = client.roundTrip(orv::test::RawHttpClient::request("POST", "/Orventis-Bridge/api/auth/setup", body,
                                                                        {{"Content-Type", "application/json"}}));
            // 0 stands for no answer and counts neither as success nor as conflict, so a lost
            // request makes the totals wrong.
            statuses[i] = r ? r->status : 0;
        });
    }
    for (auto& t : threads) t.join();
    // Looking for an existing user and storing the new one must be one step. If two requests could
    // both find the list empty, more than one would get 200.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409u), 7);
    EXPECT_EQ(store_->getConfig()->userList().size(), 1u);
}

TEST_F(AuthEndpoints, SetupRefusedWhileNotLoadedAndUndoneWhenTheSaveFails) {
    writeFile(path_, "{ broken");
    start("");
    startServer();
    auto r = call("POST", "api/auth/setup", R"({"username":"admin","password":")" + kPassword + "\"}");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"Configuration not loaded"})");
    // The unreadable file must stay as it was, so that its content is not replaced by a new
    // configuration.
    EXPECT_EQ(readFile(path_), "{ broken");

    server_->stop();
    executors_->stop();
    server_.reset();
    store_->stop();
    start(configWith(R"({"users":[]})"));
    startServer();
    // From here on saving fails, while the rest of the setup runs as usual.
    failSaves_ = true;
    const std::string before = readFile(path_);
    r = call("POST", "api/auth/setup", R"({"username":"admin","password":")" + kPassword + "\"}");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"Failed to save configuration"})");
    // The new user must be taken out of memory again. If it stayed, info would stop asking for a
    // setup and the retry below would get 409, although the file holds no user.
    EXPECT_EQ(store_->getConfig()->userList().size(), 0u);
    EXPECT_EQ(readFile(path_), before);
    EXPECT_NE(call("GET", "api/auth/info").body.find(R"("requiresSetup":true)"), std::string::npos);
    failSaves_ = false;
    EXPECT_EQ(call("POST", "api/auth/setup", R"({"username":"admin","password":")" + kPassword + "\"}").status, 200u);
}

TEST_F(AuthEndpoints, ChangePasswordChecksThenEndsEverySessionOfTheUser) {
    startWithUsers({userJson("alice", kPassword, kAllRoles), userJson("bob", kPassword, "[]")});
    // Each login gives a session of its own, so alice now has three.
    const std::string t1 = loginToken("alice", kPassword);
    const std::string t2 = loginToken("alice", kPassword);
    const std::string t3 = loginToken("alice", kPassword);
    const std::string bob = loginToken("bob", kPassword);
    ASSERT_FALSE(t1.empty() || t2.empty() || t3.empty() || bob.empty());

    // The body is broken on purpose: 401 instead of 400 shows that the token is checked first. The
    // challenge names Bearer here, not Basic as at login.
    auto anonymous = call("POST", "api/auth/change-password", "{not json");
    EXPECT_EQ(anonymous.status, 401u);
    EXPECT_EQ(anonymous.header("www-authenticate"), "Bearer realm=\"Orventis-Bridge\"");

    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    // An absent or null field is missing. An empty current password is not: it is treated as a
    // wrong one. A blank new password is refused before the wrong current password "x" is
    // reported.
    const Case refusals[] = {
        {"no body", "", "currentPassword and newPassword are required"},
        {"no current", R"({"newPassword":")" + kOtherPassword + "\"}", "currentPassword and newPassword are required"},
        {"null new", R"({"currentPassword":"x","newPassword":null})", "currentPassword and newPassword are required"},
        {"blank new", R"({"currentPassword":"x","newPassword":"  "})", "newPassword must not be empty"},
        {"empty current", R"({"currentPassword":"","newPassword":")" + kOtherPassword + "\"}",
         "Current password is invalid or password update failed"},
        {"wrong current", R"({"currentPassword":"nope","newPassword":")" + kOtherPassword + "\"}",
         "Current password is invalid or password update failed"},
    };
    for (const auto& c : refusals) {
        auto r = callAs(t1, "POST", "api/auth/change-password", c.body);
        EXPECT_EQ(r.status, 400u) << c.name;
        EXPECT_EQ(json::parse(r.body).at("error").as_string(), c.error) << c.name;
    }
    auto weak = callAs(t1, "POST", "api/auth/change-password", R"({"currentPassword":"x","newPassword":"abc"})");
    EXPECT_EQ(weak.status, 400u);
    // Seven requests were refused so far, but only two such lines may appear. That matches the two
    // rows that end with the message about an invalid current password.
    EXPECT_EQ(countOf(logText(), "Auth change-password failed for user 'alice'"), 2);

    const std::string body = R"({"currentPassword":")" + kPassword + R"(","newPassword":")" + kOtherPassword + "\"}";
    // Sent with t2, so the loop below also proves that the session making the change is ended
    // along with the other two.
    auto ok = callAs(t2, "POST", "api/auth/change-password", body);
    ASSERT_EQ(ok.status, 200u) << ok.body;
    EXPECT_EQ(ok.body, R"({"status":"ok"})");
    EXPECT_NE(logText().find("Auth change-password success for user 'alice' (revokedSessions=3)"), std::string::npos);
    for (const auto& t : {t1, t2, t3}) EXPECT_EQ(callAs(t, "POST", "api/auth/logout").status, 401u);
    EXPECT_EQ(callAs(bob, "POST", "api/auth/logout").status, 200u);  // other users keep theirs
    // The old password must stop working at once, and the new one must work without a restart.
    EXPECT_EQ(login(basicAuth("alice", kPassword)).status, 401u);
    EXPECT_EQ(login(basicAuth("alice", kOtherPassword)).status, 200u);
    const auto& users = store_->getConfig()->userList();
    EXPECT_FALSE(users[0].password);
    EXPECT_NE(readFile(path_).find(*users[0].passwordHash), std::string::npos);
}

TEST_F(AuthEndpoints, LogoutEndsOnlyTheCallingToken) {
    startWithUsers({userJson("alice", kPassword, kAllRoles)});
    const std::string a = loginToken("alice", kPassword);
    const std::string b = loginToken("alice", kPassword);
    auto r = callAs(a, "POST", "api/auth/logout");
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_NE(logText().find("Auth logout for user 'alice' (revoked=true)"), std::string::npos);
    // The token is already dead, so a second logout is refused like any other call without a
    // session.
    EXPECT_EQ(callAs(a, "POST", "api/auth/logout").status, 401u);
    // The second session of the same user still works, unlike after a password change.
    EXPECT_EQ(callAs(b, "GET", "api/v2/management/users").status, 200u);
}

TEST_F(AuthEndpoints, EveryProtectedRouteRefusesBeforeReadingTheBody) {
    startWithUsers({});
    // Taken straight from the auth service because no user is configured. The token is valid but
    // carries no role, which is what separates 403 from 401 below.
    const std::string noRole = auth_->getOrCreateTokenForUser("nobody", {});
    int protectedRoutes = 0;
    // Walks the routes that the server has really registered, so a new route is tested without
    // being added to a list here.
    for (const auto& route : server_->router().routes()) {
        using Kind = orv::platform::RoleRequirement::Kind;
        if (route.roles.kind() == Kind::Public) continue;
        ++protectedRoutes;
        std::string path = route.pattern;
        // Puts "x" in place of each {name} part. In "a/{b}/c" the braces are at 2 and 4, so 4 - 2
        // + 1 = 3 characters are replaced and "a/x/c" remains. The loop ends because "x" brings in
        // no new brace.
        for (auto p = path.find('{'); p != std::string::npos; p = path.find('{'))
            path.replace(p, path.find('}', p) - p + 1, "x");
        const std::string method(boost::beast::http::to_string(route.method));
        for (const bool withToken : {false, true}) {
            // Such a route accepts any valid token, so this one would pass and the server would go
            // on to wait for the body.
            if (withToken && route.roles.kind() == Kind::AnyAuthenticated) continue;
            orv::test::RawHttpClient client(port_);
            // Announces 2,000,000 bytes, of which one is sent, so the answer can only come in time
            // if the body is not awaited.
            std::string head = method + " /Orventis-Bridge/" + path +
                               " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n";
            if (withToken) head += "Authorization: Bearer " + noRole + "\r\n";
            client.send(head + "\r\n{");
            auto r = client.read(std::chrono::seconds(5));
            ASSERT_TRUE(r) << method << " " << path;
            EXPECT_EQ(r->status, withToken ? 403u : 401u) << method << " " << path;
            EXPECT_TRUE(r->body.empty()) << method << " " << path;
        }
    }
    // A fixed number, so that a route which becomes public by mistake is noticed and not just
    // skipped. It has to be changed when a protected route is added or removed.
    EXPECT_EQ(protectedRoutes, 7);
}

TEST_F(AuthEndpoints, NoLogLineCarriesATokenOrAPassword) {
    start(configWith(R"({"users":[]})"));
    startServer();
    ASSERT_EQ(call("POST", "api/auth/setup", R"({"username":"admin","password":")" + kPassword + "\"}").status, 200u);
    const std::string token = loginToken("admin", kPassword);
    ASSERT_FALSE(token.empty());
    // The line break in the name tries to start a log line of its own.
    login(basicAuth("admin\r\nforged line", "Wrong-pass-1"));
    callAs(token, "POST", "api/v2/management/users",
           R"({"username":"bob","password":")" + kOtherPassword + R"(","roles":["ledcontrol"]})");
    // This new password is kPassword with an x added, so the search for kPassword below would find
    // it as well.
    callAs(token, "PUT", "api/v2/management/users/bob/password", R"({"password":")" + kPassword + "x\"}");
    callAs(token, "POST", "api/auth/change-password",
           R"({"currentPassword":")" + kPassword + R"(","newPassword":")" + kOtherPassword + "\"}");
    auth_->dumpActiveSessionsToLog();
    const std::string log = logText();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(kOtherPassword), std::string::npos);
    EXPECT_EQ(log.find("\nforged line"), std::string::npos);
    // The name is logged with its line break written out as the four characters \r\n, so it stays
    // on one line.
    EXPECT_NE(log.find("Auth login failed for user 'admin\\r\\nforged line'"), std::string::npos) << log;
}
