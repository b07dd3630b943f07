/*
 * Exercises a loaded store: lookups by hostname and address, the cached set of allowed addresses,
 * and update(). An update edits a copy of the model, validates it, saves it and then makes it the
 * live one, so a failure on the way must leave both file and model as they were. Snapshots and
 * address sets are mostly compared as pointers, which shows whether an object was replaced and not
 * just whether it is equal. A test calls load() first, because that creates the store_ the rest
 * relies on.
 */
#include <gtest/gtest.h>

#include "ConfigFixture.hpp"
#include "core/AppConfig.hpp"
#include "core/ConfigFileUtil.hpp"

using orv::core::AppConfig;
using orv::core::ConfigDTO;
using orv::core::ConfigFileUtil;
using orv::core::ConfigSaveException;
using orv::core::ConfigValidationException;
using namespace orv::config_test;

namespace {

// The entries cover the awkward forms: hostnames that differ only in case, a null address, one
// with blanks around it and an empty one. An Ethernet timeout of 800 is set but no Wi-Fi timeout,
// so the two kinds of address can be told apart by their result.
const char* kRegistry = R"({"controllers":[
  {"hostname":"ctl-a","ethIp":"192.168.1.10","wifiIp":"192.168.1.20"},
  {"hostname":"CTL-A","ethIp":null,"wifiIp":"192.168.1.21"},
  {"hostname":"ctl-b","ethIp":" 192.168.1.30 "},
  {"hostname":"ctl-c","ethIp":""}
 ],"appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":false,"enableApiV1":false,
 "controllerEthTimeoutMs":800,"auth":{"users":[]}})";

class AppConfigStore : public ConfigFixture {
protected:
    void load(const std::string& text) {
        writeFile(path_, text);
        store_ = std::make_unique<AppConfig>(path_);
        store_->start();
        ASSERT_TRUE(store_->isLoaded());
    }
    void TearDown() override {
        // The store must end before the base class tears down the environment it works in.
        store_.reset();
        ConfigFixture::TearDown();
    }
    std::unique_ptr<AppConfig> store_;
};

}  // namespace

TEST_F(AppConfigStore, Lookups) {
    load(kRegistry);
    AppConfig& s = *store_;
    EXPECT_EQ(s.getControllers().size(), 4u);
    EXPECT_EQ(s.findControllerByHostname("ctl-a")->ethIp, "192.168.1.10");
    EXPECT_EQ(s.findControllerByHostname("CTL-A")->wifiIp, "192.168.1.21");
    // Hostnames are matched exactly; a leading blank is not trimmed away as it is for addresses.
    EXPECT_FALSE(s.findControllerByHostname(" ctl-a"));
    EXPECT_FALSE(s.findControllerByHostname(""));

    struct IpCase {
        std::optional<std::string_view> ip;
        std::optional<std::string> host;
        std::int64_t timeout;
    };
    const IpCase cases[] = {
        {"192.168.1.10", "ctl-a", 800},  {"192.168.1.20:80", "ctl-a", 1000}, {" 192.168.1.20 ", "ctl-a", 1000},
        {"192.168.1.21", "CTL-A", 1000}, {"192.168.1.30", "ctl-b", 800},     {"192.168.1.99", std::nullopt, 1000},
        {"", std::nullopt, 1000},        {"not-an-ip", std::nullopt, 1000},  {std::nullopt, std::nullopt, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip.value_or("<absent>")));
        auto found = s.findControllerByIp(c.ip);
        EXPECT_EQ(found ? std::optional<std::string>(found->hostname) : std::nullopt, c.host);
        EXPECT_EQ(s.getTimeoutMs(c.ip), c.timeout);
        EXPECT_EQ(s.isAllowedIp(c.ip), c.host.has_value());
    }
    auto ips = s.getAllowedIps();
    // The padded address is stored trimmed, and the null and empty ones add nothing, which leaves
    // four entries.
    EXPECT_EQ(*ips, (AppConfig::AllowedIps{"192.168.1.10", "192.168.1.20", "192.168.1.21", "192.168.1.30"}));
    EXPECT_EQ(s.getAllowedIps(), ips);  // cached
    EXPECT_FALSE(s.isV1ApiEnabled());
}

TEST_F(AppConfigStore, UpdateSavesAndSwaps) {
    load(kRegistry);
    auto before = store_->getConfig();
    auto ips = store_->getAllowedIps();

    // A change outside the registry keeps the address cache.
    auto after = store_->update([](ConfigDTO& m) { m.enableApiV1 = true; });
    EXPECT_TRUE(store_->isV1ApiEnabled());
    // The returned snapshot is the very object that became live.
    EXPECT_EQ(store_->getConfig(), after);
    EXPECT_EQ(before->enableApiV1, false);  // an old snapshot never changes
    // The same pointer as before shows that the set was not rebuilt.
    EXPECT_EQ(store_->getAllowedIps(), ips);
    EXPECT_EQ(readFile(path_), ConfigFileUtil::toPersistedJson(*after));

    // A registry change drops it.
    store_->update([](ConfigDTO& m) {
        ConfigDTO::ControllerSpec c;
        c.hostname = "ctl-d";
        c.ethIp = "192.168.1.40";
        m.controllers->push_back(c);
    });
    // The old set is still held here, so a rebuilt one cannot happen to have its address.
    EXPECT_NE(store_->getAllowedIps(), ips);
    EXPECT_TRUE(store_->isAllowedIp("192.168.1.40"));
    // The new controller matches by ethIp and so takes the registry's 800.
    EXPECT_EQ(store_->getTimeoutMs("192.168.1.40"), 800);

    // The saved file loads to the same model.
    AppConfig again(path_);
    again.start();
    EXPECT_EQ(*again.getConfig(), *store_->getConfig());
}

TEST_F(AppConfigStore, InvalidateDropsCache) {
    load(kRegistry);
    auto ips = store_->getAllowedIps();
    store_->invalidateAllowedIpsCache();
    auto rebuilt = store_->getAllowedIps();
    EXPECT_NE(rebuilt, ips);
    EXPECT_EQ(*rebuilt, *ips);
}

// Each refused edit must leave the live snapshot, the file's text and even its inode alone, so a
// rewrite with equal content would fail too.
TEST_F(AppConfigStore, UpdateRefusesWhatALoadWouldRefuse) {
    load(kRegistry);
    // Read after the load, as start() may have rewritten the text it was given.
    const std::string file = readFile(path_);
    const ino_t inode = inodeOf(path_);
    auto live = store_->getConfig();
    struct Case {
        const char* name;
        std::function<void(ConfigDTO&)> edit;
        std::string message;
    };
    auto add = [](std::string host, std::optional<std::string> eth, std::optional<std::string> wifi = {},
                  std::optional<std::string> fw = {}) {
        // Captures by copy, because the parameters are gone by the time update() runs the edit.
        return [=](ConfigDTO& m) {
            ConfigDTO::ControllerSpec c;
            c.hostname = host;
            c.ethIp = eth;
            c.wifiIp = wifi;
            c.lastFirmwareVersion = fw;
            m.controllers->push_back(c);
        };
    };
    const std::vector<Case> cases = {
        {"duplicate hostname", add("ctl-b", "192.168.1.50"), "Duplicate hostname in config.json: 'ctl-b'"},
        {"address used by another", add("ctl-x", "192.168.1.20"), "Duplicate IP in config.json: '192.168.1.20'"},
        {"own eth and wifi", add("ctl-x", "192.168.1.51", "192.168.1.51"), "Duplicate IP in config.json: '192.168.1.51'"},
        {"invalid address", add("ctl-x", "192.168.1.5:80"),
         "Invalid IP in config.json: '192.168.1.5:80' (controller 'ctl-x')"},
        {"blank hostname", add(" ", "192.168.1.52"), "Controller without hostname in configuration"},
        {"bad version", add("ctl-x", "192.168.1.53", std::nullopt, "v2.1.0"),
         "lastFirmwareVersion for controller 'ctl-x' must be strict SemVer (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]): "
         "v2.1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            store_->update(c.edit);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigValidationException& e) {
            // Here the message comes without the prefix that start() puts before it.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(store_->getConfig(), live);
        EXPECT_EQ(readFile(path_), file);
        EXPECT_EQ(inodeOf(path_), inode);
    }
    // An edit that throws changes nothing either.
    EXPECT_THROW(store_->update([](ConfigDTO& m) {
        // The flag is set before the throw, so an edit made on the live model would show.
        m.enableApiV1 = true;
        throw std::runtime_error("abort");
    }),
                 std::runtime_error);
    EXPECT_EQ(store_->getConfig(), live);
    EXPECT_EQ(inodeOf(path_), inode);
    // No nested writer call from inside an edit.
    EXPECT_THROW(store_->update([&](ConfigDTO&) { store_->update([](ConfigDTO&) {}); }), std::logic_error);
}

TEST_F(AppConfigStore, FailedSaveChangesNothing) {
    load(kRegistry);
    auto live = store_->getConfig();
    // The directory is not writable for the temporary file; as root permissions do not stop us,
    // put a directory where the temporary file would go.
    std::filesystem::create_directories(path_.parent_path() / "config.json.tmp" / "x");
    EXPECT_THROW(store_->update([](ConfigDTO& m) { m.enableApiV1 = true; }), ConfigSaveException);
    // The save comes before the swap: a model that could not be stored must not become live.
    EXPECT_EQ(store_->getConfig(), live);
    EXPECT_NE(logText().find("Error saving config.json"), std::string::npos);
}
