#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "FakeController.hpp"
#include "support/Eventually.hpp"
#include "support/SmallExecutors.hpp"
#include "support/TempDir.hpp"
#include "platform/net/WebClientProvider.hpp"

namespace orv::test {
namespace {

using platform::WebClient;
using platform::WebClientProvider;
using tools::FakeController;

WebClient::Response fetch(WebClient& client, WebClient::Request r) {
    return client.asyncSend(std::move(r), boost::asio::use_future).get();
}

class WebClientTest : public ::testing::Test {
protected:
    FakeController fakes{2};
    platform::Executors executors{smallExecutors(3)};
    void TearDown() override { executors.stop(); }
};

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
                 .asyncStream({"GET", "http://" + d.address() + "/fw.bin"},
                              [&](std::string_view chunk) {
                                  got += chunk.size();
                                  ++pieces;
                                  return true;
                              },
                              boost::asio::use_future)
                 .get();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(got, 300000u);
    EXPECT_GE(pieces, 1);
    EXPECT_TRUE(r.body.empty());
    WebClient::Request limited{"GET", "http://" + d.address() + "/fw.bin"};
    limited.maxBodyBytes = 1000;
    auto tooBig = fetch(provider.getWebClient(), limited);
    EXPECT_FALSE(tooBig.ok());
    EXPECT_NE(tooBig.error.find("exceeds"), std::string::npos);
}

TEST_F(WebClientTest, ConnectTimeoutAndRefusal) {
    auto& stalled = fakes.add();
    stalled.setStalled();
    WebClient::Options o;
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
    const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                            " -out " + cert + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    const std::string port = std::to_string(20000 + ::getpid() % 20000);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + port).c_str(), "-cert", cert.c_str(),
                 "-key", key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    WebClientProvider provider(executors);
    WebClient::Response r;
    for (int attempt = 0; attempt < 50; ++attempt) {
        r = fetch(provider.getWebClient(), {"GET", "https://127.0.0.1:" + port + "/"});
        if (r.error.find("onnect") == std::string::npos) break;  // server up
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
}

TEST_F(WebClientTest, ClosedClientRefusesRequests) {
    WebClientProvider provider(executors);
    provider.cleanup();
    auto r = fetch(provider.getWebClient(), {"GET", "http://127.0.0.1/"});
    EXPECT_EQ(r.error, "Client closed");
}

}  // namespace
}  // namespace orv::test
