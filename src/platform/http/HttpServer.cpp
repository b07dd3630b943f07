#include "platform/http/HttpServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/file_body.hpp>

#include <algorithm>
#include <array>
#include <future>
#include <random>

#include "platform/http/ActiveRequest.hpp"
#include "platform/http/ConnectionTable.hpp"
#include "platform/http/RequestWait.hpp"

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
constexpr std::size_t kReadChunk = 16 * 1024;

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

// A v4 peer of a dual-stack listener counts as the v4 address it is.
asio::ip::address plainAddress(const asio::ip::address& a) {
    return a.is_v6() && a.to_v6().is_v4_mapped()
               ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()))
               : a;
}

// Descriptors kept back from client connections: the controller pool's 100 connections, the
// configuration and log files, the event loops' own descriptors, and some slack.
constexpr std::uint64_t kDescriptorReserve = 160;

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The peer went away or took too long: nobody is left to read an answer. A peer that only
// stopped sending mid-body (partial message) may still read one.
bool connectionGone(const boost::system::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The client closed, or sent nothing in time, before its head was complete: nobody to answer.
bool headAbandoned(const boost::system::error_code& ec) {
    return ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
}

// Parses what has already arrived; true when that decided the head (complete, or malformed in
// `ec`), false when more must be read. A head that came whole with the first read then costs no
// turn of the loop.
bool parseArrivedHead(ActiveRequest& ar, boost::system::error_code& ec) {
    while (ar.buffer.size() > 0 && !ar.head.is_header_done()) {
        const std::size_t used = ar.head.put(ar.buffer.data(), ec);
        ar.buffer.consume(used);
        if (ec == http::error::need_more) {
            ec = {};
            return false;
        }
        if (ec) return true;
    }
    return ar.head.is_header_done();
}

HttpResponse badRequest() {
    HttpResponse r = HttpResponse::error(400, "Bad request");
    r.closeConnection = true;
    return r;
}

HttpResponse tooLarge() {
    HttpResponse r = HttpResponse::error(413, "Request body too large");
    r.closeConnection = true;
    return r;
}

std::string randomFileName() {
    static std::atomic<std::uint64_t> counter{0};
    std::random_device rd;
    return fmt::format("body-{:08x}{:08x}-{}.part", rd(), rd(), counter.fetch_add(1));
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Executors& executors;
    HttpServerOptions options;
    Router router;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::pair<int, RequestFilter>> preFilters;
    std::shared_ptr<AuthenticationMechanism> auth;
    std::vector<ExceptionMapper> mappers;
    StaticLookup statics;
    std::string rootWithSlash;

    ConnectionTable connections;
    BodyBudget bodies;
    std::atomic<bool> stopping{false};

    // Accept failures since the last report; touched by the accept loop only.
    struct AcceptReport {
        std::chrono::steady_clock::time_point last{};
        std::uint64_t suppressed = 0;
        bool logged = false;
    } acceptReport;
    void reportAcceptFailure(const std::string& what);

    Impl(Executors& e, HttpServerOptions o) : executors(e), options(std::move(o)), bodies(options.maxBufferedBodyBytes) {}

    static awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
    // The newcomer's place in the table, or nothing when it was refused (and closed).
    std::optional<std::uint64_t> admit(const std::shared_ptr<beast::tcp_stream>& stream, const tcp::endpoint& peer);
    // `self` keeps this alive for as long as the connection lasts.
    awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<beast::tcp_stream> stream, std::uint64_t id,
                            tcp::endpoint peer);
    // Waits for the next request to begin; false when the connection ends instead.
    awaitable<bool> awaitRequest(beast::tcp_stream& stream, RequestWait& wait, beast::flat_buffer& buffer, std::uint64_t id,
                                 bool first);

    // The steps of one request, in order. A step that decides the answer sets it in the
    // request; the steps between it and the write are then skipped.
    // The head and the request made of it; false when the connection ends without an answer.
    awaitable<bool> readHead(ActiveRequest& ar);
    // Pre-routing filters, authentication, route match, role check, the route's filters.
    awaitable<void> routeAndCheck(ActiveRequest& ar);
    // The body within the route's bound, once there is room for it.
    awaitable<void> readBody(ActiveRequest& ar);
    // The handler on the route's thread; the body's file and bytes go as soon as it returns.
    awaitable<void> runHandler(ActiveRequest& ar);
    struct Answered {
        bool keepOpen = false;
        bool lingering = false;  // written while the refused body still comes
    };
    // Writes the answer (its body is moved out) after dropping a small refused body.
    awaitable<Answered> write(ActiveRequest& ar);
    // Shuts the connection down, first taking in some of a refused body still on its way.
    awaitable<void> end(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool lingering);

    // Parts of the steps.
    awaitable<void> refuseMalformedHead(beast::tcp_stream& stream);
    bool fillRequest(const http::request_parser<http::empty_body>& head, HttpRequest& req, const tcp::endpoint& peer);
    std::optional<HttpResponse> preRoute(HttpRequest& req);
    std::optional<HttpResponse> findRoute(ActiveRequest& ar);
    std::optional<HttpResponse> staticOrMissing(const HttpRequest& req, bool pathKnown);
    std::optional<HttpResponse> checkRoles(const ActiveRequest& ar);
    awaitable<std::optional<HttpResponse>> runRouteFilters(ActiveRequest& ar);
    // Nothing when the body is in place; else the answer that ends the request.
    awaitable<std::optional<HttpResponse>> receiveBody(ActiveRequest& ar);
    awaitable<void> sendContinue(ActiveRequest& ar);
    awaitable<std::optional<HttpResponse>> receiveBuffered(ActiveRequest& ar, std::uint64_t limit);
    awaitable<std::optional<HttpResponse>> receiveToFile(ActiveRequest& ar, const std::filesystem::path& directory,
                                                         std::uint64_t limit);
    template <class Body>
    awaitable<std::optional<HttpResponse>> receive(ActiveRequest& ar, http::request_parser<Body>& parser);
    awaitable<bool> drain(ActiveRequest& ar);
    // Runs `work` on the route's thread and comes back to the connection's.
    template <class T>
    awaitable<T> onRouteThread(ThreadKind kind, std::function<awaitable<T>()> work);
    HttpResponse mapException(const std::exception& e);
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

void HttpServer::setAuthenticationMechanism(std::shared_ptr<AuthenticationMechanism> mechanism) {
    impl_->auth = std::move(mechanism);
}

void HttpServer::addExceptionMapper(ExceptionMapper mapper) { impl_->mappers.push_back(std::move(mapper)); }

void HttpServer::setStaticFiles(StaticLookup lookup) { impl_->statics = std::move(lookup); }

namespace {

// One line that names the port and the way to another one, without library internals.
std::string listenFailureText(const HttpServerOptions& options, const boost::system::error_code& ec) {
    const std::string port = std::to_string(options.port);
    const std::string other = "; choose another port with ORVBRIDGEPORT (for example ORVBRIDGEPORT=" +
                              std::to_string(options.port == 65535 ? 8734 : options.port + 1) + ")";
    if (ec == boost::system::errc::address_in_use)
        return "Port " + port + " is already in use by another program (a bridge already running?)" + other;
    if (ec == boost::system::errc::permission_denied)
        return "Port " + port + " may not be opened by this user (ports below 1024 need privileges)" + other;
    return "Cannot listen on " + options.host + ":" + port + ": " + ec.message() + other;
}

// Opens, binds and (when `listen`) listens; the first failure ends it and is left in `ec`.
void openAcceptor(tcp::acceptor& acc, const HttpServerOptions& options, bool listen, boost::system::error_code& ec) {
    const auto addr = asio::ip::make_address(options.host, ec);
    if (ec) return;
    const tcp::endpoint ep(addr, options.port);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec && listen) acc.listen(asio::socket_base::max_listen_connections, ec);
}

}  // namespace

std::optional<std::string> HttpServer::listenFailure(const HttpServerOptions& options) {
    if (options.port == 0) return std::nullopt;
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    openAcceptor(probe, options, false, ec);
    if (!ec) return std::nullopt;
    return listenFailureText(options, ec);
}

void HttpServer::start() {
    const auto& options_ = impl_->options;
    auto& loop = impl_->executors.eventLoop(0);
    auto acc = std::make_unique<tcp::acceptor>(loop);
    boost::system::error_code ec;
    openAcceptor(*acc, options_, true, ec);
    if (ec) throw ListenError(listenFailureText(options_, ec));
    boundPort_ = acc->local_endpoint().port();
    impl_->acceptor = std::move(acc);
    std::size_t cap = options_.maxConnections;
    if (cap == 0) {
        rlimit rl{};
        const std::uint64_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1024;
        cap = connectionCapFor(limit);
    }
    impl_->connections.setLimits({cap, options_.maxConnectionsPerPeer ? options_.maxConnectionsPerPeer : peerCapFor(cap)});
    asio::co_spawn(loop, Impl::acceptLoop(impl_), asio::detached);
    log().info("Listening on http://{}:{}", options_.host, boundPort_);
}

void HttpServer::stop() {
    if (!impl_ || impl_->stopping.exchange(true)) return;
    if (impl_->acceptor) {
        // The closure owns all it touches: it may run after this wait has given up.
        auto closed = std::make_shared<std::promise<void>>();
        auto fut = closed->get_future();
        asio::post(impl_->acceptor->get_executor(), [impl = impl_, closed] {
            boost::system::error_code ec;
            impl->acceptor->close(ec);
            closed->set_value();
        });
        fut.wait_for(std::chrono::seconds(2));
    }
    // Requests waiting for room to read their bodies go on, only to find their sockets closed.
    impl_->bodies.openUp();
    for (auto& s : impl_->connections.streams()) {
        asio::post(s->get_executor(), [s] {
            boost::system::error_code ec;
            s->socket().shutdown(tcp::socket::shutdown_both, ec);
            s->socket().close(ec);
        });
    }
    impl_->connections.waitUntilEmpty(std::chrono::seconds(2));
}

BodyBudget::Figures HttpServer::bufferedBodies() const { return impl_->bodies.figures(); }

std::uint64_t HttpServer::raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : rl.rlim_cur;
}

std::size_t HttpServer::connectionCapFor(std::uint64_t limit) {
    if (limit > 2 * kDescriptorReserve)
        return static_cast<std::size_t>(std::min<std::uint64_t>(limit - kDescriptorReserve, 1u << 30));
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, limit / 2));
}

std::size_t HttpServer::peerCapFor(std::size_t connectionCap) { return std::max<std::size_t>(1, connectionCap / 4); }

void HttpServer::Impl::reportAcceptFailure(const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    if (acceptReport.logged && now - acceptReport.last < options.acceptLogInterval) {
        ++acceptReport.suppressed;
        return;
    }
    if (acceptReport.suppressed > 0) log().warn("{} ({} more since the last report)", what, acceptReport.suppressed);
    else log().warn("{}", what);
    acceptReport = {now, 0, true};
}

awaitable<void> HttpServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
        auto& loop = self->executors.nextEventLoop();
        auto [ec, socket] = co_await self->acceptor->async_accept(loop, asio::as_tuple(use_awaitable));
        if (ec) {
            if (self->stopping || ec == asio::error::operation_aborted) co_return;
            self->reportAcceptFailure("Accept failed: " + ec.message());
            if (outOfDescriptors(ec)) {
                // Retrying at once would spin: rest until connections have had time to end.
                asio::steady_timer pause(self->acceptor->get_executor(), self->options.acceptPause);
                co_await pause.async_wait(asio::as_tuple(use_awaitable));
            }
            continue;
        }
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        boost::system::error_code peerEc;
        const tcp::endpoint peer = stream->socket().remote_endpoint(peerEc);
        if (peerEc) continue;  // gone before it could be looked at
        const auto id = self->admit(stream, peer);
        if (!id) continue;
        auto ex = stream->get_executor();
        asio::co_spawn(ex, self->session(self, std::move(stream), *id, peer), asio::detached);
    }
}

std::optional<std::uint64_t> HttpServer::Impl::admit(const std::shared_ptr<beast::tcp_stream>& stream,
                                                     const tcp::endpoint& peer) {
    using Outcome = ConnectionTable::Admission::Outcome;
    const auto address = plainAddress(peer.address());
    const auto a = connections.admit(address, stream, ConnectionTable::Clock::now());
    if (a.evicted) {
        // Its session is waiting for a request; cancelling the wait ends it.
        asio::post(a.evicted->get_executor(), [victim = a.evicted] {
            boost::system::error_code ec;
            victim->socket().cancel(ec);
        });
        log().debug("Closed the connection idle longest to make room for one from {}", address.to_string());
    }
    if (a.admitted()) return a.id;
    const auto limits = connections.limits();
    if (a.outcome == Outcome::RefusedPeer)
        reportAcceptFailure(
            fmt::format("Connection refused: {} client connections open from {}, the most allowed from one address",
                        limits.perPeer, address.to_string()));
    else reportAcceptFailure(fmt::format("Connection refused: {} client connections open, the most allowed", limits.total));
    boost::system::error_code ignored;
    stream->socket().close(ignored);
    return std::nullopt;
}

bool HttpServer::Impl::fillRequest(const http::request_parser<http::empty_body>& head, HttpRequest& req,
                                   const tcp::endpoint& peer) {
    const auto& msg = head.get();
    req.method = msg.method();
    req.methodText = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers = msg.base();
    req.remoteAddress = plainAddress(peer.address()).to_string();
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
    else req.routePath.clear();
    req.queryParams.clear();
    std::string_view qs = req.rawQuery;
    while (!qs.empty()) {
        auto amp = qs.find('&');
        std::string_view part = qs.substr(0, amp);
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) req.queryParams.emplace_back(decodeQueryComponent(part), std::string());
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

template <class T>
awaitable<T> HttpServer::Impl::onRouteThread(ThreadKind kind, std::function<awaitable<T>()> work) {
    if (kind == ThreadKind::EventLoop) co_return co_await work();
    if (kind == ThreadKind::PasswordCheck)
        co_return co_await asio::co_spawn(executors.passwordChecks(), std::move(work), use_awaitable);
    co_return co_await asio::co_spawn(executors.requestWorkers().get_executor(), std::move(work), use_awaitable);
}

awaitable<void> HttpServer::Impl::session(std::shared_ptr<Impl> self, std::shared_ptr<beast::tcp_stream> stream,
                                          std::uint64_t id, tcp::endpoint peer) {
    auto wait = std::make_shared<RequestWait>(stream);
    struct Release {
        ConnectionTable& table;
        std::uint64_t id;
        RequestWait& wait;
        ~Release() {
            wait.stop();
            table.remove(id);
        }
    } release{connections, id, *wait};

    boost::system::error_code ec;
    stream->socket().set_option(tcp::no_delay(true), ec);
    // Writes are tried at once and never block the loop: what the socket does not take waits.
    stream->socket().non_blocking(true, ec);
    beast::flat_buffer buffer;
    bool lingering = false;
    try {
        for (bool first = true; !stopping; first = false) {
            if (!co_await awaitRequest(*stream, *wait, buffer, id, first)) break;
            ActiveRequest ar(*stream, buffer, peer);
            if (!co_await readHead(ar)) break;
            if (!ar.response) co_await routeAndCheck(ar);
            if (!ar.response) co_await readBody(ar);
            if (!ar.response) co_await runHandler(ar);
            const Answered answered = co_await write(ar);
            lingering = answered.lingering;
            if (!answered.keepOpen) break;
        }
    } catch (const std::exception& e) {
        log().debug("Connection ended: {}", e.what());
    }
    co_await end(*stream, buffer, lingering);
}

awaitable<bool> HttpServer::Impl::awaitRequest(beast::tcp_stream& stream, RequestWait& wait, beast::flat_buffer& buffer,
                                               std::uint64_t id, bool first) {
    if (buffer.size() == 0) {
        // A new connection gets a short wait for its first byte (it has waited since it was
        // admitted), a kept-alive one the idle time-out; meanwhile either may be closed to make
        // room for a newcomer.
        if (!first) connections.waiting(id, ConnectionTable::Clock::now());
        wait.begin(first ? options.firstByteTimeout : options.idleTimeout);
        stream.expires_never();
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), asio::as_tuple(use_awaitable));
        wait.end();
        if (ec) co_return false;
        buffer.commit(n);
    }
    co_return connections.busy(id);
}

awaitable<bool> HttpServer::Impl::readHead(ActiveRequest& ar) {
    ar.head.header_limit(kHeaderLimit);
    ar.head.body_limit(std::numeric_limits<std::uint64_t>::max());  // judged after the role check
    boost::system::error_code ec;
    if (!parseArrivedHead(ar, ec)) {
        ar.stream.expires_after(options.readTimeout);
        auto [rec, n] = co_await http::async_read_header(ar.stream, ar.buffer, ar.head, asio::as_tuple(use_awaitable));
        ec = rec;
    }
    if (ec) {
        if (!headAbandoned(ec)) co_await refuseMalformedHead(ar.stream);
        co_return false;
    }
    ar.stream.expires_never();
    ar.takeHead();
    if (!fillRequest(ar.head, ar.request, ar.peer)) ar.response = HttpResponse::error(400, "Bad request");
    co_return true;
}

awaitable<void> HttpServer::Impl::refuseMalformedHead(beast::tcp_stream& stream) {
    // Answered 400 and closed: nothing after a malformed head can be trusted.
    http::response<http::string_body> bad{http::status::bad_request, 11};
    bad.set(http::field::content_type, "application/json");
    bad.set("X-Content-Type-Options", "nosniff");
    bad.set(http::field::cache_control, "no-store");
    bad.body() = R"({"error":"Bad request"})";
    bad.keep_alive(false);
    bad.prepare_payload();
    stream.expires_after(options.readTimeout);
    co_await http::async_write(stream, bad, asio::as_tuple(use_awaitable));
}

awaitable<void> HttpServer::Impl::routeAndCheck(ActiveRequest& ar) {
    ar.response = preRoute(ar.request);
    if (!ar.response) ar.response = findRoute(ar);
    if (!ar.response) ar.response = checkRoles(ar);
    if (!ar.response) ar.response = co_await runRouteFilters(ar);
}

std::optional<HttpResponse> HttpServer::Impl::preRoute(HttpRequest& req) {
    for (auto& [prio, f] : preFilters) {
        if (auto r = f(req)) return r;
    }
    if (auth) req.identity = auth->authenticate(req);
    return std::nullopt;
}

std::optional<HttpResponse> HttpServer::Impl::findRoute(ActiveRequest& ar) {
    HttpRequest& req = ar.request;
    const bool underRoot = req.path.compare(0, rootWithSlash.size(), rootWithSlash) == 0;
    if (!underRoot) return HttpResponse::empty(404);
    Router::Match m = router.match(req.method, req.routePath);
    if (!m.route) return staticOrMissing(req, m.pathKnown);
    ar.route = m.route;
    req.pathParams = std::move(m.params);
    return std::nullopt;
}

std::optional<HttpResponse> HttpServer::Impl::staticOrMissing(const HttpRequest& req, bool pathKnown) {
    if (statics && (req.method == http::verb::get || req.method == http::verb::head)) {
        std::string name = Router::percentDecode(req.routePath);
        if (name.empty()) name = "index.html";
        if (auto r = statics(name)) return r;
    }
    return HttpResponse::empty(pathKnown ? 405 : 404);
}

std::optional<HttpResponse> HttpServer::Impl::checkRoles(const ActiveRequest& ar) {
    const auto& identity = ar.request.identity;
    const unsigned denied = ar.route->roles.check(identity ? &*identity : nullptr);
    if (denied == 401) {
        HttpResponse r = HttpResponse::empty(401);
        if (auth) auth->challenge(r);
        return r;
    }
    if (denied) return HttpResponse::empty(denied);
    return std::nullopt;
}

awaitable<std::optional<HttpResponse>> HttpServer::Impl::runRouteFilters(ActiveRequest& ar) {
    const RouteSpec& route = *ar.route;
    if (route.filters.empty()) co_return std::nullopt;
    HttpRequest& req = ar.request;
    try {
        // Filters that need the route's thread get one hop there; routes without filters none.
        co_return co_await onRouteThread<std::optional<HttpResponse>>(route.thread,
                                                                      [&]() -> awaitable<std::optional<HttpResponse>> {
                                                                          for (auto& f : route.filters)
                                                                              if (auto r = f(req)) co_return r;
                                                                          co_return std::nullopt;
                                                                      });
    } catch (const std::exception& e) {
        co_return mapException(e);
    }
}

awaitable<void> HttpServer::Impl::readBody(ActiveRequest& ar) {
    // Only now is the body read.
    if (ar.hasBody) ar.response = co_await receiveBody(ar);
    if (!ar.response) ar.bodyConsumed = true;
}

awaitable<std::optional<HttpResponse>> HttpServer::Impl::receiveBody(ActiveRequest& ar) {
    const BodyPolicy& policy = ar.route->body;
    const std::uint64_t limit = std::min(policy.maxBytes, options.maxBodyBytes);
    if (ar.contentLength && *ar.contentLength > limit) {
        // Refused on the head alone: the body stays unread, so the connection cannot be reused.
        ar.mustClose = true;
        co_return tooLarge();
    }
    const bool buffered = policy.mode == BodyPolicy::Mode::Buffered;
    // A buffered body waits for room before anything of it is read or the client is told to
    // send it; one of unknown length is counted at its bound.
    if (buffered) {
        auto share = co_await bodies.take(ar.contentLength.value_or(limit));
        ar.bodyShare = std::move(share);
    }
    if (ar.expectsContinue) co_await sendContinue(ar);
    if (buffered) co_return co_await receiveBuffered(ar, limit);
    co_return co_await receiveToFile(ar, policy.directory, limit);
}

awaitable<void> HttpServer::Impl::sendContinue(ActiveRequest& ar) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ar.stream.expires_after(options.readTimeout);
    co_await asio::async_write(ar.stream, asio::buffer(kContinue), use_awaitable);
}

awaitable<std::optional<HttpResponse>> HttpServer::Impl::receiveBuffered(ActiveRequest& ar, std::uint64_t limit) {
    http::request_parser<http::string_body> parser(std::move(ar.head));
    parser.body_limit(limit);
    if (auto refused = co_await receive(ar, parser)) co_return refused;
    ar.request.body = parser.release().body();
    co_return std::nullopt;
}

awaitable<std::optional<HttpResponse>> HttpServer::Impl::receiveToFile(ActiveRequest& ar,
                                                                       const std::filesystem::path& directory,
                                                                       std::uint64_t limit) {
    http::request_parser<http::file_body> parser(std::move(ar.head));
    parser.body_limit(limit);
    std::error_code dirEc;
    std::filesystem::create_directories(directory, dirEc);
    const auto file = directory / randomFileName();
    beast::error_code ec;
    parser.get().body().open(file.string().c_str(), beast::file_mode::write_new, ec);
    if (ec) {
        log().error("Cannot create the file for a request body: {}", ec.message());
        ar.mustClose = true;
        co_return HttpResponse::error(500, "Internal server error");
    }
    ar.request.bodyFile = file;  // from here on removed with the request unless moved away
    auto refused = co_await receive(ar, parser);
    parser.get().body().close();
    co_return refused;
}

template <class Body>
awaitable<std::optional<HttpResponse>> HttpServer::Impl::receive(ActiveRequest& ar, http::request_parser<Body>& parser) {
    while (!parser.is_done()) {
        ar.stream.expires_after(options.readTimeout);
        auto [ec, n] = co_await http::async_read_some(ar.stream, ar.buffer, parser, asio::as_tuple(use_awaitable));
        if (!ec) continue;
        ar.mustClose = true;
        if (ec == http::error::body_limit) co_return tooLarge();
        if (connectionGone(ec)) throw boost::system::system_error(ec);
        // A malformed body (bad chunk size, short chunk, ...) ends the request like a malformed head.
        co_return badRequest();
    }
    co_return std::nullopt;
}

awaitable<bool> HttpServer::Impl::drain(ActiveRequest& ar) {
    // Read and dropped piece by piece: a refused body is never held.
    http::request_parser<http::buffer_body> p(std::move(ar.head));
    p.body_limit(kDrainLimit);
    std::array<char, 8192> scratch;
    while (!p.is_done()) {
        p.get().body().data = scratch.data();
        p.get().body().size = scratch.size();
        ar.stream.expires_after(options.readTimeout);
        auto [ec, n] = co_await http::async_read_some(ar.stream, ar.buffer, p, asio::as_tuple(use_awaitable));
        if (ec == http::error::need_buffer) continue;
        if (ec) co_return false;
    }
    co_return true;
}

awaitable<void> HttpServer::Impl::runHandler(ActiveRequest& ar) {
    const RouteSpec& route = *ar.route;
    HttpRequest& req = ar.request;
    try {
        ar.response = co_await onRouteThread<HttpResponse>(route.thread, [&]() { return route.handler(req); });
    } catch (const std::exception& e) {
        ar.response = mapException(e);
    }
    ar.discardBodyFile();
    // The body's bytes go back now, not once the answer is written.
    std::string().swap(req.body);
    ar.bodyShare.release();
}

awaitable<HttpServer::Impl::Answered> HttpServer::Impl::write(ActiveRequest& ar) {
    bool unreadBody = ar.bodyUnread();
    if (unreadBody && !ar.mustClose && !ar.expectsContinue) {
        // A refused request's body is read and dropped when small, so the connection stays usable.
        if (ar.contentLength && *ar.contentLength <= kDrainLimit) unreadBody = !co_await drain(ar);
    }
    HttpResponse& resp = *ar.response;
    http::response<http::string_body> res{static_cast<http::status>(resp.status), ar.version};
    if (!resp.contentType.empty()) res.set(http::field::content_type, resp.contentType);
    for (auto& [k, v] : resp.headers) res.insert(k, v);
    // No answer is sniffed into another type; API answers (everything that sets no caching of
    // its own) are never stored by a browser or proxy.
    res.set("X-Content-Type-Options", "nosniff");
    if (res.find(http::field::cache_control) == res.end()) res.set(http::field::cache_control, "no-store");
    res.body() = std::move(resp.body);
    const bool close = !ar.keepAlive || resp.closeConnection || unreadBody || ar.mustClose || stopping;
    res.keep_alive(!close);
    res.prepare_payload();
    if (ar.isHead) res.body().clear();
    http::response_serializer<http::string_body> sr{res};
    if (ar.isHead) sr.split(true);
    // An answer nearly always fits the socket's send buffer: written here, it needs no timer and
    // no turn of the loop. What does not fit goes the asynchronous way from where this stopped.
    boost::system::error_code wec;
    if (ar.isHead) http::write_header(ar.stream.socket(), sr, wec);
    else http::write(ar.stream.socket(), sr, wec);
    if (wec == asio::error::would_block) {
        ar.stream.expires_after(options.idleTimeout);
        auto [aec, wn] = ar.isHead ? co_await http::async_write_header(ar.stream, sr, asio::as_tuple(use_awaitable))
                                   : co_await http::async_write(ar.stream, sr, asio::as_tuple(use_awaitable));
        wec = aec;
    }
    co_return Answered{!wec && !close, !wec && unreadBody};
}

awaitable<void> HttpServer::Impl::end(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool lingering) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (lingering && !stopping) {
        // Closing with unread bytes would reset the connection and could destroy the answer
        // before the client reads it: take in a little of what is still coming first.
        std::size_t taken = 0;
        buffer.clear();
        while (taken < kDrainLimit) {
            stream.expires_after(std::chrono::seconds(1));
            auto [rec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), asio::as_tuple(use_awaitable));
            if (rec) break;
            taken += n;
        }
    }
    stream.socket().close(ec);
}

}  // namespace orv::platform
