#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/JsonObjectReader.hpp"
#include "core/TextUtils.hpp"
#include "platform/http/HttpException.hpp"

namespace orv::controllers {

// What the bodies naming controllers share: the "controllers" list, whose JSON null elements
// stay absent entries, its constraints, and the refusals of a decoded body.
template <class Item>
struct ControllerListBody {
    using Items = std::optional<std::vector<std::optional<Item>>>;

    // The list of the object r reads, each element by itemFromJson; absent when missing or null.
    static Items read(core::JsonObjectReader& r, Item (*itemFromJson)(const boost::json::value&)) {
        const boost::json::array* list = r.array("controllers");
        if (!list) return std::nullopt;
        std::vector<std::optional<Item>> items;
        items.reserve(list->size());
        for (const auto& e : *list) {
            if (e.is_null()) items.emplace_back(std::nullopt);
            else items.emplace_back(itemFromJson(e));
        }
        return items;
    }

    // A missing list is also an empty one; every entry present needs a hostname.
    static std::vector<platform::ConstraintViolation> validate(const Items& controllers) {
        std::vector<platform::ConstraintViolation> out;
        if (!controllers) {
            out.push_back({"controllers", "controllers array must not be null"});
            out.push_back({"controllers", "controllers array must not be empty"});
            return out;
        }
        if (controllers->empty()) {
            out.push_back({"controllers", "controllers array must not be empty"});
            return out;
        }
        for (std::size_t i = 0; i < controllers->size(); ++i) {
            const auto& item = (*controllers)[i];
            if (item && (!item->hostname || core::TextUtils::isAsciiBlank(*item->hostname)))
                out.push_back({"controllers[" + std::to_string(i) + "].hostname", "controller hostname must not be blank"});
        }
        return out;
    }

    // The parsed body read by Request::fromJson; 400 "Invalid request body: ..." for a member of
    // the wrong type.
    template <class Request>
    static Request fromJson(const boost::json::value& v) {
        try {
            return Request::fromJson(v);
        } catch (const core::JsonTypeException& e) {
            throw platform::HttpException(400, std::string("Invalid request body: ") + e.what());
        }
    }

    // Read and checked.
    template <class Request>
    static Request decode(const boost::json::value& v) {
        Request req = fromJson<Request>(v);
        check(req.controllers, req.validate());
        return req;
    }

    // Broken constraints refuse the request, then entries that are JSON null.
    static void check(const Items& controllers, std::vector<platform::ConstraintViolation> violations) {
        if (!violations.empty()) throw platform::ValidationException(std::move(violations));
        for (const auto& item : *controllers)
            if (!item) throw platform::HttpException(400, "controllers array must not contain null entries");
    }
};

}  // namespace orv::controllers
