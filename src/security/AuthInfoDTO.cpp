/*
 * Turns the authentication info answer into JSON for the client and into a one-line text form.
 */
#include "security/AuthInfoDTO.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

#include "security/AuthTextUtils.hpp"

namespace orv::security {

boost::json::value AuthInfoDTO::toJson() const {
    boost::json::object o;
    o["allowRememberMe"] = allowRememberMe;
    o["requiresSetup"] = requiresSetup;
    o["autologinToken"] = autologinToken ? boost::json::value(*autologinToken) : boost::json::value(nullptr);
    o["autologinUsername"] = autologinUsername ? boost::json::value(*autologinUsername) : boost::json::value(nullptr);
    // An empty role set is written as [] and an absent one as null, so a reader can tell them
    // apart. The set iterates in sorted order, which makes the array order stable.
    if (autologinRoles) {
        boost::json::array a;
        for (const auto& r : *autologinRoles) a.emplace_back(r);
        o["autologinRoles"] = std::move(a);
    } else {
        o["autologinRoles"] = nullptr;
    }
    return o;
}

std::string AuthInfoDTO::toString() const {
    // An absent value prints as null without quotes, so in this text it looks the same as a string
    // holding "null".
    auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("null"); };
    return std::string("AuthInfoDTO[allowRememberMe=") + (allowRememberMe ? "true" : "false") +
           ", requiresSetup=" + (requiresSetup ? "true" : "false") + ", autologinToken=" + opt(autologinToken) +
           ", autologinUsername=" + opt(autologinUsername) + ", autologinRoles=" +
           (autologinRoles ? AuthTextUtils::formatList({autologinRoles->begin(), autologinRoles->end()}) : "null") + "]";
}

}  // namespace orv::security
