/*
 * Turns a payload into body text with its content type, chosen by the alternative the payload
 * holds, and passes header lookups on to the answer.
 */
#include "controllers/client/HttpJsonHelper.hpp"

#include <boost/json/serialize.hpp>

namespace orv::controllers {

HttpJsonHelper::SerializedPayload HttpJsonHelper::serialize(const std::optional<ControllerPayload>& payload) {
    if (!payload) return {"null", std::string(kApplicationJson)};
    // The text goes out raw: abc is sent as three characters, without JSON quotes.
    if (const auto* text = std::get_if<std::string>(&*payload)) return {*text, std::string(kTextPlain)};
    if (const auto* number = std::get_if<std::int32_t>(&*payload)) return {std::to_string(*number), std::string(kTextPlain)};
    return {boost::json::serialize(std::get<boost::json::value>(*payload)), std::string(kApplicationJson)};
}

std::optional<std::string> HttpJsonHelper::extractHeader(const ControllerHttpAnswer& answer, std::string_view name) {
    return answer.header(name);
}

}  // namespace orv::controllers
