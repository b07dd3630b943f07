#pragma once
// One keep-alive client connection to the bridge, used by one caller at a time.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv::bench {

class BridgeConnection {
public:
    struct Reply {
        unsigned status = 0;
        std::string body;
        std::chrono::steady_clock::time_point receivedAt;  // the whole reply read
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Room for a whole fan-out reply at once: the reply is read in one or two reads, not in a
    // series of small ones that each go through the loop.
    BridgeConnection(boost::asio::any_io_executor ex, std::uint16_t port) : stream_(std::move(ex)), port_(port) {
        buffer_.reserve(64 * 1024);
    }

    boost::asio::awaitable<bool> connect() {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        stream_.expires_after(std::chrono::seconds(10));
        co_await stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
        connected_ = true;
        co_return true;
    }

    // Nothing when the exchange failed; a reused connection that the bridge had closed is opened
    // once more before giving up.
    boost::asio::awaitable<std::optional<Reply>> send(boost::beast::http::verb method, std::string target, std::string body,
                                                      Headers headers) {
        namespace beast = boost::beast;
        namespace http = beast::http;
        http::request<http::string_body> req{method, "/Orventis-Bridge/" + target, 11};
        req.set(http::field::host, "127.0.0.1");
        for (auto& [k, v] : headers) req.set(k, v);
        req.body() = std::move(body);
        req.prepare_payload();
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = connected_;
            if (!connected_ && !co_await connect()) co_return std::nullopt;
            auto reply = co_await exchange(req);
            if (reply || !reused) co_return reply;
        }
        co_return std::nullopt;
    }

private:
    boost::asio::awaitable<std::optional<Reply>> exchange(
        const boost::beast::http::request<boost::beast::http::string_body>& req) {
        namespace asio = boost::asio;
        namespace beast = boost::beast;
        namespace http = beast::http;
        boost::system::error_code ec;
        stream_.expires_after(std::chrono::seconds(30));
        co_await http::async_write(stream_, req, asio::redirect_error(asio::use_awaitable, ec));
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        if (!ec) co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            close();
            co_return std::nullopt;
        }
        const auto receivedAt = std::chrono::steady_clock::now();
        auto res = parser.release();
        if (!res.keep_alive()) close();
        co_return Reply{res.result_int(), std::move(res.body()), receivedAt};
    }

    void close() {
        boost::system::error_code ignored;
        stream_.socket().close(ignored);
        buffer_.clear();
        connected_ = false;
    }

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::uint16_t port_;
    bool connected_ = false;
};

}  // namespace orv::bench
