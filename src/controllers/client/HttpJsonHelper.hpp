#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "controllers/client/ControllerHttpAnswer.hpp"
#include "controllers/client/ControllerPayload.hpp"

namespace orv::controllers {

// How a body goes on the wire, and reading one header of an answer.
class HttpJsonHelper {
public:
    HttpJsonHelper() = delete;

    static constexpr std::string_view kTextPlain = "text/plain; charset=UTF-8";
    static constexpr std::string_view kApplicationJson = "application/json; charset=UTF-8";

    struct SerializedPayload {
        std::string body;
        std::string contentType;
        bool operator==(const SerializedPayload&) const = default;
        std::string toString() const { return "SerializedPayload[body=" + body + ", contentType=" + contentType + "]"; }
    };

    // A text or a 32-bit integer as plain text; anything else, an absent payload included
    // (written "null"), as compact JSON. Throws when a value cannot be written.
    static SerializedPayload serialize(const std::optional<ControllerPayload>& payload);

    // The first header of that name in any letter case, value as sent; nothing when missing.
    static std::optional<std::string> extractHeader(const ControllerHttpAnswer& answer, std::string_view name);
};

}  // namespace orv::controllers
