/*
 * Checks the gate in front of the v1 relay paths at two levels. The unit tests call the path test,
 * the action extraction and the word check directly. The gate tests send HTTP requests to a
 * running server and judge each one by the answer, by the WARN lines logged since a mark and by
 * what the fake controllers received. Rows of a table share one server, one log and the same
 * fakes, so request counts and log marks are renewed for every row that looks at them.
 */
#include <gtest/gtest.h>

#include "RelayFixture.hpp"

using namespace orv::apiv1_test;
using orv::controllers::V1AuthFilter;
using orv::test::RawHttpClient;

namespace {

// Adds nothing to the fixture; it gives the tests with a valid configuration a suite name apart
// from V1GateUnloadedTest.
class V1GateTest : public RelayFixture {};

// The prefix is matched in its exact case, with at most one leading slash, while the action after
// it is lower-cased. "/api/v1/randomLeds/x" gives "randomleds", because the action ends at the
// next slash. "/api/v1//leds" is a v1 path without an action, since its first segment is empty.
TEST(V1AuthFilterUnits, PathTestAndActionExtraction) {
    struct Case {
        // An absent path and an empty one are separate inputs; both must count as not v1.
        std::optional<std::string> path;
        bool v1;
        // No value means there is no action word, which also happens on a v1 path when the segment
        // is empty or blank.
        std::optional<std::string> action;
    } cases[] = {
        {"/api/v1/leds", true, "leds"},
        {"api/v1/leds", true, "leds"},
        {"/api/v1/LEDS", true, "leds"},
        {"/api/v1/randomLeds/x", true, "randomleds"},
        {"/api/v1/", true, std::nullopt},
        {"/api/v1/  ", true, std::nullopt},
        {"/api/v1//leds", true, std::nullopt},
        {"/api/v1", false, std::nullopt},
        {"/API/v1/leds", false, std::nullopt},
        {"/api/v2/ledcontrol/leds", false, std::nullopt},
        {"//api/v1/leds", false, std::nullopt},
        {"", false, std::nullopt},
        {std::nullopt, false, std::nullopt},
        // Lower case in ASCII only: no other letter is folded onto an ASCII one.
        {"/api/v1/\xE2\x84\xAA", true, "\xE2\x84\xAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("<absent>"));
        std::optional<std::string_view> p;
        // The view borrows the string held in the table, which outlives the calls. An absent path
        // stays without a value instead of becoming an empty view.
        if (c.path) p = *c.path;
        EXPECT_EQ(V1AuthFilter::isV1Path(p), c.v1);
        EXPECT_EQ(V1AuthFilter::extractV1Action(p), c.action);
    }
}

// The check folds ASCII case by itself, so it does not depend on extractV1Action having
// lower-cased the word. It neither trims nor decodes: "leds " and "leds%2F" fail although they
// begin with an allowed word.
TEST(V1AuthFilterUnits, OnlyAllowedWordsOfAsciiLettersPass) {
    for (std::string_view a : {"leds", "ledsoverride", "segments", "segmentsoverride", "randomleds", "randomsegments",
                               "clear", "check", "LEDS", "randomLeds", "RandomSegments", "Clear"})
        EXPECT_TRUE(V1AuthFilter::isAllowedAction(a)) << a;
    // Some literals are split in two because a hex escape takes every hex digit that follows it:
    // without the split, the "ed" of "eds" would become part of the escape.
    for (std::string_view a :
         {"", "getmac", "health", "setconfigs", "leds ", " leds", "leds/", "../leds", "leds%2F", "le ds", "leds\r\n",
          "l\xC3\xA9"
          "ds",
          "\xEF\xBD\x8C"
          "eds",
          "cl\xD0\xB5"
          "ar",
          "ledsoverr\xC4\xB0"
          "de",
          "leds1", "le-ds"})
        EXPECT_FALSE(V1AuthFilter::isAllowedAction(a)) << a;
    // Pins the length of the fixed refusal text, so that a change of its size is noticed here.
    EXPECT_EQ(V1AuthFilter::kRefusedBody.size(), 40u);
}

// What the client gets, per switch state and path: passes (the fake controller answers),
// 403 with the fixed body, or 410 without body.
TEST_F(V1GateTest, PathAndSwitchDecideTheAnswer) {
    // The outcome with the switch on. Switched off, Pass and Refused rows both turn into 410,
    // while Other rows keep their own status.
    enum Outcome { Pass, Refused, Other };
    struct Row {
        std::string method, target;
        Outcome outcome;
        // The action is logged in lower case, so "Health" appears as "health". A segment of blanks
        // only, "%20%20", has no action and is logged as "null".
        std::string loggedAction;  // for Refused
        unsigned otherStatus = 0;  // for Other: the answer, whatever the switch says
    } rows[] = {
        {"GET", "api/v1/leds?hostname=lamp1", Pass, ""},
        {"GET", "api/v1/LEDS?hostname=lamp1", Pass, ""},
        {"GET", "api/v1/Randomsegments?hostname=lamp1", Pass, ""},
        {"GET", "api/v1/randomLeds?hostname=lamp1", Pass, ""},
        {"GET", "api/v1/check?hostname=lamp1", Pass, ""},
        {"POST", "api/v1/check?hostname=lamp1", Pass, ""},
        {"POST", "api/v1/ledsoverride?hostname=lamp1", Pass, ""},
        {"GET", "api/v1/getmac?hostname=lamp1", Refused, "getmac"},
        {"GET", "api/v1/health?hostname=lamp1", Refused, "health"},
        {"POST", "api/v1/setconfigs?hostname=lamp1", Refused, "setconfigs"},
        {"GET", "api/v1/Health?hostname=lamp1", Refused, "health"},
        {"GET", "api/v1/%20%20?hostname=lamp1", Refused, "null"},
        // Encoded letters in the group path still make it the relay's path.
        {"GET", "ap%69/v1/getmac?hostname=lamp1", Refused, "getmac"},
        {"GET", "api/v2/ping", Other, "", 204},
        {"GET", "api/v1/a/b", Other, "", 404},
        {"DELETE", "api/v1/leds?hostname=lamp1", Other, "", 405},
    };
    // Whatever it is asked, lamp1 answers 200 "passed": a pass is a request that reached it.
    fake(kLamp1).setBehaviour("*", {.status = 200, .body = "passed"});
    // The third state leaves the switch out of the configuration. It must stay absent in the
    // loaded model and still behave like true.
    for (const std::optional<bool> state : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        setSwitch(state);
        EXPECT_EQ(config->getConfig()->enableApiV1, state);
        const bool on = state.value_or(true);
        for (const auto& row : rows) {
            SCOPED_TRACE((state ? (*state ? "true " : "false ") : "absent ") + row.method + " " + row.target);
            clearRequests();
            // Earlier rows log the same kinds of line, so only what follows this mark may be
            // counted.
            const auto mark = logs->mark();
            auto r = send(row.method, row.target, row.method == "POST" ? "x" : "");
            // Tested before the switch, because these requests are answered the same way in all
            // three states and leave no [V1] warning.
            if (row.outcome == Other) {
                EXPECT_EQ(r.status, row.otherStatus);
                EXPECT_TRUE(logs->find(mark, "WARN", "[V1]").empty());
                EXPECT_EQ(totalRequests(), 0u);
            } else if (!on) {
                // The switch comes before the action check: with it off, even "getmac" gets 410
                // and not 403.
                EXPECT_EQ(r.status, 410u);
                EXPECT_EQ(r.body, "");
                EXPECT_EQ(r.header("content-length"), "0");
                EXPECT_EQ(logs->find(mark, "WARN", "[V1] API V1 disabled - blocked access attempt: ").size(), 1u);
                EXPECT_EQ(totalRequests(), 0u);
            } else if (row.outcome == Refused) {
                EXPECT_EQ(r.status, 403u);
                EXPECT_EQ(r.body, kRefusedBody);
                EXPECT_EQ(r.header("content-type"), "application/json");
                auto lines = logs->find(mark, "WARN", "[V1] Action '");
                // Stops the test here if the count is wrong, because the next check reads the
                // first element.
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0], "[V1] Action '" + row.loggedAction +
                                        "' is not allowed on API V1 - action may not be supported or client must migrate "
                                        "to API V2");
                EXPECT_EQ(totalRequests(), 0u);
            } else {
                EXPECT_EQ(r.status, 200u);
                EXPECT_EQ(r.body, "passed");
                EXPECT_EQ(fake(kLamp1).requestCount(), 1u);
                EXPECT_TRUE(logs->find(mark, "WARN", "[V1]").empty());
            }
        }
    }
}

// The logged path ends before the query, so the hostname parameter does not appear in the line.
TEST_F(V1GateTest, SwitchedOffLogsThePath) {
    setSwitch(false);
    const auto mark = logs->mark();
    auto r = get("api/v1/check?hostname=lamp1");
    EXPECT_EQ(r.status, 410u);
    auto lines = logs->find(mark, "WARN", "[V1] API V1 disabled");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[V1] API V1 disabled - blocked access attempt: /api/v1/check");
    // Takes effect at the next request, both ways.
    setSwitch(true);
    EXPECT_EQ(get("api/v1/check?hostname=lamp1").status, 200u);
}

// A refused request's body is never read: with "Expect: 100-continue" the client would wait
// for the go-ahead, and gets the refusal instead.
TEST_F(V1GateTest, RefusalDoesNotReadTheBody) {
    // Only the headers are sent; the five announced bytes never follow. An answer therefore shows
    // that the server did not wait for them, and it must come in both switch states.
    for (const bool on : {true, false}) {
        setSwitch(on);
        // Each run opens its own connection, since the previous one still owes the server a body.
        RawHttpClient c(port);
        c.send(
            "POST /Orventis-Bridge/api/v1/getmac?hostname=lamp1 HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, on ? 403u : 410u);
        EXPECT_EQ(totalRequests(), 0u);
    }
}

// With no valid configuration loaded the relay counts as switched on; the empty registry then
// refuses every address.
class V1GateUnloadedTest : public RelayFixture {
protected:
    // This text does not parse, so the fixture's server runs with a store that has loaded nothing.
    std::string configText() const override { return "{ this is not JSON"; }
};

// Both requests get 403, so the body tells which check refused. "leds" passes the gate and fails
// on the address with "Forbidden"; "getmac" is stopped by the gate with its fixed body.
TEST_F(V1GateUnloadedTest, NoConfigurationMeansSwitchedOn) {
    ASSERT_FALSE(config->isLoaded());
    auto r = get("api/v1/leds?ip=127.0.60.1");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "Forbidden");
    r = get("api/v1/getmac?ip=127.0.60.1");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, kRefusedBody);
    EXPECT_EQ(totalRequests(), 0u);
}

// Attempts to make a controller receive something else than an allowed action.
TEST_F(V1GateTest, TraversalAttemptsAreRefusedAndNothingIsSent) {
    struct Case {
        std::string segment;  // as sent, after "api/v1/"
        // The logged form shows what was decoded. "%2F" and "%25" stay encoded and are only
        // lower-cased, while "%3F" becomes "?". Control characters are written as escapes, so
        // "%09" is logged as a backslash and a "t".
        std::string logged;  // the action in the WARN line
    } cases[] = {
        {"..%2Fhealth", "..%2fhealth"},
        {"..%2fsetconfigs", "..%2fsetconfigs"},
        {"%2E%2E", ".."},
        {"%2e", "."},
        {"leds%2F..%2Fclearwifi", "leds%2f..%2fclearwifi"},
        {"leds%2Fx", "leds%2fx"},
        {"leds%5C..%5Cclearwifi", "leds\\..\\clearwifi"},
        {"leds%3Fname=firmware", "leds?name=firmware"},
        {"update%3Fname=firmware", "update?name=firmware"},
        {"leds%23x", "leds#x"},
        {"leds%20", "leds "},
        {"%20leds", " leds"},
        {"le%20ds", "le ds"},
        {"leds%00", "leds\\u0000"},
        {"leds%09", "leds\\t"},
        {"leds%0D%0AX-Evil:%201", "leds\\r\\nx-evil: 1"},
        {"leds%252F", "leds%252f"},
        {"cl%D0%B5ar",
         "cl\xD0\xB5"
         "ar"},
        {"%EF%BD%8Ceds",
         "\xEF\xBD\x8C"
         "eds"},
        {"ledsoverr%C4%B0de",
         "ledsoverr\xC4\xB0"
         "de"},
        {"%E2%84%AAlear",
         "\xE2\x84\xAA"
         "lear"},
        {"leds.", "leds."},
        {"leds1", "leds1"},
        {"le-ds", "le-ds"},
        {"leds;x=1", "leds;x=1"},
        {"http:%2F%2F127.0.60.9%2Fleds", "http:%2f%2f127.0.60.9%2fleds"},
    };
    for (const auto& c : cases) {
        for (const std::string method : {"GET", "POST"}) {
            SCOPED_TRACE(method + " " + c.segment);
            clearRequests();
            const auto mark = logs->mark();
            // The request names a known controller, so a segment that slipped through the gate
            // would show up as a request at a fake.
            auto r = send(method, "api/v1/" + c.segment + "?hostname=lamp1", method == "POST" ? "x" : "");
            EXPECT_EQ(r.status, 403u);
            EXPECT_EQ(r.body, kRefusedBody);
            auto lines = logs->find(mark, "WARN", "[V1] Action '");
            ASSERT_EQ(lines.size(), 1u);
            // Cutting at the fixed tail compares the whole action, so an extra or missing
            // character at its end fails too.
            EXPECT_EQ(lines[0].substr(0, lines[0].find("' is not allowed")), "[V1] Action '" + c.logged);
            EXPECT_EQ(totalRequests(), 0u);
            // Nothing forged a log line of its own.
            for (const auto& l : logs->since(mark)) EXPECT_EQ(l.message.find("X-Evil"), std::string::npos);
        }
    }
}

// The server resolves literal dot segments and percent-encoded letters before routing; what
// is left is judged like any other request, and a controller only ever gets an allowed action.
TEST_F(V1GateTest, ResolvedPathsStillOnlyReachAllowedActions) {
    // "api/v1/leds/../getmac" resolves to "api/v1/getmac" and gets the gate's 403, while
    // "api/v1/leds/.." leaves no action segment and ends in 404. Dots in the query are not
    // resolved: "x=/../health" does not change the path.
    struct Case {
        std::string target;
        unsigned status;
        std::string sent;  // "" = nothing reaches a controller
    } cases[] = {
        {"api/v1/x/../leds?hostname=lamp1", 200, "/leds"},
        {"api/v1/./clear?hostname=lamp1", 200, "/clear"},
        {"api/v1/le%64s?hostname=lamp1", 200, "/leds"},
        {"api/v1/..?hostname=lamp1", 404, ""},
        {"api/v1/.?hostname=lamp1", 404, ""},
        {"api/v1/leds/..?hostname=lamp1", 404, ""},
        {"api/v1/../v1/getmac?hostname=lamp1", 403, ""},
        {"api/v1/leds/../getmac?hostname=lamp1", 403, ""},
        {"api/v1/leds?hostname=lamp1&x=/../health", 200, "/leds"},
        {"api/v1/leds?ip=127.0.60.1/health", 400, ""},
        {"api/v1/leds?ip=127.0.60.1:80/health", 200, "/leds"},
        {"api/v1/leds/health?hostname=lamp1", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        clearRequests();
        auto r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.sent.empty()) {
            EXPECT_EQ(totalRequests(), 0u);
        } else {
            auto reqs = fake(kLamp1).requests();
            ASSERT_EQ(reqs.size(), 1u);
            // The total covers the other fakes as well: the request went to lamp1 and nowhere
            // else.
            EXPECT_EQ(totalRequests(), 1u);
            EXPECT_EQ(reqs[0].target, c.sent);
        }
    }
}

}  // namespace
