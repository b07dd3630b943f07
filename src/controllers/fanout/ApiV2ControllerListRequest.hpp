#pragma once
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/client/ControllerPayload.hpp"
#include "controllers/client/HttpJsonHelper.hpp"
#include "controllers/fanout/LightDataItem.hpp"
#include "platform/http/HttpException.hpp"

namespace orv::controllers {

// Request body naming target controllers, each with optional LED or segment items.
struct ApiV2ControllerListRequest {
    struct ApiV2ControllerWithPayloadDTO {
        std::optional<std::string> hostname;
        // A JSON null element is kept and sent as null.
        std::optional<std::vector<std::optional<LightDataItem>>> data;
        // The items already written as they go on the wire; stands in for `data` once the
        // request is compact (see compact()).
        std::shared_ptr<const HttpJsonHelper::SerializedPayload> written;

        bool hasData() const { return data || written; }
        // What goes to this item's controller: `data` as a JSON array, absent without data.
        std::optional<ControllerPayload> getPayload() const;
        // The same payload as it goes on the wire (HttpJsonHelper::serialize of getPayload()),
        // written straight from the items; null without data.
        std::shared_ptr<const HttpJsonHelper::SerializedPayload> serializedPayload() const;
    };

    // A JSON null element stays an absent entry (the validator does not look into it).
    std::optional<std::vector<std::optional<ApiV2ControllerWithPayloadDTO>>> controllers;

    // Unknown members are logged and skipped; a value of the wrong type throws
    // core::JsonTypeException. The value must be a JSON object.
    static ApiV2ControllerListRequest fromJson(const boost::json::value& v);
    // The same request read straight from the text when it has the plain form nearly every LED
    // command has (only known members, each once; plain ASCII texts without escapes; integers;
    // no nulls); nothing otherwise, and the text then takes the general way. The items come
    // compact: written as they go out, pointing nowhere into the text.
    static std::optional<ApiV2ControllerListRequest> readPlain(std::string_view text);

    // Writes every item's data as it goes out and lets go of the items themselves: a few bytes
    // per LED instead of a record with two strings.
    void compact();

    // The broken constraints with their messages; empty when valid.
    std::vector<platform::ConstraintViolation> validate() const;
};

}  // namespace orv::controllers
