/*
 * Runs blocking HTTPS transfers on top of a callback-driven web client and prepares the addresses
 * for them. Both fetches build the same restricted request, hand it to the client and park the
 * calling thread on a future until the completion callback fills it. A download also passes a
 * piece callback that writes to the caller's descriptor and feeds a running SHA-256, so the digest
 * is ready when the transfer ends. The callbacks hold their shared state by shared_ptr, not by
 * reference to the waiting stack frame.
 */
#include "firmware/FirmwareFetch.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "firmware/FirmwareBundleException.hpp"
#include "firmware/FirmwareManifestVerifier.hpp"
#include "platform/files/RegularFiles.hpp"

namespace orv::firmware {

using platform::WebClient;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters: std::tolower is undefined for negative values, which a plain
               // char can hold for non-ASCII bytes.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

WebClient::Request requestFor(const std::string& url, const FirmwareFetch::Limits& limits) {
    WebClient::Request request;
    request.url = FirmwareFetch::withoutUserInfo(url);
    request.httpsOnly = true;
    request.noLocalRedirects = true;
    request.idleTimeout = limits.idle;
    request.timeout = limits.wait;
    request.maxBodyBytes = limits.maxBytes;
    return request;
}

// Sends and waits at most `wait`; past it the transfer is cancelled and its end awaited.
WebClient::Response sendAndWait(WebClient& client, WebClient::Request request, std::chrono::milliseconds wait,
                                WebClient::Chunk chunk = {}) {
    // Shared with the completion callback, so a completion arriving after this function has thrown
    // still finds a live promise.
    auto promise = std::make_shared<std::promise<WebClient::Response>>();
    auto future = promise->get_future();
    const auto id = client.send(
        std::move(request), [promise](WebClient::Response r) { promise->set_value(std::move(r)); }, std::move(chunk));
    if (future.wait_for(wait) != std::future_status::ready) {
        // Cancelling comes first, then a bounded wait of up to 10 seconds for the completion. The
        // caller gets the timeout exception even if an answer arrives during that wait.
        client.cancel(id);
        future.wait_for(std::chrono::seconds(10));
        throw std::runtime_error("No complete answer within " + std::to_string(wait.count()) + " ms");
    }
    return future.get();
}

// The pieces of a download as the client's loop hands them over: into the file and the digest.
struct HashingSink {
    int fd;
    crypto_hash_sha256_state state;
    std::string failure;  // why a piece could not be written
};

}  // namespace

WebClient::Response FirmwareFetch::get(WebClient& client, const std::string& url, Limits limits) {
    return sendAndWait(client, requestFor(url, limits), limits.wait);
}

FirmwareFetch::Download FirmwareFetch::download(WebClient& client, const std::string& url, Limits limits, int fd) {
    auto sink = std::make_shared<HashingSink>();
    sink->fd = fd;
    crypto_hash_sha256_init(&sink->state);
    Download out;
    out.response = sendAndWait(client, requestFor(url, limits), limits.wait, [sink](std::string_view piece) {
        // Writing precedes hashing, so a piece that failed to write is never added to the digest.
        // Returning false tells the client to stop, and the reason is kept because the callback
        // has no other way to report it.
        if (!platform::RegularFiles::writeAll(sink->fd, piece)) {
            sink->failure = std::string("Cannot write the body: ") + std::strerror(errno);
            return false;
        }
        crypto_hash_sha256_update(&sink->state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        return true;
    });
    // The local write error replaces whatever the client reported, since it is the actual cause of
    // the broken transfer.
    if (!sink->failure.empty()) out.response.error = sink->failure;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sink->state, digest);
    out.sha256 = FirmwareManifestVerifier::hex(digest, sizeof digest);
    return out;
}

void FirmwareFetch::requireHttpsUrl(const std::string& url, const std::string& message) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) throw FirmwareBundleException(400, "Invalid firmware URL");
    // A relative reference parses successfully but has no scheme, so it ends here with the
    // caller's message, not with the 400 above.
    if (!parsed->has_scheme() || !iequals(parsed->scheme(), "https")) throw FirmwareBundleException(400, message);
}

std::string FirmwareFetch::withoutUserInfo(const std::string& url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (parsed) {
        if (!parsed->has_userinfo()) return url;
        boost::urls::url copy(*parsed);
        copy.remove_userinfo();
        return std::string(copy.buffer());
    }
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto hostEnd = url.find_first_of("/?#", scheme + 3);
    const auto at = url.rfind('@', hostEnd);
    if (at == std::string::npos || at < scheme + 3) return url;
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

}  // namespace orv::firmware
