#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::platform {

// Asynchronous HTTP(S) client on libcurl, driven by one event loop: the remote manifests and
// downloads. HTTPS always checks the server certificate against the system trust store and
// the host name; nothing turns that off. Every exchange has a connection of its own, closed
// when it ends: a peer that sends more than its answer declared would otherwise have the
// surplus read as the next answer on that connection.
class WebClient {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{4000};
        bool followRedirects = false;
        long maxRedirects = 50;
        // A PEM file of further trust anchors, beside the system's; certificate and host checks
        // stay on. Empty: the system trust store only.
        std::string caFile;
    };

    struct Response;
    // Runs once the head of the final answer is in (redirects already followed), before any of
    // its body is handed on. A non-empty result refuses the answer: the transfer is abandoned
    // and the result becomes the error. It may change the body limit (nothing: no limit).
    using HeadCheck = std::function<std::string(const Response& head, std::optional<std::size_t>& maxBodyBytes)>;

    struct Request {
        std::string method = "GET";
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers = {};
        std::optional<std::string> body = std::nullopt;
        // Whole exchange; 0: no limit beyond the connect time-out.
        std::chrono::milliseconds timeout{0};
        // Longer answers fail, counted while receiving; 0: no limit.
        std::size_t maxBodyBytes = 0;
        // Fails the transfer when no byte arrives for this long (after the connect); 0: off.
        std::chrono::milliseconds idleTimeout{0};
        // Only "https", for the request and every redirect.
        bool httpsOnly = false;
        // A redirect may not lead to a loopback, link-local or unspecified address (checked on
        // each address connected to, after name resolution): a remote peer must not make the
        // bridge fetch from services that listen on its own host. The first address is the
        // caller's.
        bool noLocalRedirects = false;
        // Override the client's redirect options for this request.
        std::optional<bool> followRedirects = std::nullopt;
        std::optional<long> maxRedirects = std::nullopt;
        // The body is written to this open descriptor (not closed, not truncated) instead of
        // being collected; a failed write fails the transfer. -1: off.
        int bodyFd = -1;
        HeadCheck headCheck = {};
    };

    struct Response {
        long status = 0;
        std::vector<std::pair<std::string, std::string>> headers;  // of the last answer, in order
        std::string body;  // empty when streamed
        std::string effectiveUrl;
        std::string error;  // empty on success (any HTTP status)
        bool tooLarge = false;  // the body passed maxBodyBytes while it came in
        bool ok() const { return error.empty(); }
        std::optional<std::string> header(std::string_view name) const;
    };

    using Done = std::function<void(Response)>;
    // Gets each piece of the body as it arrives, on the client's event loop; must not block.
    // Returning false aborts the transfer.
    using Chunk = std::function<bool(std::string_view)>;

    WebClient(const boost::asio::any_io_executor& executor, Options options);
    ~WebClient();
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // `done` runs once, on the client's event loop. With `chunk` the body is handed over piece by
    // piece instead of being collected. Returns the transfer's id for cancel().
    std::uint64_t send(Request request, Done done, Chunk chunk = {});
    // Abandons the transfer (its `done` gets the error "Cancelled"); nothing when it has ended.
    void cancel(std::uint64_t id);

    template <typename Token>
    auto asyncSend(Request request, Token&& token) {
        return boost::asio::async_initiate<Token, void(Response)>(
            [this](auto handler, Request r) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                send(std::move(r), [shared](Response resp) {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    boost::asio::post(ex, [shared, resp = std::move(resp)]() mutable { (*shared)(std::move(resp)); });
                });
            },
            token, std::move(request));
    }

    template <typename Token>
    auto asyncStream(Request request, Chunk chunk, Token&& token) {
        return boost::asio::async_initiate<Token, void(Response)>(
            [this](auto handler, Request r, Chunk c) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                send(
                    std::move(r),
                    [shared](Response resp) {
                        auto ex = boost::asio::get_associated_executor(*shared);
                        boost::asio::post(ex, [shared, resp = std::move(resp)]() mutable { (*shared)(std::move(resp)); });
                    },
                    std::move(c));
            },
            token, std::move(request), std::move(chunk));
    }

    const Options& options() const { return options_; }
    // Refuses new requests and ends those in progress, without waiting for them.
    void close();

    struct Impl;

private:
    Options options_;
    std::shared_ptr<Impl> impl_;
    std::atomic<std::uint64_t> nextId_{1};
};

}  // namespace orv::platform
