/*
 * Reads the password member through a JsonObjectReader and rethrows the reader's type exception as
 * an HttpException with the same message, so a malformed body is answered as a client error.
 */
#include "security/UpdateUserPasswordRequest.hpp"

#include "core/JsonObjectReader.hpp"
#include "platform/http/HttpException.hpp"

namespace orv::security {

UpdateUserPasswordRequest UpdateUserPasswordRequest::fromJson(const boost::json::value& v) {
    try {
        core::JsonObjectReader r(v, "UpdateUserPasswordRequest");
        UpdateUserPasswordRequest out;
        out.password = r.string("password");
        r.finish();
        return out;
    } catch (const core::JsonTypeException& e) {
        throw platform::HttpException(400, e.what());
    }
}

}  // namespace orv::security
