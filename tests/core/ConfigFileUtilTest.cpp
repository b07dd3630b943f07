/*
 * Pins down the exact text the writer produces, the way a save reaches the disk, and the helpers
 * that edit a model in memory. A model usually starts from defaults(), is changed in a few
 * members, and is then turned into text by toPersistedJson or stored by saveConfig, which reports
 * a failure through its result and the log. The editing helpers work on the model they are given
 * and return whether they changed it. Saves are checked for replacement by rename, file rights,
 * symbolic links and, with saveConfigOver, for the text expected on disk.
 */
#include "core/ConfigFileUtil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigFixture.hpp"
#include "core/AppConfig.hpp"
#include "support/ScopedUmask.hpp"

using orv::core::AppConfig;
using orv::core::ConfigDTO;
using orv::core::ConfigFileUtil;
using orv::core::DEFAULT_FIRMWARE_MANIFEST_URL;
using namespace orv::config_test;

namespace {

// Sets the hostname and addresses and leaves the other members absent, so they do not show up in
// the written text unless a test adds them.
ConfigDTO::ControllerSpec ctl(std::string host, std::optional<std::string> eth, std::optional<std::string> wifi = {}) {
    ConfigDTO::ControllerSpec c;
    c.hostname = std::move(host);
    c.ethIp = std::move(eth);
    c.wifiIp = std::move(wifi);
    return c;
}

// Fills an empty model through AppConfig::applyDefaults. A bare ConfigDTO would not do for most
// tests: its absent members are written as null, and its auth object does not exist to be edited.
ConfigDTO defaults() {
    ConfigDTO c;
    AppConfig::applyDefaults(c);
    return c;
}

}  // namespace

TEST(ConfigFileWriter, DefaultModelGivesTheSevenLineFile) {
    EXPECT_EQ(ConfigFileUtil::toPersistedJson(defaults()), kDefaultFile);
}

// Compares the full text to fix the layout: CRLF line ends, blanks around the colon, objects
// opened on the line of their array, and no line end after the last brace. Members that are absent
// or at their default are missing, which is why auth shows just allowRememberMe.
TEST(ConfigFileWriter, TwoControllersExample) {
    ConfigDTO c = defaults();
    auto a = ctl("ctl-a", "192.168.1.20", "192.168.1.21");
    a.lastFirmwareVersion = "2.1.0";
    auto b = ctl("ctl-b", "192.168.1.22");
    b.connectivity = "ETH";
    c.controllers = {a, b};
    c.enableApiV1 = false;
    // The default is 1000, so 1500 has to be written.
    c.controllerWifiTimeoutMs = 1500;
    c.auth->allowRememberMe = true;
    const std::string expected =
        "{\r\n"
        "  \"controllers\" : [ {\r\n"
        "    \"hostname\" : \"ctl-a\",\r\n"
        "    \"ethIp\" : \"192.168.1.20\",\r\n"
        "    \"wifiIp\" : \"192.168.1.21\",\r\n"
        "    \"lastFirmwareVersion\" : \"2.1.0\"\r\n"
        "  }, {\r\n"
        "    \"hostname\" : \"ctl-b\",\r\n"
        "    \"ethIp\" : \"192.168.1.22\",\r\n"
        "    \"connectivity\" : \"ETH\"\r\n"
        "  } ],\r\n"
        "  \"appLogLevel\" : \"DEBUG\",\r\n"
        "  \"globalLogLevel\" : \"INFO\",\r\n"
        "  \"autoReloadConfigFile\" : true,\r\n"
        "  \"enableApiV1\" : false,\r\n"
        "  \"controllerWifiTimeoutMs\" : 1500,\r\n"
        "  \"auth\" : {\r\n"
        "    \"allowRememberMe\" : true\r\n"
        "  }\r\n"
        "}";
    EXPECT_EQ(ConfigFileUtil::toPersistedJson(c), expected);
}

// Six top-level members are written even when they have no value, as null, while other absent
// members such as firmwareUpdate are left out.
TEST(ConfigFileWriter, AllAbsentModelWritesSixNulls) {
    const std::string expected =
        "{\r\n"
        "  \"controllers\" : null,\r\n"
        "  \"appLogLevel\" : null,\r\n"
        "  \"globalLogLevel\" : null,\r\n"
        "  \"autoReloadConfigFile\" : null,\r\n"
        "  \"enableApiV1\" : null,\r\n"
        "  \"auth\" : null\r\n"
        "}";
    EXPECT_EQ(ConfigFileUtil::toPersistedJson(ConfigDTO{}), expected);
}

// Applies each edit to a fresh default model and searches the text for what must and must not be
// there. A value equal to its default is omitted, and a neighbouring value is kept: timeouts of
// 500 and 1000 vanish, 501 and 999 are written.
TEST(ConfigFileWriter, LeavesOutDefaults) {
    struct Case {
        const char* name;
        std::function<void(ConfigDTO&)> edit;
        std::vector<std::string> present;  // texts that must appear
        std::vector<std::string> absent;  // texts that must not
    };
    const std::vector<Case> cases = {
        {"timeouts at default",
         [](ConfigDTO& c) {
             c.controllerEthTimeoutMs = 500;
             c.controllerWifiTimeoutMs = 1000;
         },
         {},
         {"controllerEthTimeoutMs", "controllerWifiTimeoutMs"}},
        {"timeouts off default",
         [](ConfigDTO& c) {
             c.controllerEthTimeoutMs = 501;
             c.controllerWifiTimeoutMs = 999;
         },
         {"\"controllerEthTimeoutMs\" : 501", "\"controllerWifiTimeoutMs\" : 999"},
         {}},
        {"token expiry 13", [](ConfigDTO& c) { c.auth->tokenExpiryHours = 13; }, {"\"tokenExpiryHours\" : 13"}, {}},
        {"rate limit all defaults",
         [](ConfigDTO& c) {
             // The values are given by position and must follow the member order of the struct.
             // All of them equal the defaults, so the whole object disappears and auth is left as
             // an empty pair of braces.
             c.auth->loginRateLimit =
                 ConfigDTO::LoginRateLimitConfig{true, 30, 30, 600, 6, 6, 600, 2, std::vector<std::string>{}};
         },
         {"\"auth\" : { }"},
         {"loginRateLimit"}},
        {"rate limit one member differs",
         [](ConfigDTO& c) {
             // The same list with 7 in place of the first 6, which is ipUserCapacity. The object
             // comes back with that one member.
             c.auth->loginRateLimit =
                 ConfigDTO::LoginRateLimitConfig{true, 30, 30, 600, 7, 6, 600, 2, std::vector<std::string>{}};
         },
         {"\"loginRateLimit\" : {\r\n      \"ipUserCapacity\" : 7\r\n    }"},
         {"ipCapacity", "enabled", "trustedProxies"}},
        {"trusted proxies kept",
         [](ConfigDTO& c) {
             // The rate limit object can be used without creating it, because defaults() has
             // already filled it in.
             c.auth->loginRateLimit->trustedProxies = std::vector<std::string>{"10.0.0.0/8", "10.1.1.1"};
         },
         {"\"trustedProxies\" : [ \"10.0.0.0/8\", \"10.1.1.1\" ]"},
         {}},
        {"firmware default url",
         [](ConfigDTO& c) { c.firmwareUpdate->manifestUrl = std::string(DEFAULT_FIRMWARE_MANIFEST_URL); },
         {},
         {"firmwareUpdate"}},
        {"firmware empty url", [](ConfigDTO& c) { c.firmwareUpdate->manifestUrl = ""; }, {}, {"firmwareUpdate"}},
        {"firmware blank url", [](ConfigDTO& c) { c.firmwareUpdate->manifestUrl = "   "; }, {}, {"firmwareUpdate"}},
        {"firmware no url", [](ConfigDTO& c) { c.firmwareUpdate->manifestUrl.reset(); }, {}, {"firmwareUpdate"}},
        {"firmware own url",
         [](ConfigDTO& c) { c.firmwareUpdate->manifestUrl = "https://example.test/m.json"; },
         {"  \"firmwareUpdate\" : {\r\n    \"manifestUrl\" : \"https://example.test/m.json\"\r\n  }\r\n}"},
         {}},
        {"self update without address", [](ConfigDTO& c) { c.selfUpdate.emplace(); }, {"  \"selfUpdate\" : { }\r\n}"}, {}},
        {"user with password and no hash",
         [](ConfigDTO& c) {
             // A plain password must not reach the file. The missing hash is written as null
             // instead of being omitted, and the text searched for includes the closing quote, so
             // that passwordHash does not count as a hit.
             ConfigDTO::UserSpec u;
             u.username = "alice";
             u.password = "Plain-Secret-12";
             u.roles = std::vector<std::string>{"management"};
             c.auth->users = std::vector<ConfigDTO::UserSpec>{u};
         },
         {"\"users\" : [ {\r\n      \"username\" : \"alice\",\r\n      \"passwordHash\" : null,\r\n      \"roles\" : [ "
          "\"management\" ]\r\n    } ]"},
         {"password\" :", "Plain-Secret", "autologin", "tokenExpiryHours", "allowRememberMe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDTO m = defaults();
        c.edit(m);
        // The writer drops defaults from its output, and this copy shows that it does not do so by
        // clearing them in the caller's model.
        const ConfigDTO before = m;
        const std::string text = ConfigFileUtil::toPersistedJson(m);
        for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << text;
        for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << text;
        EXPECT_EQ(m, before);  // the caller's model is never changed
        // Starting two characters before the end, the search can find a line end only as the last
        // thing in the text.
        EXPECT_EQ(text.find("\r\n", text.size() - 2), std::string::npos);
        EXPECT_EQ(text.back(), '}');
    }
}

TEST(ConfigFileWriter, EscapesStringsAndKeepsUnicode) {
    ConfigDTO m = defaults();
    auto c = ctl("k\u00fcche \"1\"\\", "10.0.0.1");
    c.alias = std::string("tab\there\x01\n");
    m.controllers = {c};
    const std::string text = ConfigFileUtil::toPersistedJson(m);
    EXPECT_NE(text.find("\"hostname\" : \"k\u00fcche \\\"1\\\"\\\\\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"alias\" : \"tab\\there\\u0001\\n\""), std::string::npos) << text;
    // What is written reads back to the same model.
    auto back = ConfigDTO::fromJson(ConfigFileUtil::parseJson(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->controllers, m.controllers);
}

// The byte 0xff cannot occur in valid UTF-8. The save has to fail without leaving a target or a
// temporary file.
TEST(ConfigFileWriter, InvalidUtf8IsNotWritten) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    auto dir = std::filesystem::temp_directory_path() / ("orv-cfu-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ConfigDTO m = defaults();
    m.controllers = {ctl(std::string("bad\xff"), "10.0.0.1")};
    EXPECT_FALSE(ConfigFileUtil::saveConfig(m, dir / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
    std::filesystem::remove_all(dir);
}

class ConfigFileSave : public ConfigFixture {};

// The first save has to create two folder levels and the second replaces an existing file. Both
// must leave no temporary file that could disturb a later save.
TEST_F(ConfigFileSave, SavesAtomicallyAndCreatesDirectories) {
    const auto file = dir_ / "a" / "b" / "config.json";
    ASSERT_TRUE(ConfigFileUtil::saveConfig(defaults(), file));
    EXPECT_EQ(readFile(file), kDefaultFile);
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / "config.json.tmp"));
    ::chmod(file.c_str(), 0600);
    const ino_t before = inodeOf(file);
    ConfigDTO m = defaults();
    m.enableApiV1 = false;
    ASSERT_TRUE(ConfigFileUtil::saveConfig(m, file));
    EXPECT_NE(inodeOf(file), before);  // replaced by rename, never rewritten in place
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The replacement is a new file, so the rights of the old one do not carry over by themselves;
    // the save has to set them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(file).find("\"enableApiV1\" : false"), std::string::npos);
    EXPECT_NE(logText().find("config.json updated."), std::string::npos);
}

TEST_F(ConfigFileSave, FailureIsReportedNotThrown) {
    // The target's directory is a file: nothing can be written.
    writeFile(dir_ / "plain", "x");
    // A path that runs through a regular file cannot be created. The caller sees false and a log
    // line, not an exception.
    EXPECT_FALSE(ConfigFileUtil::saveConfig(defaults(), dir_ / "plain" / "config.json"));
    EXPECT_NE(logText().find("Error saving config.json"), std::string::npos);
}

// Paths are trimmed, made absolute from the working directory and cleaned of dots. The folder x
// need not exist: conf/./x/../config.json becomes conf/config.json.
TEST(ConfigFileHelpers, ResolvesPaths) {
    const auto cwd = std::filesystem::current_path();
    EXPECT_EQ(ConfigFileUtil::resolveConfigPath("  conf/./x/../config.json "), cwd / "conf" / "config.json");
    EXPECT_EQ(ConfigFileUtil::resolveConfigPath("/etc/orv/../orv2/c.json"), std::filesystem::path("/etc/orv2/c.json"));
    ::setenv("ORVBRIDGECONFIG", "/tmp/orv-env/config.json", 1);
    // The environment variable takes precedence over the default location.
    EXPECT_EQ(ConfigFileUtil::configPath(), std::filesystem::path("/tmp/orv-env/config.json"));
    ::unsetenv("ORVBRIDGECONFIG");
    // With the variable removed again, the path falls back to conf/config.json below the working
    // directory, and AppConfig gives the same answer.
    EXPECT_EQ(ConfigFileUtil::configPath(), cwd / "conf" / "config.json");
    EXPECT_EQ(AppConfig::resolveConfigPath(), cwd / "conf" / "config.json");
}

class ConfigFileEdit : public ConfigFixture {};

// Makes one successful change with each of two helpers and then two refused version updates, to
// check which of them leave a log line.
TEST_F(ConfigFileEdit, HelpersLogTheirChanges) {
    ConfigDTO m;
    m.controllers = {ctl("LEGACY-20", "192.168.1.20"), ctl("b", "10.0.0.2")};
    ASSERT_TRUE(ConfigFileUtil::migrateLegacyToHostname(m, "LEGACY-20", "ctl-a"));
    ASSERT_TRUE(ConfigFileUtil::removeController(m, "b"));
    // A version with two parts is not strict SemVer, so it is refused and the controller stays
    // without one.
    EXPECT_FALSE(ConfigFileUtil::updateFirmwareVersion(m, "192.168.1.20", " 2.1"));
    EXPECT_FALSE((*m.controllers)[0].lastFirmwareVersion);
    EXPECT_FALSE(ConfigFileUtil::updateFirmwareVersion(m, "10.9.9.9", "2.1.0"));  // unknown: no line
    const std::string log = logText();
    EXPECT_TRUE(loggedAt(log, "[Config] Migrated LEGACY hostname 'LEGACY-20' \u2192 'ctl-a'", "INFO")) << log;
    EXPECT_TRUE(loggedAt(log, "[Config] Removed controller 'b'", "INFO")) << log;
    // The refused version is logged as it was passed in, with its leading blank, hence the two
    // blanks in the expected line.
    EXPECT_TRUE(loggedAt(log, "[Config] Ignoring invalid firmware version for 192.168.1.20:  2.1", "WARN")) << log;
    EXPECT_EQ(countOf(log, "10.9.9.9"), 0);
}

TEST(ConfigFileHelpers, RemoveController) {
    ConfigDTO m;
    EXPECT_FALSE(ConfigFileUtil::removeController(m, "a"));
    m.controllers = {ctl("a", "10.0.0.1"), ctl("b", "10.0.0.2"), ctl("a", "10.0.0.3")};
    EXPECT_FALSE(ConfigFileUtil::removeController(m, "A"));
    EXPECT_EQ(m.controllers->size(), 3u);
    EXPECT_TRUE(ConfigFileUtil::removeController(m, "a"));
    ASSERT_EQ(m.controllers->size(), 2u);
    EXPECT_EQ((*m.controllers)[0].hostname, "b");
    EXPECT_EQ((*m.controllers)[1].ethIp, "10.0.0.3");
}

// When the new hostname already has an entry, the old entry is merged into it and removed. Values
// the target lacks are filled in, such as ethIp and alias, while its own wifiIp wins over the old
// one.
TEST(ConfigFileHelpers, MigrateLegacyIntoExistingEntry) {
    ConfigDTO m;
    auto legacy = ctl("LEGACY-20", "192.168.1.20", "192.168.1.99");
    legacy.alias = "old";
    legacy.connectivity = "WIFI";
    auto announced = ctl("ctl-a", std::nullopt, "192.168.1.21");
    m.controllers = {legacy, ctl("x", "10.0.0.9"), announced};
    EXPECT_TRUE(ConfigFileUtil::migrateLegacyToHostname(m, "LEGACY-20", "ctl-a"));
    ASSERT_EQ(m.controllers->size(), 2u);
    // The legacy entry stood at index 0, so its removal moves the target from index 2 to index 1.
    const auto& e = (*m.controllers)[1];
    EXPECT_EQ(e.hostname, "ctl-a");
    EXPECT_EQ(e.ethIp, "192.168.1.20");  // taken over
    EXPECT_EQ(e.wifiIp, "192.168.1.21");  // its own kept
    EXPECT_EQ(e.alias, "old");
    EXPECT_FALSE(e.connectivity);  // never copied
}

// With no entry under the new name, the old one is renamed where it stands and keeps its address
// and its place in the list.
TEST(ConfigFileHelpers, MigrateLegacyRenamesInPlace) {
    ConfigDTO m;
    m.controllers = {ctl("x", "10.0.0.9"), ctl("LEGACY-20", "192.168.1.20"), ctl("y", "10.0.0.8")};
    EXPECT_TRUE(ConfigFileUtil::migrateLegacyToHostname(m, "LEGACY-20", "ctl-a"));
    EXPECT_EQ((*m.controllers)[1].hostname, "ctl-a");
    EXPECT_EQ((*m.controllers)[1].ethIp, "192.168.1.20");
    // The three calls that follow must each change nothing: the same name twice, an unknown old
    // name and an absent one.
    const ConfigDTO before = m;
    EXPECT_FALSE(ConfigFileUtil::migrateLegacyToHostname(m, "ctl-a", "ctl-a"));
    EXPECT_FALSE(ConfigFileUtil::migrateLegacyToHostname(m, "LEGACY-1", "ctl-b"));
    EXPECT_FALSE(ConfigFileUtil::migrateLegacyToHostname(m, std::nullopt, "ctl-b"));
    EXPECT_EQ(m, before);
}

// The controller is found through either of its addresses, with blanks around the stored address
// ignored, and the version is trimmed before it is stored. The result is true just when the stored
// value changes.
TEST(ConfigFileHelpers, UpdateFirmwareVersion) {
    ConfigDTO m;
    EXPECT_FALSE(ConfigFileUtil::updateFirmwareVersion(m, "10.0.0.1", "2.1.0"));
    m.controllers = {ctl("a", " 10.0.0.1 ", "10.0.0.2"), ctl("b", "10.0.0.3")};
    EXPECT_FALSE(ConfigFileUtil::updateFirmwareVersion(m, std::nullopt, "2.1.0"));
    EXPECT_TRUE(ConfigFileUtil::updateFirmwareVersion(m, "10.0.0.1", "  2.1.0 "));
    EXPECT_EQ((*m.controllers)[0].lastFirmwareVersion, "2.1.0");
    // The Wi-Fi address leads to the same controller, which already has 2.1.0 from the call above,
    // so nothing changes.
    EXPECT_FALSE(ConfigFileUtil::updateFirmwareVersion(m, "10.0.0.2", "2.1.0"));  // already stored
    EXPECT_TRUE(ConfigFileUtil::updateFirmwareVersion(m, "10.0.0.2", "2.2.0-rc.1"));
    EXPECT_EQ((*m.controllers)[0].lastFirmwareVersion, "2.2.0-rc.1");
    // The address is known but the version is malformed, so the entry must stay without one.
    EXPECT_FALSE(ConfigFileUtil::updateFirmwareVersion(m, "10.0.0.3", "2.1"));
    EXPECT_FALSE((*m.controllers)[1].lastFirmwareVersion);
    EXPECT_FALSE(ConfigFileUtil::updateFirmwareVersion(m, "10.0.0.7", "2.1.0"));
}

TEST_F(ConfigFileSave, TheFileIsPrivateAndKeepsItsOwner) {
    // With this mask a plainly created file would normally get 0644, so a mode of 0600 must come
    // from the save itself.
    orv::test::ScopedUmask mask(0022);
    struct Case {
        const char* name;
        std::optional<unsigned> mode;  // none: no file yet
        std::optional<std::pair<uid_t, gid_t>> owner;
        unsigned expected;
    };
    // Group read is the one extra right that survives, so 0660 becomes 0640. Once others have a
    // right, the mode falls back to 0600 as a whole: 0644 does not become 0640.
    const Case cases[] = {
        {"new file", std::nullopt, std::nullopt, 0600},
        {"0644 of an older version", 0644, std::nullopt, 0600},
        {"0640 of an administrator", 0640, std::nullopt, 0640},
        {"group may write", 0660, std::nullopt, 0640},
        {"others may read", 0604, std::nullopt, 0600},
        {"another owner and group", 0640, std::pair<uid_t, gid_t>{4321, 4322}, 0640},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_ / ("m" + std::to_string(n++)) / "sub" / "config.json";
        if (c.mode) {
            std::filesystem::create_directories(file.parent_path());
            writeFile(file, "{}");
            // Sets the mode explicitly, because the one a new file gets depends on the mask.
            ASSERT_EQ(::chmod(file.c_str(), *c.mode), 0);
            if (c.owner) {
                // Giving a file to another user needs elevated privileges, so this case requires a
                // test run that has them.
                ASSERT_EQ(::chown(file.c_str(), c.owner->first, c.owner->second), 0);
            }
        }
        ASSERT_TRUE(ConfigFileUtil::saveConfig(defaults(), file));
        EXPECT_EQ(orv::test::modeOf(file), c.expected);
        if (!c.mode) {
            EXPECT_EQ(orv::test::modeOf(file.parent_path()), 0700u);  // folders it creates are private too
        }
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The file put in place by a save is created by this process and would belong to it, so
        // owner and group have to be carried over from the old file.
        EXPECT_EQ(st.st_uid, c.owner ? c.owner->first : ::geteuid());
        EXPECT_EQ(st.st_gid, c.owner ? c.owner->second : ::getegid());
        // The copy of a rejected edit gets the same rights.
        ConfigFileUtil::writePrivateCopy(file.string() + ".rejected", "x", file);
        // The copy takes its rights from the file named in the last argument, which has just been
        // saved with the expected mode.
        EXPECT_EQ(orv::test::modeOf(file.string() + ".rejected"), c.expected);
    }
}

// Saving through a symbolic link must change the file at its end. A rename onto the link's own
// path would replace the link with a regular file and leave the real target outdated.
TEST_F(ConfigFileSave, ALinkIsFollowedToItsTarget) {
    namespace fs = std::filesystem;
    const auto conf = dir_ / "conf";
    fs::create_directories(conf);
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "hop");
    struct Case {
        const char* name;
        // The first link is the path handed to the save; further ones are the hops behind it.
        std::vector<std::pair<fs::path, fs::path>> links;  // link, what it holds
        fs::path target;
    };
    // A relative link counts from the folder the link is in: ../etc/b.json held in conf leads to
    // etc/b.json beside it. The fourth case points into a folder that does not exist, which the
    // save has to create.
    const std::vector<Case> cases = {
        {"absolute", {{conf / "a.json", dir_ / "etc" / "a.json"}}, dir_ / "etc" / "a.json"},
        {"relative", {{conf / "b.json", "../etc/b.json"}}, dir_ / "etc" / "b.json"},
        {"same folder", {{conf / "c.json", "c-real.json"}}, conf / "c-real.json"},
        {"missing target and folder", {{conf / "d.json", "../new/d.json"}}, dir_ / "new" / "d.json"},
        {"chain of two",
         {{conf / "e.json", "../hop/e.json"}, {dir_ / "hop" / "e.json", "../etc/e.json"}},
         dir_ / "etc" / "e.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
        const auto path = c.links.front().first;
        auto chain = ConfigFileUtil::linkChain(path);
        // The chain lists the starting path, each further link and the final target, so two links
        // give three entries.
        ASSERT_EQ(chain.size(), c.links.size() + 1);
        EXPECT_EQ(chain.front(), path);
        // The target does not exist yet at this point, which weakly_canonical allows and canonical
        // would not.
        EXPECT_EQ(chain.back(), fs::weakly_canonical(c.target));
        ASSERT_TRUE(ConfigFileUtil::saveConfig(defaults(), path));
        // Reads the links after the save to show that they are still links and hold the same text
        // as before.
        for (const auto& [link, to] : c.links) EXPECT_EQ(fs::read_symlink(link), to);
        EXPECT_EQ(readFile(c.target), kDefaultFile);
        EXPECT_FALSE(fs::exists(c.target.string() + ".tmp"));
        EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    }
    // A loop is refused, and written nowhere.
    fs::create_symlink("loop-b.json", conf / "loop-a.json");
    fs::create_symlink("loop-a.json", conf / "loop-b.json");
    // linkChain throws when links lead round in a circle, while saveConfig turns the same
    // condition into false, in keeping with its other failures.
    EXPECT_THROW(ConfigFileUtil::linkChain(conf / "loop-a.json"), std::system_error);
    EXPECT_FALSE(ConfigFileUtil::saveConfig(defaults(), conf / "loop-a.json"));
    EXPECT_TRUE(fs::is_symlink(conf / "loop-a.json"));
}

// saveConfigOver takes the text the caller believes to be on disk, or no value if there should be
// no file. It replaces the file when this holds; otherwise it writes nothing, answers Changed and
// hands back what it found, so an edit made meanwhile is not lost.
TEST_F(ConfigFileSave, AGuardedSaveReplacesOnlyTheExpectedText) {
    const auto file = dir_ / "conf" / "config.json";
    using Outcome = ConfigFileUtil::SaveOutcome;
    // Where no file is expected, a file made meanwhile is not replaced.
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, "{\"controllers\":[]}");
    auto r = ConfigFileUtil::saveConfigOver(defaults(), file, std::nullopt);
    EXPECT_EQ(r.outcome, Outcome::Changed);
    EXPECT_EQ(r.found, "{\"controllers\":[]}");
    EXPECT_EQ(readFile(file), "{\"controllers\":[]}");
    // Another text than the expected one: found, nothing written.
    r = ConfigFileUtil::saveConfigOver(defaults(), file, std::string("{}"));
    EXPECT_EQ(r.outcome, Outcome::Changed);
    EXPECT_EQ(r.found, "{\"controllers\":[]}");
    EXPECT_EQ(readFile(file), "{\"controllers\":[]}");
    // The file gone: found as no file.
    std::filesystem::remove(file);
    r = ConfigFileUtil::saveConfigOver(defaults(), file, std::string("{\"controllers\":[]}"));
    EXPECT_EQ(r.outcome, Outcome::Changed);
    // An empty found value stands for a missing file and so differs from a file without content.
    EXPECT_FALSE(r.found);
    // The expected texts: saved.
    r = ConfigFileUtil::saveConfigOver(defaults(), file, std::nullopt);
    EXPECT_EQ(r.outcome, Outcome::Saved);
    EXPECT_EQ(readFile(file), kDefaultFile);
    ConfigDTO m = defaults();
    m.enableApiV1 = false;
    // The text written by the previous save is now the expected one, so a second save goes
    // through.
    r = ConfigFileUtil::saveConfigOver(m, file, kDefaultFile);
    EXPECT_EQ(r.outcome, Outcome::Saved);
    EXPECT_NE(readFile(file).find("\"enableApiV1\" : false"), std::string::npos);
    // Two saves succeeded and the three refused ones must not have logged a success.
    EXPECT_EQ(countOf(logText(), "config.json updated."), 2);
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), "config.json");  // nothing temporary left
}
