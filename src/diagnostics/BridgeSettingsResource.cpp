/*
 * Serves the management endpoints that read and change the bridge's settings and report the load
 * on the login limiter. A change passes through a fixed sequence: the body is decoded, its names
 * and values are checked, and only then does the config writer run apply on the configuration. The
 * answer is built from the saved configuration that the writer returns, not from the request.
 * Checking and applying are separate steps, and apply relies on refusalOf having accepted the
 * values.
 */
#include "diagnostics/BridgeSettingsResource.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/ConfigKeys.hpp"
#include "core/TextUtils.hpp"
#include "diagnostics/RateLimitLoadDTO.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/log/Logger.hpp"

namespace orv::diagnostics {

namespace http = boost::beast::http;
using core::ConfigDTO;
using K = core::ConfigKeys;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.diagnostics.BridgeSettingsResource");
    return l;
}

using Operation = HttpResponse (BridgeSettingsResource::*)(const HttpRequest&);

// Gives the plain synchronous handlers the coroutine form the router is handed. self and op are
// copied into the coroutine frame, so it does not need the calling lambda to stay alive; request
// is a reference and must outlive the coroutine.
boost::asio::awaitable<HttpResponse> run(BridgeSettingsResource* self, Operation op, HttpRequest& request) {
    co_return (self->*op)(request);
}

constexpr std::int64_t kMinTimeoutMs = 50;
constexpr std::int64_t kMaxTimeoutMs = 30000;
constexpr std::int32_t kMaxTokenExpiryHours = 8760;
// Kept in upper case, because isLogLevel converts its input before searching here.
constexpr std::array<std::string_view, 3> kLogLevels{"DEBUG", "INFO", "WARN"};

// Converts ASCII letters only and ignores the locale. The parameter is a copy, so the caller's
// text stays as it was.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    return text;
}

// An absent level passes, since it means no change. Case is ignored but padding is not: "info" is
// accepted and " info" is refused.
bool isLogLevel(const std::optional<std::string>& level) {
    return !level || std::find(kLogLevels.begin(), kLogLevels.end(), upper(*level)) != kLogLevels.end();
}

// Both bounds are inclusive: 50 and 30000 pass, 49 and 30001 do not.
bool timeoutOk(const std::optional<std::int64_t>& ms) { return !ms || (*ms >= kMinTimeoutMs && *ms <= kMaxTimeoutMs); }

std::string timeoutRefusal(std::string_view name) {
    return fmt::format("{} must be between {} and {}", name, kMinTimeoutMs, kMaxTimeoutMs);
}

// An absent value leaves the target alone, so a change can set a setting but cannot clear one back
// to absent.
template <typename T>
void store(const std::optional<T>& value, std::optional<T>& target) {
    if (value) target = value;
}

// Lets apply leave the limiter section untouched, or uncreated, when a change names none of its
// settings.
bool anyRateLimitMember(const BridgeSettingsDTO& d) {
    const auto& numbers = BridgeSettingsDTO::rateLimitNumbers();
    return d.rateLimitEnabled ||
           std::any_of(numbers.begin(), numbers.end(), [&](const auto& n) { return (d.*n.member).has_value(); });
}

// A new limiter section: the seven numbers at their defaults, the flag and the proxies absent.
ConfigDTO::LoginRateLimitConfig defaultLimits() {
    ConfigDTO::LoginRateLimitConfig limits;
    for (const auto& n : BridgeSettingsDTO::rateLimitNumbers()) limits.*(n.key->member) = n.key->defaultOf();
    return limits;
}

// Shows what the configuration really holds: an absent value is logged as null, not as its
// default.
template <typename T>
std::string orNull(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : std::string("null");
}

}  // namespace

BridgeSettingsResource::BridgeSettingsResource(security::ConfigWriter writer,
                                               security::LoginRateLimitService& rateLimitService)
    : writer_(std::move(writer)), rateLimitService_(rateLimitService) {}

void BridgeSettingsResource::registerRoutes(platform::Router& router) {
    using platform::RoleRequirement;
    using platform::RouteSpec;
    using platform::ThreadKind;
    // Gives each route the same worker thread kind and management role. The stored lambda captures
    // this, so the resource must outlive the router's use of its routes.
    auto route = [&](http::verb method, const char* pattern, Operation op) {
        router.add(RouteSpec{method, pattern, ThreadKind::Worker, RoleRequirement::anyOf({"management"}),
                             [this, op](HttpRequest& r) { return run(this, op, r); }});
    };
    route(http::verb::get, "api/v2/management/bridge-settings", &BridgeSettingsResource::getSettings);
    route(http::verb::patch, "api/v2/management/bridge-settings", &BridgeSettingsResource::patchSettings);
    route(http::verb::get, "api/v2/management/bridge-settings/rate-limit-load", &BridgeSettingsResource::getRateLimitLoad);
}

HttpResponse BridgeSettingsResource::getSettings(const HttpRequest&) {
    // The loaded check must come before the configuration is dereferenced below.
    if (!writer_.store().isLoaded()) return HttpResponse::error(500, "Configuration not loaded");
    return HttpResponse::json(200, BridgeSettingsDTO::from(*writer_.store().getConfig()).toJson());
}

HttpResponse BridgeSettingsResource::patchSettings(const HttpRequest& request) {
    // The predicate decides which bodies count as blank; when no JSON comes back the request is
    // refused before any decoding.
    const auto json = platform::JsonBody::read(request, core::TextUtils::isUnicodeBlank);
    if (!json) return HttpResponse::error(400, "Request body is required");
    // Decoding throws on a wrong type, so such a body is refused before the loaded check and the
    // checks for unknown names and ranges.
    const BridgeSettingsDTO change = BridgeSettingsDTO::fromJson(*json);
    if (!writer_.store().isLoaded()) return HttpResponse::error(500, "Configuration not loaded");
    // A misspelt member would otherwise look like a successful save that changed nothing.
    if (auto unknown = BridgeSettingsDTO::unknownMember(*json))
        return HttpResponse::error(400, "Unknown setting: " + *unknown);
    // The last check before the write: a single refused value rejects the whole change, so nothing
    // is stored in part.
    if (auto refused = refusalOf(change)) return HttpResponse::error(400, *refused);

    // Read-only members in the body are decoded but apply never stores them, so a client may send
    // back an answer it received with only the wanted settings edited.
    const auto saved = writer_.update([&](ConfigDTO& c) { apply(change, c); });
    const ConfigDTO::AuthConfig* auth = saved->auth ? &*saved->auth : nullptr;
    // The flag lives two optional sections deep; if either is missing it is logged as null.
    const auto rateLimitEnabled = auth && auth->loginRateLimit ? auth->loginRateLimit->enabled : std::optional<bool>();
    log().info(
        "BridgeSettings: config updated (enableApiV1={}, ethTimeout={}, wifiTimeout={}, allowRememberMe={}, "
        "rateLimitEnabled={})",
        orNull(saved->enableApiV1), orNull(saved->controllerEthTimeoutMs), orNull(saved->controllerWifiTimeoutMs),
        orNull(auth ? auth->allowRememberMe : std::nullopt), orNull(rateLimitEnabled));
    return HttpResponse::json(200, BridgeSettingsDTO::from(*saved).toJson());
}

HttpResponse BridgeSettingsResource::getRateLimitLoad(const HttpRequest&) {
    return HttpResponse::json(200, RateLimitLoadDTO::from(rateLimitService_.getSnapshot()).toJson());
}

// Returns the message for the first setting that fails, in the order tested here, or nothing when
// the change is acceptable. Absent members pass each test.
std::optional<std::string> BridgeSettingsResource::refusalOf(const BridgeSettingsDTO& d) {
    if (!timeoutOk(d.controllerEthTimeoutMs)) return timeoutRefusal("controllerEthTimeoutMs");
    if (!timeoutOk(d.controllerWifiTimeoutMs)) return timeoutRefusal("controllerWifiTimeoutMs");
    // The key's own rule sets the lower bound and the constant adds the upper one, so 8760 is
    // accepted and 8761 is refused.
    if (d.tokenExpiryHours &&
        (!K::tokenExpiryHours.passes(*d.tokenExpiryHours) || *d.tokenExpiryHours > kMaxTokenExpiryHours))
        return fmt::format("tokenExpiryHours must be between 1 and {}", kMaxTokenExpiryHours);
    // Dereferencing is sound in the message because isLogLevel returns true for an absent level.
    if (!isLogLevel(d.appLogLevel)) return "Invalid appLogLevel: " + *d.appLogLevel;
    if (!isLogLevel(d.globalLogLevel)) return "Invalid globalLogLevel: " + *d.globalLogLevel;
    for (const auto& n : BridgeSettingsDTO::rateLimitNumbers()) {
        const auto& v = d.*n.member;
        // The rule comes from the key in the table, while the message text is fixed here, so a
        // changed rule needs a changed message.
        if (v && !n.key->passes(*v)) return std::string(n.name) + " must be >= 1";
    }
    return std::nullopt;
}

void BridgeSettingsResource::apply(const BridgeSettingsDTO& d, ConfigDTO& c) {
    store(d.enableApiV1, c.enableApiV1);
    store(d.controllerEthTimeoutMs, c.controllerEthTimeoutMs);
    store(d.controllerWifiTimeoutMs, c.controllerWifiTimeoutMs);
    // The auth section is created only when one of its settings is present, so an unrelated change
    // does not add an empty section.
    if (d.allowRememberMe || d.tokenExpiryHours) {
        auto& auth = c.auth ? *c.auth : c.auth.emplace();
        store(d.allowRememberMe, auth.allowRememberMe);
        store(d.tokenExpiryHours, auth.tokenExpiryHours);
    }
    // refusalOf accepts any case, so the level is normalized on storing: "debug" is saved as
    // "DEBUG".
    if (d.appLogLevel) c.appLogLevel = upper(*d.appLogLevel);
    if (d.globalLogLevel) c.globalLogLevel = upper(*d.globalLogLevel);
    if (anyRateLimitMember(d)) {
        auto& auth = c.auth ? *c.auth : c.auth.emplace();
        // An existing section keeps its other values; a new one starts from the defaults. Changing
        // only rateLimitIpCapacity to 20 with no section present stores 20 there, the defaults in
        // the other six numbers, and leaves enabled absent.
        auto& limits = auth.loginRateLimit ? *auth.loginRateLimit : auth.loginRateLimit.emplace(defaultLimits());
        store(d.rateLimitEnabled, limits.enabled);
        for (const auto& n : BridgeSettingsDTO::rateLimitNumbers()) store(d.*n.member, limits.*(n.key->member));
    }
}

}  // namespace orv::diagnostics
