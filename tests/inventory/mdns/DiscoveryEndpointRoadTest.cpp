/*
 * Checks controller discovery through the HTTP endpoint, from the announcement on the link to the
 * JSON body the client gets. A fake controller and a fake mDNS responder live in the peer
 * namespace. A GET on the discover path runs the callback given to the inventory, which asks the
 * discovery service and turns each result into JSON.
 */
#include <gtest/gtest.h>

#include <memory>

#include "inventory/InventoryTestSupport.hpp"
#include "inventory/mdns/MdnsTestBench.hpp"

namespace orv::test::mdns {
namespace {

// The discovery endpoint as the application wires it: resource, discovery service and the
// health probe, answering a fake responder and controller in the peer namespace.
TEST(DiscoveryEndpointRoadTest, DiscoverFindsTheAnnouncedControllerOverHttp) {
    if (!peerNetns()) GTEST_SKIP() << "runs only through tests/inventory/netns-run.sh";
    LogCapture logs;
    TestConfig cfg{{}};
    tools::FakeController fleet{2};
    tools::FakeController::Options o;
    o.hostname = "ctrl-road";
    inNetns(peerNetns(), [&] { fleet.add(o, "192.168.77.5"); });
    std::unique_ptr<tools::FakeMdnsResponder> responder;
    inNetns(peerNetns(), [&] {
        responder = std::make_unique<tools::FakeMdnsResponder>(
            std::vector<std::string>{"192.168.77.2"}, announcing({instance("ctrl-road", "ctrl-road", {"192.168.77.5"})}));
    });

    std::unique_ptr<inventory::MdnsDiscoveryService> discovery;  // outlives the resource's discovery thread
    // The inventory needs this callback while the service needs inv.health, so the callback holds
    // a reference to the still empty pointer, which must be filled before the first request.
    inventory_test::Inventory inv(cfg.config(), [&discovery](std::int64_t ms) {
        boost::json::array found;
        for (const auto& c : discovery->discoverControllers(ms)) found.push_back(c.toJson());
        return found;
    });
    discovery = std::make_unique<inventory::MdnsDiscoveryService>(cfg.config(), inventory::discoveryProbeOf(inv.health));

    const auto answer = inv(boost::beast::http::verb::get, "api/v2/management/mdns/discover");

    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"([{"ip":"192.168.77.5","hostname":"ctrl-road","port":80,"alreadyConfigured":false,)"
                           R"("fwVersion":"2.1.0","hwVersion":"HW-1","ethConnected":true,"wifiConnected":false,)"
                           R"("ethIp":"192.168.77.5","wifiIp":""}])");
    // The executor is shut down while the service behind its callback still exists.
    inv.mdns.shutdownExecutor();
    discovery->stop();
    fleet.stop();
}

}  // namespace
}  // namespace orv::test::mdns
