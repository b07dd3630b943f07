/*
 * Encodes text with libsodium and builds the HTTP Basic header value on top of it.
 */
#include "support/Base64.hpp"

#include <sodium.h>

#include <cstring>

namespace orv::test {

std::string base64(std::string_view raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // libsodium's length includes the terminating zero, which must not stay in the string.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string basicAuth(std::string_view user, std::string_view password) {
    return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

}  // namespace orv::test
