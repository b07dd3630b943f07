// The firmware management endpoints and the setup operation updatefw, over HTTP, against the
// loopback update server and fake controllers.
#include <gtest/gtest.h>

#include "FirmwareTestSupport.hpp"
#include "support/Base64.hpp"

namespace orv::firmware_test {
namespace {

const std::string kGroup = "api/v2/management/updatefw/firmwares";

class FirmwareManagementTest : public FirmwareFixture {};

TEST_F(FirmwareManagementTest, OnlyManagementAndTheRoleCheckFirst) {
    publish({Published{}});
    for (const std::string token : {"setup", "led", ""}) {
        // No token means the caller is unknown, 401; a known caller with another role gets 403.
        const unsigned expected = token.empty() ? 401u : 403u;
        EXPECT_EQ(setup->call("GET", kGroup, "", token).status, expected) << token;
        // The body is broken on purpose. If it were decoded before the role check, the answer
        // would be 400.
        EXPECT_EQ(setup->call("POST", kGroup + "/stage", "{not json", token).status, expected) << token;
        EXPECT_EQ(setup->call("POST", kGroup + "/stage", R"({"firmware":"fw-2.1.0.bin"})", token).status, expected);
        EXPECT_EQ(setup->call("DELETE", kGroup + "/staged?firmware=fw-2.1.0.bin", "", token).status, expected);
    }
    // Neither the refused listing nor the refused staging reached out for the manifest, so the
    // role check comes before any fetch.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(stagedFiles(), (std::vector<std::string>{}));
}

TEST_F(FirmwareManagementTest, StageBodies) {
    publish({Published{}});
    struct Row {
        std::string body;
        unsigned status;
        std::string error;
    };
    // Three kinds of refusal meet here. An absent, blank or null body, and a blank or null name,
    // all count as a missing field. A member that is not text refuses the whole body, even beside
    // a good file name, as the row with "force" shows. A name is not trimmed, so a leading space
    // makes it invalid, and only a well-formed name gets as far as the manifest lookup and its
    // 404.
    const std::vector<Row> rows = {
        {"", 400, "Missing required field: firmware"},
        {"  ", 400, "Missing required field: firmware"},
        {"null", 400, "Missing required field: firmware"},
        {"{}", 400, "Missing required field: firmware"},
        {R"({"firmware":"  "})", 400, "Missing required field: firmware"},
        {R"({"firmware":null})", 400, "Missing required field: firmware"},
        {R"({"other":"fw-2.1.0.bin"})", 400, "Missing required field: firmware"},
        {R"({"firmware":7})", 400, "Request body must be a JSON object of text members"},
        {R"({"firmware":"fw-2.1.0.bin","force":true})", 400, "Request body must be a JSON object of text members"},
        {R"(["fw-2.1.0.bin"])", 400, "Request body must be a JSON object of text members"},
        {"{not json", 400, ""},
        {R"({"firmware":"../fw-2.1.0.bin"})", 400, "Invalid firmware filename"},
        {R"({"firmware":" fw-2.1.0.bin"})", 400, "Invalid firmware filename"},
        {R"({"firmware":"fw-9.bin"})", 404, "Firmware not found in remote manifest: fw-9.bin"},
    };
    for (const auto& row : rows) {
        const auto r = setup->call("POST", kGroup + "/stage", row.body);
        EXPECT_EQ(r.status, row.status) << row.body;
        // The row with unparsable JSON leaves its message empty, so only its status is checked.
        if (!row.error.empty()) {
            EXPECT_EQ(errorOf(r), row.error) << row.body;
        }
    }
    EXPECT_EQ(stagedFiles(), (std::vector<std::string>{}));

    // An unknown member is accepted as long as it is text; compare the refused "force":true above.
    const auto r = setup->call("POST", kGroup + "/stage", R"({"note":"first","firmware":"fw-2.1.0.bin"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto body = r.json().as_object();
    // The exact size makes a member added to the answer fail here, so that the change to the
    // interface is noticed.
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body.at("status").as_string(), "staged");
    EXPECT_EQ(body.at("filename").as_string(), "fw-2.1.0.bin");
    EXPECT_EQ(body.at("version").as_string(), "2.1.0");
    EXPECT_EQ(body.at("sha256").as_string(), sha256Hex(Published{}.bytes));
    EXPECT_EQ(body.at("size").as_int64(), 4096);
}

TEST_F(FirmwareManagementTest, ListAndDelete) {
    publish({Published{}});
    auto list = setup->call("GET", kGroup);
    ASSERT_EQ(list.status, 200u) << list.body;
    EXPECT_EQ(list.json().at("firmwares").as_array().size(), 1u);
    EXPECT_FALSE(list.json().at("firmwares").at(0).at("staged").as_bool());

    ASSERT_EQ(setup->call("POST", kGroup + "/stage", R"({"firmware":"fw-2.1.0.bin"})").status, 200u);
    // The flag follows the staging directory: the same manifest entry showed false before the
    // POST.
    EXPECT_TRUE(setup->call("GET", kGroup).json().at("firmwares").at(0).at("staged").as_bool());

    // %20%20 decodes to two spaces, so a blank value is treated like a missing one.
    for (const std::string query : {"", "?firmware=", "?firmware=%20%20"}) {
        const auto r = setup->call("DELETE", kGroup + "/staged" + query);
        EXPECT_EQ(r.status, 400u) << query;
        EXPECT_EQ(errorOf(r), "firmware parameter is required") << query;
    }
    // %2F decodes to a slash, and the name "../x.bin" is refused for its form, with 400 rather
    // than the 404 of a file that isn't staged.
    const auto bad = setup->call("DELETE", kGroup + "/staged?firmware=..%2Fx.bin");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(errorOf(bad), "Invalid firmware filename");

    const auto deleted = setup->call("DELETE", kGroup + "/staged?firmware=fw-2.1.0.bin");
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
    // Deleting is not silently repeatable: the second request finds nothing and says so with 404.
    const auto again = setup->call("DELETE", kGroup + "/staged?firmware=fw-2.1.0.bin");
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(errorOf(again), "No staged firmware to delete: fw-2.1.0.bin");
    EXPECT_EQ(stagedFiles(), (std::vector<std::string>{}));

    tools::FakeUpdateServer::Route gone;
    // The update server's own 500 reaches the client as 502, with the original status kept in the
    // message.
    gone.status = 500;
    server->set(kManifestPath, gone);
    const auto failed = setup->call("GET", kGroup);
    EXPECT_EQ(failed.status, 502u);
    EXPECT_EQ(errorOf(failed), "Failed to fetch firmware manifest: HTTP 500 fetching " + manifestUrl());
}

// ---- updatefw ----

constexpr const char* kPassword = "0ta-S3cret!pw";

class OtaUpdateTest : public FirmwareFixture {
protected:
    // Must stay above ctl and old: both are references returned by fleet.add(), and members are
    // initialised in the order of declaration.
    FakeController fleet;
    FakeController::Device& ctl = fleet.add(modern("ctl-a"), LoopbackAddresses::next());
    FakeController::Device& old = fleet.add(modern("ctl-old", "1.4.9"), LoopbackAddresses::next());

    // ctl-a and ctl-old have a fake device behind them; the other entries each exist for a refusal
    // in RefusalsInCheckOrder. ctl-wifi has its address in the same place as the rest, but with
    // the type WIFI it counts as having no IP.
    std::vector<ControllerEntry> controllers() override {
        return {{"ctl-a", ctl.address(), std::nullopt, std::string("ETH"), std::string("2.1.0")},
                {"ctl-old", old.address(), std::nullopt, std::string("ETH"), std::string("1.4.9")},
                // Refused before any exchange: addresses nobody listens on.
                {"ctl-none", std::string("127.0.139.1"), std::nullopt, std::string("ETH"), std::nullopt},
                {"ctl-beta", std::string("127.0.139.2"), std::nullopt, std::string("ETH"), std::string("1.5.0-beta")},
                {"ctl-150", std::string("127.0.139.3"), std::nullopt, std::string("ETH"), std::string("1.5.0")},
                {"ctl-193", std::string("127.0.139.4"), std::nullopt, std::string("ETH"), std::string("1.9.3")},
                {"ctl-wifi", std::string("127.0.139.5"), std::nullopt, std::string("WIFI"), std::string("2.1.0")}};
    }
    FirmwareSide side() override {
        FirmwareSide s = FirmwareFixture::side();
        s.ota.password = [] { return std::optional<std::string>(kPassword); };
        // Two seconds bound the wait for the controller that stays silent in ControllerAnswers.
        s.ota.responseTimeout = 2s;
        s.ota.deadline = 2s;
        return s;
    }
    void SetUp() override {
        FirmwareFixture::SetUp();
        ctl.setUploadChecks({kPassword, 0});
    }
    RawResponse updatefw(const std::string& query) {
        return setup->call("POST", "api/v2/setup/updatefw" + query, "", "setup");
    }
    // Publishes a manifest with this one release and stages it through the service directly,
    // without the HTTP endpoint and its role check.
    void stage(const Published& p) {
        publish({p});
        service().stageRemoteFirmware(p.filename);
    }
};

TEST_F(OtaUpdateTest, RefusalsInCheckOrder) {
    stage(Published{});
    stage(release("fw-2.0.0.bin", "2.0.0"));
    // Each stage() call above published a single release; this manifest carries both.
    publish({Published{}, release("fw-2.0.0.bin", "2.0.0")});
    struct Row {
        std::string query;
        unsigned status;
        std::string error;
        std::string warn;  // start of the WARN line logged, if any
    };
    // The bound is inclusive and follows SemVer order. 1.4.9 is below it, and so is 1.5.0-beta,
    // since a pre-release comes before its release. 1.5.0 itself passes and is stopped by the next
    // rule, the equal major version. A controller without a known version is refused too, as
    // "unknown" in the answer and "null" in the log.
    const std::string minimum = "Firmware version must be >= 1.5.0 for OTA updates (current: ";
    // Several rows break more than one rule, and the message shows which is checked first. An
    // unknown host without a firmware is told about the firmware; ctl-old with a file that isn't
    // staged gets 409 before its version is looked at; ctl-old with a good file breaks both the
    // minimum and the major version and hears of the minimum. Names with spaces around them are
    // found all the same, but the log repeats them as sent, hence the double space before ctl-193
    // in the last row.
    const std::vector<Row> rows = {
        {"", 400, "hostname parameter is required", ""},
        {"?firmware=fw-2.1.0.bin", 400, "hostname parameter is required", ""},
        {"?hostname=%20%20&firmware=fw-2.1.0.bin", 400, "hostname parameter is required", ""},
        {"?hostname=nobody", 400, "firmware parameter is required", ""},
        {"?hostname=nobody&firmware=%20", 400, "firmware parameter is required", ""},
        {"?hostname=nobody&firmware=fw-2.1.0.bin", 404, "Unknown hostname: nobody", ""},
        {"?hostname=ctl-wifi&firmware=fw-2.1.0.bin", 400, "No IP configured for hostname: ctl-wifi", ""},
        {"?hostname=ctl-old&firmware=missing.bin", 409, "Firmware is not staged: missing.bin", ""},
        {"?hostname=%20ctl-old%20&firmware=..%2Fx.bin", 400, "Invalid firmware filename", ""},
        {"?hostname=ctl-old&firmware=fw-2.1.0.bin", 400, minimum + "1.4.9)",
         "OTA update denied: Firmware 1.4.9 < 1.5.0 for ctl-old (" + old.address() + ")"},
        {"?hostname=ctl-none&firmware=fw-2.1.0.bin", 400, minimum + "unknown)",
         "OTA update denied: Firmware null < 1.5.0 for ctl-none (127.0.139.1)"},
        {"?hostname=ctl-beta&firmware=fw-2.1.0.bin", 400, minimum + "1.5.0-beta)", "OTA update denied: Firmware 1.5.0-beta"},
        {"?hostname=ctl-150&firmware=fw-2.1.0.bin", 400,
         "Firmware major version must match for OTA updates (current: 1.5.0, target: 2.1.0)",
         "OTA update denied: major version mismatch for ctl-150 (127.0.139.3): current=1.5.0 target=2.1.0"},
        {"?hostname=ctl-193&firmware=fw-2.0.0.bin", 400,
         "Firmware major version must match for OTA updates (current: 1.9.3, target: 2.0.0)", ""},
        {"?hostname=%20ctl-193%20&firmware=fw-2.0.0.bin", 400,
         "Firmware major version must match for OTA updates (current: 1.9.3, target: 2.0.0)",
         "OTA update denied: major version mismatch for  ctl-193  ("},
    };
    for (const auto& row : rows) {
        // A fresh capture for each row, so that the count of 1 below cannot include lines from an
        // earlier row.
        LogCapture logs;
        const auto r = updatefw(row.query);
        EXPECT_EQ(r.status, row.status) << row.query << " " << r.body;
        EXPECT_EQ(errorOf(r), row.error) << row.query;
        if (!row.warn.empty()) {
            EXPECT_EQ(logs.count("WARN", row.warn), 1) << row.query << "\n" << logs.text();
        }
    }
    // None of the refusals led to an upload, not even for ctl-old, which has a device listening.
    EXPECT_EQ(requestsFor(ctl, "/update").size(), 0u);
    EXPECT_EQ(requestsFor(old, "/update").size(), 0u);
    // A name the registry lookup trims is repeated as sent.
    EXPECT_EQ(errorOf(updatefw("?hostname=%20nobody&firmware=fw-2.1.0.bin")), "Unknown hostname:  nobody");
}

TEST_F(OtaUpdateTest, ControllerAnswers) {
    // The controller runs 2.1.0, so this is a downgrade; it is allowed because the major version
    // is the same.
    stage(release("fw-2.0.0.bin", "2.0.0"));
    struct Row {
        FakeController::Behaviour behaviour;
        unsigned status;
    };
    // 200 and 204 count as success, and 300 is the first status past that range. Whatever the
    // controller's failure is, a refused password, an error or no answer, the client sees the same
    // 500.
    const std::vector<Row> rows = {{answering(200, "ok"), 200}, {answering(204, ""), 200},
                                   {answering(300, ""), 500},   {answering(401, "no"), 500},
                                   {answering(500, "x"), 500},  {acting(FakeController::Action::Silent), 500}};
    for (const auto& row : rows) {
        ctl.setBehaviour("/update", row.behaviour);
        LogCapture logs;
        const auto r = updatefw("?hostname=ctl-a&firmware=fw-2.0.0.bin");
        EXPECT_EQ(r.status, row.status) << r.body;
        if (row.status == 200) {
            EXPECT_EQ(r.body, R"({"status": "success", "message": "OTA update sent successfully"})");
            // rfind with position 0 tests for a prefix, so a charset after the media type is
            // accepted.
            EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u);
            EXPECT_EQ(logs.count("INFO", "OTA update successful for " + ctl.address()), 1);
        } else {
            EXPECT_EQ(errorOf(r), "OTA update failed");
            // The text stops at "status=" because what follows differs from row to row.
            EXPECT_EQ(logs.count("WARN", "OTA update failed for " + ctl.address() + ": status="), 1) << logs.text();
        }
        // The bundle is loaded from the staging directory again for each request, so every row
        // logs this once.
        EXPECT_EQ(logs.count("INFO", "Loaded staged firmware fw-2.0.0.bin (firmware size: 4096 bytes)"), 1);
        EXPECT_EQ(logs.count("INFO", "Signed OTA update initiated for ctl-a/" + ctl.address() +
                                         " (source: fw-2.0.0.bin, version: 2.0.0, size: 4096 bytes)"),
                  1);
        // Neither the password nor the Basic token reaches a log line.
        const std::string token = test::basicAuth("dmlapvpn-vbr", kPassword).substr(6);
        // The token has lost its first six characters, "Basic ", so the encoded text is found even
        // where it is logged without the scheme.
        EXPECT_FALSE(logs.contains(kPassword));
        EXPECT_FALSE(logs.contains(token)) << token;
    }
    const auto uploads = ctl.uploads();
    // Stops the test here when nothing was uploaded, since front() on an empty list is undefined.
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.front().partLength, 4096u);
    // Release 2.0.0 carries the same default bytes, so their digest is the one expected from the
    // uploaded part.
    EXPECT_EQ(uploads.front().partSha256, sha256Hex(Published{}.bytes));
}

// A staged bundle changed on disk is caught by the load of updatefw, before anything is sent.
TEST_F(OtaUpdateTest, ATamperedBundleIsNeverSent) {
    stage(Published{});
    std::string b = Published{}.bytes;
    // Flips one bit and leaves the length at 4096, so the size still agrees and the digest has to
    // catch the change.
    b[10] ^= 1;
    writeFile(staging() / "fw-2.1.0.bin", b);
    const auto r = updatefw("?hostname=ctl-a&firmware=fw-2.1.0.bin");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(errorOf(r), "Staged firmware is invalid: Firmware SHA-256 does not match manifest");
    EXPECT_EQ(requestsFor(ctl, "/update").size(), 0u);
    // The refused bundle is also removed from the staging directory, so a later attempt has to
    // stage it again.
    EXPECT_EQ(stagedFiles(), (std::vector<std::string>{}));
}

TEST_F(OtaUpdateTest, OnlyTheSetupRole) {
    for (const std::string token : {"led", "mgmt", ""}) {
        // Nothing is staged in this test. If the role were checked late, the answer would be 409
        // instead of 401 or 403.
        const auto r = setup->call("POST", "api/v2/setup/updatefw?hostname=ctl-a&firmware=fw-2.1.0.bin", "", token);
        EXPECT_EQ(r.status, token.empty() ? 401u : 403u) << token;
    }
}

}  // namespace
}  // namespace orv::firmware_test
