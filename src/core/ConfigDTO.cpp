/*
 * Turns a parsed JSON document into the configuration model and gives list access that tolerates
 * absent sections. Control starts in ConfigDTO::fromJson, which descends through one reader
 * function per nested object; each wraps its value in its own JsonObjectReader, pulls the members
 * by key and calls finish() after the last one. Absent members stay absent instead of receiving
 * defaults, except a controller's hostname, which becomes an empty text. Wrong element types and
 * out-of-range numbers leave as JsonTypeException, so the caller gets no partly filled model.
 */
#include "core/ConfigDTO.hpp"

#include <limits>

#include "core/JsonObjectReader.hpp"

namespace orv::core {
namespace json = boost::json;

namespace {

// The range check runs on the wide value before the cast, so 2147483648 throws instead of wrapping
// to a negative number. An absent member passes through as nothing.
std::optional<std::int32_t> int32Member(JsonObjectReader& r, std::string_view key) {
    auto v = r.integer(key);
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        throw JsonTypeException("number out of range for '" + std::string(key) + "'");
    return static_cast<std::int32_t>(*v);
}

// A list of texts; null elements carry nothing and are left out.
std::optional<std::vector<std::string>> textList(JsonObjectReader& r, std::string_view key) {
    // An absent list and an empty one stay distinct: the first gives nothing, the second an empty
    // vector. ["a", null, "b"] gives two texts.
    const json::array* a = r.array(key);
    if (!a) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
        if (e.is_null()) continue;
        if (!e.is_string()) throw JsonTypeException("expected strings in '" + std::string(key) + "'");
        out.emplace_back(e.get_string());
    }
    return out;
}

ConfigDTO::ControllerSpec readController(const json::value& v) {
    JsonObjectReader r(v, "ControllerSpec");
    ConfigDTO::ControllerSpec c;
    // The one member here that loses the difference between absent and empty; code that needs a
    // hostname has to test for empty text.
    c.hostname = r.string("hostname").value_or(std::string());
    c.ethIp = r.string("ethIp");
    c.wifiIp = r.string("wifiIp");
    c.lastFirmwareVersion = r.string("lastFirmwareVersion");
    c.alias = r.string("alias");
    c.connectivity = r.string("connectivity");
    r.finish();
    return c;
}

ConfigDTO::UserSpec readUser(const json::value& v) {
    JsonObjectReader r(v, "UserSpec");
    ConfigDTO::UserSpec u;
    u.username = r.string("username");
    u.password = r.string("password");
    u.passwordHash = r.string("passwordHash");
    u.roles = textList(r, "roles");
    u.autologin = r.boolean("autologin");
    r.finish();
    return u;
}

ConfigDTO::LoginRateLimitConfig readRateLimit(const json::value& v) {
    JsonObjectReader r(v, "LoginRateLimitConfig");
    ConfigDTO::LoginRateLimitConfig l;
    l.enabled = r.boolean("enabled");
    l.ipCapacity = int32Member(r, "ipCapacity");
    l.ipRefillTokens = int32Member(r, "ipRefillTokens");
    l.ipRefillSeconds = int32Member(r, "ipRefillSeconds");
    l.ipUserCapacity = int32Member(r, "ipUserCapacity");
    l.ipUserRefillTokens = int32Member(r, "ipUserRefillTokens");
    l.ipUserRefillSeconds = int32Member(r, "ipUserRefillSeconds");
    l.maxConcurrentPasswordChecks = int32Member(r, "maxConcurrentPasswordChecks");
    l.trustedProxies = textList(r, "trustedProxies");
    r.finish();
    return l;
}

ConfigDTO::AuthConfig readAuth(const json::value& v) {
    JsonObjectReader r(v, "AuthConfig");
    ConfigDTO::AuthConfig a;
    if (const json::array* users = r.array("users")) {
        // Created before the loop so that "users": [] , or a list of nulls only, yields a present
        // but empty list.
        a.users.emplace();
        for (const auto& e : *users) {
            if (e.is_null()) continue;  // an absent user carries nothing
            a.users->push_back(readUser(e));
        }
    }
    a.tokenExpiryHours = int32Member(r, "tokenExpiryHours");
    a.allowRememberMe = r.boolean("allowRememberMe");
    if (const json::value* l = r.raw("loginRateLimit"); l && !l->is_null()) a.loginRateLimit = readRateLimit(*l);
    r.finish();
    return a;
}

// Section needs only a manifestUrl member. A missing or null section gives nothing, while {} gives
// a present section whose manifestUrl is absent.
template <typename Section>
std::optional<Section> readManifestSection(JsonObjectReader& parent, std::string_view key, std::string_view typeName) {
    const json::value* v = parent.raw(key);
    if (!v || v->is_null()) return std::nullopt;
    JsonObjectReader r(*v, typeName);
    Section s;
    s.manifestUrl = r.string("manifestUrl");
    r.finish();
    return s;
}

}  // namespace

const std::vector<ConfigDTO::ControllerSpec>& ConfigDTO::controllerList() const {
    // Shared fallback, so a reference can be returned even when the list is absent. Otherwise the
    // reference points into this model and must not outlive it or a replacement of its list.
    static const std::vector<ControllerSpec> empty;
    return controllers ? *controllers : empty;
}

const std::vector<ConfigDTO::UserSpec>& ConfigDTO::userList() const {
    static const std::vector<UserSpec> empty;
    // Both levels are tested, since auth may be present without users.
    return auth && auth->users ? *auth->users : empty;
}

std::optional<ConfigDTO> ConfigDTO::fromJson(const json::value& root, std::optional<std::size_t>* nullControllerAt) {
    // Cleared before anything can return or throw, so a position from an earlier call never
    // survives.
    if (nullControllerAt) nullControllerAt->reset();
    if (root.is_null()) return std::nullopt;
    JsonObjectReader r(root, "ConfigDTO");
    ConfigDTO c;
    if (const json::array* list = r.array("controllers")) {
        c.controllers.emplace();
        c.controllers->reserve(list->size());
        for (const auto& e : *list) {
            if (e.is_null()) {
                // Only the first null is recorded. Nothing has been skipped before it, so the size
                // so far equals its index in the file: [A, null, B, null] reports 1 and keeps A
                // and B.
                if (nullControllerAt && !*nullControllerAt) *nullControllerAt = c.controllers->size();
                continue;
            }
            c.controllers->push_back(readController(e));
        }
    }
    c.appLogLevel = r.string("appLogLevel");
    c.globalLogLevel = r.string("globalLogLevel");
    c.autoReloadConfigFile = r.boolean("autoReloadConfigFile");
    c.enableApiV1 = r.boolean("enableApiV1");
    // Both timeouts are read without the 32-bit range check that the rate-limit numbers go
    // through.
    c.controllerEthTimeoutMs = r.integer("controllerEthTimeoutMs");
    c.controllerWifiTimeoutMs = r.integer("controllerWifiTimeoutMs");
    if (const json::value* a = r.raw("auth"); a && !a->is_null()) c.auth = readAuth(*a);
    c.selfUpdate = readManifestSection<SelfUpdateConfig>(r, "selfUpdate", "SelfUpdateConfig");
    c.firmwareUpdate = readManifestSection<FirmwareUpdateConfig>(r, "firmwareUpdate", "FirmwareUpdateConfig");
    r.finish();
    return c;
}

}  // namespace orv::core
