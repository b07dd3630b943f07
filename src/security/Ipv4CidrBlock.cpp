/*
 * Turns CIDR text into the first and last address of the block, held as numbers, so that a match
 * is two comparisons. The part before the slash goes through the same address parser that callers
 * use to get the number they test. Failures come back as nullopt with a reason in the error
 * string, which success leaves untouched.
 */
#include "security/Ipv4CidrBlock.hpp"

#include <fmt/format.h>

namespace orv::security {

std::optional<std::uint32_t> Ipv4CidrBlock::parseAddress(std::string_view text, std::string& error) {
    std::uint32_t value = 0;
    std::size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                error = fmt::format("not a dotted-quad IPv4 address: '{}'", text);
                return std::nullopt;
            }
            ++pos;
        }
        std::size_t digits = 0;
        unsigned n = 0;
        // Up to four digits are read so that the check below sees "1234" as too long, while n
        // stays far from overflowing.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            n = n * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255) {
            error = fmt::format("not a dotted-quad IPv4 address: '{}'", text);
            return std::nullopt;
        }
        value = (value << 8) | n;
    }
    if (pos != text.size()) {
        error = fmt::format("not a dotted-quad IPv4 address: '{}'", text);
        return std::nullopt;
    }
    return value;
}

std::optional<Ipv4CidrBlock> Ipv4CidrBlock::parse(std::string_view text, std::string& error) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        error = "missing '/'";
        return std::nullopt;
    }
    const auto base = parseAddress(text.substr(0, slash), error);
    if (!base) return std::nullopt;
    const std::string_view prefixText = text.substr(slash + 1);
    if (prefixText.empty() || prefixText.size() > 2) {
        error = fmt::format("invalid prefix length: '{}'", prefixText);
        return std::nullopt;
    }
    unsigned prefix = 0;
    for (char c : prefixText) {
        if (c < '0' || c > '9') {
            error = fmt::format("invalid prefix length: '{}'", prefixText);
            return std::nullopt;
        }
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > 32) {
        error = fmt::format("prefix length above 32: {}", prefix);
        return std::nullopt;
    }
    const std::uint32_t mask = prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
    const std::uint32_t first = *base & mask;
    return Ipv4CidrBlock(first, first | ~mask);
}

bool Ipv4CidrBlock::contains(std::uint32_t address) const {
    if (address == 0) return false;
    return address >= first_ && address <= last_;
}

}  // namespace orv::security
