/*
 * Builds an object that always carries both keys: an absent name or role list becomes null, while
 * a present but empty list becomes an empty array.
 */
#include "security/UserListItemDTO.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orv::security {

boost::json::value UserListItemDTO::toJson() const {
    boost::json::object o;
    o["username"] = username ? boost::json::value(*username) : boost::json::value(nullptr);
    if (roles) {
        boost::json::array a;
        for (const auto& r : *roles) a.emplace_back(r);
        o["roles"] = std::move(a);
    } else {
        o["roles"] = nullptr;
    }
    return o;
}

}  // namespace orv::security
