#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::controllers {

// An answer as a controller sent it: status, headers in the order received, raw body bytes.
struct ControllerHttpAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string rawBody;
    // When the answer's head had been read.
    std::chrono::steady_clock::time_point headReceivedAt{};

    // First header of that name in any letter case, value as sent.
    std::optional<std::string> header(std::string_view name) const;
    // The body as text: decoded with the Content-Type charset; without one as UTF-8, except the
    // two form media types, read as ISO-8859-1. Invalid sequences become U+FFFD.
    std::string bodyText() const;
};

}  // namespace orv::controllers
