/*
 * Posts LED commands to a LedServer and looks at both ends: the status and JSON that come back,
 * and the requests that the fake controllers recorded. A request passes role and body checks, is
 * resolved against the registry in TestConfig, and is then sent to the controllers found there.
 * The set-up order is fixed by what each part needs: the devices give the addresses for the
 * registry, the CommandPath takes the config, and the server takes the path. Tests of refusals
 * rely on the recorded requests as well, since an error status alone would not show that nothing
 * was sent.
 */
#include <gtest/gtest.h>

#include "support/ControllerFixtures.hpp"

namespace orv::test {
namespace {

using tools::FakeController;
using Headers = std::vector<std::pair<std::string, std::string>>;

// googletest builds a new fixture object for each test, so devices, their behaviours and their
// recorded requests do not carry over from one test to the next.
class LedControlResourceTest : public ::testing::Test {
protected:
    // As a fixture member it outlives the config, path and server, which are locals of the test
    // body. Tests keep the reference from one add() while calling add() again, so adding a device
    // must not move the earlier ones.
    FakeController fakes{2};
};

TEST_F(LedControlResourceTest, GoldenRequestsOfTheSevenCommands) {
    auto& d = fakes.add();
    TestConfig cfg({{"lamp", d.address()}});
    CommandPath path(cfg.config());
    LedServer server(path);
    // The hostname only selects the target. What travels on is the data array alone, written as
    // [{"i":1,"c":"*"}], which is 17 bytes and explains the Content-Length expected below.
    const std::string body = R"({"controllers":[{"hostname":"lamp","data":[{"i":1,"c":"*"}]}]})";
    struct Op {
        std::string route;
        std::string method;
    };
    // The route name is also the path on the controller, and the method is the one used towards
    // the controller. The client posts to the server in all seven cases.
    const Op ops[] = {{"leds", "POST"}, {"ledsoverride", "POST"}, {"segments", "POST"},     {"segmentsoverride", "POST"},
                      {"clear", "GET"}, {"randomLeds", "GET"},    {"randomSegments", "GET"}};
    for (const auto& op : ops) {
        SCOPED_TRACE(op.route);
        // One device serves all seven passes, so without clearing, the check for exactly one
        // request would fail from the second pass on.
        d.clearRequests();
        auto a = server.post(op.route, body);
        ASSERT_EQ(a.status, 200u) << a.body;
        EXPECT_EQ(a.header("content-type"), "application/json");
        auto reqs = d.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, op.method);
        EXPECT_EQ(reqs[0].target, "/" + op.route);
        if (op.method == "POST") {
            // The comparison is on an ordered list of pairs, so an added header, a missing one or
            // a changed order fails the test.
            EXPECT_EQ(reqs[0].headers, (Headers{{"Host", d.address()},
                                                {"Connection", "close"},
                                                {"Content-Type", "application/json; charset=UTF-8"},
                                                {"Content-Length", "17"}}));
            EXPECT_EQ(reqs[0].body, R"([{"i":1,"c":"*"}])");
        } else {
            EXPECT_EQ(reqs[0].headers, (Headers{{"Host", d.address()}, {"Connection", "close"}}));
            EXPECT_EQ(reqs[0].body, "");
        }
        auto j = a.json();
        EXPECT_EQ(j.at("summary").at("total"), 1);
        EXPECT_EQ(j.at("summary").at("success"), 1);
        const auto& c = j.at("controllers").at(0);
        EXPECT_EQ(c.at("hostname"), "lamp");
        EXPECT_EQ(c.at("connectivity"), "ETH");
        EXPECT_EQ(c.at("status"), "SUCCESS");
        EXPECT_EQ(c.at("httpStatus"), 200);
        // The device answers with the bare text OK, which is not JSON, so the reply carries it as
        // a JSON string.
        EXPECT_EQ(c.at("response"), "OK");
        EXPECT_TRUE(c.at("error").is_null());
    }
}

// Five entries come in and four requests go out: X is not in the registry and is dropped, B gets
// one request and A gets three, because repeated hostnames are not merged.
TEST_F(LedControlResourceTest, ItemsAreWrittenAnewPerController) {
    LogCapture logs;
    auto& a = fakes.add();
    auto& b = fakes.add();
    TestConfig cfg({{"A", a.address()}, {"B", b.address()}});
    CommandPath path(cfg.config());
    LedServer server(path);
    // The first A entry covers the rewriting of items: a null f is left out, the unknown zz is
    // dropped, a missing i becomes 0, a null item stays null, and members come out in the order i,
    // c, f, fit. In the fourth entry the data sits under an unknown name, so it counts as having
    // none, like the fifth.
    auto r = server.post("leds", R"({"controllers":[
        {"hostname":"A","data":[{"f":null,"zz":1},null,{"i":2,"fit":3,"c":"#f00","f":"b"}]},
        {"hostname":"X","data":[{"i":9}]},
        {"hostname":"B","data":[]},
        {"hostname":"A","payload":[{"i":5}]},
        {"hostname":"A"}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto ra = a.requests();
    ASSERT_EQ(ra.size(), 3u);
    // A multiset, because the three requests to A may arrive in any order while the two empty
    // bodies must both be counted.
    std::multiset<std::string> bodies;
    for (const auto& q : ra) bodies.insert(q.body);
    EXPECT_EQ(bodies, (std::multiset<std::string>{R"([{"i":0},null,{"i":2,"c":"#f00","f":"b","fit":3}])", "", ""}));
    for (const auto& q : ra)
        if (q.body.empty()) {
            // An entry without data is still sent as a POST, with an explicit length of zero. That
            // differs from B, whose empty array is sent as the two characters [].
            EXPECT_EQ(q.header("Content-Length"), "0");
        }
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(b.requests()[0].body, "[]");
    auto j = r.json();
    EXPECT_EQ(j.at("summary").at("total"), 4);
    const auto& list = j.at("controllers").as_array();
    ASSERT_EQ(list.size(), 4u);
    // The reply lists the targets in request order, with X leaving no gap.
    EXPECT_EQ(list[0].at("hostname"), "A");
    EXPECT_EQ(list[1].at("hostname"), "B");
    EXPECT_EQ(list[2].at("hostname"), "A");
    EXPECT_EQ(list[3].at("hostname"), "A");
    EXPECT_TRUE(logs.contains("[Config] Unknown property 'zz' in LightDataItem"));
    EXPECT_TRUE(logs.contains("[Config] Unknown property 'payload' in ApiV2ControllerWithPayloadDTO"));
    EXPECT_TRUE(logs.contains("[resolve] Unauthorized hostname: 'X'"));
}

// One colour to many controllers: the body is written once and every controller gets the same
// bytes; the debug line of each still shows its data. Different data keeps its own body.
TEST_F(LedControlResourceTest, SameDataIsWrittenOnceAndSentToEachController) {
    LogCapture logs;
    auto& a = fakes.add();
    auto& b = fakes.add();
    auto& c = fakes.add();
    TestConfig cfg({{"A", a.address()}, {"B", b.address()}, {"C", c.address()}});
    CommandPath path(cfg.config());
    // Both texts are already in the form in which items are written, with no blanks and with
    // members in order, so they can be compared byte for byte with what arrives.
    const std::string same = R"([{"i":1,"c":"FF8800"},{"i":2,"c":"FF8800","fit":4}])";
    const std::string other = R"([{"i":1,"c":"0000FF"}])";
    const std::string request = R"({"controllers":[{"hostname":"A","data":)" + same + R"(},{"hostname":"B","data":)" + same +
                                R"(},{"hostname":"C","data":)" + other + "}]}";

    // The resolution hands the controllers with equal data one body.
    std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> items;
    const auto decoded = controllers::ApiV2ControllerListRequest::fromJson(json::parse(request));
    for (const auto& i : *decoded.controllers) items.push_back(*i);
    // Resolved directly first, because the sharing of a body can only be seen on the targets; over
    // the wire, equal bytes look the same whether shared or not.
    auto filter = path.helper.resolveAndFilterWithPayload(path.snapshot(), items);
    ASSERT_EQ(filter.targets.size(), 3u);
    // Needed before the comparison below, which compares pointers: two null bodies would also be
    // equal.
    ASSERT_TRUE(filter.targets[0].body);
    EXPECT_EQ(filter.targets[0].body, filter.targets[1].body);
    EXPECT_NE(filter.targets[0].body, filter.targets[2].body);
    EXPECT_EQ(filter.targets[0].body->body, same);
    EXPECT_EQ(filter.targets[2].body->body, other);

    LedServer server(path);
    auto r = server.post("leds", request);
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::pair<FakeController::Device*, const std::string*> expected[] = {{&a, &same}, {&b, &same}, {&c, &other}};
    for (const auto& [device, body] : expected) {
        SCOPED_TRACE(device->address());
        auto reqs = device->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body, *body);
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(body->size()));
        // The config sets no time-out here, so the 500 ms in the line is the default.
        EXPECT_TRUE(logs.contains("APIv2: send to " + device->address() + "/leds | data=" + *body +
                                  " | useGet=false | timeout=500ms"));
    }
}

TEST_F(LedControlResourceTest, GetCommandsSendNoDataEvenWhenGiven) {
    auto& d = fakes.add();
    TestConfig cfg({{"lamp", d.address()}});
    CommandPath path(cfg.config());
    LedServer server(path);
    auto r = server.post("clear", R"({"controllers":[{"hostname":"lamp","data":[{"i":1}]}]})");
    ASSERT_EQ(r.status, 200u);
    ASSERT_EQ(d.requests().size(), 1u);
    EXPECT_EQ(d.requests()[0].method, "GET");
    // The header must be absent altogether, not present with the value 0 as in a POST without
    // data.
    EXPECT_FALSE(d.requests()[0].header("Content-Length"));
}

// Most bodies name the registered lamp or nothing at all, so the request count at the end shows
// that one bad part stops the whole request, including its valid entries.
TEST_F(LedControlResourceTest, RefusedRequestsReachNoController) {
    auto& d = fakes.add();
    TestConfig cfg({{"lamp", d.address()}});
    CommandPath path(cfg.config());
    LedServer server(path);
    struct Case {
        std::string body;
        unsigned status;
        std::vector<std::string> errors;  // items of the error text, any order; empty: not checked
    };
    // A missing and a null list break two rules and give two messages, an empty list only one. In
    // the four-entry case the blank name and the missing name each give the same message, so it is
    // expected twice, while the repeated lamp is no error. The index 4294967296 is 2^32, too large
    // for a 32-bit integer.
    const Case cases[] = {
        {"{}", 400, {"controllers: controllers array must not be null", "controllers: controllers array must not be empty"}},
        {R"({"controllers":null})",
         400,
         {"controllers: controllers array must not be null", "controllers: controllers array must not be empty"}},
        {R"({"controllers":[]})", 400, {"controllers: controllers array must not be empty"}},
        {R"({"controllers":[{"hostname":"lamp"},{"hostname":"  "},{"hostname":"lamp"},{}]})",
         400,
         {"hostname: controller hostname must not be blank", "hostname: controller hostname must not be blank"}},
        {R"({"controllers":[{"hostname":"lamp"},null]})", 400, {}},
        {R"({"controllers":"lamp"})", 400, {}},
        {R"({"controllers":[{"hostname":"lamp","data":[{"i":4294967296}]}]})", 400, {}},
        {R"({"controllers":[{"hostname":"lamp","data":{"i":1}}]})", 400, {}},
        {"not json", 400, {}},
        {"", 400, {}},
        {"null", 400, {}},
        {"[]", 400, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = server.post("leds", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        auto j = json::parse(r.body);
        ASSERT_TRUE(j.is_object() && j.as_object().contains("error")) << r.body;
        if (!c.errors.empty()) {
            std::string text(j.at("error").as_string());
            std::vector<std::string> items;
            // Splits the error text at each comma and blank: "x, y" gives "x" from 0 to 1, then p
            // moves to 3 and the rest is taken up to the end. This works as long as no message
            // contains that separator itself.
            for (std::size_t p = 0;;) {
                const auto q = text.find(", ", p);
                items.push_back(text.substr(p, q == std::string::npos ? q : q - p));
                if (q == std::string::npos) break;
                p = q + 2;
            }
            std::sort(items.begin(), items.end());
            auto want = c.errors;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(items, want);
        }
    }
    // The body is valid, so the content type is the only ground for refusal.
    auto wrongType = server.post("leds", R"({"controllers":[{"hostname":"lamp"}]})", "led", "text/plain");
    EXPECT_EQ(wrongType.status, 415u);
    EXPECT_EQ(d.requestCount(), 0u);
}

// An empty object would give 400 to a permitted caller, so getting 401 or 403 for it shows that
// the role is looked at first. The last call has a valid body and is refused all the same.
TEST_F(LedControlResourceTest, RolesAreCheckedBeforeTheBody) {
    auto& d = fakes.add();
    TestConfig cfg({{"lamp", d.address()}});
    CommandPath path(cfg.config());
    LedServer server(path);
    EXPECT_EQ(server.post("leds", "{}", "").status, 401u);
    EXPECT_EQ(server.post("leds", "{}", "mgmt").status, 403u);
    EXPECT_EQ(server.post("clear", R"({"controllers":[{"hostname":"lamp"}]})", "mgmt").status, 403u);
    EXPECT_EQ(d.requestCount(), 0u);
}

// LAMP is not found although lamp is registered, so hostnames match by exact case. The 400 here
// carries the zero summary instead of the error object that a malformed request gets.
TEST_F(LedControlResourceTest, NoTargetLeftIsBadRequestWithTheZeroResult) {
    auto& d = fakes.add();
    TestConfig cfg({{"lamp", d.address()}});
    CommandPath path(cfg.config());
    LedServer server(path);
    auto r = server.post("segments", R"({"controllers":[{"hostname":"nobody"},{"hostname":"LAMP"}]})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"summary":{"total":0,"success":0,"failed":0,"timeout":0,"durationMs":0},"controllers":[]})");
    EXPECT_EQ(d.requestCount(), 0u);
}

// Each device waits 20 ms before answering, so several exchanges can be open at once. The test
// checks that none is lost or mixed up and sets no bound on the time.
TEST_F(LedControlResourceTest, ManyControllersAtOnce) {
    std::vector<ControllerEntry> registry;
    std::string items;
    FakeController::Behaviour b;
    b.delay = 20ms;
    for (int i = 0; i < 40; ++i) {
        auto& d = fakes.add();
        d.setBehaviour("/leds", b);
        registry.push_back({"c" + std::to_string(i), d.address()});
        // Controller c0 gets i 0, c1 gets i 1 and so on, which makes a body that reaches the wrong
        // device visible.
        items += std::string(i ? "," : "") + R"({"hostname":"c)" + std::to_string(i) + R"(","data":[{"i":)" +
                 std::to_string(i) + "}]}";
    }
    TestConfig cfg(registry);
    CommandPath path(cfg.config());
    LedServer server(path);
    auto r = server.post("leds", R"({"controllers":[)" + items + "]}");
    ASSERT_EQ(r.status, 200u);
    auto j = r.json();
    EXPECT_EQ(j.at("summary").at("success"), 40);
    // Position i must hold controller i, whatever order the answers came in.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(j.at("controllers").at(i).at("hostname"), json::value("c" + std::to_string(i)));
    int n = 0;
    for (auto* d : fakes.devices()) {
        ASSERT_EQ(d->requests().size(), 1u);
        // The counter follows the order in which the devices were added, so devices() has to
        // return them in that order.
        EXPECT_EQ(d->requests()[0].body, R"([{"i":)" + std::to_string(n++) + "}]");
    }
}

}  // namespace
}  // namespace orv::test
