// The web client's files as the real executable serves them over HTTP: media types, caching,
// security headers, what is not reachable (in every encoding of a way out), and the root redirect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeProcess.hpp"

namespace {

using namespace orv::test;

// Checks the served files by sending raw requests to one bridge process that the tests of the
// suite share. Each request goes through a common helper that opens its own connection, so no test
// depends on a connection left by another. The tests only read from the bridge, which is why
// sharing it works and why they can run in any order. This policy text is compared whole with the
// header, so a directive that is added, dropped or moved must be changed here too.
constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "worker-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Holds the shared bridge in a static pointer, since the suite hooks are static and run once
// around all the tests rather than around each one.
class WebFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bridge_ = new BridgeProcess();
        ASSERT_TRUE(bridge_->waitUntilListening()) << readFile(bridge_->dir / "stdout.txt");
    }
    static void TearDownTestSuite() {
        // The bridge must live until the last test has finished, because every request takes its
        // port from this object.
        delete bridge_;
        bridge_ = nullptr;
    }
    // Takes the complete target, root path included. The encoded targets used further down test
    // something only if they reach the bridge exactly as written. Without a reply the failure is
    // recorded and a default response returned, so the caller's loop goes on to its other cases.
    static RawResponse get(const std::string& target, const std::string& method = "GET") {
        RawHttpClient c(bridge_->port);
        auto r = c.roundTrip(RawHttpClient::request(method, target));
        EXPECT_TRUE(r) << method << " " << target;
        return r ? *r : RawResponse{};
    }
    static BridgeProcess* bridge_;
};

BridgeProcess* WebFilesTest::bridge_ = nullptr;

TEST_F(WebFilesTest, EveryFileHasItsTypeCachingAndHeaders) {
    struct Case {
        std::string path, type, cache;
    };
    // Paths are relative to the root path, so the empty one asks for the page. Page, scripts,
    // styles and manifest carry no-cache, which lets a browser store them but makes it ask again
    // before use; the icons and images may be reused for 86400 seconds, one day. A new file needs
    // a row here to be covered.
    const std::vector<Case> cases = {
        {"", "text/html;charset=UTF-8", "no-cache"},
        {"index.html", "text/html;charset=UTF-8", "no-cache"},
        {"scripts.js", "text/javascript;charset=UTF-8", "no-cache"},
        {"js/shell.js", "text/javascript;charset=UTF-8", "no-cache"},
        {"js/api.js", "text/javascript;charset=UTF-8", "no-cache"},
        {"js/cards/registry.js", "text/javascript;charset=UTF-8", "no-cache"},
        {"stressTestWorker.js", "text/javascript;charset=UTF-8", "no-cache"},
        {"styles.css", "text/css;charset=UTF-8", "no-cache"},
        {"site.webmanifest", "application/manifest+json", "no-cache"},
        {"favicon.ico", "image/x-icon", "max-age=86400"},
        {"favicon-16x16.png", "image/png", "max-age=86400"},
        {"favicon-32x32.png", "image/png", "max-age=86400"},
        {"apple-touch-icon.png", "image/png", "max-age=86400"},
        {"android-chrome-192x192.png", "image/png", "max-age=86400"},
        {"android-chrome-512x512.png", "image/png", "max-age=86400"},
        {"app_logo/ascii-art-text%20(4).png", "image/png", "max-age=86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = get("/Orventis-Bridge/" + c.path);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("content-type"), c.type);
        EXPECT_EQ(r.header("cache-control"), c.cache);
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        // The policy is expected on every file, images included, not just on the page.
        EXPECT_EQ(r.header("content-security-policy"), kCsp);
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
        EXPECT_FALSE(r.body.empty());
    }
    // The root path is the page itself; a query changes nothing.
    EXPECT_EQ(get("/Orventis-Bridge/").body, get("/Orventis-Bridge/index.html").body);
    const auto withQuery = get("/Orventis-Bridge/scripts.js?v=1700000000000");
    EXPECT_EQ(withQuery.status, 200u);
    EXPECT_EQ(withQuery.body, get("/Orventis-Bridge/scripts.js").body);
    // The images have the sizes the page and manifest announce (PNG width and height at bytes 16..23).
    auto pngSize = [](const std::string& b) {
        // Reads four bytes with the highest first, as PNG stores numbers: 00 00 03 71 gives 3 *
        // 256 + 113 = 881. The cast to unsigned char matters where char is signed, since the byte
        // B4 of a width of 180 would otherwise widen to FFFFFFB4.
        auto be = [&](std::size_t i) {
            return (unsigned(static_cast<unsigned char>(b[i])) << 24) |
                   (unsigned(static_cast<unsigned char>(b[i + 1])) << 16) |
                   (unsigned(static_cast<unsigned char>(b[i + 2])) << 8) | unsigned(static_cast<unsigned char>(b[i + 3]));
        };
        // The last byte read is number 23, so a longer body is enough. A shorter one gives 0 by 0,
        // which matches no expected size.
        return b.size() > 24 ? std::make_pair(be(16), be(20)) : std::make_pair(0u, 0u);
    };
    EXPECT_EQ(pngSize(get("/Orventis-Bridge/app_logo/ascii-art-text%20(4).png").body), std::make_pair(881u, 72u));
    EXPECT_EQ(pngSize(get("/Orventis-Bridge/apple-touch-icon.png").body), std::make_pair(180u, 180u));
    EXPECT_EQ(pngSize(get("/Orventis-Bridge/android-chrome-512x512.png").body), std::make_pair(512u, 512u));
}

// No token is sent, and the status is left open on purpose: the headers must be there whether the
// route answers or refuses. The check against 0 only tells a real reply from a missing one.
TEST_F(WebFilesTest, ApiAnswersAreNeverStored) {
    for (const std::string target : {"/Orventis-Bridge/api/auth/info", "/Orventis-Bridge/api/v2/management/users"}) {
        SCOPED_TRACE(target);
        const auto r = get(target);
        EXPECT_NE(r.status, 0u);
        EXPECT_EQ(r.header("cache-control"), "no-store");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
}

TEST_F(WebFilesTest, NothingOutsideTheClientFilesIsReachable) {
    // Three steps up from this source file is the project root, so the test needs the source tree
    // at run time. The key's text serves as the marker that must not show up in a body.
    const std::string key = readFile(fs::path(__FILE__).parent_path().parent_path().parent_path() / "resources" / "keys" /
                                     "bridge-self-update.ed25519.public.hex");
    // An empty marker would be found at position 0 of every body and make each search below fail
    // for the wrong reason.
    ASSERT_FALSE(key.empty());
    // Covers near misses of real names, resources that are not client files, and parent steps
    // written plainly, percent-encoded once or twice (%252e decodes to %2e), with backslashes and
    // as overlong UTF-8. Two kinds of entry are easy to misread: app_logo/%2e%2e/index.html would
    // resolve to a page that exists, yet must still be 404, so parent steps are refused rather
    // than resolved; and directories get no listing, with or without the slash.
    const std::vector<std::string> targets = {
        "nothing.html",
        "index.htm",
        "index.html/",
        "Index.html",
        "bridge-build.properties",
        "orv_bridge_banner.txt",
        "keys/bridge-self-update.ed25519.public.hex",
        "web/index.html",
        "../resources/keys/bridge-self-update.ed25519.public.hex",
        "%2e%2e/keys/bridge-self-update.ed25519.public.hex",
        "%2E%2E/keys/bridge-self-update.ed25519.public.hex",
        "..%2fkeys%2fbridge-self-update.ed25519.public.hex",
        "..%2Fkeys%2Fbridge-self-update.ed25519.public.hex",
        "%2e%2e%2fkeys%2fbridge-self-update.ed25519.public.hex",
        "%252e%252e/keys/bridge-self-update.ed25519.public.hex",
        "%252e%252e%252fkeys%252fbridge-self-update.ed25519.public.hex",
        "..%5ckeys%5cbridge-self-update.ed25519.public.hex",
        "..\\keys\\bridge-self-update.ed25519.public.hex",
        "%c0%ae%c0%ae/keys/bridge-self-update.ed25519.public.hex",
        "%c0%af..%c0%afkeys/bridge-self-update.ed25519.public.hex",
        ".%2e/keys/bridge-self-update.ed25519.public.hex",
        "app_logo/%2e%2e/%2e%2e/keys/bridge-self-update.ed25519.public.hex",
        "%2e%2e/web/index.html",
        "app_logo/%2e%2e/index.html",
        "%2fetc%2fpasswd",
        "/etc/passwd",
        "index.html%00.png",
        "app_logo",
        "app_logo/",
        "js",
        "js/",
        "js/cards/%2e%2e/%2e%2e/index.html",
        "api/",
        "api/v2/nothing",
        "openapi.json",
        "swagger-ui.html",
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t);
        const auto r = get("/Orventis-Bridge/" + t);
        EXPECT_EQ(r.status, 404u);
        // The body is searched as well as the status, since an error page could still carry the
        // content.
        EXPECT_EQ(r.body.find(key), std::string::npos);
        EXPECT_EQ(r.body.find("bridge.version"), std::string::npos);
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
    // A way out that leaves the root path lands outside everything the bridge serves.
    for (const std::string t : {"/Orventis-Bridge/../resources/orv_bridge_banner.txt",
                                "/keys/bridge-self-update.ed25519.public.hex", "/web/index.html", "/index.html"}) {
        SCOPED_TRACE(t);
        const auto r = get(t);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body.find(key), std::string::npos);
    }
}

// A method the files do not take is answered with 404, as if nothing were there, rather than with
// 405.
TEST_F(WebFilesTest, OnlyGetAndHeadReachTheFiles) {
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const auto r = get("/Orventis-Bridge/index.html", method);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body.find("<html"), std::string::npos);
    }
}

TEST_F(WebFilesTest, RootWithoutSlashIsRedirected) {
    struct Case {
        std::string method, target;
        unsigned status;
    };
    // The method does not matter for the redirect, but the case of the path does.
    const std::vector<Case> cases = {
        {"GET", "/Orventis-Bridge", 301},
        {"GET", "/Orventis-Bridge?x=1", 301},
        {"POST", "/Orventis-Bridge", 301},
        {"GET", "/orventis-bridge", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto r = get(c.target, c.method);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        if (c.status == 301) {
            // The location is the bare root path even for the target with ?x=1, so the query is
            // dropped.
            EXPECT_EQ(r.header("location"), "/Orventis-Bridge/");
        }
    }
}

}  // namespace
