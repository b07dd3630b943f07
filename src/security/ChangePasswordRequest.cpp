/*
 * Reads the body of a password change from JSON and turns type errors into a 400 answer.
 */
#include "security/ChangePasswordRequest.hpp"

#include "core/JsonObjectReader.hpp"
#include "platform/http/HttpException.hpp"

namespace orv::security {

ChangePasswordRequest ChangePasswordRequest::fromJson(const boost::json::value& v) {
    try {
        core::JsonObjectReader r(v, "ChangePasswordRequest");
        ChangePasswordRequest out;
        out.currentPassword = r.string("currentPassword");
        out.newPassword = r.string("newPassword");
        r.finish();
        return out;
    } catch (const core::JsonTypeException& e) {
        // Only JsonTypeException is translated; other exceptions reach the caller unchanged.
        throw platform::HttpException(400, e.what());
    }
}

}  // namespace orv::security
