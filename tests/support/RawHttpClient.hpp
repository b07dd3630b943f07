#pragma once
// A deliberately plain HTTP/1.1 client for tests: sends bytes exactly as given over one TCP
// connection and parses what comes back, so tests can speak malformed or partial HTTP too.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

class RawHttpClient {
public:
    explicit RawHttpClient(unsigned short port, std::string host = "127.0.0.1") : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address(host), port});
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    }

    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // Reads one response; nothing when the peer closed or nothing came within the timeout.
    std::optional<RawResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> p;
        p.body_limit(1ull << 30);
        boost::system::error_code ec;
        bool done = false;
        http::async_read(socket_, buf_, p, [&](boost::system::error_code e, std::size_t) { ec = e; done = true; });
        io_.restart();
        io_.run_for(timeout);
        if (!done) {
            socket_.cancel();
            io_.restart();
            io_.run();
            return std::nullopt;
        }
        if (ec) return std::nullopt;
        RawResponse r;
        auto& m = p.get();
        r.status = m.result_int();
        for (auto& f : m) {
            std::string n(f.name_string());
            for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[n] = std::string(f.value());
        }
        r.body = m.body();
        r.keepAlive = m.keep_alive();
        return r;
    }

    std::optional<RawResponse> roundTrip(const std::string& bytes) {
        send(bytes);
        return read();
    }

    // True when the server closed the connection (reads EOF) within the timeout.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        char c;
        boost::system::error_code ec;
        bool done = false;
        socket_.async_read_some(boost::asio::buffer(&c, 1), [&](boost::system::error_code e, std::size_t) { ec = e; done = true; });
        io_.restart();
        io_.run_for(timeout);
        if (!done) {
            socket_.cancel();
            io_.restart();
            io_.run();
            return false;
        }
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    // Convenience: a whole request with Content-Length.
    static std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                               const std::map<std::string, std::string>& headers = {}) {
        std::string s = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        for (auto& [k, v] : headers) s += k + ": " + v + "\r\n";
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
            s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        s += "\r\n" + body;
        return s;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buf_;
};

}  // namespace orv::test
