/*
 * Turns the answer of the self-update check into its JSON object, each release converted by its
 * own toJson in list order.
 */
#include "selfupdate/SelfUpdateCheckResponseDTO.hpp"

#include <boost/json/array.hpp>

namespace orv::selfupdate {

boost::json::object SelfUpdateCheckResponseDTO::toJson() const {
    boost::json::object o;
    o["currentVersion"] = currentVersion;
    o["launchMode"] = launchMode;
    boost::json::array list;
    for (const auto& r : releases) list.push_back(r.toJson());
    o["releases"] = std::move(list);
    return o;
}

}  // namespace orv::selfupdate
