#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/BodyBudget.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"
#include "platform/runtime/Executors.hpp"

namespace orv::platform {

// Decides who the caller is from the request head; runs for every request before routing.
class AuthenticationMechanism {
public:
    virtual ~AuthenticationMechanism() = default;
    virtual std::optional<SecurityIdentity> authenticate(const HttpRequest& request) = 0;
    // Fills a 401 answer (status and headers).
    virtual void challenge(HttpResponse& response) = 0;
};

// Turns an exception escaping a handler into an answer; nothing = not mine.
using ExceptionMapper = std::function<std::optional<HttpResponse>(const std::exception&)>;

// The listener could not be opened; the text names the port and how to choose another.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpServerOptions {
    std::string host = "0.0.0.0";
    std::uint16_t port = 8734;  // 0 picks a free port (tests)
    std::string rootPath = "/Orventis-Bridge/";
    std::chrono::milliseconds idleTimeout{65'000};
    // How long a new connection may stay silent before its first request begins; after a
    // request the idle time-out applies.
    std::chrono::milliseconds firstByteTimeout{5'000};
    std::chrono::milliseconds readTimeout{10'000};
    std::uint64_t maxBodyBytes = 200ull * 1024 * 1024;  // caps every route's own bound
    // Client connections open at once, so that descriptors stay for controller exchanges, the
    // configuration and the log files. A newcomer past it (or past the cap of its address)
    // takes the place of the connection that has waited longest for a request; it is closed
    // on arrival only when every one of them is busy with a request.
    // 0: derived from the process's descriptor limit at start().
    std::size_t maxConnections = 0;
    // Client connections from one address, so that one host cannot take every place.
    // 0: a quarter of maxConnections.
    std::size_t maxConnectionsPerPeer = 0;
    // Bytes of buffered request bodies held at once by all connections together: a request
    // past it waits before its body is read. Streamed bodies go to files and are not counted.
    std::uint64_t maxBufferedBodyBytes = 32ull * 1024 * 1024;
    // How long the accept loop rests after running out of descriptors (EMFILE, ENFILE).
    std::chrono::milliseconds acceptPause{100};
    // Accept failures are logged at most once per interval, with their count.
    std::chrono::milliseconds acceptLogInterval{10'000};
};

// HTTP/1.1 server. Order per request: pre-routing filters (higher priority first, on the
// event loop) -> authentication -> route match (404/405) -> role check (401/403) -> the
// route's filters, on its thread -> the route's body bound (413) -> read body -> handler, on
// the route's thread. Nothing before the handler reads the body, so refusals never depend on it.
class HttpServer {
public:
    HttpServer(Executors& executors, HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Router& router();
    const HttpServerOptions& options() const;
    void addPreRoutingFilter(int priority, RequestFilter filter);
    void setAuthenticationMechanism(std::shared_ptr<AuthenticationMechanism> mechanism);
    void addExceptionMapper(ExceptionMapper mapper);
    // Serves files at "<root>/<name>" through this function (empty root path -> "index.html").
    using StaticLookup = std::function<std::optional<HttpResponse>(std::string_view name)>;
    void setStaticFiles(StaticLookup lookup);

    // Opens the listener; throws ListenError when the address cannot be bound.
    void start();
    // Binds the address once and lets it go: the text start() would fail with, if any.
    static std::optional<std::string> listenFailure(const HttpServerOptions& options);
    // Closes the listener and every connection; returns when they are gone (bounded wait).
    void stop();
    std::uint16_t port() const { return boundPort_; }

    // Raises the soft limit of open descriptors to the hard limit; returns the soft limit then
    // in force. Called once at process start.
    static std::uint64_t raiseDescriptorLimit();
    // Client connections allowed under a descriptor limit: what is left after the reserve.
    static std::size_t connectionCapFor(std::uint64_t descriptorLimit);
    // Connections allowed from one address under a total cap.
    static std::size_t peerCapFor(std::size_t connectionCap);

    // Buffered bodies held now and requests waiting to read theirs.
    BodyBudget::Figures bufferedBodies() const;

    struct Impl;

private:
    // Shared with every connection, so a connection that outlives stop() never sees freed state.
    std::shared_ptr<Impl> impl_;
    std::uint16_t boundPort_ = 0;
};

}  // namespace orv::platform
