#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "platform/http/HttpResponse.hpp"

namespace orv::controllers {

// The answer of one legacy relay request while it is being built. Made per request and
// confined to it.
class ApiV1Response {
public:
    static constexpr const char* kTextContentType = "text/plain;charset=UTF-8";

    ApiV1Response() = default;
    ApiV1Response(std::int32_t statusCode, std::string body) : statusCode_(statusCode), body_(std::move(body)) {}

    std::int32_t getStatusCode() const { return statusCode_; }
    void setStatusCode(std::int32_t statusCode) { statusCode_ = statusCode; }
    const std::map<std::string, std::string>& getHeaders() const { return headers_; }
    void setHeaders(std::map<std::string, std::string> headers) { headers_ = std::move(headers); }
    const std::string& getBody() const { return body_; }
    void setBody(std::string body) { body_ = std::move(body); }
    // Media type of the answer; plain text unless a refusal says otherwise.
    const std::string& getContentType() const { return contentType_; }
    void setContentType(std::string contentType) { contentType_ = std::move(contentType); }

    // Puts one header, replacing an earlier value of the same name.
    void addHeader(std::string name, std::string value) { headers_[std::move(name)] = std::move(value); }

    platform::HttpResponse toHttpResponse() const;

private:
    std::int32_t statusCode_ = 0;
    std::map<std::string, std::string> headers_;
    std::string body_;
    std::string contentType_ = kTextContentType;
};

}  // namespace orv::controllers
