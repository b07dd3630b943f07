#pragma once
#include <string>
#include <string_view>

namespace orv::test {

// Standard base64 with padding.
std::string base64(std::string_view raw);
// The value of an "Authorization" header for HTTP Basic credentials.
std::string basicAuth(std::string_view user, std::string_view password);

}  // namespace orv::test
