#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "platform/net/WebClient.hpp"

namespace orv::firmware {

// The fetches of the firmware catalogue: a plain GET over HTTPS only (redirects too, never to
// the bridge's own host), without credentials (user-info of the address included), its body
// limit counted while it comes in, waited for on the calling (blocking) thread.
class FirmwareFetch {
public:
    FirmwareFetch() = delete;

    struct Limits {
        std::chrono::milliseconds idle;
        std::chrono::milliseconds wait;
        std::size_t maxBytes;
    };

    // The whole body in memory.
    static platform::WebClient::Response get(platform::WebClient& client, const std::string& url, Limits limits);

    // The body written to `fd` and hashed while it comes in, so the file need not be read back.
    struct Download {
        platform::WebClient::Response response;
        std::string sha256;  // lower-case hexadecimal, of every byte written
    };
    // The transfer has ended when this returns, so the caller may close `fd`.
    static Download download(platform::WebClient& client, const std::string& url, Limits limits, int fd);

    // 400 "Invalid firmware URL" for an address that does not parse, else `message` unless the
    // scheme is "https" (any letter case).
    static void requireHttpsUrl(const std::string& url, const std::string& message);
    // The address without its user-info: what is requested, logged and written in messages.
    static std::string withoutUserInfo(const std::string& url);
};

}  // namespace orv::firmware
