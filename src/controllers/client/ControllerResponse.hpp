#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orv::controllers {

// Outcome of one exchange with one controller. status 0 means no answer came (time-out,
// refused or broken connection, unreadable answer, request that could not be prepared).
struct ControllerResponse {
    std::string ip;
    std::int32_t status = 0;
    std::optional<std::string> body;
    std::int64_t durationMs = 0;
    std::optional<std::string> fw;
    std::optional<std::string> hw;
    std::optional<std::string> ttd;
    // Answer headers whose names begin with exactly "X-"; a later one of a name wins.
    std::map<std::string, std::string> headers;

    bool operator==(const ControllerResponse&) const = default;

    bool isSuccess() const { return status >= 200 && status <= 299; }
    static ControllerResponse failure(std::string ip, std::int64_t durationMs);
    std::string toString() const;
};

}  // namespace orv::controllers
