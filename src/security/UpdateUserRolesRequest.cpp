/*
 * Reads the optional name and role list, turning the reader's type exceptions into
 * HttpException(400).
 */
#include "security/UpdateUserRolesRequest.hpp"

#include "core/JsonObjectReader.hpp"
#include "platform/http/HttpException.hpp"

namespace orv::security {

UpdateUserRolesRequest UpdateUserRolesRequest::fromJson(const boost::json::value& v) {
    try {
        core::JsonObjectReader r(v, "UpdateUserRolesRequest");
        UpdateUserRolesRequest out;
        out.username = r.string("username");
        if (const auto* roles = r.array("roles")) {
            // Created before the loop, so an empty array stays distinct from an absent member.
            // Elements that are not strings become nullopt instead of failing the request.
            out.roles.emplace();
            for (const auto& e : *roles)
                out.roles->push_back(e.is_string() ? std::optional<std::string>(std::string(e.get_string())) : std::nullopt);
        }
        r.finish();
        return out;
    } catch (const core::JsonTypeException& e) {
        throw platform::HttpException(400, e.what());
    }
}

}  // namespace orv::security
