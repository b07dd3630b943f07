/*
 * Drives the five setup operations through a SetupServer with one fake controller behind it and
 * pins down when a request is turned away. The tests move inward: first the caller's role, then
 * whether the body can be read, then the fields in it. The two tests on bad bodies end by checking
 * that the controller got no request at all, so a refusal has to come before any contact.
 */
#include <gtest/gtest.h>

#include <set>

#include "ProvisioningTestSupport.hpp"

namespace orv::provisioning_test {
namespace {

// Cuts the joined error text at each ", " so that a test does not depend on the order of the
// messages. For "a, b" the first find gives 1, "a" is kept, start moves to 3, and the rest "b"
// ends the loop. A multiset keeps repeated messages countable. A message that contains ", " itself
// would be split in two.
std::multiset<std::string> violations(const RawResponse& r) {
    std::multiset<std::string> out;
    const std::string text = errorOf(r);
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(", ", start);
        out.insert(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 2;
    }
    return out;
}

class SetupGroupTest : public ::testing::Test {
protected:
    // The order of these members matters: ctl comes from fleet, cfg needs the address of ctl, and
    // setup needs cfg. Destruction runs the other way, so the server goes before the controller it
    // talks to.
    FakeController fleet;
    FakeController::Device& ctl = addAt(fleet, "127.0.110.1", modern("ctl-a"));
    TestConfig cfg{{{"ctl-a", ctl.address(), std::nullopt, std::string("ETH"), std::string("2.1.0")}}};
    SetupServer setup{cfg.config(), WifiResource::Options{2000, 20}};
};

TEST_F(SetupGroupTest, RolesPerOperation) {
    const std::string list = listBody({"ctl-a"});
    const std::map<std::string, std::string> bodies = {{"getconfigs", list},
                                                       {"setconfigs", R"({"ctl-a":{"brightness":10}})"},
                                                       {"wifiscan", list},
                                                       {"wifinetworks", list},
                                                       {"clearwifi", list}};
    for (const auto& [op, body] : bodies) {
        // The bodies are valid, so the role alone decides the status. An empty role gives 401, a
        // known role without the right gives 403.
        const bool ledMayCall = op == "getconfigs";
        EXPECT_EQ(setup.post(op, body, "setup").status, 200u) << op;
        EXPECT_EQ(setup.post(op, body, "led").status, ledMayCall ? 200u : 403u) << op;
        EXPECT_EQ(setup.post(op, body, "mgmt").status, 403u) << op;
        EXPECT_EQ(setup.post(op, body, "").status, 401u) << op;
    }
}

TEST_F(SetupGroupTest, RoleCheckComesBeforeTheBody) {
    for (const std::string op : {"getconfigs", "setconfigs", "wifiscan", "wifinetworks", "clearwifi"}) {
        // This body cannot be parsed, so a 400 here would mean that it was read before the role
        // was checked.
        EXPECT_EQ(setup.post(op, "{not json", "mgmt").status, 403u) << op;
        EXPECT_EQ(setup.post(op, R"({"controllers":[]})", "").status, 401u) << op;
    }
    EXPECT_EQ(setup.post("setconfigs", "{not json", "led").status, 403u);
}

TEST_F(SetupGroupTest, ValidationMessages) {
    using Set = std::multiset<std::string>;
    for (const std::string op : {"getconfigs", "wifiscan", "wifinetworks", "clearwifi"}) {
        auto r = setup.post(op, R"({"controllers":[]})");
        EXPECT_EQ(r.status, 400u) << op;
        EXPECT_EQ(errorOf(r), "controllers: controllers array must not be empty") << op;

        r = setup.post(op, R"({"controllers":[{"hostname":"   "}]})");
        EXPECT_EQ(r.status, 400u) << op;
        EXPECT_EQ(errorOf(r), "hostname: controller hostname must not be blank") << op;

        // The item without a hostname is reported like the blank one, and the valid middle item
        // adds nothing, hence the same message twice.
        r = setup.post(op, R"({"controllers":[{"hostname":" "},{"hostname":"ctl-a"},{}]})");
        EXPECT_EQ(violations(r), (Set{"hostname: controller hostname must not be blank",
                                      "hostname: controller hostname must not be blank"}))
            << op;

        r = setup.post(op, R"({"other":1})");
        EXPECT_EQ(r.status, 400u) << op;
        EXPECT_EQ(violations(r).count("controllers: controllers array must not be null"), 1u) << op << " " << r.body;
    }
    // One of the bodies above also named the valid ctl-a. A single bad item therefore stops the
    // whole request.
    EXPECT_EQ(ctl.requestCount(), 0u);
}

TEST_F(SetupGroupTest, MissingOrNullBodyOrItemIs400OnAllFive) {
    for (const std::string op : {"getconfigs", "setconfigs", "wifiscan", "wifinetworks", "clearwifi"}) {
        for (const std::string body : {"", "null", "  "}) {
            const auto r = setup.post(op, body);
            EXPECT_EQ(r.status, 400u) << op << " '" << body << "'";
            EXPECT_EQ(r.json().as_object().size(), 1u) << op;
        }
        // setconfigs is keyed by hostname and has no controllers list, so this case does not apply
        // to it.
        if (op != "setconfigs") {
            EXPECT_EQ(setup.post(op, R"({"controllers":[null]})").status, 400u) << op;
        }
        EXPECT_EQ(setup.post(op, R"([1,2])").status, 400u) << op;
    }
    // A body of the wrong kind inside a controller's settings.
    EXPECT_EQ(setup.post("setconfigs", R"({"ctl-a":{"brightness":"high"}})").status, 400u);
    EXPECT_EQ(setup.post("setconfigs", R"({"ctl-a":"brightness"})").status, 400u);
    EXPECT_EQ(ctl.requestCount(), 0u);
}

}  // namespace
}  // namespace orv::provisioning_test
