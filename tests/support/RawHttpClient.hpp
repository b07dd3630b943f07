#pragma once
// The one HTTP/1.1 client of the tests: sends bytes exactly as given over one TCP connection
// and parses what comes back, so tests can speak malformed or partial HTTP too.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace orv::test {

struct RawResponse {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool keepAlive = false;
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
    boost::json::value json() const;  // throws when the body is no JSON
};

class RawHttpClient {
public:
    // Connects at once, from `localAddress` when one is given (a loopback address: the server
    // then sees that peer); throws when nothing accepts.
    explicit RawHttpClient(unsigned short port, std::string host = "127.0.0.1", std::string localAddress = "");

    void send(const std::string& bytes);
    // Reads one response; nothing when the peer closed or nothing came within the timeout.
    std::optional<RawResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<RawResponse> roundTrip(const std::string& bytes,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closed the connection (reads EOF) within the timeout.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // A whole request with Host and, for a body or a method that carries one, Content-Length.
    static std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                               const std::map<std::string, std::string>& headers = {});

private:
    // Runs the io_context until `done` or the timeout; cancels what is left on time-out.
    bool runUntil(const bool& done, std::chrono::milliseconds timeout);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buf_;
};

}  // namespace orv::test
