#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::security {

// An IPv4 CIDR block such as "10.0.0.0/8". Pure; never throws.
class Ipv4CidrBlock {
public:
    // Four dot-separated octets of one to three digits (0..255), "/", a prefix of one or two
    // digits (0..32). On failure `error` says why.
    static std::optional<Ipv4CidrBlock> parse(std::string_view text, std::string& error);
    // A dotted quad of the same form as in a block, as an unsigned 32-bit number.
    static std::optional<std::uint32_t> parseAddress(std::string_view text, std::string& error);

    // Between the block's first and last address, both included; 0.0.0.0 never matches.
    bool contains(std::uint32_t address) const;
    std::uint32_t first() const { return first_; }
    std::uint32_t last() const { return last_; }

private:
    Ipv4CidrBlock(std::uint32_t first, std::uint32_t last) : first_(first), last_(last) {}
    std::uint32_t first_;
    std::uint32_t last_;
};

}  // namespace orv::security
