/*
 * Converts between the nested configuration, the flat settings object and its JSON form. from
 * reads each setting out of its section and fills in defaults, so callers need not know where a
 * setting lives or whether its section exists. The JSON functions all walk the one list given by
 * fields(), which keeps reading, writing and the check for unknown names in step. A separate table
 * ties the limiter numbers to their configuration keys.
 */
#include "diagnostics/BridgeSettingsDTO.hpp"

#include <boost/json/object.hpp>

#include <limits>
#include <type_traits>

#include "core/JsonObjectReader.hpp"
#include "security/AuthTextUtils.hpp"

namespace orv::diagnostics {

using core::ConfigDTO;
using K = core::ConfigKeys;

namespace {

// The value of `key` in section `s`, or its default when the section or the value is absent.
template <typename Key, typename Section>
auto held(const Key& key, const Section* s) {
    // Both a missing section and a missing value end in the key's default. The auto return type
    // yields a copy, not a reference into the configuration.
    return s && s->*key.member ? *(s->*key.member) : key.defaultOf();
}

template <typename S>
const S* sectionOf(const std::optional<S>& s) {
    // The pointer refers into the optional itself, so it is valid only while the configuration
    // lives and the section is not replaced.
    return s ? &*s : nullptr;
}

// A blank URL, or one equal to the built-in default, does not count as an override.
bool firmwareOverridden(const ConfigDTO& c) {
    if (!c.firmwareUpdate || !c.firmwareUpdate->manifestUrl) return false;
    const std::string& url = *c.firmwareUpdate->manifestUrl;
    return K::notBlank(url) && url != core::DEFAULT_FIRMWARE_MANIFEST_URL;
}

// Unlike the firmware check there is no comparison with a default here: a URL that is not blank is
// enough.
bool selfUpdateOverridden(const ConfigDTO& c) {
    return c.selfUpdate && c.selfUpdate->manifestUrl && K::notBlank(*c.selfUpdate->manifestUrl);
}

// The first user, in list order, who logs in automatically; entries without a name are skipped.
std::optional<std::string> firstAutologinUser(const ConfigDTO& c) {
    for (const auto& u : c.userList())
        if (u.autologin.value_or(false) && u.username && !security::AuthTextUtils::isBlank(*u.username)) return u.username;
    return std::nullopt;
}

std::optional<std::int32_t> int32Member(core::JsonObjectReader& r, std::string_view name) {
    const auto v = r.integer(name);
    // The range is checked on the 64-bit value before the cast, so 2147483648 is refused instead
    // of wrapping to a negative number.
    if (v && (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()))
        throw core::JsonTypeException("number out of range for '" + std::string(name) + "'");
    return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
}

// Picks the reader call from the field's type at compile time. Types not listed fall through to
// the string branch, so a field of a new type needs its own branch here.
template <typename T>
std::optional<T> read(core::JsonObjectReader& r, std::string_view name) {
    if constexpr (std::is_same_v<T, bool>) return r.boolean(name);
    else if constexpr (std::is_same_v<T, std::int64_t>) return r.integer(name);
    else if constexpr (std::is_same_v<T, std::int32_t>) return int32Member(r, name);
    else return r.string(name);
}

}  // namespace

const std::array<BridgeSettingsDTO::RateLimitNumber, 7>& BridgeSettingsDTO::rateLimitNumbers() {
    using D = BridgeSettingsDTO;
    // Built once, on the first call. Each row must pair a member with its own key, because the
    // defaults, the range checks and the writes in BridgeSettingsResource all go through these
    // rows.
    static const std::array<RateLimitNumber, 7> table{{
        {&D::rateLimitIpCapacity, "rateLimitIpCapacity", &K::ipCapacity},
        {&D::rateLimitIpRefillTokens, "rateLimitIpRefillTokens", &K::ipRefillTokens},
        {&D::rateLimitIpRefillSeconds, "rateLimitIpRefillSeconds", &K::ipRefillSeconds},
        {&D::rateLimitIpUserCapacity, "rateLimitIpUserCapacity", &K::ipUserCapacity},
        {&D::rateLimitIpUserRefillTokens, "rateLimitIpUserRefillTokens", &K::ipUserRefillTokens},
        {&D::rateLimitIpUserRefillSeconds, "rateLimitIpUserRefillSeconds", &K::ipUserRefillSeconds},
        {&D::rateLimitMaxConcurrentPasswordChecks, "rateLimitMaxConcurrentPasswordChecks", &K::maxConcurrentPasswordChecks},
    }};
    return table;
}

BridgeSettingsDTO BridgeSettingsDTO::from(const ConfigDTO& c) {
    const ConfigDTO::AuthConfig* auth = sectionOf(c.auth);
    // The limiter section sits inside auth, so without auth it is absent too, and held then
    // supplies the defaults.
    const ConfigDTO::LoginRateLimitConfig* limits = auth ? sectionOf(auth->loginRateLimit) : nullptr;
    BridgeSettingsDTO d;
    d.enableApiV1 = held(K::enableApiV1, &c);
    d.controllerEthTimeoutMs = held(K::controllerEthTimeoutMs, &c);
    d.controllerWifiTimeoutMs = held(K::controllerWifiTimeoutMs, &c);
    d.allowRememberMe = held(K::allowRememberMe, auth);
    d.tokenExpiryHours = held(K::tokenExpiryHours, auth);
    d.rateLimitEnabled = held(K::rateLimitEnabled, limits);
    d.appLogLevel = held(K::appLogLevel, &c);
    d.globalLogLevel = held(K::globalLogLevel, &c);
    d.autoReloadConfigFile = held(K::autoReloadConfigFile, &c);
    for (const auto& n : rateLimitNumbers()) d.*n.member = held(*n.key, limits);
    d.firmwareManifestOverridden = firmwareOverridden(c);
    d.selfUpdateManifestOverridden = selfUpdateOverridden(c);
    d.autologinUsername = firstAutologinUser(c);
    return d;
}

BridgeSettingsDTO BridgeSettingsDTO::fromJson(const boost::json::value& v) {
    core::JsonObjectReader r(v, "BridgeSettingsDTO");
    BridgeSettingsDTO d;
    // The comma fold reads the members in the order of fields(), so of several bad members the
    // earliest in that order throws first. value_type strips the optional to select the matching
    // read.
    std::apply(
        [&](const auto&... f) {
            ((d.*f.member = read<typename std::decay_t<decltype(d.*f.member)>::value_type>(r, f.name)), ...);
        },
        fields());
    r.finish();
    return d;
}

std::optional<std::string> BridgeSettingsDTO::unknownMember(const boost::json::value& v) {
    const auto* body = v.if_object();
    if (!body) return std::nullopt;
    for (const auto& member : *body) {
        // Names are compared exactly, so a difference in case alone makes a member unknown.
        // Read-only settings are in fields() and count as known.
        const bool known = std::apply([&](const auto&... f) { return ((f.name == member.key()) || ...); }, fields());
        if (!known) return std::string(member.key());
    }
    return std::nullopt;
}

boost::json::value BridgeSettingsDTO::toJson() const {
    boost::json::object o;
    // Both branches are made void so that the conditional has one type; an empty member adds no
    // entry, not even a null.
    std::apply([&](const auto&... f) { ((this->*f.member ? void(o[f.name] = *(this->*f.member)) : void()), ...); },
               fields());
    return o;
}

}  // namespace orv::diagnostics
