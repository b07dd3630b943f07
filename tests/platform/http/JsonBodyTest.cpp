/*
 * Checks how JsonBody turns a request body into JSON, into text members or into a refusal. Each
 * case builds a request with withBody and hands it to a reader together with a predicate that
 * decides which bodies count as blank. The result is compared either as a value or as the status
 * and message that refusal takes from a thrown HttpException. For a blank body, read and
 * textMembers return nullopt, while required throws a 400.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <optional>
#include <string>

#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"

using orv::platform::HttpException;
using orv::platform::HttpRequest;
using orv::platform::JsonBody;

namespace {

HttpRequest withBody(std::string body) {
    HttpRequest r;
    r.body = std::move(body);
    return r;
}

// Narrower than JsonBody::isJsonBlank, so a tab can show that the predicate passed in decides. The
// empty string counts as blank, because find_first_not_of finds nothing in it.
bool spaceOnly(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// The text of the refusal, or "" when the body was taken.
template <class F>
std::string refusal(F&& f) {
    try {
        f();
        return "";
    } catch (const HttpException& e) {
        // Status and text are joined, as in "400 Invalid JSON body", so one comparison covers
        // both. An exception of another type is not caught here and fails the test.
        return std::to_string(e.status()) + " " + e.what();
    }
}

}  // namespace

TEST(JsonBody, ReadsOptionalBodies) {
    EXPECT_EQ(JsonBody::read(withBody("  "), spaceOnly), std::nullopt);
    EXPECT_EQ(JsonBody::read(withBody("null"), spaceOnly), std::nullopt);
    EXPECT_EQ(JsonBody::read(withBody(R"({"a":1})"), spaceOnly), boost::json::parse(R"({"a":1})"));
    // Blank is the route's set: a tab is not blank here, and not JSON either.
    EXPECT_EQ(refusal([] { JsonBody::read(withBody("\t"), spaceOnly); }), "400 Invalid JSON body");
    // With a predicate that calls nothing blank, even an empty body is treated as JSON and
    // refused.
    EXPECT_EQ(refusal([] { JsonBody::read(withBody(""), [](std::string_view) { return false; }); }),
              "400 Invalid JSON body");
}

TEST(JsonBody, TextMembersWithAndWithoutNulls) {
    const std::string refused = "400 Request body must be a JSON object of text members";
    struct Case {
        const char* body;
        std::string withNulls, withoutNulls;  // refusal texts
    };
    const Case cases[] = {
        {R"({"a":"x","b":"y"})", "", ""},
        {R"({"a":null})", "", refused},
        {"null", "", refused},
        {" ", "", ""},
        {R"({"a":1})", refused, refused},
        {R"(["a"])", refused, refused},
        {R"("a")", refused, refused},
        {"{", "400 Invalid JSON body", "400 Invalid JSON body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(refusal([&] { JsonBody::textMembers(withBody(c.body), spaceOnly, true); }), c.withNulls);
        EXPECT_EQ(refusal([&] { JsonBody::textMembers(withBody(c.body), spaceOnly, false); }), c.withoutNulls);
    }
    // A null member stays in the result as a key with nullopt; it is not dropped.
    const auto members = JsonBody::textMembers(withBody(R"({"a":"x","b":null})"), spaceOnly, true);
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, (JsonBody::TextMembers{{"a", "x"}, {"b", std::nullopt}}));
    EXPECT_EQ(JsonBody::textMembers(withBody(" "), spaceOnly, false), std::nullopt);
}

TEST(JsonBody, RequiredBodies) {
    EXPECT_TRUE(JsonBody::isJsonBlank(" \t\r\n"));
    EXPECT_FALSE(JsonBody::isJsonBlank("\f"));
    EXPECT_FALSE(JsonBody::isJsonBlank("\v"));
    HttpRequest typed = withBody("{}");
    // The body is valid JSON, so only the header can cause this refusal.
    typed.headers.set("Content-Type", "text/json");
    EXPECT_EQ(refusal([&] { JsonBody::required(typed, JsonBody::isJsonBlank); }),
              "415 Content-Type must be application/json");
    // Leading whitespace, upper case and a charset parameter do not stop the type from matching.
    typed.headers.set("Content-Type", "\tAPPLICATION/json;charset=UTF-8");
    EXPECT_EQ(refusal([&] { JsonBody::required(typed, JsonBody::isJsonBlank); }), "");
    EXPECT_EQ(refusal([] { JsonBody::required(withBody("\r\n"), JsonBody::isJsonBlank); }), "400 Request body is required");
    EXPECT_EQ(refusal([] { JsonBody::required(withBody("null"), JsonBody::isJsonBlank); }), "400 Request body is required");
    EXPECT_EQ(refusal([] { JsonBody::required(withBody("{]"), JsonBody::isJsonBlank); }),
              "400 Request body is not valid JSON");
}
