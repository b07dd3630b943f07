/*
 * Answers a relay request with 410 when the API V1 switch is off and with 403 when its action is
 * not on the fixed list, and otherwise lets it pass. The switch comes first, so with the API off
 * the action is not looked at. The action is brought into one escaped, lower-cased form, and that
 * same form is both judged and logged. The path helpers work on text alone and need neither a
 * configuration nor a router.
 */
#include "controllers/relay/V1AuthFilter.hpp"

#include "core/AppConfig.hpp"
#include "core/ConfigKeys.hpp"
#include "core/RequestSnapshot.hpp"
#include "core/TextUtils.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::controllers {

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.controllers.V1AuthFilter");
    return l;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kV1Prefix = "api/v1/";

}  // namespace

// The filter's lambda holds its own shared pointer, so the gate lives as long as the router keeps
// the filter, even if the caller drops the result. The configuration is held by reference and must
// outlive both.
std::shared_ptr<V1AuthFilter> V1AuthFilter::install(platform::HttpServer& server, const core::AppConfig& config) {
    auto gate = std::make_shared<V1AuthFilter>(config);
    server.router().addGroupFilter(std::string(kRoutePrefix),
                                   [gate](platform::HttpRequest& request) { return gate->filter(request); });
    return gate;
}

std::optional<std::string> V1AuthFilter::actionOf(std::optional<std::string_view> parameter) {
    if (!parameter || core::TextUtils::isAsciiBlank(*parameter)) return std::nullopt;
    std::string out;
    out.reserve(parameter->size());
    // Decoded text "Leds/x" becomes "leds%2fx". The escapes are not letters, so such an action
    // fails isAllowedAction and still shows in the log where the slash was.
    for (char c : *parameter) {
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2f";
        else out.push_back(asciiLower(c));
    }
    return out;
}

bool V1AuthFilter::isV1Path(std::optional<std::string_view> path) {
    if (!path) return false;
    std::string_view p = *path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    return p.substr(0, kV1Prefix.size()) == kV1Prefix;
}

std::optional<std::string> V1AuthFilter::extractV1Action(std::optional<std::string_view> path) {
    if (!path || core::TextUtils::isAsciiBlank(*path)) return std::nullopt;
    std::string_view p = *path;
    if (p.front() == '/') p.remove_prefix(1);
    if (p.substr(0, kV1Prefix.size()) != kV1Prefix) return std::nullopt;
    std::string_view rest = p.substr(kV1Prefix.size());
    if (core::TextUtils::isAsciiBlank(rest)) return std::nullopt;
    // Without a further slash, find gives npos and substr takes the whole rest, so
    // "/api/v1/LEDS/x" and "api/v1/LEDS" both end as "leds".
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (core::TextUtils::isAsciiBlank(segment)) return std::nullopt;
    std::string out(segment);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool V1AuthFilter::isAllowedAction(std::string_view action) {
    if (action.empty()) return false;
    std::string lower;
    lower.reserve(action.size());
    for (char c : action) {
        if (!isAsciiLetter(c)) return false;
        lower.push_back(asciiLower(c));
    }
    for (std::string_view a : kAllowedActions)
        if (a == lower) return true;
    return false;
}

std::string V1AuthFilter::routedPath(const platform::HttpRequest& request) {
    std::string out;
    std::string_view rp = request.routePath;
    std::size_t i = 0;
    // The bound includes the end of the text so that a last empty segment is kept: "a/b/" gives
    // "/a/b/", and an empty route path gives "/".
    while (i <= rp.size()) {
        std::size_t j = rp.find('/', i);
        if (j == std::string_view::npos) j = rp.size();
        out.push_back('/');
        // Splitting comes before decoding. The routed segment "a%2Fb" decodes to "a/b" and is
        // written back as "a%2Fb"; decoding first would turn it into two segments.
        for (char c : platform::Router::percentDecode(rp.substr(i, j - i))) {
            if (c == '%') out += "%25";
            else if (c == '/') out += "%2F";
            else out.push_back(c);
        }
        i = j + 1;
    }
    return out;
}

platform::HttpResponse V1AuthFilter::refuseAction(std::optional<std::string_view> action) {
    log().warn("[V1] Action '{}' is not allowed on API V1 - action may not be supported or client must migrate to API V2",
               action ? platform::LogSanitizer::escapeControl(*action) : std::string("null"));
    return platform::HttpResponse::text(403, std::string(kRefusedBody), "application/json");
}

std::optional<platform::HttpResponse> V1AuthFilter::filter(platform::HttpRequest& request) const {
    // The switch is read from the snapshot the relay then resolves against.
    if (!core::ConfigKeys::enableApiV1.get(core::RequestSnapshot::of(request, config_)->config())) {
        log().warn("[V1] API V1 disabled - blocked access attempt: {}",
                   platform::LogSanitizer::escapeControl(routedPath(request)));
        return platform::HttpResponse::empty(410);
    }
    // The parameter the router matched is the very text the relay will be handed.
    const auto parameter = request.pathParam(kActionParam);
    // A missing or blank parameter gives no action here. It is refused like an unknown one and
    // logged as "null".
    const auto action = actionOf(parameter ? std::optional<std::string_view>(*parameter) : std::nullopt);
    if (action && isAllowedAction(*action)) return std::nullopt;
    return refuseAction(action);
}

}  // namespace orv::controllers
