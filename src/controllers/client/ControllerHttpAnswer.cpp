/*
 * Finds headers by linear scan and decodes the raw body, whose charset comes from that same
 * lookup.
 */
#include "controllers/client/ControllerHttpAnswer.hpp"

#include <boost/beast/core/string.hpp>

#include "controllers/client/CharsetDecoder.hpp"

namespace orv::controllers {

std::optional<std::string> ControllerHttpAnswer::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (boost::beast::iequals(k, name)) return v;
    return std::nullopt;
}

std::string ControllerHttpAnswer::bodyText() const {
    // Kept in a local because decode() gets only a view into this copy.
    const auto ct = header("Content-Type");
    return CharsetDecoder::decode(rawBody, ct ? std::optional<std::string_view>(*ct) : std::nullopt);
}

}  // namespace orv::controllers
