#pragma once
#include <boost/system/error_code.hpp>

namespace orv::controllers {

// Failures of the pooled controller client that are not plain socket errors.
enum class ControllerHttpError {
    connectionRequestTimeout = 1,  // no pooled connection became free in time
    connectTimeout,
    responseTimeout,  // no data within the response time-out
    invalidUrl,
    answerTooLarge,  // answer beyond the read bound: treated as unreadable
    circularRedirect,
    tooManyRedirects,
    cancelled,  // ended by its caller (deadline)
    clientClosed,
    deadlineExceeded,  // the exchange's deadline passed before its outcome
    interimFlood,  // more interim (1xx) answers than any controller sends
};

const boost::system::error_category& controllerHttpCategory();

inline boost::system::error_code make_error_code(ControllerHttpError e) {
    return {static_cast<int>(e), controllerHttpCategory()};
}

}  // namespace orv::controllers

template <>
struct boost::system::is_error_code_enum<orv::controllers::ControllerHttpError> : std::true_type {};
