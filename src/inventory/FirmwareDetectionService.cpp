/*
 * Asks controllers for their firmware version, and stores versions in the configuration as a
 * separate step. A request enters through start(), which joins a detection held in inFlight_ or
 * opens one; that detection goes through probeModern(), then probeLegacy() if "/health" gives no
 * answer, and ends in finish(), which hands the one result to each waiter. inFlight_ and the
 * waiter lists share mutex_, which is released before probes and waiters run. The callbacks
 * capture this, so the service must outlive its running detections.
 */
#include "inventory/FirmwareDetectionService.hpp"
#include "core/TextUtils.hpp"

#include <atomic>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "core/AppConfig.hpp"
#include "core/ConfigFileUtil.hpp"
#include "core/SemverUtils.hpp"
#include "inventory/ControllerHealthService.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::inventory {

using controllers::ControllerHttpClient;
using controllers::ControllerHttpRequest;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.inventory.FirmwareDetectionService");
    return l;
}

std::string shown(std::string_view s) { return LogSanitizer::escapeControl(s); }

// Thrown from inside a configuration edit that turned out to change nothing: no save.
struct NothingChanged {};

}  // namespace

// Shared state of one detection. The callbacks hold it by shared_ptr, so it lives on after
// finish() has taken it out of inFlight_.
struct FirmwareDetectionService::Detection {
    controllers::ControllerTarget target;
    std::string address;
    std::vector<Handler> waiters;  // guarded by the service's mutex
};

std::size_t FirmwareDetectionService::inFlightCount() const {
    std::lock_guard lock(mutex_);
    return inFlight_.size();
}

void FirmwareDetectionService::start(const controllers::ControllerTarget& target, Handler handler) {
    const std::string& address = target.address;
    std::shared_ptr<Detection> d;
    {
        std::lock_guard lock(mutex_);
        // operator[] adds an empty pointer for a new address, so a set slot means a detection is
        // running. A joining caller's own target is dropped: the probe uses the target of the
        // first caller.
        auto& slot = inFlight_[address];
        if (slot) {
            slot->waiters.push_back(std::move(handler));
            return;
        }
        slot = std::make_shared<Detection>();
        slot->target = target;
        slot->address = address;
        slot->waiters.push_back(std::move(handler));
        d = slot;
    }
    // Runs outside the lock, since a callback that completes at once reaches finish(), which takes
    // the same non-recursive mutex. A throw must end in finish() too, or the entry would stay and
    // later callers for this address would wait forever.
    try {
        probeModern(d);
    } catch (const std::exception& e) {
        log().debug("Firmware detection for {} could not start: {}", shown(address), shown(e.what()));
        finish(d, std::nullopt);
    }
}

void FirmwareDetectionService::finish(const std::shared_ptr<Detection>& d, Version v) {
    std::vector<Handler> waiters;
    {
        // Removing the entry and taking the waiters happen under one lock, so a caller either
        // joins in time to be answered or starts a new detection. If finish() comes twice, the
        // pointer comparison keeps a newer detection for the address from being erased, and the
        // emptied list keeps waiters from being called again.
        std::lock_guard lock(mutex_);
        auto it = inFlight_.find(d->address);
        if (it != inFlight_.end() && it->second == d) inFlight_.erase(it);
        waiters.swap(d->waiters);
    }
    // Called without the lock, so a waiter may start another detection. Its exception is caught so
    // that the remaining waiters still get their answer.
    for (auto& w : waiters) {
        try {
            w(v);
        } catch (const std::exception& e) {
            log().warn("Firmware detection for {}: a waiter failed: {}", shown(d->address), shown(e.what()));
        }
    }
}

void FirmwareDetectionService::probeModern(const std::shared_ptr<Detection>& d) {
    health_.getHealthAsync(
        d->target, ControllerHealthService::kDefaultTimeoutMs, [this, d](ControllerHealthService::Result h) {
            // Only a missing answer leads to probeLegacy(); an answer without a usable version
            // ends the detection with nothing.
            if (!h) {
                log().debug("Controller {}: /health unreachable, trying legacy detection", shown(d->address));
                probeLegacy(d);
                return;
            }
            Version v = validateDetectedFirmwareVersion(d->address, "/health", h->fwVersion);
            if (v) log().info("Auto-detected firmware version {} for controller {} (modern FW)", *v, shown(d->address));
            else log().warn("Controller {}: /health reachable but no fwVersion in response", shown(d->address));
            finish(d, std::move(v));
        });
}

void FirmwareDetectionService::probeLegacy(const std::shared_ptr<Detection>& d) {
    ControllerHttpRequest req;
    req.path = "/";
    try {
        // No deadline and no settings of its own: the pooled client's defaults bound it.
        clients_.getHttpClient().exchange(
            d->target, std::move(req), ControllerHttpClient::Deadline{}, [this, d](ControllerHttpClient::Outcome o) {
                if (!o.ok()) {
                    log().debug("Could not reach controller {} on / for legacy firmware detection: {}", shown(d->address),
                                o.message.empty() ? std::string("null") : shown(o.message));
                    finish(d, std::nullopt);
                    return;
                }
                Version v = validateDetectedFirmwareVersion(d->address, "X-FWVersion", o.answer.header("X-FWVersion"));
                if (v) log().info("Auto-detected firmware version {} for controller {} (legacy FW)", *v, shown(d->address));
                else
                    log().warn(
                        "Controller {}: responded on / but no X-FWVersion header \u2014 probably not a Orventis controller",
                        shown(d->address));
                finish(d, std::move(v));
            });
    } catch (const std::exception& e) {
        log().debug("Could not reach controller {} on / for legacy firmware detection: {}", shown(d->address),
                    shown(e.what()));
        finish(d, std::nullopt);
    }
}

FirmwareDetectionService::Version FirmwareDetectionService::validateDetectedFirmwareVersion(std::string_view address,
                                                                                            std::string_view source,
                                                                                            const Version& raw) {
    auto n = core::SemverUtils::normalizeDetectedFirmwareVersion(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    if (!n) {
        if (raw && !core::TextUtils::trim(*raw).empty())
            log().warn("Controller {} returned invalid SemVer firmware version from {}: {}", shown(address), source,
                       shown(*raw));
        return std::nullopt;
    }
    if (*n != core::TextUtils::trim(*raw))
        log().info("Controller {} firmware version from {} normalized from {} to {}", shown(address), source, shown(*raw),
                   *n);
    return n;
}

void FirmwareDetectionService::startAll(std::vector<controllers::ControllerTarget> targets,
                                        std::function<void(Versions)> handler) {
    struct Gather {
        std::mutex mutex;
        Versions found;
        std::atomic<std::size_t> remaining;
        std::function<void(Versions)> handler;
    };
    if (targets.empty()) {
        handler({});
        return;
    }
    auto g = std::make_shared<Gather>();
    // Set in full before the first start(), which may complete at once: with three targets the
    // counter goes 3, 2, 1, 0 and the last callback calls the handler. Targets sharing an address
    // each count, though found keeps one entry for them.
    g->remaining = targets.size();
    g->handler = std::move(handler);
    for (const auto& t : targets) {
        start(t, [g, a = t.address](Version v) {
            if (v) {
                std::lock_guard lock(g->mutex);
                g->found[a] = *v;
            }
            // The decrement follows the store into found, so whoever reaches zero sees all
            // versions and can move the map without locking.
            if (--g->remaining == 0) g->handler(std::move(g->found));
        });
    }
}

bool FirmwareDetectionService::recordDetectedVersions(const Versions& versions) {
    if (versions.empty()) return false;
    // Read-only test on the current registry first: most calls change nothing and need no lock.
    core::ConfigDTO probe;
    probe.controllers = config_.getConfig()->controllerList();
    bool any = false;
    // The update call stands left of || so that it runs for every version; the other way round,
    // the first change would skip the rest.
    for (const auto& [address, version] : versions)
        any = core::ConfigFileUtil::updateFirmwareVersion(probe, std::string_view(address), version) || any;
    if (!any) return false;
    try {
        // Tested again inside the edit because the registry may have changed since the probe.
        // NothingChanged is not a std::exception, so it needs its own catch and does not reach the
        // warning below.
        config_.update([&](core::ConfigDTO& c) {
            bool changed = false;
            for (const auto& [address, version] : versions)
                changed = core::ConfigFileUtil::updateFirmwareVersion(c, std::string_view(address), version) || changed;
            if (!changed) throw NothingChanged{};
        });
        return true;
    } catch (const NothingChanged&) {
        return false;
    } catch (const std::exception& e) {
        // The store has logged why; the versions stay unrecorded until the next detection.
        log().warn("Detected firmware versions not recorded: {}", shown(e.what()));
        return false;
    }
}

}  // namespace orv::inventory
