#pragma once
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv::tools {

// The maker's update server for tests: HTTPS on one loopback address and port, with a
// certificate the test makes (or plain HTTP, to prove that nothing talks to it). Per path it
// answers a manifest or bytes, a redirect, an error, slowly, chunked, endlessly or with a lying
// Content-Length; it records every request it reads. Unknown paths answer 404. One request per
// connection, unless an answer keeps its connection open for the next request.
class FakeUpdateServer {
public:
    struct Route {
        unsigned status = 200;
        std::string body;
        // When set, the body is this many copies of `fillByte` instead (large downloads).
        std::uint64_t fillBytes = 0;
        char fillByte = '\0';
        std::vector<std::pair<std::string, std::string>> headers;
        // Content-Length: the real length unless overridden; none when omitted or chunked.
        std::optional<std::string> contentLength;
        bool omitContentLength = false;
        bool chunked = false;
        std::chrono::milliseconds headDelay{0};  // before anything is sent
        std::chrono::milliseconds pieceDelay{0};  // before each body piece
        std::size_t pieceSize = 64 * 1024;
        // Close after this many body bytes (0: send all).
        std::uint64_t cutAfter = 0;
        // No length, no chunks: pieces of the body (or of fillByte) until the client goes.
        bool endless = false;
        // Blanks appended to the body up to this many bytes (a JSON text of an exact size).
        std::size_t padTo = 0;
        // No "Connection: close": after this answer the next request is read on the connection.
        bool keepAlive = false;
    };

    struct Request {
        std::string method;
        std::string target;  // as sent, with the query
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> header(const std::string& name) const;
    };

    // Listens on address:port at once; throws when it cannot.
    FakeUpdateServer(const std::string& address, std::uint16_t port, const std::string& certFile,
                     const std::string& keyFile);
    // Plain HTTP.
    FakeUpdateServer(const std::string& address, std::uint16_t port);
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    void set(const std::string& path, Route route);
    void clear();
    // "https://address:port" ("http://" when plain)
    std::string baseUrl() const;
    // The paths of the requests read, in order.
    std::vector<std::string> requests() const;
    std::vector<Request> requestLog() const;
    // Connections accepted so far.
    std::size_t connections() const;
    void stop();

    static Route redirect(const std::string& location, unsigned status = 302);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orv::tools
