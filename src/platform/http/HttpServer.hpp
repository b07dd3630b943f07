#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/Executors.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"

namespace orv::platform {

// Decides who the caller is from the request head; runs for every request before routing.
class AuthenticationMechanism {
public:
    virtual ~AuthenticationMechanism() = default;
    virtual std::optional<SecurityIdentity> authenticate(const HttpRequest& request) = 0;
    // Fills a 401 answer (status and headers).
    virtual void challenge(HttpResponse& response) = 0;
};

// Returns an answer to stop the request there, or nothing to let it go on.
using RequestFilter = std::function<std::optional<HttpResponse>(HttpRequest&)>;
// Turns an exception escaping a handler into an answer; nothing = not mine.
using ExceptionMapper = std::function<std::optional<HttpResponse>(const std::exception&)>;

struct HttpServerOptions {
    std::string host = "0.0.0.0";
    std::uint16_t port = 8734;  // 0 picks a free port (tests)
    std::string rootPath = "/Orventis-Bridge/";
    std::chrono::milliseconds idleTimeout{65'000};
    std::chrono::milliseconds readTimeout{10'000};
    std::uint64_t maxBodyBytes = 200ull * 1024 * 1024;
};

// HTTP/1.1 server. Order per request: pre-routing filters (higher priority first, on the
// event loop) -> authentication -> route match (404/405) -> role check (401/403) -> move to
// the operation's thread -> operation filters -> read body -> handler. Nothing before the
// handler reads the body, so refusals never depend on it.
class HttpServer {
public:
    HttpServer(Executors& executors, HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Router& router();
    const HttpServerOptions& options() const;
    void addPreRoutingFilter(int priority, RequestFilter filter);
    void addOperationFilter(int priority, RequestFilter filter);
    void setAuthenticationMechanism(std::shared_ptr<AuthenticationMechanism> mechanism);
    void addExceptionMapper(ExceptionMapper mapper);
    // Serves files at "<root>/<name>" through this function (empty root path -> "index.html").
    using StaticLookup = std::function<std::optional<HttpResponse>(std::string_view name)>;
    void setStaticFiles(StaticLookup lookup);

    // Opens the listener; throws when the address cannot be bound.
    void start();
    // Closes the listener and every connection; returns when they are gone (bounded wait).
    void stop();
    std::uint16_t port() const { return boundPort_; }

    struct Impl;

private:
    // Shared with every connection, so a connection that outlives stop() never sees freed state.
    std::shared_ptr<Impl> impl_;
    std::uint16_t boundPort_ = 0;
};

}  // namespace orv::platform
