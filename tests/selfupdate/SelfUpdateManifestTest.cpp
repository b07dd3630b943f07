/*
 * Checks how the service turns an update manifest into a release list and which manifest addresses
 * it accepts. Each test puts a manifest on the fixture's update server, gets a service from
 * makeService, and compares the result of checkManifest, or the text of an exception, with
 * literals. The test that really downloads bundles uses publish, which signs them; the others
 * serve hand-written JSON, since listing needs neither digest nor signature.
 */
#include "SelfUpdateFixture.hpp"

namespace orv::selfupdate_test {
namespace {

class SelfUpdateManifestTest : public SelfUpdateFixture {
protected:
    void serveManifest(const std::string& body, unsigned status = 200) {
        tools::FakeUpdateServer::Route r;
        r.status = status;
        r.body = body;
        server->set("/bridge/manifest.json", r);
    }
    // Builds one release object without filename, digest or signature, which is enough for
    // listing. The extra text lands between changelog and platforms, so it has to bring its own
    // leading comma.
    static std::string release(const std::string& version, const std::string& platform = "linux-amd64",
                               const std::string& extra = "") {
        return R"({"version":")" + version + R"(","changelog":"c)" + version + R"(")" + extra + R"(,"platforms":{")" +
               platform + R"(":{"releaseDate":"d)" + version + R"("}}})";
    }
};

TEST_F(SelfUpdateManifestTest, TheExampleListIsOrderedAndFlaggedAndTheDownloadRuleAgrees) {
    const auto bundle = buildZip(goodBundle());
    std::vector<Release> releases;
    // Published out of order, so the descending order expected below has to come from the service.
    for (std::string v : {"2.1.0", "2.3.0", "2.0.0", "2.2.7", "2.2.5"}) {
        Release r{v, "orventis-bridge-" + v + ".zip", bundle};
        r.forceDisplay = v == "2.0.0";
        releases.push_back(r);
    }
    publish(*server, key, releases);
    auto& s = makeService("2.2.7");
    const auto check = s.checkManifest();
    EXPECT_EQ(check.currentVersion, "2.2.7");
    EXPECT_EQ(check.launchMode, "console");
    struct Row {
        std::string version;
        bool newer, previous, installable, forced;
    };
    // 2.3.0 is above 2.2.7 and 2.2.5 is the highest version below it, so both are installable;
    // 2.1.0 lies further back and is not. 2.0.0 is older still, yet forceDisplay makes it
    // installable without making it previous. The manifest already holds the running version, so
    // no sixth row appears.
    const std::vector<Row> expected = {{"2.3.0", true, false, true, false},
                                       {"2.2.7", false, false, false, false},
                                       {"2.2.5", false, true, true, false},
                                       {"2.1.0", false, false, false, false},
                                       {"2.0.0", false, false, true, true}};
    ASSERT_EQ(check.releases.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& got = check.releases[i];
        SCOPED_TRACE(expected[i].version);
        EXPECT_EQ(got.version, expected[i].version);
        EXPECT_EQ(got.isNewer, expected[i].newer);
        EXPECT_EQ(got.isPrevious, expected[i].previous);
        EXPECT_EQ(got.isInstallable, expected[i].installable);
        EXPECT_EQ(got.forceDisplay, expected[i].forced);
        EXPECT_FALSE(got.isStaged);
        EXPECT_EQ(got.changelog, "Release " + expected[i].version);
    }
    // Compared as text, which pins the order of the members as well as their values.
    const auto json = boost::json::serialize(check.releases[0].toJson());
    EXPECT_EQ(json, R"({"version":"2.3.0","releaseDate":"2025-06-01T00:00:00Z","changelog":"Release 2.3.0",)"
                    R"("isNewer":true,"isPrevious":false,"isInstallable":true,"isStaged":false,"forceDisplay":false})");

    try {
        s.downloadVersion("2.1.0");
        FAIL() << "2.1.0 must be refused";
    } catch (const SelfUpdateService::NonInstallableVersionRejectedException& e) {
        EXPECT_STREQ(e.what(),
                     "Bridge self-update can install a newer version or the previous manifest version only. "
                     "Requested 2.1.0 while current version is 2.2.7");
    }
    EXPECT_FALSE(fs::exists(staging())) << "a refusal before the download writes nothing";
    EXPECT_EQ(s.downloadVersion("2.0.0").version, "2.0.0");
    EXPECT_EQ(s.downloadVersion("2.2.5").version, "2.2.5");
    const auto after = s.checkManifest();
    // Index 2 is 2.2.5 and index 4 is 2.0.0, both just downloaded; 2.3.0 at index 0 was not.
    EXPECT_TRUE(after.releases[2].isStaged);
    EXPECT_TRUE(after.releases[4].isStaged);
    EXPECT_FALSE(after.releases[0].isStaged);
}

// SemVer precedence ignores build metadata, so 2.2.7+r2 ranks equal to 2.2.7 and is neither newer
// nor previous. Its text still differs from the running version, so the service adds an entry for
// 2.2.7 itself, and two published releases give three rows.
TEST_F(SelfUpdateManifestTest, BuildMetadataIsNeitherNewerNorPreviousNorTheRunningVersion) {
    serveManifest(R"({"releases":[)" + release("2.2.7+r2") + "," + release("2.2.6") + "]}");
    auto check = makeService("2.2.7").checkManifest();
    ASSERT_EQ(check.releases.size(), 3u);
    EXPECT_EQ(check.releases[0].version, "2.2.7+r2");
    EXPECT_FALSE(check.releases[0].isNewer);
    EXPECT_FALSE(check.releases[0].isPrevious);
    EXPECT_FALSE(check.releases[0].isInstallable);
    EXPECT_EQ(check.releases[1].version, "2.2.7");  // appended, sorted after its equal
    EXPECT_EQ(check.releases[1].releaseDate, "2025-01-02T03:04:05+00:00");
    EXPECT_EQ(check.releases[1].changelog, std::nullopt);
    EXPECT_TRUE(check.releases[2].isPrevious);
    // The added entry has no changelog, and toJson leaves the member out instead of writing null.
    EXPECT_EQ(boost::json::serialize(check.releases[1].toJson()),
              R"({"version":"2.2.7","releaseDate":"2025-01-02T03:04:05+00:00","isNewer":false,"isPrevious":false,)"
              R"("isInstallable":false,"isStaged":false,"forceDisplay":false})");
}

TEST_F(SelfUpdateManifestTest, ShapeFailuresAndSkippedReleases) {
    auto& s = makeService("2.2.7");
    struct Case {
        std::string body;
        std::string error;  // empty: succeeds
        // Includes the running version, which is added when the manifest lacks it: an empty array
        // gives 1, one newer release gives 2.
        std::size_t listed = 0;
    };
    // A platform key with a null value still counts as an entry for this platform, so the missing
    // version is an error. A release without platforms and a bare number are passed over like one
    // for another platform.
    const std::vector<Case> cases = {
        {R"({})", "Invalid manifest: 'releases' array is missing"},
        {R"({"releases":{}})", "Invalid manifest: 'releases' array is missing"},
        {R"({"releases":[]})", "", 1},
        {"not json", "syntax error"},
        {R"({"releases":[)" + release("1.2") + "]}", "self-update manifest version must be strict SemVer"},
        {R"({"releases":[{"platforms":{"linux-amd64":null}}]})", "self-update manifest version must be strict SemVer"},
        // Other platforms only: skipped, its version never read.
        {R"({"releases":[)" + release("junk", "windows-x64") + R"(,{"version":"3.0.0"},7]})", "", 1},
        {R"({"releases":[)" + release("2.3.0", "linux-amd64", R"(,"forceDisplay":" true ")") + "]}", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        serveManifest(c.body);
        if (c.error.empty()) {
            const auto r = s.checkManifest();
            EXPECT_EQ(r.releases.size(), c.listed);
            EXPECT_EQ(r.releases.back().version, r.releases.size() == 1 ? "2.2.7" : "2.2.7");
        } else {
            try {
                s.checkManifest();
                // Records the miss and goes on to the next case, where FAIL would leave the whole
                // test.
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
    // The flag arrives as text with blanks around it, not as a JSON boolean, and must still count
    // as true.
    serveManifest(R"({"releases":[)" + release("2.3.0", "linux-amd64", R"(,"forceDisplay":" true ")") + "]}");
    EXPECT_TRUE(s.checkManifest().releases[0].forceDisplay);
}

TEST_F(SelfUpdateManifestTest, ManifestAddressRules) {
    auto& s = makeService("2.2.7");
    serveManifest("{}", 404);
    try {
        s.checkManifest();
        FAIL();
    } catch (const SelfUpdateService::IoException& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 404 fetching " + server->baseUrl() + "/bridge/manifest.json");
    }
    // Credentials in the address never reach a message.
    setManifestUrl("https://user:secret@" + std::string(kServerIp) + ":443/bridge/manifest.json");
    auto& t = makeService("2.2.7");
    // The call has to fail, but the kind of failure is left open; what counts is that the message
    // names the address with the user info cut out.
    try {
        t.checkManifest();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("https://127.0.70.1:443/bridge/manifest.json"), std::string::npos) << e.what();
    }
    setManifestUrl("http://" + std::string(kServerIp) + "/bridge/manifest.json");
    auto& u = makeService("2.2.7");
    // Checking (0) and downloading (1) must each refuse plain HTTP with the same message.
    for (auto op : {0, 1}) {
        try {
            if (op == 0) u.checkManifest();
            else u.downloadVersion("2.3.0");
            FAIL();
        } catch (const SelfUpdateService::SecurityException& e) {
            EXPECT_STREQ(e.what(), "Manifest URL must use HTTPS");
        }
    }
    EXPECT_FALSE(fs::exists(staging()));
    // Blank setting: the built-in address.
    setManifestUrl("   ");
    EXPECT_EQ(makeService().resolveManifestUrl(), "https://updates.orventis.com/bridge/manifest.json");
    // The @ that ends the user info is cut together with a:b, while the @ in the path stays.
    EXPECT_EQ(SelfUpdateService::withoutUserInfo("https://a:b@h/x@y"), "https://h/x@y");
}

}  // namespace
}  // namespace orv::selfupdate_test
