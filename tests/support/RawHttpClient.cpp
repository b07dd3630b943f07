/*
 * Sends hand-written bytes over one TCP connection and parses the HTTP responses, so a test
 * controls exactly what goes out. The connection is made in the constructor and can serve several
 * exchanges. Sending and connecting block without a limit; waiting for a response or a close
 * starts an asynchronous operation and gives runUntil() a bounded time to finish it.
 */
#include "support/RawHttpClient.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <cctype>

namespace orv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string RawResponse::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

boost::json::value RawResponse::json() const { return boost::json::parse(body); }

RawHttpClient::RawHttpClient(unsigned short port, std::string host, std::string localAddress) : socket_(io_) {
    const asio::ip::tcp::endpoint remote{asio::ip::make_address(host), port};
    // Binding needs an open socket and must come before connect. Port 0 leaves the choice of the
    // local port to the kernel.
    if (!localAddress.empty()) {
        socket_.open(remote.protocol());
        socket_.bind({asio::ip::make_address(localAddress), 0});
    }
    socket_.connect(remote);
    socket_.set_option(asio::ip::tcp::no_delay(true));
}

void RawHttpClient::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

bool RawHttpClient::runUntil(const bool& done, std::chrono::milliseconds timeout) {
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this.
    io_.restart();
    io_.run_for(timeout);
    if (done) return true;
    // The pending handler refers to local variables of the caller. Cancelling and then running the
    // context until it is idle makes sure the handler has finished before those go out of scope.
    socket_.cancel();
    io_.restart();
    io_.run();
    return false;
}

std::optional<RawResponse> RawHttpClient::read(std::chrono::milliseconds timeout) {
    http::response_parser<http::string_body> p;
    // Raises the limit to 1 GiB, since Beast's default would reject large response bodies.
    p.body_limit(1ull << 30);
    boost::system::error_code ec;
    bool done = false;
    http::async_read(socket_, buf_, p, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!runUntil(done, timeout) || ec) return std::nullopt;
    RawResponse r;
    auto& m = p.get();
    r.status = m.result_int();
    for (auto& f : m) {
        std::string n(f.name_string());
        // Names are stored in lower case, so look up "content-type", not "Content-Type". Of a
        // repeated field the last value stays.
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[n] = std::string(f.value());
    }
    r.body = m.body();
    r.keepAlive = m.keep_alive();
    return r;
}

std::optional<RawResponse> RawHttpClient::roundTrip(const std::string& bytes, std::chrono::milliseconds timeout) {
    send(bytes);
    return read(timeout);
}

bool RawHttpClient::closedByPeer(std::chrono::milliseconds timeout) {
    char c;
    boost::system::error_code ec;
    bool done = false;
    // A byte that arrives instead of the close is consumed, and the answer is false, as it is
    // after a timeout.
    socket_.async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!runUntil(done, timeout)) return false;
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string RawHttpClient::request(const std::string& method, const std::string& target, const std::string& body,
                                   const std::map<std::string, std::string>& headers) {
    std::string s = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (auto& [k, v] : headers) s += k + ": " + v + "\r\n";
    // These methods announce their length even with an empty body, as "Content-Length: 0"; a GET
    // without a body sends no such line.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n" + body;
    return s;
}

}  // namespace orv::test
