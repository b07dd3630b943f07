// The configuration file as an administrator keeps it, through the real executable: a path that
// is a symbolic link stays one, the file is private whatever the umask, and a file that does
// not load is named where the administrator looks.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include "BridgeProcess.hpp"
#include "support/Base64.hpp"
#include "support/Eventually.hpp"
#include "support/LoopbackAddresses.hpp"
#include "support/ScopedUmask.hpp"

namespace {

using namespace orv::test;
namespace fs = std::filesystem;

// Shared by setUp and logIn, which must agree on it for the later logins to succeed.
constexpr const char* kPassword = "Road-Test-Pass-42";

// One controller and no users, so that setUp can create the first one.
std::string initialFile() {
    return R"({"controllers":[{"hostname":"shelf-a","ethIp":")" + LoopbackAddresses::next() + R"("}]})";
}

// The first user, made through the API: a save of the whole file.
void setUp(const BridgeProcess& bridge) {
    RawHttpClient client(bridge.port);
    auto r = client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/auth/setup",
                                                     std::string(R"({"username":"admin","password":")") + kPassword + "\"}",
                                                     {{"Content-Type", "application/json"}}));
    // An ASSERT returns from this helper only, which is also why the helper has to be void.
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u) << r->body;
}

// Returns the raw response, so a caller can expect a refusal as well as a success.
std::optional<RawResponse> logIn(const BridgeProcess& bridge) {
    RawHttpClient client(bridge.port);
    return client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/auth/login", "",
                                                   {{"Authorization", basicAuth("admin", kPassword)}}));
}

std::string token(const BridgeProcess& bridge) {
    auto r = logIn(bridge);
    // An empty token stands for any failed login; the caller has to check for it.
    if (!r || r->status != 200) return {};
    return std::string(boost::json::parse(r->body).at("token").as_string());
}

bool listsController(const BridgeProcess& bridge, const std::string& bearer, const std::string& hostname) {
    RawHttpClient client(bridge.port);
    auto r = client.roundTrip(RawHttpClient::request("GET", "/Orventis-Bridge/api/v2/management/controllers", "",
                                                     {{"Authorization", "Bearer " + bearer}}));
    // The quotes belong to the search text, so "shelf-a" is not found inside "shelf-ab".
    return r && r->status == 200 && r->body.find("\"" + hostname + "\"") != std::string::npos;
}

// An administrator's edit of the file itself, written in place.
void addControllerByHand(const fs::path& file, const std::string& hostname) {
    // Parsing and extending the whole tree keeps the user that setUp saved, so a token obtained
    // before the edit still has its user in the file.
    boost::json::value tree = boost::json::parse(readFile(file));
    tree.at("controllers")
        .as_array()
        .push_back(boost::json::object{{"hostname", hostname}, {"ethIp", LoopbackAddresses::next()}});
    writeFile(file, boost::json::serialize(tree));
}

std::vector<fs::path> temporaryFiles(const fs::path& root) {
    std::vector<fs::path> found;
    // Searches the whole tree, because a temporary file could be left beside the link or beside
    // its target. The iterator does not descend into linked directories.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".tmp") found.push_back(e.path());
    return found;
}

// Each case lays out the configuration path differently, then goes through the same steps: start,
// a save through the API, checks of link and target, and a hand edit that must be reloaded.
TEST(ConfigFileRoadTest, AConfigurationThatIsALinkStaysOne) {
    struct Case {
        const char* name;
        // Makes the configuration path under `root`; returns the file that holds the text.
        std::function<fs::path(const fs::path& root, const fs::path& path)> make;
    };
    const std::vector<Case> cases = {
        {"regular file",
         [](const fs::path&, const fs::path& path) {
             writeFile(path, initialFile());
             return path;
         }},
        {"link to a file in another folder",
         [](const fs::path& root, const fs::path& path) {
             fs::create_directories(root / "etc" / "orv");
             writeFile(root / "etc" / "orv" / "bridge.json", initialFile());
             fs::create_symlink(root / "etc" / "orv" / "bridge.json", path);
             return root / "etc" / "orv" / "bridge.json";
         }},
        {"relative link",
         [](const fs::path& root, const fs::path& path) {
             fs::create_directories(root / "shared");
             writeFile(root / "shared" / "bridge.json", initialFile());
             // A relative link resolves from the folder that holds it: from conf,
             // "../shared/bridge.json" is root/shared/bridge.json.
             fs::create_symlink("../shared/bridge.json", path);
             return root / "shared" / "bridge.json";
         }},
        {"link whose target is missing at start",
         [](const fs::path& root, const fs::path& path) {
             // Neither the folder "managed" nor the file is created here, so the returned path
             // exists only if the bridge makes both.
             fs::create_symlink("../managed/bridge.json", path);
             return root / "managed" / "bridge.json";
         }},
        {"chain of two links",
         [](const fs::path& root, const fs::path& path) {
             fs::create_directories(root / "hop");
             fs::create_directories(root / "etc");
             writeFile(root / "etc" / "bridge.json", initialFile());
             fs::create_symlink("../etc/bridge.json", root / "hop" / "current.json");
             // conf/config.json leads to hop/current.json, and that to etc/bridge.json. Replacing
             // either link by a regular file would leave the old text in etc, which the check of
             // the target would catch.
             fs::create_symlink("../hop/current.json", path);
             return root / "etc" / "bridge.json";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("orv-config-link");
        const fs::path root = tmp.path();
        const fs::path path = root / "conf" / "config.json";
        fs::create_directories(path.parent_path());
        const fs::path target = c.make(root, path);
        const bool isLink = fs::is_symlink(path);
        // Recorded before the bridge starts, for comparison after the save. read_symlink gives the
        // first hop only, exactly as written in the link.
        const fs::path linkText = isLink ? fs::read_symlink(path) : fs::path();

        // The configuration lies in a temporary directory apart from the one the bridge runs in,
        // where its log and output go.
        BridgeProcess bridge({{"ORVBRIDGECONFIG", path.string()}});
        ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");
        setUp(bridge);

        // The path is what it was; the target holds the new text; nothing temporary is left.
        EXPECT_EQ(fs::is_symlink(path), isLink);
        if (isLink) {
            EXPECT_EQ(fs::read_symlink(path), linkText);
        }
        // symlink_status does not follow links, so a target that had itself become a link would
        // fail here.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_NE(readFile(target).find("\"admin\""), std::string::npos) << readFile(target);
        EXPECT_EQ(modeOf(target), 0600u);
        EXPECT_EQ(temporaryFiles(root), std::vector<fs::path>{});

        // A hand edit of the target is reloaded.
        const std::string bearer = token(bridge);
        ASSERT_FALSE(bearer.empty());
        addControllerByHand(target, "by-hand");
        // Reloading happens in the running bridge at its own pace, so the list is polled until the
        // new name appears.
        EXPECT_TRUE(eventually([&] { return listsController(bridge, bearer, "by-hand"); }))
            << readFile(bridge.dir / "log" / "orventis-bridge.log");
        EXPECT_EQ(fs::is_symlink(path), isLink);
        EXPECT_EQ(bridge.stopWith(SIGTERM), 0);
    }
}

// Checks the mode of the file when the bridge creates it and again after a save, starting from
// different modes.
TEST(ConfigFileRoadTest, TheFileIsPrivateWhateverTheUmask) {
    struct Case {
        const char* name;
        std::optional<unsigned> modeAtStart;  // none: no file at start
        // A file readable by everyone (0644) is expected to be tightened to 0600, while 0640,
        // which opens it to the group alone, is expected to survive the save.
        unsigned modeAfterSave;
    };
    const Case cases[] = {
        {"created at the first start", std::nullopt, 0600},
        {"written 0644 by an older version", 0644, 0600},
        {"made 0640 by an administrator", 0640, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("orv-config-mode");
        const fs::path path = tmp.path() / "conf" / "config.json";
        if (c.modeAtStart) {
            fs::create_directories(path.parent_path());
            writeFile(path, initialFile());
            // Set explicitly, because the mode of a newly written file depends on the umask of the
            // test process.
            ASSERT_EQ(::chmod(path.c_str(), *c.modeAtStart), 0);
        }
        // Optional, so that the bridge can be constructed inside the umask scope and live on after
        // it.
        std::optional<BridgeProcess> bridge;
        {
            ScopedUmask mask(0022);
            bridge.emplace(std::vector<std::pair<std::string, std::string>>{{"ORVBRIDGECONFIG", path.string()}});
        }
        ASSERT_TRUE(bridge->waitUntilListening()) << readFile(bridge->dir / "stdout.txt");
        // Checked before setUp, so these modes come from the creation at start and not from a
        // later save.
        if (!c.modeAtStart) {
            EXPECT_EQ(modeOf(path), 0600u);
            EXPECT_EQ(modeOf(path.parent_path()), 0700u);
        }
        setUp(*bridge);
        EXPECT_NE(readFile(path).find("\"admin\""), std::string::npos);
        EXPECT_EQ(modeOf(path), c.modeAfterSave);
        EXPECT_EQ(bridge->stopWith(SIGTERM), 0);
    }
}

// Follows a broken file from the start through refused logins to its correction, checking what the
// log says at each stage.
TEST(ConfigFileRoadTest, AFileThatDidNotLoadIsNamedAtStartAndInEveryRefusedLogin) {
    TempDir tmp("orv-config-broken");
    const fs::path path = tmp.path() / "conf" / "config.json";
    fs::create_directories(path.parent_path());
    // A comma missing at the end of the second line.
    writeFile(path, "{\n  \"controllers\" : [ ]\n  \"auth\" : { }\n}");
    BridgeProcess bridge({{"ORVBRIDGECONFIG", path.string()}});
    // A file that does not load must not keep the bridge from listening.
    ASSERT_TRUE(bridge.waitUntilListening()) << readFile(bridge.dir / "stdout.txt");
    const fs::path logFile = bridge.dir / "log" / "orventis-bridge.log";

    const std::string cause = "the configuration file " + path.string() + " did not load: invalid JSON (";
    const std::string atStart =
        "No valid configuration found in " + path.string() + ": using empty configuration (invalid JSON (";
    EXPECT_NE(readFile(bridge.dir / "stdout.txt").find(atStart), std::string::npos) << readFile(bridge.dir / "stdout.txt");
    EXPECT_NE(readFile(logFile).find(atStart), std::string::npos);
    EXPECT_NE(readFile(logFile).find(") at line 3, column 3); logins are refused until it loads"), std::string::npos)
        << readFile(logFile);

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = logIn(bridge);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401u);
    }
    const std::string refused = "Auth login failed for user 'admin': " + cause;
    // Two attempts must give exactly two such lines, so the cause is repeated for each refusal and
    // not logged just once.
    ASSERT_TRUE(eventually([&] { return countOf(readFile(logFile), refused) == 2; })) << readFile(logFile);
    // The line end right after the position tells a login line from the one at start, which goes
    // on with "; logins are refused".
    EXPECT_NE(readFile(logFile).find(") at line 3, column 3\n"), std::string::npos);

    // Corrected by hand: loaded, and a refused login no longer blames the file.
    writeFile(path, R"({"controllers":[],"auth":{"users":[{"username":"admin","password":")" + std::string(kPassword) +
                        R"(","roles":["management"]}]}})");
    // The login below must wait for this line; sent earlier, it could still meet the empty
    // configuration and get 401.
    ASSERT_TRUE(eventually([&] { return readFile(logFile).find("Configuration reloaded from") != std::string::npos; }))
        << readFile(logFile);
    auto r = logIn(bridge);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    RawHttpClient client(bridge.port);
    auto wrong = client.roundTrip(RawHttpClient::request("POST", "/Orventis-Bridge/api/auth/login", "",
                                                         {{"Authorization", basicAuth("admin", "Wrong-Pass-0000")}}));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401u);
    // The line end directly after the name shows that no cause follows. The two earlier refusals
    // have a colon there and cannot match.
    EXPECT_TRUE(
        eventually([&] { return readFile(logFile).find("Auth login failed for user 'admin'\n") != std::string::npos; }));
    EXPECT_EQ(bridge.stopWith(SIGTERM), 0);
}

}  // namespace
