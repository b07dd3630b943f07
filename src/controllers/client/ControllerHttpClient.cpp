#include "controllers/client/ControllerHttpClient.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <set>
#include <stdexcept>

#include "controllers/client/ControllerHttpError.hpp"
#include "platform/runtime/Executors.hpp"

namespace orv::controllers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool isRedirectStatus(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

struct Target {
    std::string host;
    std::uint16_t port = 80;
    std::string pathAndQuery;
};

// Only http:// with an IPv4 literal: controllers are addressed by their dotted quad.
std::optional<Target> parseTarget(std::string_view text) {
    auto r = boost::urls::parse_uri(text);
    if (!r) return std::nullopt;
    const boost::urls::url_view u = *r;
    if (u.scheme_id() != boost::urls::scheme::http) return std::nullopt;
    if (u.host_type() != boost::urls::host_type::ipv4) return std::nullopt;
    Target t;
    t.host = u.host_address();
    if (u.has_port()) {
        if (u.port().empty()) return std::nullopt;
        const auto p = u.port_number();
        if (p == 0) return std::nullopt;
        t.port = p;
    }
    t.pathAndQuery = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) {
        t.pathAndQuery += '?';
        t.pathAndQuery += u.encoded_query();
    }
    return t;
}

}  // namespace

struct ControllerHttpClient::Exchange final : Call, std::enable_shared_from_this<Exchange> {
    Exchange(const asio::any_io_executor& ex, std::shared_ptr<ControllerConnectionPool> p, ConnectTimeoutSource ct,
             const Options& o, ControllerHttpRequest r, Handler h)
        : strand(asio::make_strand(ex)),
          stream(strand),
          pool(std::move(p)),
          connectTimeout(std::move(ct)),
          options(o),
          request(std::move(r)),
          handler(std::move(h)) {
        if (request.settings) {
            connReqTimeout = request.settings->connectionRequestTimeout.value_or(options.builtInTimeout);
            responseTimeout = request.settings->responseTimeout.value_or(options.builtInTimeout);
        } else {
            connReqTimeout = options.defaultConnectionRequestTimeout;
            responseTimeout = options.defaultResponseTimeout;
        }
        for (const auto& [k, v] : request.headers)
            if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) requestSaysClose = true;
    }

    asio::strand<asio::any_io_executor> strand;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    http::request<http::string_body> req;
    std::shared_ptr<ControllerConnectionPool> pool;
    ConnectTimeoutSource connectTimeout;
    Options options;
    ControllerHttpRequest request;
    Handler handler;

    std::chrono::milliseconds connReqTimeout{};
    std::chrono::milliseconds responseTimeout{};
    bool requestSaysClose = false;
    Target target;
    std::string route;
    std::string currentUrl;
    std::set<std::string> visited;
    int redirects = 0;
    std::uint64_t ticket = 0;
    bool waitingForLease = false;
    bool slotHeld = false;
    bool done = false;
    bool headSeen = false;
    std::chrono::steady_clock::time_point headAt{};

    void start() {
        currentUrl = request.url;
        auto t = parseTarget(currentUrl);
        if (!t) {
            finish(ControllerHttpError::invalidUrl, "Invalid URL: " + currentUrl);
            return;
        }
        target = std::move(*t);
        route = target.host + ":" + std::to_string(target.port);
        visited.insert(currentUrl);
        lease();
    }

    void lease() {
        waitingForLease = true;
        ticket = pool->lease(route, connReqTimeout, strand,
                             [self = shared_from_this()](error_code ec, ControllerConnectionPool::Lease l) {
                                 self->onLease(ec, l);
                             });
    }

    void onLease(error_code ec, ControllerConnectionPool::Lease l) {
        waitingForLease = false;
        if (ec) {
            if (!done) finish(ec, ec.message());
            return;
        }
        slotHeld = true;
        if (done) {  // cancelled while the grant was on its way
            releaseSlot(l.fd, l.fd >= 0);
            return;
        }
        if (l.fd >= 0) {
            error_code aec;
            stream.socket().assign(tcp::v4(), l.fd, aec);
            if (aec) {
                releaseSlot(l.fd, false);
                finish(aec, "I/O error: " + aec.message());
                return;
            }
            sendRequest();
        } else {
            connect();
        }
    }

    void setSocketOptions() {
        auto& s = stream.socket();
        error_code ec;
        s.set_option(tcp::no_delay(true), ec);
        s.set_option(asio::socket_base::linger(false, 0), ec);
        s.set_option(asio::socket_base::keep_alive(options.tunedKeepAlive), ec);
        if (options.tunedKeepAlive) {
            const int idle = 5, interval = 5, count = 3;
            ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        }
    }

    void connect() {
        error_code ec;
        stream.socket().open(tcp::v4(), ec);
        if (ec) {
            releaseSlot(-1, false);
            finish(ec, "Connect to " + route + " failed: " + ec.message());
            return;
        }
        setSocketOptions();
        const auto address = asio::ip::make_address_v4(target.host, ec);
        if (ec) {
            releaseSlot(-1, false);
            finish(ControllerHttpError::invalidUrl, "Invalid URL: " + currentUrl);
            return;
        }
        const auto timeout = connectTimeout ? connectTimeout(target.host) : std::chrono::milliseconds(0);
        if (timeout.count() > 0) stream.expires_after(timeout);
        else stream.expires_never();
        stream.async_connect(tcp::endpoint(address, target.port), [self = shared_from_this()](error_code ec) {
            self->onConnect(ec);
        });
    }

    void onConnect(error_code ec) {
        if (done) {
            releaseSlot(-1, false);
            return;
        }
        if (ec) {
            releaseSlot(-1, false);
            if (ec == beast::error::timeout)
                finish(ControllerHttpError::connectTimeout, "Connect to " + route + " failed: Connect timed out");
            else
                finish(ec, "Connect to " + route + " failed: " + ec.message());
            return;
        }
        sendRequest();
    }

    void armIo() {
        if (responseTimeout.count() > 0) stream.expires_after(responseTimeout);
        else stream.expires_never();
    }

    void sendRequest() {
        req = {};
        req.method(request.method);
        req.target(target.pathAndQuery);
        req.version(11);
        req.set(http::field::host, target.port == 80 ? target.host : route);
        for (const auto& [k, v] : request.headers) req.insert(k, v);
        const bool hasEntity = request.method != http::verb::get && request.method != http::verb::head;
        if (hasEntity) {
            if (request.body) {
                if (!request.contentType.empty()) req.set(http::field::content_type, request.contentType);
                req.body() = *request.body;
            }
            req.content_length(req.body().size());
        }
        armIo();
        http::async_write(stream, req, [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(error_code ec) {
        if (done) {
            releaseSlot(-1, false);
            return;
        }
        if (ec) {
            failIo(ec);
            return;
        }
        parser.emplace();
        parser->header_limit(64 * 1024);
        parser->body_limit(options.maxAnswerBytes);
        buffer.clear();
        headSeen = false;
        readSome();
    }

    void readSome() {
        armIo();
        http::async_read_some(stream, buffer, *parser,
                              [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void failIo(error_code ec) {
        releaseSlot(-1, false);
        if (ec == beast::error::timeout) finish(ControllerHttpError::responseTimeout, "Read timed out");
        else if (ec == http::error::body_limit || ec == http::error::buffer_overflow || ec == http::error::header_limit)
            finish(ControllerHttpError::answerTooLarge,
                   "Answer from " + route + " exceeds " + std::to_string(options.maxAnswerBytes) + " bytes");
        else if (ec == http::error::end_of_stream && !headSeen)
            finish(ec, route + " failed to respond");
        else if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
            finish(ec, "Invalid answer from " + route + ": " + ec.message());
        else
            finish(ec, "I/O error: " + ec.message());
    }

    void onRead(error_code ec) {
        if (done) {
            releaseSlot(-1, false);
            return;
        }
        if (!headSeen && parser->is_header_done()) {
            headSeen = true;
            headAt = std::chrono::steady_clock::now();
        }
        if (ec) {
            failIo(ec);
            return;
        }
        if (!parser->is_done()) {
            readSome();
            return;
        }
        onAnswer();
    }

    void onAnswer() {
        auto& msg = parser->get();
        ControllerHttpAnswer answer;
        answer.status = msg.result_int();
        for (const auto& f : msg) answer.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        answer.rawBody = std::move(msg.body());
        answer.headReceivedAt = headSeen ? headAt : std::chrono::steady_clock::now();
        const bool reusable = msg.keep_alive() && !requestSaysClose && buffer.size() == 0;
        stream.expires_never();
        if (reusable) {
            error_code ec;
            const int fd = stream.socket().release(ec);
            releaseSlot(ec ? -1 : fd, !ec);
        } else {
            releaseSlot(-1, false);
        }
        if (request.method == http::verb::get && isRedirectStatus(answer.status)) {
            if (auto location = answer.header("Location"); location && followRedirect(*location)) return;
        }
        finish({}, {}, std::move(answer));
    }

    // Follows a redirect only to the same controller address and port; never re-sends a body or
    // an Authorization header. False when the answer is to be returned as it is.
    bool followRedirect(const std::string& location) {
        auto base = boost::urls::parse_uri(currentUrl);
        auto ref = boost::urls::parse_uri_reference(location);
        if (!base || !ref) return false;
        boost::urls::url dest;
        if (!boost::urls::resolve(*base, *ref, dest)) return false;
        dest.remove_fragment();
        const std::string next(dest.buffer());
        auto t = parseTarget(next);
        if (!t || t->host != target.host || t->port != target.port) return false;
        if (redirects >= options.maxRedirects) {
            finish(ControllerHttpError::tooManyRedirects,
                   "Maximum redirects (" + std::to_string(options.maxRedirects) + ") exceeded");
            return true;
        }
        if (!visited.insert(next).second) {
            finish(ControllerHttpError::circularRedirect, "Circular redirect to '" + next + "'");
            return true;
        }
        ++redirects;
        currentUrl = next;
        target = std::move(*t);
        request.body.reset();
        request.contentType.clear();
        std::erase_if(request.headers, [](const auto& h) { return beast::iequals(h.first, "Authorization"); });
        stream.socket().close();
        lease();
        return true;
    }

    // Gives the leased slot back once. fd: a socket not held by the stream (an idle one never
    // assigned, or one released for reuse).
    void releaseSlot(int fd, bool reusable) {
        if (!slotHeld) return;
        slotHeld = false;
        if (!reusable) {
            error_code ec;
            if (stream.socket().is_open()) stream.socket().close(ec);
        }
        pool->release(route, fd, reusable);
    }

    void finish(error_code ec, std::string message, ControllerHttpAnswer answer = {}) {
        if (done) return;
        done = true;
        Outcome o{ec, std::move(message), std::move(answer)};
        auto h = std::move(handler);
        handler = nullptr;
        if (h) h(std::move(o));
    }

    void cancel() override {
        asio::dispatch(strand, [self = shared_from_this()] { self->doCancel(); });
    }

    void doCancel() {
        if (done) return;
        finish(ControllerHttpError::cancelled, "Request cancelled");
        if (waitingForLease) {
            if (pool->cancel(ticket)) waitingForLease = false;
            return;  // else the grant arrives and is given back at once
        }
        // An operation in flight completes with an error and gives its connection back.
        error_code ec;
        stream.socket().cancel(ec);
        stream.socket().close(ec);
    }
};

ControllerHttpClient::ControllerHttpClient(platform::Executors& executors, std::shared_ptr<ControllerConnectionPool> pool,
                                           ConnectTimeoutSource connectTimeout, Options options)
    : executors_(executors), pool_(std::move(pool)), connectTimeout_(std::move(connectTimeout)), options_(options) {}

ControllerHttpClient::~ControllerHttpClient() = default;

std::shared_ptr<ControllerHttpClient::Call> ControllerHttpClient::execute(ControllerHttpRequest request, Handler handler) {
    return execute(std::move(request), executors_.nextEventLoop().get_executor(), std::move(handler));
}

std::shared_ptr<ControllerHttpClient::Call> ControllerHttpClient::execute(ControllerHttpRequest request,
                                                                          const asio::any_io_executor& executor,
                                                                          Handler handler) {
    auto ex = std::make_shared<Exchange>(executor, pool_, connectTimeout_, options_, std::move(request), std::move(handler));
    if (closed_.load()) {
        asio::dispatch(ex->strand, [ex] { ex->finish(ControllerHttpError::clientClosed, "Client closed"); });
        return ex;
    }
    asio::dispatch(ex->strand, [ex] { ex->start(); });
    return ex;
}

ControllerHttpClient::Outcome ControllerHttpClient::executeBlocking(ControllerHttpRequest request) {
    for (std::size_t i = 0; i < executors_.eventLoopCount(); ++i)
        if (executors_.eventLoop(i).get_executor().running_in_this_thread())
            throw std::logic_error("blocking controller request on an event-loop thread");
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    execute(std::move(request), [promise](Outcome o) { promise->set_value(std::move(o)); });
    return future.get();
}

void ControllerHttpClient::close() { closed_.store(true); }

}  // namespace orv::controllers
