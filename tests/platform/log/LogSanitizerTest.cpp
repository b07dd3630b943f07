#include <gtest/gtest.h>

#include "platform/log/LogSanitizer.hpp"

using orv::platform::LogSanitizer;

TEST(LogSanitizerTest, EscapesControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text / C:\\path", "plain text / C:\\path"},
        {"a\nb", "a\\nb"},
        {"a\r\nINFO  [orv] forged", "a\\r\\nINFO  [orv] forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"esc\x1b[31m", "esc\\u001b[31m"},
        {"del\x7f", "del\\u007f"},
        {"c1 \xc2\x85 next line", "c1 \\u0085 next line"},
        {"c1 \xc2\x9f", "c1 \\u009f"},
        {"latin \xc2\xa0 \xc3\xa9", "latin \xc2\xa0 \xc3\xa9"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LogSanitizer::escapeControl(in), out) << out;
}

TEST(LogSanitizerTest, MasksTokens) {
    EXPECT_EQ(LogSanitizer::maskToken("abcd1234efgh5678"), "abcd...5678");
    EXPECT_EQ(LogSanitizer::maskToken("abcdefghijkl"), "abcd...ijkl");
    EXPECT_EQ(LogSanitizer::maskToken("abcdefghijk"), "***");
    EXPECT_EQ(LogSanitizer::maskToken("short"), "***");
    EXPECT_EQ(LogSanitizer::maskToken(""), "***");
    EXPECT_EQ(LogSanitizer::maskToken("\n234567890\t\r"), "\\n234...90\\t\\r");
}

TEST(LogSanitizerTest, MasksWifiPasswordInJson) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"wifiSsid":"home","wifiPassword":"s3cret"})", R"({"wifiSsid":"home","wifiPassword":"***"})"},
        {R"({"wifiPassword":"a\"b\\\"c","x":1})", R"({"wifiPassword":"***","x":1})"},
        {R"({"c":{"d":[{"wifiPassword":"p1"},{"wifiPassword":"p2","n":"wifiPassword"}]}})",
         R"({"c":{"d":[{"wifiPassword":"***"},{"wifiPassword":"***","n":"wifiPassword"}]}})"},
        {R"([{"wifiPassword":"p"},"wifiPassword"])", R"([{"wifiPassword":"***"},"wifiPassword"])"},
        {R"({"wifi\u0050assword":"sneaky"})", R"({"wifiPassword":"***"})"},
        {R"({"wifiPassword":null,"wifiPasswordSet":true})", R"({"wifiPassword":null,"wifiPasswordSet":true})"},
        {R"({"wifiPassword":"line1\nline2"})", R"({"wifiPassword":"***"})"},
        {R"({"ssid":"a\u0001b"})", R"({"ssid":"a\u0001b"})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LogSanitizer::maskJsonSecrets(in), out) << in;
}

TEST(LogSanitizerTest, MasksWifiPasswordInTextThatIsNotJson) {
    const std::pair<std::string, std::string> cases[] = {
        // cut off after the secret started
        {R"({"wifiSsid":"home","wifiPassword":"s3c)", R"({"wifiSsid":"home","wifiPassword":"***")"},
        // escaped quotes inside the secret do not end it
        {R"({"wifiPassword" : "a\"b,\"wifiSsid\":\"x", "n":1)", R"({"wifiPassword" : "***", "n":1)"},
        // a quote inside another string does not start a member
        {R"(note="say \"wifiPassword\":\"no\"" {"wifiPassword":"yes"} trailing)",
         R"(note="say \"wifiPassword\":\"no\"" {"wifiPassword":"***"} trailing)"},
        {"body {\"wifiPassword\":\"x\"}\nINFO forged", "body {\"wifiPassword\":\"***\"}\\nINFO forged"},
        {R"({"wifiPassword":12345 )", R"({"wifiPassword":12345 )"},
        {"not json at all", "not json at all"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LogSanitizer::maskJsonSecrets(in), out) << in;
}
