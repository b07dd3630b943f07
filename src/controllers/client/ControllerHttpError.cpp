/*
 * Gives the client's own failure codes their category and their texts. An error code made from a
 * ControllerHttpError holds the enum's number and a reference to the category object here, and
 * asking that code for its message leads back to the switch below.
 */
#include "controllers/client/ControllerHttpError.hpp"

#include <string>

namespace orv::controllers {

namespace {
class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "controller-http"; }
    std::string message(int ev) const override {
        switch (static_cast<ControllerHttpError>(ev)) {
            case ControllerHttpError::connectionRequestTimeout:
                return "Timeout waiting for connection from pool";
            case ControllerHttpError::connectTimeout:
                return "Connect timed out";
            case ControllerHttpError::responseTimeout:
                return "Read timed out";
            case ControllerHttpError::invalidUrl:
                return "Invalid URL";
            case ControllerHttpError::answerTooLarge:
                return "Answer exceeds the size limit";
            case ControllerHttpError::circularRedirect:
                return "Circular redirect";
            case ControllerHttpError::tooManyRedirects:
                return "Maximum redirects exceeded";
            case ControllerHttpError::cancelled:
                return "Request cancelled";
            case ControllerHttpError::clientClosed:
                return "Client closed";
            case ControllerHttpError::deadlineExceeded:
                return "Deadline exceeded";
            case ControllerHttpError::interimFlood:
                return "Too many interim answers";
        }
        // Reached for a number that names no enumerator, such as 0 or 12.
        return "Unknown error";
    }
};
}  // namespace

const boost::system::error_category& controllerHttpCategory() {
    // A category without an id of its own is compared by address, so every code must refer to this
    // one object. The local static is built on the first call, safely when threads race.
    static const Category c;
    return c;
}

}  // namespace orv::controllers
