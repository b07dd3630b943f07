/*
 * Checks the status and text with which the request decoders turn down a body, without a server or
 * a controller. A hand-made request goes through one decoder, and whatever it throws is folded
 * into a small comparable value. The tables then hold that value against the expected one for the
 * LED list, getconfigs and setconfigs decoders, which agree on most texts but differ on what
 * counts as an empty body.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "controllers/fanout/LedControlResource.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/HttpRequest.hpp"
#include "provisioning/ControllerConfigResource.hpp"

namespace orv::provisioning {
namespace {

using platform::HttpRequest;

struct Refusal {
    unsigned status = 0;  // 0: accepted
    std::string text;
    bool operator==(const Refusal&) const = default;
};

// Lets a failed EXPECT_EQ print the status and text instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Refusal& r) { return o << r.status << " " << r.text; }

// Runs one decoder and reports how it ended: a normal return gives status 0 with no text, an
// HttpException gives its own status and message. A ValidationException becomes 400 with a fixed
// marker, so the tests pin that violations were raised but not their wording. Other exceptions
// pass through and fail the test.
Refusal refusalOf(const std::function<void(const HttpRequest&)>& decode, const std::string& body,
                  std::optional<std::string> contentType) {
    HttpRequest request;
    request.body = body;
    // Without a value the header stays absent, which the decoders accept; that differs from
    // sending a wrong type.
    if (contentType) request.headers.set("Content-Type", *contentType);
    try {
        decode(request);
        return {};
    } catch (const platform::HttpException& e) {
        return {e.status(), e.what()};
    } catch (const platform::ValidationException&) {
        return {400, "(violations)"};
    }
}

struct Case {
    const char* body;
    std::optional<std::string> contentType;
    Refusal led;  // the LED commands, and the Wi-Fi and health routes that read their list
    Refusal setup;  // getconfigs
};

const std::string kList = R"({"controllers":[{"hostname":"lamp"}]})";

// The texts each route answers a body it cannot take with.
TEST(RequestBodyTexts, ControllerListRoutes) {
    const Refusal required{400, "Request body is required"};
    const Refusal notJson{400, "Request body is not valid JSON"};
    const Refusal nullEntry{400, "controllers array must not contain null entries"};
    const Refusal violations{400, "(violations)"};
    // The rows also fix the order of the checks. An empty body sent as text/plain gives 415, not
    // "Request body is required", so the content type is judged before the body. The literal null
    // counts as a missing body, while {} is a body that fails validation.
    const Case cases[] = {
        {kList.c_str(), std::nullopt, {}, {}},
        {kList.c_str(), "Application/JSON ; charset=utf-8", {}, {}},
        {kList.c_str(),
         "text/plain",
         {415, "Content-Type must be application/json"},
         {415, "Content-Type must be application/json"}},
        {"", "text/plain", {415, "Content-Type must be application/json"}, {415, "Content-Type must be application/json"}},
        {"", std::nullopt, required, required},
        {" \r\n\t", std::nullopt, required, required},
        // JSON white space counts as no body for the LED list; every control character does for getconfigs.
        {"\f", std::nullopt, notJson, required},
        {"\x01 ", std::nullopt, notJson, required},
        {"null", std::nullopt, required, required},
        {" null ", std::nullopt, required, required},
        {"not json", std::nullopt, notJson, notJson},
        {R"({"controllers":[)", std::nullopt, notJson, notJson},
        {R"({"controllers":[{"hostname":"lamp"},null]})", std::nullopt, nullEntry, nullEntry},
        {"{}", std::nullopt, violations, violations},
        {R"({"controllers":[]})", std::nullopt, violations, violations},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(refusalOf([](const HttpRequest& r) { controllers::LedControlResource::decodeRequest(r); }, c.body,
                            c.contentType),
                  c.led);
        EXPECT_EQ(
            refusalOf([](const HttpRequest& r) { ControllerConfigResource::decodeSetupRequest(r); }, c.body, c.contentType),
            c.setup);
    }
}

TEST(RequestBodyTexts, WrongShapesNameTheMember) {
    // All three bodies are valid JSON of the wrong shape: a string for the list, an array at the
    // top, a number for a hostname. They must give a shape error, not the "not valid JSON" text.
    for (const char* body : {R"({"controllers":"lamp"})", "[]", R"({"controllers":[{"hostname":1}]})"}) {
        SCOPED_TRACE(body);
        const auto led =
            refusalOf([](const HttpRequest& r) { controllers::LedControlResource::decodeRequest(r); }, body, std::nullopt);
        const auto setup =
            refusalOf([](const HttpRequest& r) { ControllerConfigResource::decodeSetupRequest(r); }, body, std::nullopt);
        const auto configs = refusalOf([](const HttpRequest& r) { ControllerConfigResource::decodeSetConfigsRequest(r); },
                                       body, std::nullopt);
        for (const auto& r : {led, setup, configs}) {
            EXPECT_EQ(r.status, 400u);
            // A find result of 0 means the text starts with this prefix; what follows it is left
            // open.
            EXPECT_EQ(r.text.rfind("Invalid request body: ", 0), 0u) << r.text;
        }
    }
}

TEST(RequestBodyTexts, SetConfigsRoute) {
    const auto decode = [](const HttpRequest& r) { ControllerConfigResource::decodeSetConfigsRequest(r); };
    // The body parses, so the 415 can only come from the content type. The control character below
    // is treated as blank, as getconfigs does and the LED list does not.
    EXPECT_EQ(refusalOf(decode, R"({"controllers":[]})", "text/html"),
              (Refusal{415, "Content-Type must be application/json"}));
    EXPECT_EQ(refusalOf(decode, "\x01", std::nullopt), (Refusal{400, "Request body is required"}));
    EXPECT_EQ(refusalOf(decode, "null", std::nullopt), (Refusal{400, "Request body is required"}));
    EXPECT_EQ(refusalOf(decode, "{", std::nullopt), (Refusal{400, "Request body is not valid JSON"}));
}

}  // namespace
}  // namespace orv::provisioning
