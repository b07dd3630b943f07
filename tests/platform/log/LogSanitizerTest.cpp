/*
 * Checks the string functions that prepare text for the log: escaping control characters,
 * shortening tokens, masking the wifiPassword value and cutting out given secrets. The functions
 * are tried separately, mostly through tables of input and expected output. Masking comes in two
 * forms: maskJsonSecrets, tried on whole JSON and on broken text, and maskSensitiveFields, which
 * also finds the field inside JSON that was encoded again as a string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
    // From nine characters on, the first and last four are shown; eight or fewer give only the
    // mask, which does not tell the length.
    EXPECT_EQ(LogSanitizer::maskToken("abcd1234efgh5678"), "abcd...5678");
    EXPECT_EQ(LogSanitizer::maskToken("abcdefghijkl"), "abcd...ijkl");
    EXPECT_EQ(LogSanitizer::maskToken("abcdefghi"), "abcd...fghi");
    EXPECT_EQ(LogSanitizer::maskToken("abcdefgh"), "***");
    EXPECT_EQ(LogSanitizer::maskToken("short"), "***");
    EXPECT_EQ(LogSanitizer::maskToken(""), "***");
    // Cutting comes before escaping: the ends are four raw characters each, so the newline counts
    // as one although it prints as two.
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
    // Here the input does not parse as JSON, so the text around the secret keeps its spacing, as
    // in the case with blanks around the colon. A secret cut off at the end still gets a closing
    // quote after the mask. Raw newlines are escaped in this form, which keeps the result on one
    // line.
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

TEST(LogSanitizerTest, MasksWifiPasswordInTextAsItStands) {
    struct Case {
        std::string in, out;
    };
    // Unlike the function above, this one drops the blanks around the colon of a masked field. The
    // key is case-sensitive, and numbers stay. In encoded text the value ends at a quote with as
    // many backslashes as the one that opened it: in the once-encoded case \" ends the secret but
    // \\\" belongs to it. The mask is written with the same quoting, so the outer JSON stays
    // valid.
    const Case cases[] = {
        {R"({"wifiPassword":"secret"})", R"({"wifiPassword":"***"})"},
        {R"({"a":1, "wifiPassword" :  "s e c", "b":2})", R"({"a":1, "wifiPassword":"***", "b":2})"},
        {R"({"wifiPassword":"ab\"cd","x":"y"})", R"({"wifiPassword":"***","x":"y"})"},
        {R"([{"wifiPassword":"1"},{"wifiPassword":"2"}])", R"([{"wifiPassword":"***"},{"wifiPassword":"***"}])"},
        {R"({"wifiPassword":12})", R"({"wifiPassword":12})"},
        {R"({"WifiPassword":"x"})", R"({"WifiPassword":"x"})"},
        {R"({"wifiPassword":"unterminated)", R"({"wifiPassword":"***")"},
        {"plain text", "plain text"},
        // A request echoed inside an error text, once and twice encoded.
        {R"({"error":"{\"wifiPassword\":\"s3cr\\\"et\",\"x\":1}"})", R"({"error":"{\"wifiPassword\":\"***\",\"x\":1}"})"},
        {R"({"e":"{\"m\":\"{\\\"wifiPassword\\\":\\\"pw\\\"}\"}"})",
         R"({"e":"{\"m\":\"{\\\"wifiPassword\\\":\\\"***\\\"}\"}"})"},
        {R"(wifiPassword "wifiPassword" "wifiPassword":5)", R"(wifiPassword "wifiPassword" "wifiPassword":5)"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogSanitizer::maskSensitiveFields(c.in), c.out) << c.in;
    // A missing text stays missing and does not turn into an empty string.
    EXPECT_EQ(LogSanitizer::maskSensitiveFields(std::nullopt), std::nullopt);
}

TEST(LogSanitizerTest, CutsSecretsOut) {
    struct Case {
        std::string in;
        std::vector<std::string> secrets;
        bool jsonEscaped;
        std::string out;
    };
    // Empty secrets are skipped, since an empty string would match at every position. Matches are
    // taken left to right without overlap, so "aaaa" holds "aa" twice and gives two masks. With
    // jsonEscaped set, the secret is also looked for in its JSON spelling: p"w then matches p\"w
    // too, and a real tab matches a backslash followed by t. Where both spellings are equal, as
    // for "ab", the text is masked only once.
    const Case cases[] = {
        {"user admin pw hunter2, again hunter2", {"admin", "hunter2"}, false, "user *** pw ***, again ***"},
        {"nothing to cut", {"", "absent"}, false, "nothing to cut"},
        {"aaaa", {"aa"}, false, "******"},
        // The mask itself is not searched again for the same secret.
        {"x*y", {"*"}, false, "x***y"},
        {R"({"error":"bad \"p\"w\" or p"w"})", {"p\"w"}, false, R"({"error":"bad \"p\"w\" or ***"})"},
        {R"({"error":"bad \"p\"w\" or p"w"})", {"p\"w"}, true, R"({"error":"bad \"***\" or ***"})"},
        {R"({"e":"tab\tin"})", {"tab\tin"}, true, R"({"e":"***"})"},
        {"ab", {"ab"}, true, "***"},
        {"", {"s"}, true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LogSanitizer::withoutSecrets(c.in, c.secrets, c.jsonEscaped), c.out) << c.in;
}
