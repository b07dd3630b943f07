#pragma once
#include <stdexcept>
#include <string>

namespace orv::firmware {

// The one failure of the firmware catalogue and staging, carrying the status the endpoints
// answer with (FirmwareBundleExceptionMapper).
class FirmwareBundleException : public std::runtime_error {
public:
    FirmwareBundleException(unsigned status, std::string message)
        : std::runtime_error(std::move(message)), status_(status) {}
    unsigned status() const { return status_; }

private:
    unsigned status_;
};

}  // namespace orv::firmware
