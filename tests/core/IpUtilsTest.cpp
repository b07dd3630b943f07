/*
 * Checks the two address helpers with tables of input and expected result: a strict test for
 * dotted IPv4 text, and a normaliser that reduces looser text to such an address or to nothing.
 */
#include "core/IpUtils.hpp"

#include <gtest/gtest.h>

#include <string>

using orv::core::IpUtils;

TEST(IpUtils, ValidatesDottedQuads) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"255.255.255.255", true}, {"0.0.0.0", true},   {"192.168.1.10", true}, {"10.0.99.250", true}, {"256.1.1.1", false},
        {"1.2.3", false},          {"01.2.3.4", false}, {"1.2.3.4 ", false},    {"1.2.3.4:80", false}, {"", false},
        {"1.2.3.4.5", false},      {"1..2.3", false},   {"1.2.3.", false},      {".1.2.3", false},     {"1.2.3.0400", false},
        {" 1.2.3.4", false},       {"1.2.3.-4", false}, {"::1", false},         {"1.2.3.00", false},   {"300.2.3.4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(IpUtils::isValidIp(c.text), c.valid);
    }
}

TEST(IpUtils, NormalizesAddressText) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {std::string_view(" 192.168.1.10:80 "), "192.168.1.10"},
        {std::string_view("192.168.1.10:"), "192.168.1.10"},
        {std::string_view("\t10.0.0.5\n"), "10.0.0.5"},
        {std::string_view("10.0.0.5"), "10.0.0.5"},
        {std::string_view(":80"), std::nullopt},
        {std::string_view("[::1]:80"), std::nullopt},
        {std::string_view("10.0.0.5 :80"), std::nullopt},
        {std::string_view("   "), std::nullopt},
        {std::string_view(""), std::nullopt},
        {std::nullopt, std::nullopt},
        {std::string_view("256.0.0.1:80"), std::nullopt},
        {std::string_view("host:1.2.3.4"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? std::string(*c.in) : std::string("<absent>"));
        EXPECT_EQ(IpUtils::normalizeIp(c.in), c.out);
    }
}
