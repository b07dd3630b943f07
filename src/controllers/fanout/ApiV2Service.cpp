/*
 * Hands a command for many controllers over to a FanOut, answering an empty target list itself
 * without one. Apart from that, it turns a body into a JSON value.
 */
#include "controllers/fanout/ApiV2Service.hpp"

#include <boost/json/parse.hpp>

#include "controllers/client/DispatcherLog.hpp"
#include "controllers/fanout/FanOut.hpp"
#include "platform/log/Logger.hpp"

namespace orv::controllers {

namespace json = boost::json;

namespace {
const platform::Logger& log() { return DispatcherLog::log(); }
}  // namespace

void ApiV2Service::sendToControllersAndCollectResponses(const Targets& targets, const std::string& command, bool useGet,
                                                        std::int64_t timeoutMs, ResponsesHandler handler) {
    if (targets.empty()) {
        log().warn("Empty controller list, no call performed");
        handler({});
        return;
    }
    FanOut::collect(commands_, targets, FanOut::Command{command, useGet, timeoutMs}, std::move(handler));
}

std::optional<json::value> ApiV2Service::parseJsonOrRaw(std::optional<std::string_view> body) {
    if (!body || body->empty()) return std::nullopt;
    boost::system::error_code ec;
    // With an error code the parser reports bad input instead of throwing, so a body of OK, which
    // is no JSON, ends up as the string "OK".
    json::value v = json::parse(*body, ec);
    if (ec) return json::value(json::string(*body));
    return v;
}

}  // namespace orv::controllers
