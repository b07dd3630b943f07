#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::platform {

// Thrown by handlers (and helpers they call) to answer with the error body {"error": message}.
class HttpException : public std::runtime_error {
public:
    HttpException(unsigned status, std::string message) : std::runtime_error(std::move(message)), status_(status) {}
    unsigned status() const { return status_; }

private:
    unsigned status_;
};

// A request body of the wrong JSON shape (a text where a number belongs, ...); answered 400
// with the message.
class BadRequestException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One broken validation constraint: the property path ("controllers[0].hostname") and its message.
struct ConstraintViolation {
    std::string path;
    std::string message;
};

// Thrown when a request body or parameter breaks validation constraints; answered 400.
class ValidationException : public std::runtime_error {
public:
    explicit ValidationException(std::vector<ConstraintViolation> v)
        : std::runtime_error("validation failed"), violations_(std::move(v)) {}
    const std::vector<ConstraintViolation>& violations() const { return violations_; }

private:
    std::vector<ConstraintViolation> violations_;
};

}  // namespace orv::platform
