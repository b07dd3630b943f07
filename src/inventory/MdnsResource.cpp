/*
 * Serves the management endpoints for the controller registry: list, add, change and delete
 * entries, adopt a device by address, and start a network discovery. Registry handlers run on
 * worker threads, check the request first, then change the registry inside AppConfig::update,
 * where they look the entry up again because it may have changed since the first check. An
 * HttpException thrown in such an edit abandons it and carries the reply's status. Adoption asks
 * the device's /health for its name and firmware before it opens the edit. Discovery runs as a
 * coroutine on the event loop, hands the blocking work to its own executor and is resumed exactly
 * once through Settle.
 */
#include "inventory/MdnsResource.hpp"
#include "core/TextUtils.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "core/AppConfig.hpp"
#include "core/ConfigFileUtil.hpp"
#include "core/IpUtils.hpp"
#include "core/JsonObjectReader.hpp"
#include "core/SemverUtils.hpp"
#include "inventory/ControllerActionResponseDTO.hpp"
#include "inventory/HealthResponseDTO.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::inventory {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using core::ConfigDTO;
using platform::HttpException;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::LogSanitizer;
using Spec = ConfigDTO::ControllerSpec;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.inventory.MdnsResource");
    return l;
}

std::string shown(std::string_view s) { return LogSanitizer::escapeControl(s); }
std::string shownOr(const std::optional<std::string>& s) { return s ? shown(std::string_view(*s)) : std::string("null"); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// An absent address stays absent, so comparing the result with a real address is simply false.
std::optional<std::string> normalized(const std::optional<std::string>& ip) {
    return ip ? core::IpUtils::normalizeIp(std::string_view(*ip)) : std::nullopt;
}

// The first entry holding the address as Ethernet, else Wi-Fi address, both sides normalised.
Spec* findByIp(std::vector<Spec>& list, const std::string& address) {
    // The address passed in must already be normalised, since only the stored side is converted
    // here.
    for (auto& c : list)
        if (normalized(c.ethIp) == address || normalized(c.wifiIp) == address) return &c;
    return nullptr;
}
// Entries without a hostname are skipped, so an empty search text matches nothing.
Spec* findByHostname(std::vector<Spec>& list, std::string_view hostname) {
    for (auto& c : list)
        if (!c.hostname.empty() && c.hostname == hostname) return &c;
    return nullptr;
}

std::string alreadyUsed(const std::string& address, const std::string& hostname) {
    return "IP " + address + " already used by controller " + hostname;
}

// Refuses an address that another entry, or the entry's own other interface, holds already.
void requireUnused(std::vector<Spec>& list, const Spec* self, const std::string& address,
                   const std::optional<std::string>& ownOther) {
    // Pass null as self for an entry not yet in the list; every stored entry is then tested. The
    // argument must be normalised.
    for (auto& c : list) {
        if (&c == self) continue;
        if (normalized(c.ethIp) == address || normalized(c.wifiIp) == address)
            throw HttpException(409, alreadyUsed(address, c.hostname));
    }
    // The loop skips the entry itself, so a clash with its own other interface is tested
    // separately. Callers that pass no ownOther have to make that check themselves.
    if (self && normalized(ownOther) == address) throw HttpException(409, alreadyUsed(address, self->hostname));
}

HttpResponse notLoaded() { return HttpResponse::error(500, "Bridge config not loaded"); }

// A blank name counts as missing, but any other is returned untrimmed, so the look-ups that follow
// compare the exact text of the path.
std::optional<std::string> pathHostname(const HttpRequest& request) {
    auto name = request.pathParam("hostname");
    if (!name || core::TextUtils::trim(*name).empty()) return std::nullopt;
    return name;
}

// "ethIp"/"wifiIp" of a request: nothing when blank, else the normalised address (400 otherwise).
std::optional<std::string> requestAddress(const std::optional<std::string>& sent, const char* invalidMessage) {
    // Blank and invalid are kept apart: "  " yields nothing and lets the caller treat the address
    // as not given, while "abc" is refused with the sent text in the message.
    if (core::TextUtils::isBlank(sent)) return std::nullopt;
    auto a = core::IpUtils::normalizeIp(core::TextUtils::trim(*sent));
    if (!a) throw HttpException(400, invalidMessage + *sent);
    return a;
}

// A recognised PATCH member: absent, null, or a text; anything else refuses the request.
struct Member {
    // Separates "not sent" from "sent as null": {} gives present false, {"alias":null} gives
    // present true without text, and {"alias":"Hall"} gives both. A PATCH leaves the first
    // untouched and clears the alias on the second.
    bool present = false;
    std::optional<std::string> text;
};
Member member(const json::object& o, std::string_view key) {
    Member m;
    const json::value* v = o.if_contains(key);
    if (!v) return m;
    m.present = true;
    if (v->is_string()) m.text = std::string(v->get_string());
    else if (!v->is_null()) throw HttpException(400, std::string(key) + " must be a text or null");
    return m;
}

using Operation = HttpResponse (MdnsResource::*)(const HttpRequest&);

// A free coroutine: its frame holds no reference to a lambda's captures.
asio::awaitable<HttpResponse> run(MdnsResource* self, Operation op, HttpRequest& request) { co_return (self->*op)(request); }

// Lets the first reply through and ignores later ones. exchange() returns the former value, so of
// two threads calling at once exactly one sees false and replies; a coroutine must not be resumed
// twice.
struct Settle {
    std::atomic<bool> done{false};
    std::function<void(HttpResponse)> reply;
    void operator()(HttpResponse r) {
        if (!done.exchange(true)) reply(std::move(r));
    }
};

}  // namespace

MdnsResource::MdnsResource(core::AppConfig& appConfig, controllers::HttpClientProvider& clients, Discover discover)
    : appConfig_(appConfig),
      clients_(clients),
      discover_(std::move(discover)),
      discoveryExecutor_(std::make_shared<DiscoveryExecutor>("mdns-discovery")) {}

void MdnsResource::registerRoutes(platform::Router& router) {
    using platform::RoleRequirement;
    using platform::RouteSpec;
    using platform::ThreadKind;
    // Wraps a plain member function as a route handler. The operation may block, on the registry
    // or on a device, hence the worker thread. The handler keeps a pointer to this resource, which
    // must outlive the router's use of it.
    auto route = [&](http::verb method, const char* pattern, RoleRequirement roles, Operation op) {
        router.add(RouteSpec{method, pattern, ThreadKind::Worker, std::move(roles),
                             [this, op](HttpRequest& r) { return run(this, op, r); }});
    };
    const auto management = RoleRequirement::anyOf({"management"});
    // Whoever configures or drives the controllers must be able to name them.
    route(http::verb::get, "api/v2/management/controllers", RoleRequirement::anyOf({"management", "ledcontrol", "setup"}),
          &MdnsResource::listControllers);
    route(http::verb::post, "api/v2/management/controllers", management, &MdnsResource::addControllerDirect);
    route(http::verb::patch, "api/v2/management/controllers/{hostname}", management, &MdnsResource::updateController);
    route(http::verb::delete_, "api/v2/management/controllers/{hostname}", management, &MdnsResource::deleteController);
    route(http::verb::post, "api/v2/management/mdns/addcontroller", management, &MdnsResource::mdnsAddController);
    // Registered apart from the others because it is already a coroutine: it waits for the
    // discovery without blocking, so it can run on the event loop.
    router.add(RouteSpec{http::verb::get, "api/v2/management/mdns/discover", ThreadKind::EventLoop, management,
                         [this](HttpRequest& r) { return mdnsDiscover(r); }});
}

// ethIp is written even when absent, as null, while the other optional members are left out. An
// entry with just a Wi-Fi address gives hostname, "ethIp": null and wifiIp.
json::object MdnsResource::controllerJson(const Spec& c) {
    json::object o;
    o["hostname"] = c.hostname;
    if (c.ethIp) o["ethIp"] = *c.ethIp;
    else o["ethIp"] = nullptr;
    if (c.wifiIp) o["wifiIp"] = *c.wifiIp;
    if (c.lastFirmwareVersion) o["lastFirmwareVersion"] = *c.lastFirmwareVersion;
    if (c.alias) o["alias"] = *c.alias;
    if (c.connectivity) o["connectivity"] = *c.connectivity;
    return o;
}

// ---- registry -------------------------------------------------------------------------------

HttpResponse MdnsResource::listControllers(const HttpRequest&) {
    json::array out;
    for (const auto& c : appConfig_.getControllers()) out.push_back(controllerJson(c));
    return HttpResponse::json(200, out);
}

// Adds a controller from the request body, or fills gaps in the entry that already has this
// hostname. Everything that can be judged without the registry is refused before the edit is
// opened.
HttpResponse MdnsResource::addControllerDirect(const HttpRequest& request) {
    const auto body = platform::JsonBody::read(request, core::TextUtils::isControlBlank);
    if (!body) return HttpResponse::error(400, "hostname is required");
    std::optional<std::string> hostname, ethIp, wifiIp, firmware, alias, connectivity;
    try {
        core::JsonObjectReader r(*body, "ControllerSpec");
        hostname = r.string("hostname");
        ethIp = r.string("ethIp");
        wifiIp = r.string("wifiIp");
        firmware = r.string("lastFirmwareVersion");
        alias = r.string("alias");
        connectivity = r.string("connectivity");
        r.finish();
    } catch (const core::JsonTypeException& e) {
        return HttpResponse::error(400, std::string("Invalid request body: ") + e.what());
    }
    if (core::TextUtils::isBlank(hostname)) return HttpResponse::error(400, "hostname is required");
    // Tests for blank text alone; whether an address is well formed is decided further down by
    // requestAddress.
    if (core::TextUtils::isBlank(ethIp) && core::TextUtils::isBlank(wifiIp))
        return HttpResponse::error(400, "at least one IP address is required");
    if (!appConfig_.isLoaded()) return notLoaded();
    const std::string h(core::TextUtils::trim(*hostname));
    std::optional<std::string> eth, wifi;
    try {
        eth = requestAddress(ethIp, "Invalid Ethernet IP address: ");
        wifi = requestAddress(wifiIp, "Invalid Wi-Fi IP address: ");
        // Called for its check alone: a version it refuses arrives as std::invalid_argument and
        // becomes a 400. The text is stored as it was sent.
        if (firmware) core::SemverUtils::parseStrict(std::string_view(*firmware), "lastFirmwareVersion");
    } catch (const HttpException& e) {
        return HttpResponse::error(e.status(), e.what());
    } catch (const std::invalid_argument& e) {
        return HttpResponse::error(400, e.what());
    }

    bool added = false;
    std::optional<std::string> storedEth, storedWifi;
    // The look-up and the address checks run inside the edit, so two requests adding the same
    // address cannot both find it unused.
    appConfig_.update([&](ConfigDTO& c) {
        // A configuration may have no controller list at all; an empty one is created so that the
        // code below can work on a reference.
        if (!c.controllers) c.controllers.emplace();
        auto& list = *c.controllers;
        Spec* existing = findByHostname(list, h);
        if (!existing) {
            if (eth) requireUnused(list, nullptr, *eth, std::nullopt);
            if (wifi) requireUnused(list, nullptr, *wifi, std::nullopt);
            // The new entry is not in the list yet, so requireUnused cannot see that its two
            // addresses are the same.
            if (eth && wifi && *eth == *wifi) throw HttpException(409, alreadyUsed(*wifi, h));
            Spec s;
            s.hostname = h;
            s.ethIp = eth;
            s.wifiIp = wifi;
            s.lastFirmwareVersion = firmware;
            s.alias = alias;
            // WIFI in any letter case is stored in capitals. Any other value leaves the field
            // unset.
            if (connectivity && iequals(*connectivity, "WIFI")) s.connectivity = "WIFI";
            list.push_back(std::move(s));
            added = true;
            // Kept for the log line after the edit, where the entry itself is no longer at hand.
            storedEth = eth;
            storedWifi = wifi;
            return;
        }
        // Complete, never overwrite.
        if (!existing->ethIp && eth) {
            requireUnused(list, existing, *eth, existing->wifiIp);
            existing->ethIp = eth;
        }
        if (!existing->wifiIp && wifi) {
            requireUnused(list, existing, *wifi, existing->ethIp);
            existing->wifiIp = wifi;
        }
        if (!existing->lastFirmwareVersion && firmware) existing->lastFirmwareVersion = firmware;
    });
    if (added)
        log().info("[addcontrollerdirect] Added '{}' ethIp={} wifiIp={}", shown(h), shownOr(storedEth), shownOr(storedWifi));
    else log().info("[addcontrollerdirect] Updated existing controller '{}'", shown(h));
    return HttpResponse::json(200, ControllerActionResponseDTO("ok", h).toJson());
}

// Applies a partial change: a member missing from the body leaves its field as it is. The body is
// read before the edit, and the rules that depend on the stored entry are checked inside it.
HttpResponse MdnsResource::updateController(const HttpRequest& request) {
    const auto name = pathHostname(request);
    if (!name) return HttpResponse::error(400, "hostname path parameter is required");
    const std::string n = *name;
    if (!appConfig_.isLoaded()) return notLoaded();
    // A quick answer before the body is read. The edit repeats the test, because the entry may be
    // deleted in between.
    if (!appConfig_.findControllerByHostname(n)) return HttpResponse::error(404, "Controller not found: " + n);
    Member alias, ethIp, wifiIp, connectivity;
    try {
        const auto body = platform::JsonBody::read(request, core::TextUtils::isControlBlank);
        if (!body) return HttpResponse::error(400, "Request body is required");
        if (!body->is_object()) return HttpResponse::error(400, "Request body must be a JSON object");
        const auto& o = body->get_object();
        alias = member(o, "alias");
        ethIp = member(o, "ethIp");
        wifiIp = member(o, "wifiIp");
        connectivity = member(o, "connectivity");
    } catch (const HttpException& e) {
        return HttpResponse::error(e.status(), e.what());
    }

    appConfig_.update([&](ConfigDTO& c) {
        if (!c.controllers) c.controllers.emplace();
        auto& list = *c.controllers;
        Spec* entry = findByHostname(list, n);
        if (!entry) throw HttpException(404, "Controller not found: " + n);
        // Changes are collected in a copy and replace the entry at the end, once the combined
        // result has passed the checks. The list keeps the old entry meanwhile, which
        // requireUnused relies on to recognise it by its address in memory.
        Spec next = *entry;
        // A null or blank alias removes the stored one; other text is trimmed first.
        if (alias.present)
            next.alias = core::TextUtils::isBlank(alias.text)
                             ? std::nullopt
                             : std::optional<std::string>(core::TextUtils::trim(*alias.text));
        auto address = [&](const Member& m, std::optional<std::string>& field, const char* invalid) {
            if (!m.present) return;
            const auto a = requestAddress(m.text, invalid);
            // An address that stays the same is not checked against other entries, so sending the
            // current value back is accepted.
            if (a && a != normalized(field)) requireUnused(list, entry, *a, std::nullopt);
            field = a;
        };
        address(ethIp, next.ethIp, "Invalid Ethernet IP address: ");
        address(wifiIp, next.wifiIp, "Invalid Wi-Fi IP address: ");
        // Unlike the addresses, connectivity cannot be cleared: null is refused along with any
        // text other than ETH or WIFI. The stored form is in capitals.
        if (connectivity.present) {
            if (!connectivity.text || (!iequals(*connectivity.text, "ETH") && !iequals(*connectivity.text, "WIFI")))
                throw HttpException(400, "connectivity must be 'ETH' or 'WIFI'");
            next.connectivity = iequals(*connectivity.text, "WIFI") ? "WIFI" : "ETH";
        }
        // One controller cannot hold one address on both interfaces: the store refuses it.
        if (next.ethIp && normalized(next.ethIp) == normalized(next.wifiIp))
            throw HttpException(409, alreadyUsed(*normalized(next.ethIp), n));
        // Tested on the final state, so a request may clear one address while setting the other,
        // but may not leave the controller without any.
        if (core::TextUtils::isBlank(next.ethIp) && core::TextUtils::isBlank(next.wifiIp))
            throw HttpException(400, "At least one IP address is required");
        *entry = std::move(next);
    });
    log().info("[updatecontroller] Updated controller '{}'", shown(n));
    return HttpResponse::json(200, ControllerActionResponseDTO("updated", n).toJson());
}

HttpResponse MdnsResource::deleteController(const HttpRequest& request) {
    const auto name = pathHostname(request);
    if (!name) return HttpResponse::error(400, "hostname path parameter is required");
    const std::string n = *name;
    if (!appConfig_.isLoaded()) return notLoaded();
    if (!appConfig_.findControllerByHostname(n)) return HttpResponse::error(404, "Controller not found: " + n);
    appConfig_.update([&](ConfigDTO& c) {
        // removeController reports false when the entry has gone since the look-up above, which
        // then gives the same 404.
        if (!core::ConfigFileUtil::removeController(c, n)) throw HttpException(404, "Controller not found: " + n);
    });
    log().info("[deletecontroller] Removed controller '{}'", shown(n));
    return HttpResponse::json(200, ControllerActionResponseDTO("deleted", n).toJson());
}

// ---- adoption -------------------------------------------------------------------------------

MdnsResource::Probe MdnsResource::probeForAdoption(const std::shared_ptr<const core::ConfigSnapshot>& snapshot,
                                                   const std::string& a) {
    // Starts empty and is filled as far as the device's answer allows. Adoption goes ahead without
    // a name or version, so a failed probe is logged and not passed on to the caller.
    Probe p;
    controllers::ControllerHttpRequest req;
    req.path = "/health";
    req.settings =
        controllers::ControllerHttpRequest::Settings{std::nullopt, std::chrono::milliseconds(kAdoptionProbeTimeoutMs)};
    try {
        // Waits for the device on the calling worker thread, up to the probe timeout set above.
        const auto outcome = clients_.getHttpClient().exchangeBlocking(
            controllers::ControllerResolver::resolveAddress(snapshot, a), std::move(req));
        // Failures are thrown so that the transport, an empty body and bad JSON share the one
        // warning in the handler below.
        if (!outcome.ok()) throw std::runtime_error(outcome.message.empty() ? std::string("null") : outcome.message);
        // A reply with another status gives an empty probe, without a warning.
        if (outcome.answer.status != 200) return p;
        const std::string text = outcome.answer.bodyText();
        if (core::TextUtils::trim(text).empty()) throw std::runtime_error("empty health document");
        const auto dto = HealthResponseDTO::parse(text);
        if (!dto) throw std::runtime_error("health document is JSON null");
        // Set before the version is looked at, so a device with a missing or unusable firmware
        // version still supplies its name.
        if (!core::TextUtils::isBlank(dto->hostname)) p.hostname = std::string(core::TextUtils::trim(*dto->hostname));
        const auto& raw = dto->fwVersion;
        if (core::TextUtils::isBlank(raw)) return p;
        p.firmware = core::SemverUtils::normalizeDetectedFirmwareVersion(std::string_view(*raw));
        // An unusable version is dropped with a warning. One that was merely rewritten is logged
        // with both forms, because the registry will then differ from the device's own text.
        if (!p.firmware) log().warn("[addcontroller] Ignoring invalid SemVer firmware version from {}: {}", a, shown(*raw));
        else if (*p.firmware != core::TextUtils::trim(*raw))
            log().info("[addcontroller] Normalized firmware version from {}: {} -> {}", a, shown(*raw), *p.firmware);
    } catch (const std::exception& e) {
        log().warn("[addcontroller] /health call failed for {}: {}", a, shown(e.what()));
        // Returns a fresh probe rather than p, so nothing read before the failure is used.
        return Probe{};
    }
    return p;
}

// Adopts the device at a given address. The edit ends in one of three ways: a provisional entry
// receives its real name, a new entry is added, or the address joins the entry that already has
// the hostname. Anything that conflicts with the registry answers 409.
HttpResponse MdnsResource::mdnsAddController(const HttpRequest& request) {
    const auto i = request.query("ip");
    if (core::TextUtils::isBlank(i)) return HttpResponse::error(400, "ip parameter is required");
    const auto normalizedIp = core::IpUtils::normalizeIp(std::string_view(*i));
    if (!normalizedIp) return HttpResponse::error(400, "Invalid IP address: " + *i);
    const std::string a = *normalizedIp;
    if (!appConfig_.isLoaded()) return notLoaded();
    // The adoption's look-ups and its probe read one snapshot; the change re-checks in the store.
    const auto snapshot = appConfig_.getSnapshot();
    // Gives a refusal when the entry has a real name. No entry, an entry without hostname and a
    // provisional one pass, since adoption may still complete them.
    auto configured = [&](const Spec* e) -> std::optional<HttpResponse> {
        if (e && !e->hostname.empty() && !startsWith(e->hostname, kLegacyPrefix))
            return HttpResponse::error(409, "Controller already configured: " + a + " (hostname: " + e->hostname + ")");
        return std::nullopt;
    };
    // Refuses a known controller before the probe, which could otherwise hold the request for the
    // whole probe timeout.
    if (const auto* known = snapshot->controllers().findByIp(a))
        if (auto r = configured(known->spec)) return *r;
    // The interface defaults to Ethernet, and any value other than WIFI, compared without regard
    // to case, is also taken as Ethernet.
    const auto c = request.query("connectivity").value_or("ETH");
    const bool wifi = iequals(c, "WIFI");
    const std::string k = wifi ? "WIFI" : "ETH";
    // Probed before the edit is opened, so a slow device does not hold up other changes to the
    // registry.
    const Probe probe = probeForAdoption(snapshot, a);
    const auto q = request.query("hostname");
    std::string m;
    if (probe.hostname) m = *probe.hostname;
    else if (!core::TextUtils::isBlank(q)) m = std::string(core::TextUtils::trim(*q));
    else m = kLegacyPrefix + a.substr(a.rfind('.') + 1);

    // Filled inside the edit and read after it, so that logging and the reply follow a completed
    // change.
    enum class Outcome { Migrated, Added, IpAdded } outcome = Outcome::Added;
    std::string former;
    bool autoWifi = false;
    appConfig_.update([&](ConfigDTO& cfg) {
        if (!cfg.controllers) cfg.controllers.emplace();
        auto& list = *cfg.controllers;
        Spec* e = findByIp(list, a);
        // Repeats the earlier test on the current list, because another request may have
        // registered the address during the probe.
        if (auto r = configured(e))
            throw HttpException(r->status, "Controller already configured: " + a + " (hostname: " + e->hostname + ")");
        autoWifi = false;
        // A provisional entry is renamed when a real name is now known. If the chosen name is
        // provisional too, the code falls through and the address is reported as already
        // registered or in conflict.
        if (e && startsWith(e->hostname, kLegacyPrefix) && !startsWith(m, kLegacyPrefix)) {
            // Copied because the migration changes the entry that e points to, while the log line
            // still needs the old name.
            former = e->hostname;
            core::ConfigFileUtil::migrateLegacyToHostname(cfg, former, m);
            outcome = Outcome::Migrated;
            return;
        }
        Spec* s = findByHostname(list, core::TextUtils::trim(m));
        // The address may be added only to the entry that already holds it.
        if (e && e != s) throw HttpException(409, "IP " + a + " already registered for hostname " + e->hostname);
        // Neither the address nor the name is known here, so a new entry is made with the address
        // on the requested interface alone.
        if (!s) {
            Spec n;
            n.hostname = m;
            if (wifi) n.wifiIp = a;
            else n.ethIp = a;
            n.lastFirmwareVersion = probe.firmware;
            if (wifi) n.connectivity = "WIFI";
            list.push_back(std::move(n));
            outcome = Outcome::Added;
            return;
        }
        // Past this test the address goes to the interface the request chose, replacing one held
        // there before.
        if (s->ethIp == a || s->wifiIp == a) throw HttpException(409, "IP " + a + " already registered for hostname " + m);
        (wifi ? s->wifiIp : s->ethIp) = a;
        // An entry with a Wi-Fi address and no Ethernet address cannot be reached over Ethernet,
        // so its connectivity is switched. With both addresses present the setting is left alone.
        if (!s->ethIp && s->wifiIp && s->connectivity != "WIFI") {
            s->connectivity = "WIFI";
            autoWifi = true;
        }
        // The detected version fills a gap and does not replace a recorded one.
        if (probe.firmware && !s->lastFirmwareVersion) s->lastFirmwareVersion = probe.firmware;
        outcome = Outcome::IpAdded;
    });
    switch (outcome) {
        case Outcome::Migrated:
            log().info("[addcontroller] Migrated {} from LEGACY to '{}' for IP {}", shown(former), shown(m), a);
            return HttpResponse::json(200, ControllerActionResponseDTO("migrated", m, a).toJson());
        case Outcome::Added:
            log().info("[addcontroller] Added controller '{}' with IP {} ({})", shown(m), a, k);
            return HttpResponse::json(200, ControllerActionResponseDTO("added", m, a).toJson());
        case Outcome::IpAdded:
            if (autoWifi) log().info("[addcontroller] Auto-set connectivity=WIFI for '{}' (no ETH IP)", shown(m));
            log().info("[addcontroller] Added IP {} ({}) to existing controller '{}'", a, k, shown(m));
            return HttpResponse::json(200, ControllerActionResponseDTO("ip_added", m, a).toJson());
    }
    return HttpResponse::error(500, "Unknown adoption outcome");
}

// ---- discovery ------------------------------------------------------------------------------

asio::awaitable<HttpResponse> MdnsResource::mdnsDiscover(HttpRequest&) {
    // Suspends this coroutine and turns its continuation into a handler that the discovery thread
    // can complete later.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResponse)>(
        [this](auto handler) {
            // The handler can be moved but not copied, while std::function needs a copyable
            // target; sharing it through a pointer allows both.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto settle = std::make_shared<Settle>();
            settle->reply = [shared](HttpResponse r) {
                // The reply is produced on another thread. Posting to the handler's own executor
                // resumes the coroutine where it belongs, not on the discovery thread.
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            };
            // Gives the waiting request an answer when its job is not run because the executor has
            // stopped.
            auto stopped = [settle] { (*settle)(HttpResponse::error(500, "mDNS discovery failed: stopped")); };
            auto run = [this, settle] {
                // The discovery blocks this thread until it returns. A failure must become a reply
                // here, or the suspended request would stay without an answer.
                try {
                    (*settle)(HttpResponse::json(200, discover_(kDiscoveryTimeoutMs)));
                } catch (const std::exception& e) {
                    log().errorEx(e, "mDNS discovery failed");
                    const std::string what = e.what();
                    (*settle)(
                        HttpResponse::error(500, "mDNS discovery failed: " + (what.empty() ? std::string("null") : what)));
                }
            };
            // When the job is refused, the reply is given at once. Should stopped be called by the
            // executor as well, Settle ignores the second call.
            if (!discoveryExecutor_->submit(run, stopped)) stopped();
        },
        asio::use_awaitable);
}

// Stops the executor that runs discoveries; a request whose job it then refuses gets the "stopped"
// reply from mdnsDiscover.
void MdnsResource::shutdownExecutor() { discoveryExecutor_->stop(); }

}  // namespace orv::inventory
