// Where the firmware fetches may be redirected, against update servers on the non-loopback
// addresses of the namespace netns-run.sh gives the program (192.168.77.1 and 192.168.78.1),
// and a server on its loopback address that must never be asked.
#include <gtest/gtest.h>

#include "../FirmwareTestSupport.hpp"
#include "support/RedirectTargets.hpp"

namespace orv::firmware_test {
namespace {

using Route = tools::FakeUpdateServer::Route;
using test::RedirectTargets;

// Shared with the table of redirect rows, so the addresses the servers bind are the ones the row
// locations are built for.
constexpr const char* kFirstIp = RedirectTargets::kFirstIp;
constexpr const char* kOtherIp = RedirectTargets::kOtherIp;

// The three servers hold the same content and use one certificate, so what sets them apart is
// their address. A test turns one path on `first` into a redirect and then looks at which servers
// were asked. SetUp() has to start the servers before it builds the configuration, because the
// manifest URL comes from first->baseUrl(), and the firmware server comes last because it needs
// that configuration.
class FirmwareRedirectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here returns from SetUp() and leaves out the test body, but TearDown() still
        // runs; it then resets null pointers, which does nothing.
        if (!RedirectTargets::inNamespace()) GTEST_SKIP() << "runs only through tests/inventory/netns-run.sh";
        first = std::make_unique<tools::FakeUpdateServer>(kFirstIp, 443, ca.certFile, ca.keyFile);
        other = std::make_unique<tools::FakeUpdateServer>(kOtherIp, 443, ca.certFile, ca.keyFile);
        loopback = std::make_unique<tools::FakeUpdateServer>("127.0.0.1", 443, ca.certFile, ca.keyFile);
        const std::string url = first->baseUrl() + kManifestPath;
        cfg = std::make_unique<TestConfig>(std::vector<ControllerEntry>{},
                                           json::object{{"firmwareUpdate", {{"manifestUrl", url}}}});
        FirmwareSide side;
        side.caFile = ca.caFile;
        // The lambda holds its own copy of the hex text, taken now, so it does not depend on `key`
        // later.
        side.firmware.publicKeySource = [hex = key.publicHex()]() -> std::optional<std::string> { return hex; };
        setup = std::make_unique<FirmwareServer>(cfg->config(), side);
    }
    void TearDown() override {
        // The firmware server was built on cfg->config(), so it has to go before the configuration
        // does.
        setup.reset();
        cfg.reset();
    }

    FirmwareBundleService& service() { return setup->firmwareBundles; }

    // The manifest of `fw`, and the firmware, on every server.
    void publishEverywhere() {
        Route manifest;
        manifest.body = json::serialize(json::object{{"releases", json::array{fw.entry(key)}}});
        Route file;
        file.body = fw.bytes;
        // With valid content everywhere, a redirect that is followed by mistake ends in success,
        // not in a missing page, and so fails the 502 check.
        for (auto* s : {first.get(), other.get(), loopback.get()}) {
            s->set(kManifestPath, manifest);
            s->set("/moved/manifest.json", manifest);
            s->set("/controller/" + fw.filename, file);
            s->set("/moved/" + fw.filename, file);
        }
    }

    // The certificate covers all three addresses, loopback too, so a refusal cannot be put down to
    // a name mismatch in TLS.
    test::TestCa ca{std::vector<std::string>{kFirstIp, kOtherIp, "127.0.0.1"}};
    SigningKey key;
    Published fw;
    std::unique_ptr<tools::FakeUpdateServer> first, other, loopback;
    std::unique_ptr<TestConfig> cfg;
    std::unique_ptr<FirmwareServer> setup;
};

TEST_F(FirmwareRedirectTest, ManifestRedirects) {
    for (const auto& row : RedirectTargets::of("manifest.json")) {
        SCOPED_TRACE(row.name);
        publishEverywhere();
        first->set(kManifestPath, tools::FakeUpdateServer::redirect(row.location));
        json::array list;
        const auto r = refusal([&] { list = service().listRemoteFirmwares(); });
        // An empty refusal marks a redirect that must be followed; refusal() then reports status 0
        // because the call did not throw.
        if (row.refusal.empty()) {
            EXPECT_EQ(r.first, 0u) << r.second;
            EXPECT_EQ(list.size(), 1u);
        } else {
            EXPECT_EQ(r.first, 502u);
            // rfind with position 0 is a starts-with test: the message may go on after the
            // expected reason.
            EXPECT_EQ(r.second.rfind("Failed to fetch firmware manifest: " + row.refusal, 0), 0u) << r.second;
        }
    }
    EXPECT_EQ(loopback->connections(), 0u);
    // The list covers the whole loop, so exactly one row led to the other host, and it asked there
    // once.
    EXPECT_EQ(other->requests(), (std::vector<std::string>{"/moved/manifest.json"}));
}

TEST_F(FirmwareRedirectTest, DownloadRedirects) {
    const std::string filePath = "/controller/" + fw.filename;
    for (const auto& row : RedirectTargets::of(fw.filename)) {
        SCOPED_TRACE(row.name);
        publishEverywhere();
        first->set(filePath, tools::FakeUpdateServer::redirect(row.location));
        // Removes what an earlier row staged; otherwise loadStagedFirmware() could find that file
        // and hide a download that did nothing.
        service().deleteStagedFirmware(fw.filename);
        const auto r = refusal([&] { service().stageRemoteFirmware(fw.filename); });
        if (row.refusal.empty()) {
            EXPECT_EQ(r.first, 0u) << r.second;
            EXPECT_EQ(service().loadStagedFirmware(fw.filename)->bundleSize(), static_cast<std::int64_t>(fw.bytes.size()));
        } else {
            EXPECT_EQ(r.first, 502u);
            EXPECT_EQ(r.second.rfind("Failed to download firmware: " + row.refusal, 0), 0u) << r.second;
        }
    }
    EXPECT_EQ(loopback->connections(), 0u);
    // A chain is checked at every step: the other host may not pass the fetch on to loopback.
    publishEverywhere();
    first->set(filePath, tools::FakeUpdateServer::redirect(std::string("https://") + kOtherIp + ":443/hop"));
    other->set("/hop", tools::FakeUpdateServer::redirect("https://127.0.0.1:443/moved/" + fw.filename));
    const auto chained = refusal([&] { service().stageRemoteFirmware(fw.filename); });
    EXPECT_EQ(chained.second, "Failed to download firmware: Redirect to a local address refused: 127.0.0.1");
    EXPECT_EQ(loopback->connections(), 0u);
}

}  // namespace
}  // namespace orv::firmware_test
