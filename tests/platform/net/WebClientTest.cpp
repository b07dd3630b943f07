/*
 * Runs the web client against servers on loopback addresses and checks answers, limits, timeouts
 * and certificate rules. A provider hands out two clients, one that follows redirects and one for
 * streaming that leaves them to its caller. Requests run on the fixture's executors while the test
 * thread waits on a future, so values set in callbacks are read only after the answer has arrived.
 * Failures come back as text in the response's error field, which is what most checks look at.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <future>

#include "FakeController.hpp"
#include "FakeUpdateServer.hpp"
#include "platform/net/WebClientProvider.hpp"
#include "support/Eventually.hpp"
#include "support/Files.hpp"
#include "support/LoopbackAddresses.hpp"
#include "support/SmallExecutors.hpp"
#include "support/TempDir.hpp"

namespace orv::test {
namespace {

using platform::WebClient;
using platform::WebClientProvider;
using tools::FakeController;

// Blocks until the answer is there, so it must not be called from the event loop that has to serve
// the request; the wait would never end.
WebClient::Response fetch(WebClient& client, WebClient::Request r) {
    return client.asyncSend(std::move(r), boost::asio::use_future).get();
}

// A provider made in a test body is destroyed before TearDown stops the executors. The members go
// in reverse order, so the fake servers outlast the executors.
class WebClientTest : public ::testing::Test {
protected:
    FakeController fakes{2};
    platform::Executors executors{smallExecutors(3)};
    void TearDown() override { executors.stop(); }
};

// The redirect gives only a path, so the client has to complete it with the host of the first
// request, and effectiveUrl shows the result. ok() tells that an answer arrived, not that its
// status is a success: the 302 that is not followed is ok as well.
TEST_F(WebClientTest, WholeAnswerAndRedirectsOfTheWebClient) {
    auto& d = fakes.add();
    FakeController::Behaviour manifest;
    manifest.body = R"({"releases":[]})";
    manifest.contentType = "application/json";
    d.setBehaviour("/manifest.json", manifest);
    FakeController::Behaviour moved;
    moved.status = 302;
    moved.body = "";
    moved.headers = {{"Location", "/manifest.json"}};
    d.setBehaviour("/old", moved);
    WebClientProvider provider(executors);
    auto r = fetch(provider.getWebClient(), {"GET", "http://" + d.address() + "/manifest.json"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"releases":[]})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto followed = fetch(provider.getWebClient(), {"GET", "http://" + d.address() + "/old"});
    ASSERT_TRUE(followed.ok()) << followed.error;
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.effectiveUrl, "http://" + d.address() + "/manifest.json");
    // The streaming client leaves redirects to its caller.
    auto notFollowed = fetch(provider.getHttpClient(), {"GET", "http://" + d.address() + "/old"});
    ASSERT_TRUE(notFollowed.ok());
    EXPECT_EQ(notFollowed.status, 302);
    EXPECT_EQ(notFollowed.header("Location"), "/manifest.json");
}

TEST_F(WebClientTest, StreamedDownloadAndSizeLimit) {
    auto& d = fakes.add();
    FakeController::Behaviour file;
    file.body = std::string(300000, 'z');
    d.setBehaviour("/fw.bin", file);
    WebClientProvider provider(executors);
    std::size_t got = 0;
    int pieces = 0;
    auto r = provider.getHttpClient()
                 .asyncStream(
                     {"GET", "http://" + d.address() + "/fw.bin"},
                     [&](std::string_view chunk) {
                         got += chunk.size();
                         ++pieces;
                         return true;
                     },
                     boost::asio::use_future)
                 .get();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(got, 300000u);
    // How the body is cut into pieces depends on the network, so only the total is exact.
    EXPECT_GE(pieces, 1);
    // The callback took the data, so it must not be collected in the response a second time.
    EXPECT_TRUE(r.body.empty());
    WebClient::Request limited{"GET", "http://" + d.address() + "/fw.bin"};
    limited.maxBodyBytes = 1000;
    auto tooBig = fetch(provider.getWebClient(), limited);
    EXPECT_FALSE(tooBig.ok());
    EXPECT_NE(tooBig.error.find("exceeds"), std::string::npos);
    EXPECT_TRUE(tooBig.tooLarge);
    // The limit itself is still allowed: a body of exactly 300000 bytes passes and is not marked
    // as too large.
    limited.maxBodyBytes = 300000;
    const auto exact = fetch(provider.getWebClient(), limited);
    EXPECT_TRUE(exact.ok()) << exact.error;
    EXPECT_FALSE(exact.tooLarge);
}

TEST_F(WebClientTest, ConnectTimeoutAndRefusal) {
    auto& stalled = fakes.add();
    stalled.setStalled();
    WebClient::Options o;
    // The lower bound of 250 below leaves room for timer rounding, and the upper one of 2000 for a
    // busy machine while still showing that the short timeout was the one used.
    o.connectTimeout = std::chrono::milliseconds(300);
    WebClient client(executors.eventLoop(0).get_executor(), o);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fetch(client, {"GET", "http://" + stalled.address() + "/x"});
    const auto took = msBetween(t0, std::chrono::steady_clock::now());
    EXPECT_FALSE(r.ok());
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2000);
    auto refused = fetch(client, {"GET", "http://" + FakeController::unusedAddress() + "/x"});
    EXPECT_FALSE(refused.ok());
    auto unsupported = fetch(client, {"GET", "file:///etc/passwd"});
    EXPECT_FALSE(unsupported.ok());
}

// An HTTPS server on loopback with a self-signed certificate: the client must refuse it.
TEST_F(WebClientTest, HttpsCertificateIsAlwaysChecked) {
    if (std::system("command -v openssl > /dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    const auto key = (dir.path() / "key.pem").string();
    const auto cert = (dir.path() / "cert.pem").string();
    // The output is thrown away to keep the test log readable; the exit status checked next tells
    // whether the files were made.
    const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                            " -out " + cert + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    // An address of this test's own: a port picked from the process id could be one another
    // test holds just then.
    const std::string host = orv::test::LoopbackAddresses::next();
    const std::string port = "8443";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execlp("openssl", "openssl", "s_server", "-accept", (host + ":" + port).c_str(), "-cert", cert.c_str(), "-key",
                 key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
        // Reached only if openssl could not be started. _Exit skips the exit handlers and stream
        // flushing that the child inherited from the test program.
        std::_Exit(127);
    }
    WebClientProvider provider(executors);
    WebClient::Response r;
    // The server needs a moment before it listens. With 50 tries and 100 ms between them the test
    // waits about five seconds before it gives up.
    for (int attempt = 0; attempt < 50; ++attempt) {
        r = fetch(provider.getWebClient(), {"GET", "https://" + host + ":" + port + "/"});
        // Without its first letter the word matches both "Connect" and "connect". Any other error,
        // or none, means that something answered, and the loop ends with that response.
        if (r.error.find("onnect") == std::string::npos) break;  // server up
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(r.ok());
    // A server that never came up would also give a failed response, so the error has to name the
    // certificate for the test to count.
    EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
}

// After cleanup the provider still hands out a client, and a request on it must finish with an
// error instead of leaving the caller waiting.
TEST_F(WebClientTest, ClosedClientRefusesRequests) {
    WebClientProvider provider(executors);
    provider.cleanup();
    auto r = fetch(provider.getWebClient(), {"GET", "http://127.0.0.1/"});
    EXPECT_EQ(r.error, "Client closed");
}

WebClient::Request get(const std::string& url) {
    WebClient::Request r;
    r.url = url;
    return r;
}

TEST_F(WebClientTest, StreamsToAFileWithTheLimitCountedWhileReceiving) {
    auto& d = fakes.add();
    FakeController::Behaviour file;
    file.body = std::string(300000, 'z');
    d.setBehaviour("/bundle.zip", file);
    WebClientProvider provider(executors);
    TempDir dir;
    const auto path = dir.path() / "out.bin";
    struct Row {
        // Goes into maxBodyBytes, where 0 means no limit, as the first row shows.
        std::size_t limit;
        // Here 0 is a real limit that allows no body at all, unlike in the field above; the last
        // row depends on this difference.
        std::size_t headLimit;  // set by the head check; SIZE_MAX: leave
        bool ok;
        // An upper bound for a refused body, since how much was written before the stop is not
        // fixed.
        std::size_t written;
    };
    for (const Row& row : {Row{0, SIZE_MAX, true, 300000}, Row{300000, SIZE_MAX, true, 300000},
                           Row{1000, SIZE_MAX, false, 1000}, Row{0, 299999, false, 299999}, Row{0, 0, false, 0}}) {
        SCOPED_TRACE(std::to_string(row.limit) + "/" + std::to_string(row.headLimit));
        // O_TRUNC empties the file between rows; otherwise the 300000 bytes of an earlier row
        // would break the size check of the next.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        auto r = get("http://" + d.address() + "/bundle.zip");
        r.bodyFd = fd;
        r.maxBodyBytes = row.limit;
        long seenStatus = 0;
        // Called with the status and headers before the body. It may set a limit of its own
        // through the reference, and an empty string lets the transfer go on.
        r.headCheck = [&](const WebClient::Response& head, std::optional<std::size_t>& limit) {
            seenStatus = head.status;
            EXPECT_EQ(head.header("Content-Length"), "300000");
            if (row.headLimit != SIZE_MAX) limit = row.headLimit;
            return std::string();
        };
        auto resp = fetch(provider.getHttpClient(), r);
        ::close(fd);
        EXPECT_EQ(resp.ok(), row.ok) << resp.error;
        EXPECT_EQ(seenStatus, 200);
        EXPECT_TRUE(resp.body.empty());
        // Nothing past the limit may reach the file, even when the transfer fails. With a limit of
        // 299999 a single byte too many is enough to fail it.
        EXPECT_LE(std::filesystem::file_size(path), row.written);
        if (row.ok) EXPECT_EQ(readFile(path), file.body);
        else EXPECT_NE(resp.error.find("exceeds"), std::string::npos) << resp.error;
    }
}

TEST_F(WebClientTest, AHeadCheckRefusesBeforeTheBodyAndCancelEndsATransfer) {
    auto& d = fakes.add();
    FakeController::Behaviour file;
    file.body = std::string(1 << 20, 'z');
    d.setBehaviour("/big", file);
    FakeController::Behaviour silent;
    silent.action = FakeController::Action::Silent;
    d.setBehaviour("/silent", silent);
    WebClientProvider provider(executors);
    std::size_t got = 0;
    auto r = get("http://" + d.address() + "/big");
    // Any text returned here ends the transfer and becomes the error of the response, so the body
    // callback must never see a byte.
    r.headCheck = [](const WebClient::Response& head, std::optional<std::size_t>&) {
        return "refused " + std::to_string(head.status);
    };
    auto resp = provider.getHttpClient()
                    .asyncStream(
                        r,
                        [&](std::string_view c) {
                            got += c.size();
                            return true;
                        },
                        boost::asio::use_future)
                    .get();
    EXPECT_EQ(resp.error, "refused 200");
    EXPECT_EQ(got, 0u);
    std::promise<WebClient::Response> done;
    const auto id = provider.getHttpClient().send(get("http://" + d.address() + "/silent"),
                                                  [&](WebClient::Response x) { done.set_value(std::move(x)); });
    // Gives the request time to get going, so that cancel meets a transfer that is waiting for its
    // answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    provider.getHttpClient().cancel(id);
    auto future = done.get_future();
    // The wait has an end, so a cancel that never calls back shows up as a failed check and not as
    // a hanging test.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get().error, "Cancelled");
}

// The server takes the request and then stays silent, so the connect timeout cannot end this; only
// the idle timeout can. The error repeats the time that was set.
TEST_F(WebClientTest, IdleTimeoutEndsASilentAnswer) {
    auto& d = fakes.add();
    FakeController::Behaviour silent;
    silent.action = FakeController::Action::Silent;
    d.setBehaviour("/silent", silent);
    WebClientProvider provider(executors);
    auto r = get("http://" + d.address() + "/silent");
    r.idleTimeout = std::chrono::milliseconds(300);
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = fetch(provider.getHttpClient(), r);
    EXPECT_EQ(resp.error, "No data received for 300 ms");
    EXPECT_GE(msBetween(t0, std::chrono::steady_clock::now()), 250);
}

// HTTPS peers with a CA made here: trusted only through caFile; host names still checked;
// "https" only and a bounded number of redirects when asked.
TEST_F(WebClientTest, ExtraTrustAnchorHttpsOnlyAndRedirectLimit) {
    if (std::system("command -v openssl > /dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    const std::string d = dir.path().string();
    // The brackets make the redirection cover the whole command, also when it is two commands
    // joined with &&.
    auto sh = [](const std::string& c) { return std::system(("(" + c + ") > /dev/null 2>&1").c_str()); };
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    ASSERT_EQ(sh("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 1 -subj /CN=t-ca" +
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"),
              0);
    for (const std::string ip : {"127.0.70.3", "127.0.70.4"}) {
        // Addresses are matched against the subjectAltName. It is passed as an extension file when
        // signing, because openssl x509 does not take extensions over from the request unless told
        // to.
        writeFile(dir.path() / (ip + ".cnf"), "subjectAltName=IP:" + ip + "\n");
        ASSERT_EQ(sh("openssl req" + ec + "-keyout " + d + "/" + ip + ".key -out " + d + "/" + ip + ".csr -subj /CN=" + ip +
                     " && openssl x509 -req -in " + d + "/" + ip + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                     "/ca.key -CAcreateserial -days 1 -out " + d + "/" + ip + ".pem -extfile " + d + "/" + ip + ".cnf"),
                  0);
    }
    tools::FakeUpdateServer good("127.0.70.3", 443, d + "/127.0.70.3.pem", d + "/127.0.70.3.key");
    tools::FakeUpdateServer wrongName("127.0.70.4", 443, d + "/127.0.70.3.pem", d + "/127.0.70.3.key");
    tools::FakeUpdateServer::Route hello;
    hello.body = "hello";
    good.set("/hello", hello);
    good.set("/loop", tools::FakeUpdateServer::redirect("/loop"));
    // Same host and port, only the scheme differs, so a refusal further down can only be about
    // http.
    good.set("/to-http", tools::FakeUpdateServer::redirect("http://127.0.70.3:443/hello"));
    wrongName.set("/hello", hello);

    // The same server without the CA file: the certificate must not be accepted just because it is
    // well formed.
    WebClientProvider plain(executors);
    auto untrusted = fetch(plain.getWebClient(), get(good.baseUrl() + "/hello"));
    EXPECT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << untrusted.error;

    WebClientProvider trusting(executors, d + "/ca.pem");
    auto ok = fetch(trusting.getWebClient(), get(good.baseUrl() + "/hello"));
    ASSERT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(ok.body, "hello");
    auto mismatch = fetch(trusting.getWebClient(), get(wrongName.baseUrl() + "/hello"));
    EXPECT_FALSE(mismatch.ok()) << "the host name is still checked";

    auto loop = get(good.baseUrl() + "/loop");
    loop.maxRedirects = 5;
    // Drops the requests recorded so far, so that the count below covers the loop alone; the
    // routes are then set up again.
    good.clear();
    good.set("/loop", tools::FakeUpdateServer::redirect("/loop"));
    good.set("/to-http", tools::FakeUpdateServer::redirect("http://127.0.70.3:443/hello"));
    auto looped = fetch(trusting.getWebClient(), loop);
    EXPECT_FALSE(looped.ok());
    EXPECT_EQ(good.requests().size(), 6u) << "the first request and five redirects";

    auto toHttp = get(good.baseUrl() + "/to-http");
    toHttp.httpsOnly = true;
    auto refused = fetch(trusting.getWebClient(), toHttp);
    EXPECT_FALSE(refused.ok());
    // The 302 shows that the first https request was answered and that the step to http was what
    // got refused.
    EXPECT_EQ(refused.status, 302);
    // Here the first address is already http, so the rule must hold for the request itself and not
    // just for redirects.
    auto plainHttp = get("http://127.0.70.3:443/hello");
    plainHttp.httpsOnly = true;
    EXPECT_FALSE(fetch(trusting.getWebClient(), plainHttp).ok());
}

}  // namespace
}  // namespace orv::test
