/*
 * Tests adding, changing, deleting and listing registered controllers, down to the exact answer,
 * the stored entry and the file. The add, change and delete cases are table rows, and runTable
 * starts each from the same registry on a server of its own, so rows cannot influence each other.
 * After a 200 the saved file must load cleanly again, and after a refusal it must read exactly as
 * before. The remaining tests cover roles, failing saves and a file that could not be loaded,
 * where refused requests must leave the file untouched.
 */
#include <gtest/gtest.h>

#include "InventoryTestSupport.hpp"

namespace orv::inventory_test {
namespace {

using Spec = core::ConfigDTO::ControllerSpec;
using http::verb;

// c0 has both addresses and an alias, c2 only Ethernet and c3 only Wi-Fi. c1 is left out so that
// rows can add it, and the addresses in use serve as material for conflicts.
const std::string kRegistry = R"([{"hostname":"c0","ethIp":"10.0.0.1","wifiIp":"10.0.1.1","alias":"first"},)"
                              R"({"hostname":"c2","ethIp":"10.0.0.2"},)"
                              R"({"hostname":"c3","wifiIp":"10.0.1.3","connectivity":"WIFI"}])";

// Builds the expected entry. Whole entries are compared, so an argument left out here means that
// the field must be absent from the registry, not that it is ignored.
Spec spec(std::string hostname, std::optional<std::string> eth, std::optional<std::string> wifi = std::nullopt,
          std::optional<std::string> alias = std::nullopt, std::optional<std::string> connectivity = std::nullopt,
          std::optional<std::string> firmware = std::nullopt) {
    Spec s;
    s.hostname = std::move(hostname);
    s.ethIp = std::move(eth);
    s.wifiIp = std::move(wifi);
    s.alias = std::move(alias);
    s.connectivity = std::move(connectivity);
    s.lastFirmwareVersion = std::move(firmware);
    return s;
}

struct Case {
    const char* name;
    verb method;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;  // the exact body; for refusals the error text
    std::string hostname;  // the entry to look at afterwards
    std::optional<Spec> entry;  // what it must be; nothing: it must not exist
};

void runTable(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        RawConfig cfg(kRegistry);
        Inventory inv(cfg.config());
        // Read after the server has started, so only the effect of the request itself can make a
        // difference.
        const auto before = readText(cfg.file());
        const auto r = inv(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A success is compared as the whole body, a refusal by its "error" text. fileRefusal()
        // reads the file again, so a change that works in memory but would not load at the next
        // start fails here.
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.answer);
            EXPECT_EQ(cfg.fileRefusal(), std::nullopt);
        } else {
            EXPECT_EQ(errorOf(r), c.answer);
            EXPECT_EQ(readText(cfg.file()), before);
        }
        // Looked up after refusals as well. An expected nullopt means that the entry must not
        // exist, which shows that a refused add left nothing behind.
        const auto found = inv.entry(c.hostname);
        EXPECT_EQ(found, c.entry);
    }
}

const std::string kControllers = "api/v2/management/controllers";

TEST(RegistryEndpoints, AddOrComplete) {
    // Takes the name as it is stored, so a request for "  c1 " is answered with c1.
    const auto ok = [](const char* h) { return std::string(R"({"status":"ok","hostname":")") + h + "\"}"; };
    runTable({
        {"trimmed", verb::post, kControllers, R"({"hostname":"  c1 ","ethIp":" 10.0.0.5 "})", 200, ok("c1"), "c1",
         spec("c1", "10.0.0.5")},
        {"wifi in small letters", verb::post, kControllers,
         R"({"hostname":"c1","wifiIp":"10.0.1.5","connectivity":"wifi","alias":" a ","lastFirmwareVersion":"2.0.0"})", 200,
         ok("c1"), "c1", spec("c1", std::nullopt, "10.0.1.5", " a ", "WIFI", "2.0.0")},
        {"ETH not stored", verb::post, kControllers, R"({"hostname":"c1","ethIp":"10.0.0.5","connectivity":"ETH"})", 200,
         ok("c1"), "c1", spec("c1", "10.0.0.5")},
        {"port dropped", verb::post, kControllers, R"({"hostname":"c1","ethIp":"10.0.0.7:8080"})", 200, ok("c1"), "c1",
         spec("c1", "10.0.0.7")},
        {"existing kept", verb::post, kControllers,
         R"({"hostname":"c0","ethIp":"10.0.0.9","wifiIp":"10.0.1.9","alias":"other","lastFirmwareVersion":"2.2.0"})", 200,
         ok("c0"), "c0", spec("c0", "10.0.0.1", "10.0.1.1", "first", std::nullopt, "2.2.0")},
        {"existing completed", verb::post, kControllers, R"({"hostname":"c2","ethIp":"10.0.0.9","wifiIp":"10.0.1.2"})", 200,
         ok("c2"), "c2", spec("c2", "10.0.0.2", "10.0.1.2")},
        {"no body", verb::post, kControllers, "", 400, "hostname is required", "c1", std::nullopt},
        {"blank hostname", verb::post, kControllers, R"({"hostname":"  ","ethIp":"10.0.0.5"})", 400, "hostname is required",
         "c1", std::nullopt},
        {"no address", verb::post, kControllers, R"({"hostname":"c1","ethIp":"  ","wifiIp":null})", 400,
         "at least one IP address is required", "c1", std::nullopt},
        {"invalid ethernet", verb::post, kControllers, R"({"hostname":"c1","ethIp":"10.0.0.300"})", 400,
         "Invalid Ethernet IP address: 10.0.0.300", "c1", std::nullopt},
        {"invalid wifi", verb::post, kControllers, R"({"hostname":"c1","ethIp":"10.0.0.5","wifiIp":"wlan"})", 400,
         "Invalid Wi-Fi IP address: wlan", "c1", std::nullopt},
        {"address of another", verb::post, kControllers, R"({"hostname":"c1","ethIp":"10.0.1.1"})", 409,
         "IP 10.0.1.1 already used by controller c0", "c1", std::nullopt},
        {"one address twice", verb::post, kControllers, R"({"hostname":"c1","ethIp":"10.0.0.5","wifiIp":"10.0.0.5:80"})",
         409, "IP 10.0.0.5 already used by controller c1", "c1", std::nullopt},
        {"completion with a used address", verb::post, kControllers, R"({"hostname":"c2","wifiIp":"10.0.0.1"})", 409,
         "IP 10.0.0.1 already used by controller c0", "c2", spec("c2", "10.0.0.2")},
        {"completion with its own address", verb::post, kControllers, R"({"hostname":"c2","wifiIp":"10.0.0.2"})", 409,
         "IP 10.0.0.2 already used by controller c2", "c2", spec("c2", "10.0.0.2")},
        {"not SemVer", verb::post, kControllers, R"({"hostname":"c1","ethIp":"10.0.0.5","lastFirmwareVersion":"1.2"})", 400,
         "lastFirmwareVersion must be strict SemVer (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]): 1.2", "c1", std::nullopt},
        {"wrong kind", verb::post, kControllers, R"({"hostname":5,"ethIp":"10.0.0.5"})", 400,
         "Invalid request body: expected a string for 'hostname'", "5", std::nullopt},
    });
}

// PATCH overwrites, unlike POST. A member that is not sent leaves its field alone, a null or blank
// address removes that address, and a blank alias removes the alias. connectivity has no such
// removal: null is refused like any other unknown word. At least one address must remain.
TEST(RegistryEndpoints, Change) {
    const std::string c0 = kControllers + "/c0";
    const std::string updated = R"({"status":"updated","hostname":"c0"})";
    // A refused change must leave c0 exactly like this, including the valid members sent along
    // with the bad one: in "no address left" the alias "new" is not stored either.
    const Spec unchanged = spec("c0", "10.0.0.1", "10.0.1.1", "first");
    runTable({
        {"port dropped", verb::patch, c0, R"({"ethIp":"10.0.0.7:8080"})", 200, updated, "c0",
         spec("c0", "10.0.0.7", "10.0.1.1", "first")},
        {"invalid", verb::patch, c0, R"({"ethIp":"10.0.0.300"})", 400, "Invalid Ethernet IP address: 10.0.0.300", "c0",
         unchanged},
        {"invalid wifi", verb::patch, c0, R"({"wifiIp":" x "})", 400, "Invalid Wi-Fi IP address:  x ", "c0", unchanged},
        {"no address left", verb::patch, c0, R"({"alias":"new","ethIp":null,"wifiIp":null})", 400,
         "At least one IP address is required", "c0", unchanged},
        {"own other address", verb::patch, c0, R"({"ethIp":"10.0.1.1"})", 409, "IP 10.0.1.1 already used by controller c0",
         "c0", unchanged},
        {"swapped", verb::patch, c0, R"({"ethIp":"10.0.1.1","wifiIp":"10.0.0.1"})", 200, updated, "c0",
         spec("c0", "10.0.1.1", "10.0.0.1", "first")},
        {"address of another", verb::patch, c0, R"({"wifiIp":"10.0.0.2"})", 409, "IP 10.0.0.2 already used by controller c2",
         "c0", unchanged},
        {"mixed-case connectivity", verb::patch, c0, R"({"connectivity":"Wifi"})", 200, updated, "c0",
         spec("c0", "10.0.0.1", "10.0.1.1", "first", "WIFI")},
        {"null connectivity", verb::patch, c0, R"({"connectivity":null})", 400, "connectivity must be 'ETH' or 'WIFI'", "c0",
         unchanged},
        {"other connectivity", verb::patch, c0, R"({"connectivity":"LTE"})", 400, "connectivity must be 'ETH' or 'WIFI'",
         "c0", unchanged},
        {"alias trimmed, wifi removed", verb::patch, c0, R"({"alias":"  new  ","wifiIp":"","other":1})", 200, updated, "c0",
         spec("c0", "10.0.0.1", std::nullopt, "new")},
        {"alias removed", verb::patch, c0, R"({"alias":" "})", 200, updated, "c0", spec("c0", "10.0.0.1", "10.0.1.1")},
        {"empty change", verb::patch, c0, "{}", 200, updated, "c0", unchanged},
        {"wrong kind", verb::patch, c0, R"({"alias":5})", 400, "alias must be a text or null", "c0", unchanged},
        {"not an object", verb::patch, c0, R"([1])", 400, "Request body must be a JSON object", "c0", unchanged},
        {"no body", verb::patch, c0, "", 400, "Request body is required", "c0", unchanged},
        {"letter case", verb::patch, kControllers + "/C0", R"({"alias":"x"})", 404, "Controller not found: C0", "c0",
         unchanged},
        {"blank name", verb::patch, kControllers + "/%20", R"({"alias":"x"})", 400, "hostname path parameter is required",
         "c0", unchanged},
    });
}

TEST(RegistryEndpoints, RemoveAndList) {
    // A name in the wrong letter case must not remove c0, and a blank name gets a 400 and not a
    // 404.
    runTable({
        {"removed", verb::delete_, kControllers + "/c0", "", 200, R"({"status":"deleted","hostname":"c0"})", "c0",
         std::nullopt},
        {"letter case", verb::delete_, kControllers + "/C0", "", 404, "Controller not found: C0", "c0",
         spec("c0", "10.0.0.1", "10.0.1.1", "first")},
        {"blank name", verb::delete_, kControllers + "/%20", "", 400, "hostname path parameter is required", "c2",
         spec("c2", "10.0.0.2")},
    });
    LogCapture logs;
    RawConfig cfg(kRegistry);
    Inventory inv(cfg.config());
    auto list = inv(verb::get, kControllers, "", "led");
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(
        list.body,
        R"([{"hostname":"c0","ethIp":"10.0.0.1","wifiIp":"10.0.1.1","alias":"first"},)"
        R"({"hostname":"c2","ethIp":"10.0.0.2"},{"hostname":"c3","ethIp":null,"wifiIp":"10.0.1.3","connectivity":"WIFI"}])");
    EXPECT_EQ(inv(verb::delete_, kControllers + "/c2").status, 200u);
    // The store logs the removal before the endpoint does, so the endpoint's line stands for a
    // change that has already been carried out.
    const std::string text = logs.text();
    const auto a = text.find("[Config] Removed controller 'c2'");
    const auto b = text.find("[deletecontroller] Removed controller 'c2'");
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    EXPECT_LT(a, b);

    // An empty registry is listed as an empty array, not as null or an error.
    RawConfig empty("[]");
    Inventory none(empty.config());
    EXPECT_EQ(none(verb::get, kControllers).body, "[]");
}

// The add carries a valid body and the change and the deletion name the existing c0, so their
// refusal comes from the role and not from the content. Discovery changes nothing in the registry
// but is closed to the same tokens.
TEST(RegistryEndpoints, RolesAreCheckedBeforeAnything) {
    LogCapture logs;
    RawConfig cfg(kRegistry);
    Inventory inv(cfg.config());
    const auto before = readText(cfg.file());
    struct Op {
        verb method;
        std::string path;
        std::string body;
    };
    const Op changes[] = {{verb::post, kControllers, R"({"hostname":"c9","ethIp":"10.0.0.9"})"},
                          {verb::patch, kControllers + "/c0", R"({"alias":"x"})"},
                          {verb::delete_, kControllers + "/c0", ""},
                          {verb::post, "api/v2/management/mdns/addcontroller?ip=10.0.0.9", ""},
                          {verb::get, "api/v2/management/mdns/discover", ""}};
    for (const auto& op : changes) {
        SCOPED_TRACE(op.path);
        // These tokens are recognised but lack the role, hence 403; leaving the token out gives
        // 401.
        for (const char* token : {"led", "setup", "none"})
            EXPECT_EQ(inv(op.method, op.path, op.body, token).status, 403u) << token;
        EXPECT_EQ(inv(op.method, op.path, op.body, "").status, 401u);
    }
    EXPECT_EQ(inv(verb::get, kControllers, "", "").status, 401u);
    EXPECT_EQ(readText(cfg.file()), before);
}

// The listing does not depend on the role: led and setup must receive the same body as the default
// mgmt token. "none" gets 403 and not 401, so it passes authentication and fails on its role.
TEST(RegistryEndpoints, EveryRoleThatWorksWithControllersMayListThem) {
    LogCapture logs;
    RawConfig cfg(kRegistry);
    Inventory inv(cfg.config());
    const auto all = inv(verb::get, kControllers);
    ASSERT_EQ(all.status, 200u);
    for (const char* token : {"led", "setup"}) {
        SCOPED_TRACE(token);
        const auto r = inv(verb::get, kControllers, "", token);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, all.body);
    }
    EXPECT_EQ(inv(verb::get, kControllers, "", "none").status, 403u);
}

// Goes through the ways of changing the registry: add, completion, change, deletion and the mDNS
// add. Each has to report the failed save and leave memory as it was, since a change kept only in
// memory would be lost at the next start.
TEST(RegistryEndpoints, AFailedSaveAnswers500AndChangesNothing) {
    LogCapture logs;
    RawConfig cfg(kRegistry);
    Inventory inv(cfg.config());
    const auto before = readText(cfg.file());
    // A copy of the configuration and not a pointer to it, so that a change made in place would
    // still show up in the comparison.
    const auto model = *cfg.config().getConfig();
    // Comes after loading and after the snapshots, so the server starts from a good file and only
    // later saves fail.
    cfg.breakSaves();
    struct Op {
        verb method;
        std::string path;
        std::string body;
    };
    // The second request completes c2 instead of adding an entry, so both branches of POST are
    // covered. The mDNS add names an address where nobody listens and must still get as far as the
    // save.
    const Op ops[] = {{verb::post, kControllers, R"({"hostname":"c9","ethIp":"10.0.0.9"})"},
                      {verb::post, kControllers, R"({"hostname":"c2","wifiIp":"10.0.1.2"})"},
                      {verb::patch, kControllers + "/c0", R"({"alias":"x"})"},
                      {verb::delete_, kControllers + "/c0", ""},
                      {verb::post, "api/v2/management/mdns/addcontroller?ip=" + FakeController::unusedAddress(), ""}};
    for (const auto& op : ops) {
        SCOPED_TRACE(op.path + " " + op.body);
        const auto r = inv(op.method, op.path, op.body);
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(errorOf(r), "Failed to save configuration");
        EXPECT_EQ(*cfg.config().getConfig(), model);
    }
    EXPECT_EQ(readText(cfg.file()), before);
    // The endpoints' success lines belong after the save, so none of them may appear here.
    EXPECT_FALSE(logs.contains("[addcontrollerdirect]"));
    EXPECT_FALSE(logs.contains("[updatecontroller]"));
    EXPECT_FALSE(logs.contains("[deletecontroller]"));
    EXPECT_FALSE(logs.contains("[addcontroller] Added"));
}

TEST(RegistryEndpoints, AnUnloadableFileRefusesEveryChange) {
    LogCapture logs;
    RawConfig cfg(R"([{"hostname":"a","ethIp":"10.0.0.1"},{"hostname":"b","ethIp":"10.0.0.1"}])");
    ASSERT_FALSE(cfg.config().isLoaded());
    Inventory inv(cfg.config());
    const auto before = readText(cfg.file());
    // The change with {} would be a 200 without effect on a loaded registry; here even that is
    // refused, because the loaded state matters more than the content of the request.
    for (const auto& [method, path, body] : std::vector<std::tuple<verb, std::string, std::string>>{
             {verb::post, kControllers, R"({"hostname":"c","ethIp":"10.0.0.3"})"},
             {verb::patch, kControllers + "/a", "{}"},
             {verb::delete_, kControllers + "/a", ""},
             {verb::post, "api/v2/management/mdns/addcontroller?ip=10.0.0.3", ""}}) {
        const auto r = inv(method, path, body);
        EXPECT_EQ(r.status, 500u) << path;
        EXPECT_EQ(errorOf(r), "Bridge config not loaded") << path;
    }
    // The rejected file stays exactly as it was written, duplicate address included.
    EXPECT_EQ(readText(cfg.file()), before);
}

}  // namespace
}  // namespace orv::inventory_test
