/*
 * Runs two mDNS browsers on one io_context, one per test link, against a single responder that
 * announces the same instance on both links. Each browser appends what it resolves to a list kept
 * under its local address, and a timer closes both so that the loop can end. The lists are then
 * compared, once with the browsers bound to their devices and once without.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <string>
#include <vector>

#include "inventory/mdns/MdnsTestBench.hpp"
#include "platform/net/MdnsBrowser.hpp"

namespace orv::test::mdns {
namespace {

using platform::MdnsBrowser;
using platform::NetworkInterfaces;

// Two browsers of one process, one per link, each with its own answers: bound to their
// devices, and also where binding to the device is refused (then the port is shared without
// SO_REUSEPORT, which would hand each datagram to one of the two sockets only).
TEST(MdnsBrowserTest, EachBrowserResolvesWhatItsOwnLinkAnnounces) {
    if (!peerNetns()) GTEST_SKIP() << "runs only through tests/inventory/netns-run.sh";
    for (const bool bindToDevice : {true, false}) {
        SCOPED_TRACE(bindToDevice ? "bound to the device" : "not bound to the device");
        // No address is given here; the answers expected below carry the responder's own address
        // on the link that asked.
        auto announced = instance("ctrl-a", "host-a");
        announced.port = 8080;
        announced.txt = {"fw=2.1", "hw=1"};
        std::unique_ptr<tools::FakeMdnsResponder> responder;
        inNetns(peerNetns(), [&] {
            responder = std::make_unique<tools::FakeMdnsResponder>(std::vector<std::string>{"192.168.77.2", "192.168.78.2"},
                                                                   announcing({announced}));
        });

        boost::asio::io_context io;
        std::map<std::string, std::vector<MdnsBrowser::ServiceDetails>> resolved;
        std::vector<std::unique_ptr<MdnsBrowser>> browsers;
        for (const std::string local : {"192.168.77.1", "192.168.78.1"}) {
            auto entry = NetworkInterfaces::find(boost::asio::ip::make_address_v4(local));
            ASSERT_TRUE(entry) << local;
            // An empty device name stands for the case without device binding; the rest of the
            // entry stays as found.
            if (!bindToDevice) entry->deviceName.clear();
            browsers.push_back(std::make_unique<MdnsBrowser>(io.get_executor(), *entry));
            // The local address is captured by value because the loop variable is gone by the time
            // the callback runs inside io.run().
            browsers.back()->browse("_orventis._tcp.local.", [&resolved, local](const MdnsBrowser::ServiceDetails& d) {
                resolved[local].push_back(d);
            });
        }
        boost::asio::steady_timer stop(io, std::chrono::milliseconds(1500));
        // io.run() returns only when no work is left, so both browsers have to be closed here.
        stop.async_wait([&](boost::system::error_code) {
            for (auto& b : browsers) b->close();
        });
        io.run();

        for (const std::string link : {"77", "78"}) {
            const auto& got = resolved["192.168." + link + ".1"];
            ASSERT_EQ(got.size(), 1u) << link << ": each instance is reported once";
            EXPECT_EQ(got[0].type, "_orventis._tcp.local.");
            EXPECT_EQ(got[0].instanceName, "ctrl-a");
            EXPECT_EQ(got[0].host, "host-a.local.");
            EXPECT_EQ(got[0].port, 8080);
            EXPECT_EQ(got[0].txt, (std::vector<std::string>{"fw=2.1", "hw=1"}));
            ASSERT_EQ(got[0].addresses.size(), 1u);
            EXPECT_EQ(got[0].addresses[0].to_string(), "192.168." + link + ".2") << "only its own link's answer";
        }
    }
}

}  // namespace
}  // namespace orv::test::mdns
