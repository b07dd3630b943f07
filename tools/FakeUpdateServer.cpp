/*
 * Runs a scripted HTTP/1.1 server on one background thread, with each session a coroutine on the
 * same event loop. A connection goes from acceptLoop to session, which adds the TLS handshake
 * unless the server is plain, then to serve, where routeFor logs each request and picks the route
 * that answer writes out. Routes, the request log and the connection count are shared with the
 * calling threads under one mutex; address, port and plain are set before the thread starts and
 * are read without it. The thread must be joined through stop before Impl is destroyed.
 */
#include "FakeUpdateServer.hpp"

// Asio's TLS part, compiled here: only the test peers use it (the bridge's HTTPS is libcurl).
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>

namespace orv::tools {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

struct FakeUpdateServer::Impl {
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::unique_ptr<asio::io_context> ioPtr = std::make_unique<asio::io_context>();
    asio::io_context& io = *ioPtr;
    std::optional<tcp::acceptor> acceptor{std::in_place, io};
    std::string address;
    std::uint16_t port = 0;
    bool plain = false;
    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    std::vector<Request> seen;
    std::size_t accepted = 0;
    std::thread thread;

    // Pending sessions go with the event loop, while the TLS context they use still exists.
    ~Impl() {
        // The acceptor needs a live io_context, so it goes first. Destroying the io_context then
        // destroys the suspended coroutines with their sockets; io dangles from here on.
        acceptor.reset();
        ioPtr.reset();
    }

    // Logs the request before the lookup, so one that gets a 404 is recorded too. The query is cut
    // off for the lookup only: "/a?x=1" finds the route "/a". The route is returned as a copy, so
    // set or clear cannot change an answer already being sent.
    std::optional<Route> routeFor(const http::request<http::string_body>& req) {
        Request r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        const std::string path = r.target.substr(0, r.target.find('?'));
        std::lock_guard lock(mutex);
        seen.push_back(std::move(r));
        if (auto it = routes.find(path); it != routes.end()) return it->second;
        return std::nullopt;
    }

    static asio::awaitable<void> pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) co_return;
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    // An explicit contentLength is written whatever the other options say, even beside chunked;
    // omitContentLength, chunked and endless suppress only the computed one.
    static std::string head(const Route& r, std::uint64_t length) {
        std::string h = "HTTP/1.1 " + std::to_string(r.status) + " Fake\r\n";
        if (!r.keepAlive) h += "Connection: close\r\n";
        for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
        if (r.chunked) h += "Transfer-Encoding: chunked\r\n";
        if (r.contentLength) h += "Content-Length: " + *r.contentLength + "\r\n";
        else if (!r.omitContentLength && !r.chunked && !r.endless) h += "Content-Length: " + std::to_string(length) + "\r\n";
        return h + "\r\n";
    }

    // Has no normal return: it ends when a write throws because the client has gone, which session
    // catches, or when the event loop is destroyed.
    template <typename S>
    static asio::awaitable<void> endlessly(S& s, const Route& r) {
        const std::string piece = r.fillBytes || r.body.empty() ? std::string(r.pieceSize, r.fillByte) : r.body;
        for (;;) {
            co_await pause(r.pieceDelay);
            co_await asio::async_write(s, asio::buffer(piece), asio::use_awaitable);
        }
    }

    template <typename S>
    static asio::awaitable<void> answer(S& s, Route r) {
        co_await pause(r.headDelay);
        // Pads before the length is taken, so the computed Content-Length counts the blanks.
        if (r.body.size() < r.padTo) r.body.append(r.padTo - r.body.size(), ' ');
        const std::uint64_t length = r.fillBytes ? r.fillBytes : r.body.size();
        co_await asio::async_write(s, asio::buffer(head(r, length)), asio::use_awaitable);
        if (r.endless) co_await endlessly(s, r);
        // cutAfter does not lower the announced length: a 10-byte body with cutAfter 6 and
        // pieceSize 4 announces 10 by default, then sends 4 and 2 bytes. pieceSize must be above
        // zero, or sent never advances.
        const std::uint64_t limit = r.cutAfter ? std::min(r.cutAfter, length) : length;
        std::string piece;
        for (std::uint64_t sent = 0; sent < limit;) {
            co_await pause(r.pieceDelay);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.pieceSize, limit - sent));
            piece = r.fillBytes ? std::string(n, r.fillByte) : r.body.substr(sent, n);
            // The chunk size is in hex, so 65536 bytes go out under "10000". sent counts body
            // bytes only, not this framing.
            if (r.chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", n);
                piece = size + piece + "\r\n";
            }
            co_await asio::async_write(s, asio::buffer(piece), asio::use_awaitable);
            sent += n;
        }
        // Without the final empty chunk the client can tell that a cut body is incomplete.
        if (r.chunked && !r.cutAfter)
            co_await asio::async_write(s, asio::buffer(std::string("0\r\n\r\n")), asio::use_awaitable);
    }

    template <typename S>
    asio::awaitable<void> serve(S& s) {
        // Lives across requests, because a read may already take in bytes of the next one.
        boost::beast::flat_buffer buffer;
        for (bool again = true; again;) {
            http::request<http::string_body> req;
            co_await http::async_read(s, buffer, req, asio::use_awaitable);
            Route notFound;
            notFound.status = 404;
            notFound.body = "not found";
            const auto route = routeFor(req);
            again = route && route->keepAlive;
            co_await answer(s, route ? *route : notFound);
        }
        boost::system::error_code ec;
        s.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            if (plain) {
                co_await serve(socket);
                co_return;
            }
            Stream s(std::move(socket), tls);
            co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_await serve(s);
        } catch (const std::exception&) {
            // The client went away or refused the certificate.
        }
    }

    // Takes a numeric IP address, not a host name. With wanted 0 the system picks the port, so
    // port is read back from the bound socket.
    void listen(std::uint16_t wanted) {
        const tcp::endpoint ep(asio::ip::make_address(address), wanted);
        acceptor->open(ep.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(ep);
        acceptor->listen();
        port = acceptor->local_endpoint().port();
        // Queued before the thread starts: run returns at once when the io_context has no work.
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                try {
                    co_await acceptLoop();
                } catch (const std::exception&) {
                }
            },
            asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    // Each session is spawned rather than awaited, so a slow route does not hold up other
    // connections. A failed accept throws and ends the loop for good.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

FakeUpdateServer::FakeUpdateServer(const std::string& address, std::uint16_t port, const std::string& certFile,
                                   const std::string& keyFile)
    : impl_(std::make_shared<Impl>()) {
    impl_->address = address;
    // Certificate and key are loaded before listen, since a handshake can begin as soon as the
    // thread runs.
    impl_->tls.use_certificate_chain_file(certFile);
    impl_->tls.use_private_key_file(keyFile, asio::ssl::context::pem);
    impl_->listen(port);
}

FakeUpdateServer::FakeUpdateServer(const std::string& address, std::uint16_t port) : impl_(std::make_shared<Impl>()) {
    impl_->address = address;
    impl_->plain = true;
    impl_->listen(port);
}

FakeUpdateServer::~FakeUpdateServer() { stop(); }

// Does nothing once the thread is joined, so the destructor may follow an explicit call. Pending
// sessions are left suspended, and the log stays readable.
void FakeUpdateServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->io.stop();
    impl_->thread.join();
}

// Replaces an earlier route for the path. Give the path without a query, as routeFor strips it.
void FakeUpdateServer::set(const std::string& path, Route route) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(route);
}

// The connection count is kept.
void FakeUpdateServer::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
    impl_->seen.clear();
}

std::string FakeUpdateServer::baseUrl() const {
    return (impl_->plain ? "http://" : "https://") + impl_->address + ":" + std::to_string(impl_->port);
}

std::vector<std::string> FakeUpdateServer::requests() const {
    std::vector<std::string> paths;
    // requestLog takes the lock itself; holding the mutex here as well would deadlock.
    for (const auto& r : requestLog()) paths.push_back(r.target.substr(0, r.target.find('?')));
    return paths;
}

std::size_t FakeUpdateServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::vector<FakeUpdateServer::Request> FakeUpdateServer::requestLog() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// Names compare without regard to case; of repeated headers the first is returned.
std::optional<std::string> FakeUpdateServer::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (boost::beast::iequals(k, name)) return v;
    return std::nullopt;
}

FakeUpdateServer::Route FakeUpdateServer::redirect(const std::string& location, unsigned status) {
    Route r;
    r.status = status;
    r.headers = {{"Location", location}};
    return r;
}

}  // namespace orv::tools
