#include "platform/http/HttpServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <unordered_map>

#include "platform/http/HttpException.hpp"
#include "platform/log/Logger.hpp"

namespace orv::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

const Logger& log() {
    static const Logger& l = Logger::get("io.http.HttpServer");
    return l;
}

constexpr std::size_t kHeaderLimit = 64 * 1024;

// Resolves "." and ".." segments of a path that starts with "/"; keeps a trailing slash.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> segs;
    std::size_t i = 1;
    for (;;) {
        std::size_t j = path.find('/', i);
        segs.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    std::vector<std::string_view> out;
    bool endSlash = false;
    for (std::size_t k = 0; k < segs.size(); ++k) {
        const bool last = k + 1 == segs.size();
        if (segs[k] == "." || segs[k] == "..") {
            if (segs[k] == ".." && !out.empty()) out.pop_back();
            endSlash = last;
            continue;
        }
        out.push_back(segs[k]);
        endSlash = false;
    }
    std::string r;
    for (auto seg : out) {
        r += '/';
        r += seg;
    }
    if (endSlash || r.empty()) r += '/';
    return r;
}

std::string decodeQueryComponent(std::string_view s) {
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return Router::percentDecode(plus);
}

constexpr std::uint64_t kDrainLimit = 1024 * 1024;

bool expectsContinue(const http::request_parser<http::empty_body>& p) {
    auto it = p.get().find(http::field::expect);
    return it != p.get().end() && beast::iequals(it->value(), "100-continue");
}

bool hasBody(const http::request_parser<http::empty_body>& p) {
    if (p.chunked()) return true;
    auto len = p.content_length();
    return len && *len > 0;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Executors& executors;
    HttpServerOptions options;
    Router router;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::pair<int, RequestFilter>> preFilters;
    std::vector<std::pair<int, RequestFilter>> opFilters;
    std::shared_ptr<AuthenticationMechanism> auth;
    std::vector<ExceptionMapper> mappers;
    StaticLookup statics;
    std::string rootWithSlash;

    std::mutex connMutex;
    std::condition_variable connCv;
    std::unordered_map<std::uint64_t, std::weak_ptr<beast::tcp_stream>> connections;
    std::uint64_t nextConnId = 0;
    std::atomic<bool> stopping{false};

    Impl(Executors& e, HttpServerOptions o) : executors(e), options(std::move(o)) {}

    static awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
    // `self` keeps this alive for as long as the connection lasts.
    awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket socket);
    awaitable<HttpResponse> process(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& head, HttpRequest& req,
                                    bool& bodyConsumed, bool& mustClose);
    HttpResponse mapException(const std::exception& e);
    awaitable<bool> drain(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                          http::request_parser<http::empty_body>& head);
    bool fillRequest(const http::request_parser<http::empty_body>& head, HttpRequest& req, const tcp::endpoint& peer);
};

HttpServer::HttpServer(Executors& executors, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(executors, std::move(options))) {
    const auto& options_ = impl_->options;
    impl_->rootWithSlash = options_.rootPath.empty() ? "/" : options_.rootPath;
    if (impl_->rootWithSlash.back() != '/') impl_->rootWithSlash += '/';
    if (impl_->rootWithSlash.front() != '/') impl_->rootWithSlash.insert(0, "/");
}

HttpServer::~HttpServer() { stop(); }

Router& HttpServer::router() { return impl_->router; }
const HttpServerOptions& HttpServer::options() const { return impl_->options; }

void HttpServer::addPreRoutingFilter(int priority, RequestFilter filter) {
    impl_->preFilters.emplace_back(priority, std::move(filter));
    std::stable_sort(impl_->preFilters.begin(), impl_->preFilters.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
}

void HttpServer::addOperationFilter(int priority, RequestFilter filter) {
    impl_->opFilters.emplace_back(priority, std::move(filter));
    std::stable_sort(impl_->opFilters.begin(), impl_->opFilters.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
}

void HttpServer::setAuthenticationMechanism(std::shared_ptr<AuthenticationMechanism> mechanism) {
    impl_->auth = std::move(mechanism);
}

void HttpServer::addExceptionMapper(ExceptionMapper mapper) { impl_->mappers.push_back(std::move(mapper)); }

void HttpServer::setStaticFiles(StaticLookup lookup) { impl_->statics = std::move(lookup); }

void HttpServer::start() {
    const auto& options_ = impl_->options;
    auto& loop = impl_->executors.eventLoop(0);
    auto addr = asio::ip::make_address(options_.host);
    auto acc = std::make_unique<tcp::acceptor>(loop);
    tcp::endpoint ep(addr, options_.port);
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen(asio::socket_base::max_listen_connections);
    boundPort_ = acc->local_endpoint().port();
    impl_->acceptor = std::move(acc);
    asio::co_spawn(loop, Impl::acceptLoop(impl_), asio::detached);
    log().info("Listening on http://{}:{}", options_.host, boundPort_);
}

void HttpServer::stop() {
    if (!impl_ || impl_->stopping.exchange(true)) return;
    if (impl_->acceptor) {
        std::promise<void> closed;
        auto fut = closed.get_future();
        asio::post(impl_->acceptor->get_executor(), [this, &closed] {
            boost::system::error_code ec;
            impl_->acceptor->close(ec);
            closed.set_value();
        });
        fut.wait_for(std::chrono::seconds(2));
    }
    std::vector<std::shared_ptr<beast::tcp_stream>> open;
    {
        std::lock_guard lock(impl_->connMutex);
        for (auto& [id, w] : impl_->connections)
            if (auto s = w.lock()) open.push_back(std::move(s));
    }
    for (auto& s : open) {
        asio::post(s->get_executor(), [s] {
            boost::system::error_code ec;
            s->socket().shutdown(tcp::socket::shutdown_both, ec);
            s->socket().close(ec);
        });
    }
    std::unique_lock lock(impl_->connMutex);
    impl_->connCv.wait_for(lock, std::chrono::seconds(2), [this] { return impl_->connections.empty(); });
}

awaitable<void> HttpServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
        auto& loop = self->executors.nextEventLoop();
        auto [ec, socket] = co_await self->acceptor->async_accept(loop, asio::as_tuple(use_awaitable));
        if (ec) {
            if (self->stopping || ec == asio::error::operation_aborted) co_return;
            log().warn("Accept failed: {}", ec.message());
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, self->session(self, std::move(socket)), asio::detached);
    }
}

bool HttpServer::Impl::fillRequest(const http::request_parser<http::empty_body>& head, HttpRequest& req,
                                   const tcp::endpoint& peer) {
    const auto& msg = head.get();
    req.method = msg.method();
    req.methodText = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers = msg.base();
    const auto addr = peer.address();
    req.remoteAddress = addr.is_v6() && addr.to_v6().is_v4_mapped()
                            ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                            : addr.to_string();
    std::string_view target = req.target;
    if (target.empty() || target.front() != '/') return false;
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    auto frag = rawPath.find('#');
    if (frag != std::string_view::npos) rawPath = rawPath.substr(0, frag);
    req.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    std::string normalized = removeDotSegments(rawPath);
    req.path = Router::percentDecode(normalized);
    if (normalized.compare(0, rootWithSlash.size(), rootWithSlash) == 0)
        req.routePath = normalized.substr(rootWithSlash.size());
    else
        req.routePath.clear();
    req.queryParams.clear();
    std::string_view qs = req.rawQuery;
    while (!qs.empty()) {
        auto amp = qs.find('&');
        std::string_view part = qs.substr(0, amp);
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos)
                req.queryParams.emplace_back(decodeQueryComponent(part), std::string());
            else
                req.queryParams.emplace_back(decodeQueryComponent(part.substr(0, eq)),
                                             decodeQueryComponent(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        qs.remove_prefix(amp + 1);
    }
    return true;
}

HttpResponse HttpServer::Impl::mapException(const std::exception& e) {
    for (auto& m : mappers) {
        if (auto r = m(e)) return std::move(*r);
    }
    if (auto* he = dynamic_cast<const HttpException*>(&e)) return HttpResponse::error(he->status(), he->what());
    if (auto* ve = dynamic_cast<const ValidationException*>(&e)) {
        std::string text;
        for (const auto& v : ve->violations()) {
            if (!text.empty()) text += ", ";
            auto dot = v.path.rfind('.');
            text += (dot == std::string::npos ? v.path : v.path.substr(dot + 1)) + ": " + v.message;
        }
        return HttpResponse::error(400, text);
    }
    log().errorEx(e, "Unhandled failure in request handler");
    return HttpResponse::error(500, "Internal server error");
}

awaitable<HttpResponse> HttpServer::Impl::process(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                  http::request_parser<http::empty_body>& head, HttpRequest& req,
                                                  bool& bodyConsumed, bool& mustClose) {
    for (auto& [prio, f] : preFilters) {
        if (auto r = f(req)) co_return std::move(*r);
    }
    if (auth) req.identity = auth->authenticate(req);

    const bool underRoot = req.path.compare(0, rootWithSlash.size(), rootWithSlash) == 0;
    if (!underRoot) co_return HttpResponse::empty(404);

    Router::Match m = router.match(req.method, req.routePath);
    if (!m.route) {
        if (statics && (req.method == http::verb::get || req.method == http::verb::head)) {
            std::string name = Router::percentDecode(req.routePath);
            if (name.empty()) name = "index.html";
            if (auto r = statics(name)) co_return std::move(*r);
        }
        co_return HttpResponse::empty(m.pathKnown ? 405 : 404);
    }
    const RouteSpec& route = *m.route;
    req.pathParams = std::move(m.params);

    const unsigned denied = route.roles.check(req.identity ? &*req.identity : nullptr);
    if (denied == 401) {
        HttpResponse r = HttpResponse::empty(401);
        if (auth) auth->challenge(r);
        co_return r;
    }
    if (denied) co_return HttpResponse::empty(denied);

    auto runFilters = [this, &req]() -> std::optional<HttpResponse> {
        for (auto& [prio, f] : opFilters) {
            if (auto r = f(req)) return r;
        }
        return std::nullopt;
    };
    std::optional<HttpResponse> filtered;
    try {
        if (route.thread == ThreadKind::Worker) {
            filtered = co_await asio::co_spawn(
                executors.workers(),
                [&]() -> awaitable<std::optional<HttpResponse>> { co_return runFilters(); }, use_awaitable);
        } else {
            filtered = runFilters();
        }
    } catch (const std::exception& e) {
        co_return mapException(e);
    }
    if (filtered) co_return std::move(*filtered);

    // Only now is the body read.
    if (hasBody(head)) {
        if (auto len = head.content_length(); len && *len > options.maxBodyBytes) {
            co_return HttpResponse::error(413, "Request body too large");
        }
        if (expectsContinue(head)) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream.expires_after(options.readTimeout);
            co_await asio::async_write(stream, asio::buffer(kContinue), use_awaitable);
        }
        http::request_parser<http::string_body> bodyParser(std::move(head));
        bodyParser.body_limit(options.maxBodyBytes);
        while (!bodyParser.is_done()) {
            stream.expires_after(options.readTimeout);
            auto [ec, n] = co_await http::async_read_some(stream, buffer, bodyParser, asio::as_tuple(use_awaitable));
            if (ec == http::error::body_limit) {
                mustClose = true;
                co_return HttpResponse::error(413, "Request body too large");
            }
            if (ec) throw boost::system::system_error(ec);
        }
        req.body = bodyParser.release().body();
    }
    bodyConsumed = true;

    try {
        if (route.thread == ThreadKind::Worker) {
            co_return co_await asio::co_spawn(executors.workers(), route.handler(req), use_awaitable);
        }
        co_return co_await route.handler(req);
    } catch (const std::exception& e) {
        co_return mapException(e);
    }
}

awaitable<bool> HttpServer::Impl::drain(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         http::request_parser<http::empty_body>& head) {
    http::request_parser<http::string_body> p(std::move(head));
    p.body_limit(kDrainLimit);
    while (!p.is_done()) {
        stream.expires_after(options.readTimeout);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, p, asio::as_tuple(use_awaitable));
        if (ec) co_return false;
    }
    co_return true;
}

awaitable<void> HttpServer::Impl::session(std::shared_ptr<Impl> self, tcp::socket socket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::uint64_t id;
    {
        std::lock_guard lock(connMutex);
        id = nextConnId++;
        connections.emplace(id, stream);
    }
    struct Release {
        Impl* impl;
        std::uint64_t id;
        ~Release() {
            std::lock_guard lock(impl->connMutex);
            impl->connections.erase(id);
            impl->connCv.notify_all();
        }
    } release{this, id};

    boost::system::error_code peerEc;
    const tcp::endpoint peer = stream->socket().remote_endpoint(peerEc);
    stream->socket().set_option(tcp::no_delay(true), peerEc);
    beast::flat_buffer buffer;
    try {
        for (;;) {
            if (stopping) break;
            // Idle wait for the next request, then the read timeout for the whole head.
            if (buffer.size() == 0) {
                stream->expires_after(options.idleTimeout);
                auto [ec, n] = co_await stream->async_read_some(buffer.prepare(16 * 1024), asio::as_tuple(use_awaitable));
                if (ec) break;
                buffer.commit(n);
            }
            http::request_parser<http::empty_body> head;
            head.header_limit(kHeaderLimit);
            head.body_limit(std::numeric_limits<std::uint64_t>::max());  // judged after the role check
            stream->expires_after(options.readTimeout);
            auto [ec, n] = co_await http::async_read_header(*stream, buffer, head, asio::as_tuple(use_awaitable));
            if (ec) {
                if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
                    break;
                // Malformed request: answer 400 and close.
                http::response<http::string_body> bad{http::status::bad_request, 11};
                bad.set(http::field::content_type, "application/json");
                bad.body() = R"({"error":"Bad request"})";
                bad.keep_alive(false);
                bad.prepare_payload();
                stream->expires_after(options.readTimeout);
                co_await http::async_write(*stream, bad, asio::as_tuple(use_awaitable));
                break;
            }
            stream->expires_never();

            HttpRequest req;
            const bool requestHasBody = hasBody(head);
            const bool keepAlive = head.get().keep_alive();
            const unsigned version = head.get().version();
            const bool isHead = head.get().method() == http::verb::head;
            HttpResponse resp;
            bool bodyConsumed = false;
            bool mustClose = false;
            if (!fillRequest(head, req, peer)) {
                resp = HttpResponse::error(400, "Bad request");
            } else {
                resp = co_await process(*stream, buffer, head, req, bodyConsumed, mustClose);
            }
            bool unreadBody = !bodyConsumed && requestHasBody;
            if (unreadBody && !mustClose && !expectsContinue(head)) {
                // A refused request's body is read and dropped when small, so the connection stays usable.
                auto len = head.content_length();
                if (len && *len <= kDrainLimit) unreadBody = !co_await drain(*stream, buffer, head);
            }
            http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
            if (!resp.contentType.empty()) res.set(http::field::content_type, resp.contentType);
            for (auto& [k, v] : resp.headers) res.insert(k, v);
            res.body() = std::move(resp.body);
            const bool close = !keepAlive || resp.closeConnection || unreadBody || mustClose || stopping;
            res.keep_alive(!close);
            res.prepare_payload();
            if (isHead) res.body().clear();
            stream->expires_after(options.idleTimeout);
            http::response_serializer<http::string_body> sr{res};
            if (isHead) sr.split(true);
            auto [wec, wn] = isHead ? co_await http::async_write_header(*stream, sr, asio::as_tuple(use_awaitable))
                                    : co_await http::async_write(*stream, sr, asio::as_tuple(use_awaitable));
            if (wec || close) break;
        }
    } catch (const std::exception& e) {
        log().debug("Connection ended: {}", e.what());
    }
    boost::system::error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    stream->socket().close(ec);
}

}  // namespace orv::platform
