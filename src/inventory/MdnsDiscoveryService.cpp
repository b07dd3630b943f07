/*
 * Listens for announced controllers on each admitted local address and turns the answers into a
 * list of controllers not yet registered. discoverControllers runs the browsers and timers on the
 * caller's thread in its own io_context; onResolved filters and claims each answer there, then
 * posts the waiting work to the probe pool. Both sides meet in a shared Run, whose mutex guards
 * the claims and the result list and whose finished flag drops queued tasks. Registry renames go
 * through tryMigrateLegacy, which repeats its look-up inside the store's edit. stop() reaches a
 * running discovery through running_, where each loop is registered while it runs.
 */
#include "inventory/MdnsDiscoveryService.hpp"
#include "core/TextUtils.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/AppConfig.hpp"
#include "core/ConfigFileUtil.hpp"
#include "core/IpUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/IpAddressScope.hpp"

namespace orv::inventory {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::NetworkInterfaces;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.inventory.MdnsDiscoveryService");
    return l;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Announced and reported names come from the network.
std::string safe(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }
std::string orNull(const std::optional<std::string>& v) { return v ? safe(*v) : std::string("null"); }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Entries are compared in normalised form, so a different spelling of the same address in the
// registry still matches.
std::optional<std::string> normalized(const std::optional<std::string>& ip) {
    if (!ip) return std::nullopt;
    return core::IpUtils::normalizeIp(std::string_view(*ip));
}

// The device's own name: its health document's hostname, trimmed, when not blank.
std::optional<std::string> reportedHostname(const std::optional<DiscoveryHealth>& h) {
    if (!h || !h->hostname) return std::nullopt;
    const auto t = core::TextUtils::trim(*h->hostname);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Ends a registry edit that finds nothing to change, so nothing is saved.
struct NoChange {};

}  // namespace

// The state of one discovery, shared by its scans and its probes (which may outlive the call).
struct MdnsDiscoveryService::Run {
    // The set of allowed addresses is fetched once and held for the whole discovery, so each
    // answer is judged against the same set.
    explicit Run(std::shared_ptr<const core::AppConfig::AllowedIps> allowed) : allowedIps(std::move(allowed)) {}

    // True for the first caller with this name and false afterwards, so a device answering on two
    // interfaces is handled once.
    bool claimName(const std::string& name) {
        std::lock_guard lk(mutex);
        return names.insert(name).second;
    }
    // Works like claimName, but per address: two services announcing one address lead to one probe
    // of it.
    bool claimIp(const std::string& ip) {
        std::lock_guard lk(mutex);
        return ips.insert(ip).second;
    }
    void append(DiscoveredControllerDTO d) {
        std::lock_guard lk(mutex);
        result.push_back(std::move(d));
    }
    // Returns a copy under the lock because probes still in progress may append while the caller
    // uses its list.
    std::vector<DiscoveredControllerDTO> copy() {
        std::lock_guard lk(mutex);
        return result;
    }
    // Takes one more service to probe, unless the discovery has its fill; counts the refused.
    bool takeService() {
        std::lock_guard lk(mutex);
        // The comma expression counts the service and then returns true: with a limit of 64, the
        // 64th call is accepted and the 65th adds to dropped instead.
        if (taken < kMaxServicesPerDiscovery) return ++taken, true;
        ++dropped;
        return false;
    }
    int droppedServices() {
        std::lock_guard lk(mutex);
        return dropped;
    }

    const std::shared_ptr<const core::AppConfig::AllowedIps> allowedIps;
    // Set when the discovery has answered (or the service stops): queued work is dropped.
    std::atomic<bool> finished{false};
    // Guards the claims, the result and both counters, which the receive path and the probe
    // threads share; finished is atomic and is read without it.
    std::mutex mutex;
    std::unordered_set<std::string> ips;
    std::unordered_set<std::string> names;
    std::vector<DiscoveredControllerDTO> result;
    int taken = 0;
    int dropped = 0;
};

// One interface's listener and the timer that closes it. Both pointers stay null when the browser
// could not be started, so users must test them.
struct MdnsDiscoveryService::Scan {
    std::string address;
    std::unique_ptr<platform::MdnsBrowser> browser;
    std::unique_ptr<asio::steady_timer> end;
};

MdnsDiscoveryService::MdnsDiscoveryService(core::AppConfig& config, DiscoveryHealthProbe probe)
    : config_(config), probe_(std::move(probe)) {}

// stop() comes first so that tasks not yet started are abandoned; join() then waits for the
// running ones, which still use config_ and probe_.
MdnsDiscoveryService::~MdnsDiscoveryService() {
    stop();
    probes_.join();
}

// The pointers in running_ are valid here because a discovery removes its loop under the same
// mutex before that loop is destroyed. Stopping an io_context from another thread is allowed and
// makes its run() return.
void MdnsDiscoveryService::stop() {
    std::lock_guard lk(mutex_);
    stopped_ = true;
    for (auto* io : running_) io->stop();
    probes_.stop();
}

bool MdnsDiscoveryService::isAdmitted(const NetworkInterfaces::Ipv4Address& a) {
    if (a.loopback || !a.up) return false;
    const auto bytes = a.address.to_bytes();
    if (bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254)) return false;
    return startsWith(a.address.to_string(), "192.168.");
}

bool MdnsDiscoveryService::isControllerAddress(const asio::ip::address_v4& announced,
                                               const NetworkInterfaces::Ipv4Address& local) {
    using platform::IpAddressScope;
    return !IpAddressScope::isHostOrLinkOnly(asio::ip::address(announced)) &&
           IpAddressScope::inSubnet(announced, local.address, local.prefixLength);
}

std::vector<NetworkInterfaces::Ipv4Address> MdnsDiscoveryService::getLocalIpv4Addresses() {
    std::vector<NetworkInterfaces::Ipv4Address> all;
    try {
        // A failed enumeration is logged and reported as an empty list, which discoverControllers
        // treats like a machine without a usable interface.
        all = NetworkInterfaces::listIpv4();
    } catch (const std::exception& e) {
        log().warnEx(e, "[mDNS] Could not enumerate network interfaces");
        return {};
    }
    std::vector<NetworkInterfaces::Ipv4Address> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), &MdnsDiscoveryService::isAdmitted);
    return out;
}

std::vector<DiscoveredControllerDTO> MdnsDiscoveryService::discoverControllers(std::int64_t timeoutMs) {
    // A negative timeout counts as zero, so the call still lasts for the grace period.
    const std::chrono::milliseconds limit(std::max<std::int64_t>(timeoutMs, 0));
    {
        // An early refusal before any work is done. Registration tests the flag again, since
        // stop() may come between the two.
        std::lock_guard lk(mutex_);
        if (stopped_) throw std::runtime_error("stopped");
    }
    auto run = std::make_shared<Run>(config_.getAllowedIps());
    const auto addresses = getLocalIpv4Addresses();
    if (addresses.empty()) {
        log().warn("[mDNS] No local IPv4 interface found");
        return {};
    }
    std::string listed;
    for (const auto& a : addresses) listed += (listed.empty() ? "" : ", ") + a.address.to_string();
    log().info("[mDNS] Starting discovery on {} interface(s): [{}] (timeout {}ms)", addresses.size(), listed, timeoutMs);

    // Declared before the scans and the deadline so that it is destroyed after them: browsers and
    // timers must not outlive their io_context.
    asio::io_context io;
    // Registered while it runs, so that stop() can end it.
    struct Registration {
        MdnsDiscoveryService& self;
        asio::io_context& io;
        // Testing stopped_ and adding the loop happen under one lock. Either stop() finds the loop
        // in the list, or this constructor sees the flag and throws.
        Registration(MdnsDiscoveryService& s, asio::io_context& i) : self(s), io(i) {
            std::lock_guard lk(self.mutex_);
            if (self.stopped_) throw std::runtime_error("stopped");
            self.running_.push_back(&io);
        }
        ~Registration() {
            std::lock_guard lk(self.mutex_);
            self.running_.erase(std::find(self.running_.begin(), self.running_.end(), &io));
        }
    };
    // Held in an optional so that the loop can be taken off the list before the function ends,
    // while the destructor still covers an exception on the way.
    std::optional<Registration> registration;
    registration.emplace(*this, io);
    std::vector<Scan> scans;
    scans.reserve(addresses.size());
    for (const auto& a : addresses) scans.push_back(scanInterface(io, a, limit, run));
    // Pending until it fires, this timer keeps run() going even if every scan has failed, and it
    // ends the loop although browsers may still have work. With a limit of 3000 ms it fires at
    // 3500 ms.
    asio::steady_timer deadline(io, limit + kGrace);
    deadline.async_wait([&io](boost::system::error_code ec) {
        if (!ec) io.stop();
    });
    io.run();
    // Unregistered before restart(), so a later stop() cannot halt the loop again during the final
    // poll().
    registration.reset();
    // After a stop the scans are still open: close them without their completion line.
    for (auto& s : scans) {
        // A cancelled wait completes with an error code, and its handler then returns without
        // logging or touching the browser.
        if (s.end) s.end->cancel();
        if (s.browser) s.browser->close();
    }
    deadline.cancel();
    // A stopped io_context runs nothing until it is restarted. poll() then delivers the cancelled
    // handlers that are ready, without waiting for more.
    io.restart();
    io.poll();
    // Set before the list is copied. Tasks still queued see the flag and return; one already
    // running may finish, but what it appends after the copy is not in this answer.
    run->finished = true;

    if (const int dropped = run->droppedServices(); dropped > 0)
        log().warn("[mDNS] {} announced service(s) dropped: more than {} in one discovery", dropped,
                   kMaxServicesPerDiscovery);
    auto found = run->copy();
    log().info("[mDNS] Discovery complete: {} unique controller(s) found", found.size());
    return found;
}

MdnsDiscoveryService::Scan MdnsDiscoveryService::scanInterface(asio::io_context& io,
                                                               const NetworkInterfaces::Ipv4Address& local,
                                                               std::chrono::milliseconds limit,
                                                               const std::shared_ptr<Run>& run) {
    Scan scan;
    scan.address = local.address.to_string();
    const auto start = Clock::now();
    log().info("[mDNS] Scanning on interface {}...", scan.address);
    // A failure on one interface is confined to it: the scan is returned without browser or timer,
    // and the other interfaces still get theirs.
    try {
        scan.browser = std::make_unique<platform::MdnsBrowser>(io.get_executor(), local);
        scan.browser->browse(kServiceType, [this, run, local, start](const platform::MdnsBrowser::ServiceDetails& d) {
            onResolved(run, local, d, start);
        });
    } catch (const std::exception& e) {
        log().warnEx(e, "[mDNS] Scan failed on interface {}", scan.address);
        scan.browser.reset();
        return scan;
    }
    scan.end = std::make_unique<asio::steady_timer>(io, limit);
    // The raw pointer stays valid when the Scan is moved into the vector, because moving a
    // unique_ptr does not move the browser it owns. The scans also outlive the loop's last poll.
    scan.end->async_wait([browser = scan.browser.get(), address = scan.address, start](boost::system::error_code ec) {
        if (ec) return;
        log().info("[mDNS] Interface {}: scan complete ({:.1f}s elapsed)", address, secondsSince(start));
        browser->close();
    });
    return scan;
}

// Probe threads: an escaping failure would end the thread, so it is logged here.
template <typename F>
void MdnsDiscoveryService::submit(const std::shared_ptr<Run>& run, const std::string& ip, F task) {
    // The task holds a shared_ptr to the run, so the state survives when discoverControllers
    // returns before the task ends.
    asio::post(probes_, [run, ip, task = std::move(task)] {
        // Tested when the task starts rather than when it is queued, because it may have waited
        // behind slow probes until after the answer.
        if (run->finished) return;
        try {
            task();
        } catch (const std::exception& e) {
            log().warnEx(e, "[mDNS] Handling of the controller at {} failed", ip);
        }
    });
}

// On the receive path: claims and registry look-ups only; everything that waits is submitted.
void MdnsDiscoveryService::onResolved(const std::shared_ptr<Run>& run, const NetworkInterfaces::Ipv4Address& local,
                                      const platform::MdnsBrowser::ServiceDetails& d, Clock::time_point scanStart) {
    // Measured on arrival, so the later log line gives the time of the announcement without the
    // time spent probing.
    const double elapsed = secondsSince(scanStart);
    const std::string& name = d.instanceName;
    std::vector<asio::ip::address_v4> addresses;
    std::copy_if(d.addresses.begin(), d.addresses.end(), std::back_inserter(addresses),
                 [&local](const asio::ip::address_v4& a) { return isControllerAddress(a, local); });
    if (addresses.size() < d.addresses.size())
        log().debug("[mDNS] Ignoring {} address(es) announced for '{}' on interface {}: not on its network",
                    d.addresses.size() - addresses.size(), safe(name), local.address.to_string());
    // This test precedes claimName, so an answer without a usable address does not use up the name
    // for a later answer on another interface.
    if (addresses.empty()) return;
    if (core::TextUtils::trim(name).empty()) return;
    if (!run->claimName(name)) return;
    const bool registeredByName = config_.findControllerByHostname(name).has_value();
    std::optional<std::string> ip;
    // Takes the first address that no earlier service has claimed. If every one is claimed, the
    // service is a duplicate and is dropped.
    for (const auto& a : addresses) {
        if (run->claimIp(a.to_string())) {
            ip = a.to_string();
            break;
        }
    }
    if (!ip) return;
    if (registeredByName || run->allowedIps->count(*ip)) {
        // Registered: neither probed nor listed, unless a provisional entry needs the device's name.
        if (holdsProvisionalEntry(*ip) && run->takeService())
            submit(run, *ip, [this, ip = *ip] { migrateOnDevicesWord(ip); });
        return;
    }
    if (!run->takeService()) return;
    // The lambda keeps the shared run and passes it on by reference, so probeAndList can rely on
    // it until it returns.
    submit(run, *ip, [this, run, ip = *ip, name, port = d.port, elapsed] { probeAndList(*run, ip, name, port, elapsed); });
}

// The device's own name wins over the announced one. A device whose health document could not be
// had is still listed, under the announced name and without versions or interface details.
void MdnsDiscoveryService::probeAndList(Run& run, const std::string& ip, const std::string& announced, std::uint16_t port,
                                        double elapsed) {
    const auto health = probe_(ip);
    const auto reported = reportedHostname(health);
    const std::string hostname = reported ? *reported : announced;
    // The address was not registered when it was announced, but a provisional entry may have
    // appeared since. The announced name is never used for a rename.
    if (reported) tryMigrateLegacy(ip, *reported);
    DiscoveredControllerDTO entry(ip, hostname, port, false);
    if (health) {
        entry.fwVersion = health->fwVersion;
        entry.hwVersion = health->hwVersion;
        entry.ethConnected = health->ethConnected;
        entry.wifiConnected = health->wifiConnected;
        entry.ethIp = health->ethIp;
        entry.wifiIp = health->wifiIp;
    }
    // The log texts are taken now because the entry is moved into the run on the next line.
    const auto fw = orNull(entry.fwVersion), ethIp = orNull(entry.ethIp), wifiIp = orNull(entry.wifiIp);
    run.append(std::move(entry));
    log().info("[mDNS] Discovered after {:.1f}s: hostname={} ip={} fw={} ethIp={} wifiIp={}", elapsed, safe(hostname), ip,
               fw, ethIp, wifiIp);
}

void MdnsDiscoveryService::migrateOnDevicesWord(const std::string& ip) {
    if (const auto reported = reportedHostname(probe_(ip))) tryMigrateLegacy(ip, *reported);
}

bool MdnsDiscoveryService::holdsProvisionalEntry(const std::string& ip) const {
    const auto entry = config_.findControllerByIp(std::string_view(ip));
    return entry && startsWith(entry->hostname, kLegacyPrefix);
}

void MdnsDiscoveryService::tryMigrateLegacy(const std::string& ip, const std::string& hostname) {
    // Refuses to swap one provisional name for another, and skips the registry edit when a plain
    // look-up already shows nothing to rename.
    if (startsWith(hostname, kLegacyPrefix) || !holdsProvisionalEntry(ip)) return;
    const auto want = core::IpUtils::normalizeIp(std::string_view(ip));
    std::string legacy;
    try {
        // Look-up, test and change in one edit: the entry is found again under the store's lock.
        config_.update([&](core::ConfigDTO& c) {
            // Throwing out of the edit is how it is abandoned; the handler below turns NoChange
            // into a quiet return.
            if (!c.controllers) throw NoChange{};
            const auto& list = *c.controllers;
            const auto entry = std::find_if(list.begin(), list.end(), [&](const core::ConfigDTO::ControllerSpec& s) {
                return normalized(s.ethIp) == want || normalized(s.wifiIp) == want;
            });
            if (entry == list.end() || !startsWith(entry->hostname, kLegacyPrefix)) throw NoChange{};
            // Copied out before the migration, which renames or merges that entry; the log lines
            // need the former name as well.
            legacy = entry->hostname;
            if (!core::ConfigFileUtil::migrateLegacyToHostname(c, legacy, hostname)) throw NoChange{};
        });
    } catch (const NoChange&) {
        return;
    } catch (const std::exception& e) {
        // The store refused or could not save: nothing changed.
        log().warn("[mDNS] Auto-migration of '{}' to '{}' for IP {} not saved: {}", safe(legacy), safe(hostname), ip,
                   e.what());
        return;
    }
    log().info("[mDNS] Auto-migrated '{}' \u2192 '{}' for IP {}", safe(legacy), safe(hostname), ip);
}

}  // namespace orv::inventory
