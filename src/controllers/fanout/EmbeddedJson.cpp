#include "controllers/fanout/EmbeddedJson.hpp"

#include <boost/json/parse.hpp>

#include <ostream>

#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/JsonText.hpp"

namespace orv::controllers {

EmbeddedJson::EmbeddedJson(const boost::json::value& value) { JsonText::appendValue(text_, value); }

std::optional<EmbeddedJson> EmbeddedJson::ofBody(std::optional<std::string_view> body) {
    if (!body || body->empty()) return std::nullopt;
    if (JsonText::isCompact(*body)) return EmbeddedJson(AsWritten{}, std::string(*body));
    // The text the value read from it gives: what a reply wrote before bodies were kept.
    return EmbeddedJson(*ApiV2Service::parseJsonOrRaw(body));
}

boost::json::value EmbeddedJson::value(boost::json::storage_ptr sp) const {
    return boost::json::parse(text_, std::move(sp));
}

std::ostream& operator<<(std::ostream& out, const EmbeddedJson& v) { return out << v.text_; }

}  // namespace orv::controllers
