#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/DiscoveredControllerDTO.hpp"
#include "inventory/DiscoveryHealthProbe.hpp"
#include "platform/net/MdnsBrowser.hpp"
#include "platform/net/NetworkInterfaces.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::inventory {

// Finds the controllers that announce "_orventis._tcp.local." on the local network and are not
// in the registry yet, each with what its own health document says; gives a provisional
// "LEGACY-" entry the name that the device at its address reports for itself.
//
// One discovery listens for the caller's limit on every admitted local address (one browser
// each, all on the caller's thread), and returns at the limit + 500 ms a copy of what was
// listed by then. Health probes and registry writes run on the service's own probe threads,
// never on the receive path; one that ends after the return changes only the registry, and
// those not started by then are dropped, so a flood never delays the next discovery.
// An announced address is taken only when it lies in the network of the interface the answer
// came in on and is not loopback, link-local or unspecified; at most 64 services of one
// discovery are probed. Holds nothing between discoveries. All log lines carry "[mDNS]".
class MdnsDiscoveryService {
public:
    static constexpr std::string_view kServiceType = "_orventis._tcp.local.";
    static constexpr std::string_view kLegacyPrefix = "LEGACY-";
    static constexpr std::chrono::milliseconds kGrace{500};
    static constexpr int kProbeThreads = 8;
    static constexpr int kMaxServicesPerDiscovery = 64;

    MdnsDiscoveryService(core::AppConfig& config, DiscoveryHealthProbe probe);
    // stop(), then waits for probes in progress.
    ~MdnsDiscoveryService();
    MdnsDiscoveryService(const MdnsDiscoveryService&) = delete;
    MdnsDiscoveryService& operator=(const MdnsDiscoveryService&) = delete;

    // Blocks for timeoutMs + 500 ms (less only when stopped: then with what was listed so far).
    // Never on an event loop: the caller's thread runs the scans. Throws std::runtime_error
    // ("stopped") once stop() has been called.
    std::vector<DiscoveredControllerDTO> discoverControllers(std::int64_t timeoutMs);

    // Ends a running discovery at once (its sockets closed), drops probes not started yet and
    // refuses every later discovery. Any thread; idempotent.
    void stop();

    // Up, not loopback, IPv4, not 127/8 or 169.254/16, text beginning with "192.168.".
    static bool isAdmitted(const platform::NetworkInterfaces::Ipv4Address& address);
    // An announced address a controller can have, seen on the interface of `local`: in its
    // network, not loopback, link-local or unspecified.
    static bool isControllerAddress(const boost::asio::ip::address_v4& announced,
                                    const platform::NetworkInterfaces::Ipv4Address& local);
    // The admitted addresses in the operating system's order.
    static std::vector<platform::NetworkInterfaces::Ipv4Address> getLocalIpv4Addresses();

private:
    struct Run;
    struct Scan;

    Scan scanInterface(boost::asio::io_context& io, const platform::NetworkInterfaces::Ipv4Address& local,
                       std::chrono::milliseconds limit, const std::shared_ptr<Run>& run);
    void onResolved(const std::shared_ptr<Run>& run, const platform::NetworkInterfaces::Ipv4Address& local,
                    const platform::MdnsBrowser::ServiceDetails& details, std::chrono::steady_clock::time_point scanStart);
    void probeAndList(Run& run, const std::string& ip, const std::string& announced, std::uint16_t port,
                      double elapsedSeconds);
    void migrateOnDevicesWord(const std::string& ip);
    // Renames or merges the provisional entry holding ip; only ever given the device's own name.
    void tryMigrateLegacy(const std::string& ip, const std::string& hostname);
    bool holdsProvisionalEntry(const std::string& ip) const;
    template <typename F>
    void submit(const std::shared_ptr<Run>& run, const std::string& ip, F task);

    core::AppConfig& config_;
    DiscoveryHealthProbe probe_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<boost::asio::io_context*> running_;  // the loops of the discoveries in progress
    boost::asio::thread_pool probes_{kProbeThreads};
};

}  // namespace orv::inventory
