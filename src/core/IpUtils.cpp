/*
 * Checks IPv4 dotted quads and reduces address texts to the bare address. normalizeIp strips
 * blanks and a port, then leaves the verdict to isValidIp, which tests each dot-separated part
 * with isOctet.
 */
#include "core/IpUtils.hpp"

namespace orv::core {

namespace {

// One octet: a single digit, 10-99 or 100-255; no leading zero.
bool isOctet(std::string_view s) noexcept {
    // Three digits at most also keep v at 999 or below, so it cannot overflow.
    if (s.empty() || s.size() > 3) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // Refuses "01" but keeps a lone "0".
    if (s.size() > 1 && s[0] == '0') return false;
    return v <= 255;
}

}  // namespace

bool IpUtils::isValidIp(std::string_view value) noexcept {
    int octets = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = value.find('.', start);
        const std::string_view part = value.substr(start, dot == std::string_view::npos ? value.npos : dot - start);
        if (!isOctet(part)) return false;
        ++octets;
        if (dot == std::string_view::npos) return octets == 4;
        // A dot after the fourth octet means a fifth part follows.
        if (octets == 4) return false;
        start = dot + 1;
    }
}

std::optional<std::string> IpUtils::normalizeIp(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
    while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    const std::size_t colon = v.rfind(':');
    if (colon != std::string_view::npos && colon >= 1) v = v.substr(0, colon);
    if (!isValidIp(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace orv::core
