#include "security/CreateUserRequest.hpp"

#include "core/JsonObjectReader.hpp"
#include "platform/HttpException.hpp"

namespace orv::security {

CreateUserRequest CreateUserRequest::fromJson(const boost::json::value& v) {
    try {
        core::JsonObjectReader r(v, "CreateUserRequest");
        CreateUserRequest out;
        out.username = r.string("username");
        out.password = r.string("password");
        if (const auto* roles = r.array("roles")) {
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
