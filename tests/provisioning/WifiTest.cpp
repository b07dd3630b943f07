/*
 * Covers Wi-Fi scan, list and clear at three levels: merging controller responses into one JSON
 * object, the HTTP operations against two fake controllers, and the wait service by itself. A
 * wifiscan request sends /wifiscan to the controllers, waits for the pause given as the second
 * value of WifiResource::Options, and then asks for /wifinetworks. Several tests set a pause of 60
 * seconds together with a much shorter limit on the call, so that an unwanted wait shows up as a
 * failure. The fixture leaves the SetupServer to each test because the pauses differ.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ProvisioningTestSupport.hpp"
#include "controllers/client/ControllerResolver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace orv::provisioning_test {
namespace {

using controllers::ControllerResolver;
using controllers::ControllerResponse;

// Makes a controller response by hand, so that the table below can feed buildWifiResult without
// any network traffic.
ControllerResponse answer(const std::string& ip, int status, std::optional<std::string> body) {
    ControllerResponse r;
    r.ip = ip;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(BuildWifiResultTest, Table) {
    // Well-formed JSON, but 40 arrays deep. Boost.JSON stops at a depth of 32 by default, and the
    // row that uses this text expects a parse warning and an empty list.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    TestConfig cfg{{{"c1", std::string("127.0.113.1")},
                    {"c2", std::string("127.0.113.2")},
                    {"c3", std::string("127.0.113.3")},
                    {"c4", std::string("127.0.113.4")},
                    {"c5", std::string("127.0.113.5")},
                    {"c6", std::string("127.0.113.6")},
                    {"c7", std::string("127.0.113.7")},
                    {"c8", std::string("127.0.113.8")}}};
    LogCapture logs;
    SetupServer setup(cfg.config());
    // No response means that the target got no entry in the responses. No expected value means
    // that the host is missing from the result, which differs from an empty list. An empty
    // logPrefix demands that nothing is logged.
    struct Row {
        std::string ip;
        std::optional<ControllerResponse> response;
        std::optional<std::string> expected;  // JSON of the value; nothing: left out
        std::string logLevel;
        std::string logPrefix;
    };
    const std::vector<Row> rows = {
        {"127.0.113.1", answer("127.0.113.1", 200, R"([{"ssid":"A","rssi":-40}])"), R"([{"ssid":"A","rssi":-40}])", "", ""},
        {"127.0.113.2", answer("127.0.113.2", 200, "[]"), "[]", "", ""},
        {"127.0.113.3", answer("127.0.113.3", 404, "Not Found"), "[]", "DEBUG",
         "wifinetworks: status 404 ignored for 127.0.113.3 (unsupported endpoint?)"},
        {"127.0.113.4", answer("127.0.113.4", 200, "<html>"), "[]", "WARN", "Error parsing wifinetworks for 127.0.113.4: "},
        {"127.0.113.5", answer("127.0.113.5", 204, ""), "[]", "DEBUG", "wifinetworks: status 204 ignored for 127.0.113.5"},
        {"127.0.113.6", answer("127.0.113.6", 0, std::nullopt), "[]", "", ""},
        {"127.0.113.7", answer("127.0.113.7", 200, deep), "[]", "WARN", "Error parsing wifinetworks for 127.0.113.7: "},
        {"127.0.113.8", std::nullopt, "[]", "", ""},
        {"127.0.113.99", answer("127.0.113.99", 200, "[]"), std::nullopt, "WARN",
         "No hostname found in bridge config for resolved controller IP 127.0.113.99"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ip);
        // The capture is shared by the rows, so the mark limits each check to the lines of its own
        // row.
        const auto mark = logs.mark();
        controllers::ApiV2Service::Responses responses;
        if (row.response) responses.push_back(*row.response);
        const auto result = setup.wifi.buildWifiResult(
            {ControllerResolver::resolveAddress(cfg.config().getSnapshot(), row.ip)}, responses, "wifinetworks");
        if (!row.expected) {
            EXPECT_TRUE(result.empty());
        } else {
            ASSERT_EQ(result.size(), 1u);
            EXPECT_EQ(result.begin()->value(), json::parse(*row.expected));
        }
        const auto lines = logs.since(mark);
        if (row.logPrefix.empty()) {
            // The message after << is evaluated only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front().message;
        } else {
            EXPECT_EQ(logs.find(mark, row.logLevel, row.logPrefix).size(), 1u) << logs.text();
        }
    }
    // Two targets of one hostname: the later value is kept.
    const auto both =
        setup.wifi.buildWifiResult(setup.path.targetsAt({"127.0.113.1", "127.0.113.1"}),
                                   {answer("127.0.113.1", 200, "[1]"), answer("127.0.113.1", 200, "[2]")}, "wifinetworks");
    EXPECT_EQ(both.at("c1"), json::parse("[2]"));
}

class WifiTest : public ::testing::Test {
protected:
    // The controllers come before cfg, which takes their addresses. The tests create their servers
    // as locals, so a server is gone before the members it uses.
    FakeController fleet;
    FakeController::Device& a = addAt(fleet, "127.0.114.1", modern("wifi-a"));
    FakeController::Device& b = addAt(fleet, "127.0.114.2", legacyFw("wifi-b"));
    TestConfig cfg{{{"wifi-a", a.address(), std::nullopt, std::nullopt, std::string("2.1.0")},
                    {"wifi-b", b.address(), std::nullopt, std::nullopt, std::string("1.9.9")}}};
    LogCapture logs;
};

TEST_F(WifiTest, ScanWaitsThePauseThenListsWhatTheScanFound) {
    // The scan finishes 300 ms after it started; a list asked before that would be empty.
    a.enableScanState({std::chrono::milliseconds(300)});
    b.enableScanState({std::chrono::milliseconds(300), {{"Legacy-Net", -70}}});
    // The pause of 700 ms must stay longer than the 300 ms scan, or the lists would be asked for
    // too early and come back empty.
    SetupServer setup(cfg.config(), WifiResource::Options{10000, 700});
    const auto start = std::chrono::steady_clock::now();
    const auto r = setup.post("wifiscan", listBody({"wifi-a", "wifi-b", "nobody"}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 200u) << r.body;
    // There is only a lower bound, since a busy machine may take longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(700));
    const json::value doc = r.json();
    const auto& result = doc.as_object();
    // "nobody" is not configured and is dropped without failing the request for the other two.
    EXPECT_EQ(result.size(), 2u);
    // The network name with markup must come through unchanged, as plain JSON text.
    EXPECT_EQ(result.at("wifi-a"),
              json::parse(R"([{"ssid":"HomeNet","rssi":-48},{"ssid":"<script>alert(1)</script>","rssi":-63}])"));
    EXPECT_EQ(result.at("wifi-b"), json::parse(R"([{"ssid":"Legacy-Net","rssi":-70}])"));
    for (auto* d : {&a, &b}) {
        const auto scans = requestsFor(*d, "/wifiscan");
        const auto lists = requestsFor(*d, "/wifinetworks");
        ASSERT_EQ(scans.size(), 1u);
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(scans[0].method, "GET");
        EXPECT_TRUE(scans[0].body.empty());
        // Measured where the requests arrive, so the pause is proved for each controller and not
        // just for the call as a whole.
        EXPECT_GE(lists[0].arrival - scans[0].arrival, std::chrono::milliseconds(700));
    }
}

TEST_F(WifiTest, ConcurrentScansShareOneWaitThread) {
    a.enableScanState({std::chrono::milliseconds(0)});
    SetupServer setup(cfg.config(), WifiResource::Options{10000, 500});
    std::vector<std::future<unsigned>> calls;
    for (int i = 0; i < 5; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return setup.post("wifiscan", listBody({"wifi-a"})).status; }));
    // get() waits for each call, so the scan count below is read after the last one has ended.
    // Five scans must be counted: calls for the same controller are not merged.
    for (auto& c : calls) EXPECT_EQ(c.get(), 200u);
    EXPECT_EQ(a.scanCount(), 5);
    // One service, created once under concurrent first use.
    auto* first = &setup.wifi.wifiScanExecutorService();
    std::vector<std::future<WifiScanExecutorService*>> seen;
    for (int i = 0; i < 8; ++i)
        seen.push_back(std::async(std::launch::async, [&] { return &setup.wifi.wifiScanExecutorService(); }));
    for (auto& s : seen) EXPECT_EQ(s.get(), first);
}

TEST_F(WifiTest, NetworkListSendsNoScan) {
    a.enableScanState({});
    // With a pause of 60 seconds and a limit of 10 on the call, a list request that went through
    // the scan's wait could not be answered in time.
    SetupServer setup(cfg.config(), WifiResource::Options{10000, 60000});
    const auto r = setup.post("wifinetworks", listBody({"wifi-a"}), "setup", 10s);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.json().at("wifi-a"), json::array());  // no scan yet
    EXPECT_EQ(requestsFor(a, "/wifiscan").size(), 0u);
    EXPECT_EQ(a.scanCount(), 0);
}

TEST_F(WifiTest, NothingResolvesIsRejectedWithoutContact) {
    // The long pause again acts as a trap: the refusal has to come before the wait starts.
    SetupServer setup(cfg.config(), WifiResource::Options{10000, 60000});
    for (const std::string op : {"wifiscan", "wifinetworks"}) {
        const auto r = setup.post(op, listBody({"nobody", "ghost"}), "setup", 10s);
        EXPECT_EQ(r.status, 400u) << op;
        EXPECT_EQ(errorOf(r), "Request rejected") << op;
    }
    // clearwifi reports the same situation in its own form, a summary with a total of 0 and an
    // empty controllers list.
    const auto r = setup.post("clearwifi", listBody({"nobody"}));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json().at("summary").at("total"), 0);
    EXPECT_EQ(r.json().at("controllers"), json::array());
    EXPECT_EQ(a.requestCount() + b.requestCount(), 0u);
    // One warning each for wifiscan, wifinetworks and clearwifi.
    EXPECT_EQ(logs.count("WARN", "No authorized IP found in the request; no action performed"), 3);
}

TEST_F(WifiTest, ClearWifiBroadcastsToEveryController) {
    SetupServer setup(cfg.config());
    const auto r = setup.post("clearwifi", listBody({"wifi-a", "wifi-b"}));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json().at("summary").at("success"), 2);
    for (auto* d : {&a, &b}) {
        const auto sent = requestsFor(*d, "/clearwifi");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "GET");
    }
}

TEST_F(WifiTest, ShutdownDropsPendingWaitsAndRefusesLaterScans) {
    // The pause outlasts the 3 seconds that the pending call is given, so the call is certainly
    // still waiting when the service is shut down.
    SetupServer setup(cfg.config(), WifiResource::Options{10000, 60000});
    auto pending =
        std::async(std::launch::async, [&] { return setup.tryPost("wifiscan", listBody({"wifi-a"}), "setup", 3s); });
    // Shutting down before the scan has reached the controller would test a refused scan instead
    // of a dropped wait.
    ASSERT_TRUE(eventually([&] { return requestsFor(a, "/wifiscan").size() == 1; }));
    // Give the scan's answer time to reach the wait.
    ASSERT_TRUE(eventually([&] { return logs.contains("APIv2: send to " + a.address() + "/wifiscan"); }));
    std::this_thread::sleep_for(200ms);
    setup.wifi.shutdownWifiScanExecutor();
    // The second call must do nothing, which the single log line confirms.
    setup.wifi.shutdownWifiScanExecutor();
    EXPECT_EQ(logs.count("INFO", "Shutting down WifiScanExecutorService..."), 1);

    const auto later = setup.post("wifiscan", listBody({"wifi-a"}), "setup", 10s);
    EXPECT_EQ(later.status, 500u);
    // The dropped wait never completes: no network list is asked for, no answer comes.
    EXPECT_FALSE(pending.get().has_value());
    // Checked after pending.get(), so the whole 3 seconds have passed in which a list request
    // could have been sent.
    EXPECT_EQ(requestsFor(a, "/wifinetworks").size(), 0u);
    // The other operations go on.
    EXPECT_EQ(setup.post("wifinetworks", listBody({"wifi-a"})).status, 200u);
}

TEST(WifiScanExecutorServiceTest, DelayRunsOnTheWaitThreadAndRefusesAfterShutdown) {
    LogCapture logs;
    WifiScanExecutorService service;
    boost::asio::io_context io;
    std::vector<std::chrono::steady_clock::duration> waited;
    const auto start = std::chrono::steady_clock::now();
    // Three waits overlap. The coroutines belong to io, which only this thread runs, so waited
    // needs no lock. The captured references stay valid because io.run() returns before they go
    // out of scope.
    for (int i = 0; i < 3; ++i)
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                co_await service.delay(150);
                waited.push_back(std::chrono::steady_clock::now() - start);
            },
            boost::asio::detached);
    io.run();
    ASSERT_EQ(waited.size(), 3u);
    for (auto w : waited) EXPECT_GE(w, std::chrono::milliseconds(150));
    service.shutdown();
    bool refused = false;
    // run() leaves the context stopped once it is out of work. Without restart() the next run()
    // would return at once, and the coroutine would never start.
    io.restart();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The completion token detached discards an exception that leaves the coroutine, so
            // the refusal has to be caught here and carried out in a flag. An exception of another
            // type would leave the flag false and fail the test.
            try {
                co_await service.delay(1);
            } catch (const WifiScanExecutorService::RejectedException&) {
                refused = true;
            }
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace orv::provisioning_test
