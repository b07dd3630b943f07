// Where the self-update fetches may be redirected, against update servers on the non-loopback
// addresses of the namespace netns-run.sh gives the program, and a server on its loopback
// address that must never be asked.
#include "../SelfUpdateFixture.hpp"
#include "support/RedirectTargets.hpp"

namespace orv::selfupdate_test {
namespace {

using Route = tools::FakeUpdateServer::Route;
using test::RedirectTargets;

// Checks that a redirected manifest or bundle fetch is followed or refused as the table of targets
// says. Three servers listen on port 443: the one the service is pointed at, another on a second
// address, and one on loopback that counts its connections.
class SelfUpdateRedirectTest : public SelfUpdateFixture {
protected:
    // The fixture's loopback server and client give way to servers on the namespace's addresses.
    void SetUp() override {
        // Comes before the servers start, because their addresses exist only inside the namespace;
        // a skipped set-up also skips the test body.
        if (!RedirectTargets::inNamespace()) GTEST_SKIP() << "runs only through tests/inventory/netns-run.sh";
        SelfUpdateFixture::SetUp();
        server->stop();
        server = std::make_unique<tools::FakeUpdateServer>(RedirectTargets::kFirstIp, 443, ca.certFile, ca.keyFile);
        other = std::make_unique<tools::FakeUpdateServer>(RedirectTargets::kOtherIp, 443, ca.certFile, ca.keyFile);
        loopback = std::make_unique<tools::FakeUpdateServer>("127.0.0.1", 443, ca.certFile, ca.keyFile);
        // The old client is shut down before it is replaced; the new one trusts the CA that signed
        // the certificates of all three servers.
        web->cleanup();
        web = std::make_unique<platform::WebClientProvider>(*executors, ca.caFile);
        setManifestUrl(server->baseUrl() + "/bridge/manifest.json");
    }

    // The manifest and the bundle of `release` on every server, both also under "/moved/".
    void publishEverywhere() {
        // All servers offer good content, so a refusal comes from the redirect rule and not from a
        // missing file.
        for (auto* s : {server.get(), other.get(), loopback.get()}) {
            publish(*s, key, {release});
            Route moved;
            moved.body = release.bundle;
            s->set("/moved/" + release.filename, moved);
            Route manifest;
            manifest.body = boost::json::serialize(boost::json::object{{"releases", boost::json::array{release.json(key)}}});
            s->set("/moved/manifest.json", manifest);
        }
    }

    // One certificate names the three addresses, so a forbidden fetch from loopback would not be
    // stopped by a name mismatch.
    TestCa ca{std::vector<std::string>{RedirectTargets::kFirstIp, RedirectTargets::kOtherIp, "127.0.0.1"}};
    Release release{"2.3.0", "orventis-bridge-2.3.0.zip", buildZip(goodBundle())};
    std::unique_ptr<tools::FakeUpdateServer> other, loopback;
};

TEST_F(SelfUpdateRedirectTest, BundleRedirects) {
    auto& s = makeService("2.2.7");
    const std::string address = server->baseUrl() + "/bridge/" + release.filename;
    for (const auto& row : RedirectTargets::of(release.filename)) {
        SCOPED_TRACE(row.name);
        publishEverywhere();
        // Must follow publishEverywhere(), which puts the plain bundle back on this route and
        // would overwrite the redirect.
        server->set("/bridge/" + release.filename, tools::FakeUpdateServer::redirect(row.location));
        std::string failure;
        try {
            s.downloadVersion("2.3.0");
        } catch (const SelfUpdateService::IoException& e) {
            failure = e.what();
        }
        if (row.refusal.empty()) {
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(s.isVersionStaged("2.3.0"));
        } else {
            // rfind(text, 0) == 0 means "starts with", so whatever follows the refusal text is
            // left open.
            EXPECT_EQ(failure.rfind("Failed downloading " + address + ": " + row.refusal, 0), 0u) << failure;
            EXPECT_FALSE(s.isVersionStaged("2.3.0"));
        }
    }
    // Counts connections rather than requests, so even a contact that sends no request fails the
    // test.
    EXPECT_EQ(loopback->connections(), 0u);
}

TEST_F(SelfUpdateRedirectTest, ManifestRedirects) {
    auto& s = makeService("2.2.7");
    for (const auto& row : RedirectTargets::of("manifest.json")) {
        SCOPED_TRACE(row.name);
        publishEverywhere();
        server->set("/bridge/manifest.json", tools::FakeUpdateServer::redirect(row.location));
        std::string failure;
        try {
            EXPECT_FALSE(s.checkManifest().releases.empty());
        } catch (const SelfUpdateService::IoException& e) {
            failure = e.what();
        }
        // An empty refusal marks a row whose redirect must be followed. Here the message starts
        // with the refusal itself, without the address prefix of the bundle case.
        if (row.refusal.empty()) EXPECT_EQ(failure, "");
        else EXPECT_EQ(failure.rfind(row.refusal, 0), 0u) << failure;
    }
    EXPECT_EQ(loopback->connections(), 0u);
}

}  // namespace
}  // namespace orv::selfupdate_test
