#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controllers/fanout/EmbeddedJson.hpp"

namespace orv::controllers {

// Result of one fan-out: totals and one entry per target, in target order. Every member is
// always written; absent ones as JSON null.
struct BroadcastResponseDTO {
    struct Summary {
        std::int32_t total = 0;
        std::int32_t success = 0;
        std::int32_t failed = 0;
        std::int32_t timeout = 0;
        std::int64_t durationMs = 0;
        bool operator==(const Summary&) const = default;
    };

    struct ControllerResult {
        std::optional<std::string> hostname;
        std::optional<std::string> connectivity;
        std::string status;
        std::optional<std::int32_t> httpStatus;
        std::optional<EmbeddedJson> response;
        std::optional<std::string> error;
        std::int64_t durationMs = 0;
        bool operator==(const ControllerResult&) const = default;

        static ControllerResult success(std::optional<std::string> hostname, std::optional<std::string> connectivity,
                                        std::int32_t httpStatus, std::optional<EmbeddedJson> response,
                                        std::int64_t durationMs);
        static ControllerResult timeout(std::optional<std::string> hostname, std::optional<std::string> connectivity,
                                        std::int64_t durationMs);
        // Named errorResult: "error" is also the member.
        static ControllerResult errorResult(std::optional<std::string> hostname, std::optional<std::string> connectivity,
                                            std::string error, std::int64_t durationMs);
    };

    static constexpr const char* kSuccess = "SUCCESS";
    static constexpr const char* kTimeout = "TIMEOUT";
    static constexpr const char* kError = "ERROR";

    Summary summary;
    std::vector<ControllerResult> controllers;
    bool operator==(const BroadcastResponseDTO&) const = default;

    boost::json::value toJson() const;
    // The text boost::json::serialize makes of toJson(), written without building the tree.
    std::string toJsonText() const;
};

}  // namespace orv::controllers
