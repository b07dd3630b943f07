#include "controllers/fanout/ApiV2ControllerListRequest.hpp"

#include <boost/json/array.hpp>

#include "core/JsonObjectReader.hpp"

namespace orv::controllers {

namespace json = boost::json;
using Item = ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO;

namespace {

Item itemFromJson(const json::value& v) {
    core::JsonObjectReader r(v, "ApiV2ControllerWithPayloadDTO");
    Item item;
    item.hostname = r.string("hostname");
    if (const json::array* data = r.array("data")) {
        std::vector<std::optional<LightDataItem>> list;
        list.reserve(data->size());
        for (const auto& e : *data) {
            if (e.is_null()) list.emplace_back(std::nullopt);
            else list.emplace_back(LightDataItem::fromJson(e));
        }
        item.data = std::move(list);
    }
    r.finish();
    return item;
}

bool isBlank(const std::optional<std::string>& s) {
    if (!s) return true;
    for (unsigned char c : *s)
        if (!(c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))) return false;
    return true;
}

}  // namespace

std::optional<ControllerPayload> Item::getPayload() const {
    if (!data) return std::nullopt;
    json::array a;
    a.reserve(data->size());
    for (const auto& e : *data) {
        if (e) a.emplace_back(e->toJson());
        else a.emplace_back(nullptr);
    }
    return ControllerPayload(json::value(std::move(a)));
}

std::shared_ptr<const HttpJsonHelper::SerializedPayload> Item::serializedPayload() const {
    if (!data) return nullptr;
    HttpJsonHelper::SerializedPayload p;
    p.contentType = HttpJsonHelper::kApplicationJson;
    p.body.reserve(2 + data->size() * 24);
    p.body += '[';
    for (std::size_t k = 0; k < data->size(); ++k) {
        if (k) p.body += ',';
        if (const auto& e = (*data)[k]) e->appendJson(p.body);
        else p.body += "null";
    }
    p.body += ']';
    return std::make_shared<const HttpJsonHelper::SerializedPayload>(std::move(p));
}

ApiV2ControllerListRequest ApiV2ControllerListRequest::fromJson(const json::value& v) {
    core::JsonObjectReader r(v, "ApiV2ControllerListRequest");
    ApiV2ControllerListRequest req;
    if (const json::array* list = r.array("controllers")) {
        std::vector<std::optional<Item>> items;
        items.reserve(list->size());
        for (const auto& e : *list) {
            if (e.is_null()) items.emplace_back(std::nullopt);
            else items.emplace_back(itemFromJson(e));
        }
        req.controllers = std::move(items);
    }
    r.finish();
    return req;
}

std::vector<platform::ConstraintViolation> ApiV2ControllerListRequest::validate() const {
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
        if (item && isBlank(item->hostname))
            out.push_back({"controllers[" + std::to_string(i) + "].hostname", "controller hostname must not be blank"});
    }
    return out;
}

}  // namespace orv::controllers
