/*
 * Pins the exact JSON text sent for validation errors and the small object that holds an error
 * text. The first test passes lists of violations to the mapper inside a ValidationException and
 * compares status, content type and body, with no server running. The second checks that object's
 * JSON form, text form and equality.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "platform/http/ConstraintViolationExceptionMapper.hpp"
#include "platform/http/ErrorResponseDTO.hpp"
#include "platform/http/HttpException.hpp"

using orv::platform::ConstraintViolation;
using orv::platform::ConstraintViolationExceptionMapper;
using orv::platform::ErrorResponseDTO;
using orv::platform::ValidationException;

TEST(ConstraintViolationExceptionMapperTest, OneItemPerViolationJoinedInOrder) {
    struct Case {
        const char* name;
        std::vector<ConstraintViolation> violations;
        std::string body;
    };
    // A path is cut to what follows its last dot: setConfigs.arg0.controllers[1].hostname becomes
    // hostname, while controllers has no dot and stays whole. Equal items are not merged, and an
    // empty list or an empty path still gives a 400 with an error member.
    const Case cases[] = {
        {"noViolations", {}, R"({"error":""})"},
        {"pathWithoutDot",
         {{"controllers", "controllers array must not be empty"}},
         R"({"error":"controllers: controllers array must not be empty"})"},
        {"lastSegmentOnly",
         {{"setConfigs.arg0.controllers[1].hostname", "controller hostname must not be blank"}},
         R"({"error":"hostname: controller hostname must not be blank"})"},
        {"twoItems",
         {{"list.controllers[0].hostname", "controller hostname must not be blank"},
          {"list.controllers[2].hostname", "controller hostname must not be blank"}},
         R"({"error":"hostname: controller hostname must not be blank, hostname: controller hostname must not be blank"})"},
        {"emptyPath", {{"", "bad"}}, R"({"error":": bad"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = ConstraintViolationExceptionMapper::toResponse(ValidationException(c.violations));
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(ErrorResponseDTOTest, JsonTextFormAndEquality) {
    const ErrorResponseDTO a{"Request rejected"};
    EXPECT_EQ(boost::json::serialize(a.toJson()), R"({"error":"Request rejected"})");
    EXPECT_EQ(a.toString(), "ErrorResponseDTO[error=Request rejected]");
    EXPECT_EQ(a, ErrorResponseDTO{"Request rejected"});
    // Only the first letter's case differs: the comparison is case-sensitive.
    EXPECT_FALSE(a == ErrorResponseDTO{"request rejected"});
}
