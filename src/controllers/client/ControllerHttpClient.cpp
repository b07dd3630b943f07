#include "controllers/client/ControllerHttpClient.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <array>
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
using Clock = std::chrono::steady_clock;

namespace {

bool isRedirectStatus(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// A controller never sends more interim answers than this before its final one.
constexpr int kMaxInterimAnswers = 16;

// Only http:// with an IPv4 literal: controllers are addressed by their dotted quad.
bool parseUrl(std::string_view text, std::string& hostPort, std::string& pathAndQuery) {
    auto r = boost::urls::parse_uri(text);
    if (!r) return false;
    const boost::urls::url_view u = *r;
    if (u.scheme_id() != boost::urls::scheme::http) return false;
    if (u.host_type() != boost::urls::host_type::ipv4) return false;
    hostPort = u.host_address();
    if (u.has_port()) {
        if (u.port().empty() || u.port_number() == 0) return false;
        hostPort += ":" + std::to_string(u.port_number());
    }
    pathAndQuery = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) {
        pathAndQuery += '?';
        pathAndQuery += u.encoded_query();
    }
    return true;
}

// What may stand in a request line or a header: no controls, no line breaks.
bool isPlainText(std::string_view s, bool allowSpace) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || (!allowSpace && c == ' ')) return false;
    return true;
}

}  // namespace

struct ControllerHttpClient::Exchange final : Call, std::enable_shared_from_this<Exchange> {
    enum class Phase { Lease, Connect, Io };

    Exchange(asio::any_io_executor loopEx, asio::any_io_executor callerEx, std::shared_ptr<ControllerConnectionPool> p,
             const Options& o, ControllerTarget t, ControllerHttpRequest r, Deadline d, Handler h, Handler l)
        : loop(std::move(loopEx)),
          caller(std::move(callerEx)),
          direct(caller == loop),
          socket(loop),
          timer(loop),
          pool(std::move(p)),
          options(o),
          target(std::move(t)),
          request(std::move(r)),
          deadline(d),
          handler(std::move(h)),
          late(std::move(l)) {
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

    asio::any_io_executor loop;  // single-threaded: every step of the exchange runs here
    asio::any_io_executor caller;  // where the handlers run
    bool direct;
    tcp::socket socket;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    std::string head;
    std::shared_ptr<ControllerConnectionPool> pool;
    Options options;
    ControllerTarget target;
    ControllerHttpRequest request;
    Deadline deadline;
    Handler handler;
    Handler late;
    ConnectTimeoutSource connectTimeoutSource;  // for URL requests only

    std::chrono::milliseconds connReqTimeout{};
    std::chrono::milliseconds responseTimeout{};
    bool requestSaysClose = false;
    std::string route;
    std::string currentPath;
    std::set<std::string> visited;
    int redirects = 0;
    int interim = 0;
    std::uint64_t ticket = 0;
    bool waitingForLease = false;
    bool slotHeld = false;
    bool ended = false;  // the exchange's outcome is settled
    bool told = false;  // the caller has its outcome
    bool headSeen = false;
    bool starting = false;  // start() runs inside the caller's call of exchange()
    Clock::time_point headAt{};
    // Marked while the TCP connect is under way; after `pool`, so it unmarks first.
    ConnectsUnderWay::Entry connecting;

    // The one timer: the earlier of the deadline (until it passed) and the current phase's end.
    Phase phase = Phase::Lease;
    Clock::time_point phaseEnd = Clock::time_point::max();
    Clock::time_point timerAt = Clock::time_point::max();
    bool timerWaiting = false;
    std::uint64_t timerGeneration = 0;

    std::string url() const { return "http://" + (target.port == 80 ? target.address : route) + currentPath; }

    void start() {
        route = target.route();
        if (deadline.at <= Clock::now()) {
            tell({ControllerHttpError::deadlineExceeded, "Deadline exceeded", {}});
            ended = true;
            return;
        }
        if (!target.valid || currentPath.empty() || currentPath.front() != '/' || !isPlainText(currentPath, false) ||
            !isPlainText(request.contentType, true)) {
            finish(ControllerHttpError::invalidUrl, "Invalid URL: " + url());
            return;
        }
        for (const auto& [k, v] : request.headers)
            if (!isPlainText(k, false) || !isPlainText(v, true)) {
                finish(ControllerHttpError::invalidUrl, "Invalid header for " + url());
                return;
            }
        visited.insert(url());
        lease();
    }

    // ---- the timer
    Clock::time_point due() const {
        Clock::time_point t = phaseEnd;
        if (!told && deadline.at < t) t = deadline.at;
        return t;
    }

    void arm(Phase p, std::chrono::milliseconds limit) {
        phase = p;
        const auto now = Clock::now();
        phaseEnd = limit.count() > 0 && limit < std::chrono::hours(24 * 365) ? now + limit : Clock::time_point::max();
        schedule();
    }

    void schedule() {
        const auto t = due();
        if (t == Clock::time_point::max()) return;
        // A wait that fires earlier re-checks then; only an earlier point needs a new wait.
        if (timerWaiting && timerAt <= t) return;
        timerAt = t;
        timerWaiting = true;
        const std::uint64_t generation = ++timerGeneration;
        timer.expires_at(t);
        timer.async_wait([self = shared_from_this(), generation](error_code) { self->onTimer(generation); });
    }

    void onTimer(std::uint64_t generation) {
        if (generation != timerGeneration) return;
        timerWaiting = false;
        if (ended) return;
        const auto now = Clock::now();
        if (!told && now >= deadline.at) {
            onDeadline();
        } else if (now >= phaseEnd) {
            onPhaseTimeout();
        } else {
            schedule();
        }
    }

    void onDeadline() {
        tell({ControllerHttpError::deadlineExceeded, "Deadline exceeded", {}});
        if (deadline.cancelAtDeadline) abort(ControllerHttpError::cancelled, "Request cancelled");
        else schedule();
    }

    void onPhaseTimeout() {
        switch (phase) {
            case Phase::Lease:
                abort(ControllerHttpError::connectionRequestTimeout, "Timeout waiting for connection from pool");
                break;
            case Phase::Connect:
                abort(ControllerHttpError::connectTimeout, "Connect to " + route + " failed: Connect timed out");
                break;
            case Phase::Io:
                abort(ControllerHttpError::responseTimeout, "Read timed out");
                break;
        }
    }

    // Ends the exchange now: a waiting lease is withdrawn, an operation in flight completes with
    // an error and gives its connection back.
    // The pool's counts are exact by the time the caller is told.
    void abort(error_code ec, std::string message) {
        if (ended) return;
        if (waitingForLease) {
            // When the grant is already on its way it arrives later and is given back at once.
            if (pool->cancel(ticket)) waitingForLease = false;
        } else {
            error_code ignored;
            socket.cancel(ignored);
            releaseSlot(-1, false);
            socket.close(ignored);
        }
        connecting.end();  // a connect given up is no longer under way
        finish(ec, std::move(message));
    }

    // ---- the pool
    void lease() {
        // A connection the pool has at once is taken at once: no wait to time, no turn of the loop.
        if (auto now = pool->leaseNow(route)) {
            onLease({}, *now);
            return;
        }
        waitingForLease = true;
        arm(Phase::Lease, connReqTimeout);
        // A caller that stops caring at its deadline lets the pool shed it once it cannot finish.
        const auto finishBy = deadline.cancelAtDeadline ? deadline.at : Clock::time_point::max();
        ticket = pool->lease(
            route, std::chrono::milliseconds(0), loop,
            [self = shared_from_this()](error_code ec, ControllerConnectionPool::Lease l) { self->onLease(ec, l); },
            finishBy);
    }

    void onLease(error_code ec, ControllerConnectionPool::Lease l) {
        waitingForLease = false;
        if (ec == ControllerHttpError::deadlineExceeded) {
            // Shed by the pool, which can race the exchange's own deadline timer: it ends as
            // that timer would have ended it, so its lines do not depend on which came first.
            tell({ControllerHttpError::deadlineExceeded, "Deadline exceeded", {}});
            finish(ControllerHttpError::cancelled, "Request cancelled");
            return;
        }
        if (ec) {
            finish(ec, ec.message());
            return;
        }
        slotHeld = true;
        if (ended) {  // ended while the grant was on its way
            releaseSlot(l.fd, l.fd >= 0);
            return;
        }
        if (pastDeadline()) {  // the grant and the deadline came together: nothing is sent
            releaseSlot(l.fd, l.fd >= 0);
            onDeadline();
            return;
        }
        if (l.fd >= 0) {
            error_code aec;
            socket.assign(tcp::v4(), l.fd, aec);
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

    void releaseSlot(int fd, bool reusable) {
        if (!slotHeld) return;
        slotHeld = false;
        if (!reusable) {
            error_code ec;
            if (socket.is_open()) socket.close(ec);
        }
        pool->release(route, fd, reusable);
    }

    // ---- the connection
    // Keep-alive probing matters only to a connection that may sit idle longer than the first
    // probe's 5 s: one the pool keeps for reuse, or one waiting that long for an answer. A
    // connection closed after its answer, whose every wait is shorter, is never probed; its
    // options would be four system calls per exchange for nothing. No linger is the default.
    static constexpr std::chrono::seconds kKeepAliveIdle{5};
    bool mayIdleForProbes() const {
        return !requestSaysClose || responseTimeout >= kKeepAliveIdle || responseTimeout.count() <= 0;
    }
    void setSocketOptions() {
        error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        if (!mayIdleForProbes()) return;
        socket.set_option(asio::socket_base::keep_alive(options.tunedKeepAlive), ec);
        if (options.tunedKeepAlive) {
            const int idle = static_cast<int>(kKeepAliveIdle.count()), interval = 5, count = 3;
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        }
    }

    void connect() {
        error_code ec;
        socket.open(tcp::v4(), ec);
        if (ec) {
            releaseSlot(-1, false);
            finish(ec, "Connect to " + route + " failed: " + ec.message());
            return;
        }
        setSocketOptions();
        const auto address = asio::ip::make_address_v4(target.address, ec);
        if (ec) {
            releaseSlot(-1, false);
            finish(ControllerHttpError::invalidUrl, "Invalid URL: " + url());
            return;
        }
        const std::chrono::milliseconds timeout =
            connectTimeoutSource ? connectTimeoutSource(target.address) : std::chrono::milliseconds(target.timeoutMs);
        arm(Phase::Connect, timeout);
        connecting.begin(pool->connects(), route);
        socket.async_connect(tcp::endpoint(address, target.port),
                             [self = shared_from_this()](error_code ec) { self->onConnect(ec); });
    }

    void onConnect(error_code ec) {
        connecting.end();
        if (ended) {
            releaseSlot(-1, false);
            return;
        }
        if (ec) {
            releaseSlot(-1, false);
            finish(ec, "Connect to " + route + " failed: " + ec.message());
            return;
        }
        if (pastDeadline()) {
            releaseSlot(-1, false);
            onDeadline();
            return;
        }
        sendRequest();
    }

    // A deadline that has passed while its timer is still queued behind other work: what would
    // be sent now is already too late for the caller.
    bool pastDeadline() const { return deadline.cancelAtDeadline && !told && Clock::now() >= deadline.at; }

    // ---- the request: head and body as one buffer sequence
    void sendRequest() {
        const bool hasEntity = request.method != http::verb::get && request.method != http::verb::head;
        head.clear();
        head.append(http::to_string(request.method));
        head += ' ';
        head += currentPath;
        head += " HTTP/1.1\r\nHost: ";
        head += target.port == 80 ? target.address : route;
        head += "\r\n";
        for (const auto& [k, v] : request.headers) {
            head += k;
            head += ": ";
            head += v;
            head += "\r\n";
        }
        std::array<asio::const_buffer, 4> buffers{};
        std::size_t count = 1;
        if (hasEntity) {
            std::size_t length = 0;
            if (request.sharedBody) {
                const auto& b = *request.sharedBody;
                length = b.size();
                buffers[count++] = asio::buffer(b.prefix);
                buffers[count++] = asio::buffer(b.bytes.data(), b.bytes.size());
                buffers[count++] = asio::buffer(b.suffix);
            } else if (request.body) {
                length = request.body->size();
                buffers[count++] = asio::buffer(*request.body);
            }
            if ((request.body || request.sharedBody) && !request.contentType.empty())
                head += "Content-Type: " + request.contentType + "\r\n";
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        head += "\r\n";
        buffers[0] = asio::buffer(head);
        arm(Phase::Io, responseTimeout);
        // Unused slots stay empty buffers, which write nothing.
        (void)count;
        // A request nearly always fits the socket's send buffer: written here, it costs no turn
        // of the loop. What does not fit goes the asynchronous way.
        std::size_t sent = 0;
        const error_code ec = sendNow(buffers, sent);
        if (ec) {
            onWrite(ec);
            return;
        }
        if (sent == asio::buffer_size(buffers)) {
            onWrite({});
            return;
        }
        std::array<asio::const_buffer, 4> rest{};
        std::size_t skip = sent;
        for (std::size_t k = 0; k < buffers.size(); ++k) {
            const std::size_t size = buffers[k].size();
            const std::size_t from = std::min(skip, size);
            rest[k] = asio::buffer(static_cast<const char*>(buffers[k].data()) + from, size - from);
            skip -= from;
        }
        asio::async_write(socket, rest, [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
    }

    // One non-blocking send of as much as the socket takes; would-block is no error.
    error_code sendNow(const std::array<asio::const_buffer, 4>& buffers, std::size_t& sent) {
        std::array<iovec, 4> iov{};
        for (std::size_t k = 0; k < buffers.size(); ++k)
            iov[k] = iovec{const_cast<void*>(buffers[k].data()), buffers[k].size()};
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = iov.size();
        for (;;) {
            const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                sent = static_cast<std::size_t>(n);
                return {};
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return error_code(errno, boost::asio::error::get_system_category());
        }
    }

    void onWrite(error_code ec) {
        if (ended) {
            releaseSlot(-1, false);
            return;
        }
        if (ec) {
            failIo(ec);
            return;
        }
        buffer.clear();
        interim = 0;
        newParser();
        readSome();
    }

    void newParser() {
        parser.emplace();
        parser->header_limit(64 * 1024);
        parser->body_limit(options.maxAnswerBytes);
        headSeen = false;
    }

    void readSome() {
        arm(Phase::Io, responseTimeout);
        http::async_read_some(socket, buffer, *parser,
                              [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void failIo(error_code ec) {
        releaseSlot(-1, false);
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow || ec == http::error::header_limit)
            finish(ControllerHttpError::answerTooLarge,
                   "Answer from " + route + " exceeds " + std::to_string(options.maxAnswerBytes) + " bytes");
        else if (ec == http::error::end_of_stream && !headSeen) finish(ec, route + " failed to respond");
        else if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
            finish(ec, "Invalid answer from " + route + ": " + ec.message());
        else finish(ec, "I/O error: " + ec.message());
    }

    void onRead(error_code ec) {
        if (ended) {
            releaseSlot(-1, false);
            return;
        }
        if (!headSeen && parser->is_header_done()) {
            headSeen = true;
            headAt = Clock::now();
        }
        if (ec) {
            failIo(ec);
            return;
        }
        if (parser->is_header_done() && parser->get().result_int() / 100 == 1) {
            // An interim answer (100 Continue and the like): the final one follows.
            if (++interim > kMaxInterimAnswers) {
                releaseSlot(-1, false);
                finish(ControllerHttpError::interimFlood, "Invalid answer from " + route + ": too many interim answers");
                return;
            }
            newParser();
            readSome();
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
        answer.headReceivedAt = headSeen ? headAt : Clock::now();
        const bool reusable = msg.keep_alive() && !requestSaysClose && buffer.size() == 0;
        if (reusable) {
            error_code ec;
            const int fd = socket.release(ec);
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
        const std::string current = url();  // the views below refer to it
        auto base = boost::urls::parse_uri(current);
        auto ref = boost::urls::parse_uri_reference(location);
        if (!base || !ref) return false;
        boost::urls::url dest;
        if (!boost::urls::resolve(*base, *ref, dest)) return false;
        dest.remove_fragment();
        const std::string next(dest.buffer());
        std::string hostPort, path;
        if (!parseUrl(next, hostPort, path) || (hostPort != target.address && hostPort != route) ||
            (hostPort == target.address && target.port != 80))
            return false;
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
        currentPath = path;
        request.body.reset();
        request.sharedBody.reset();
        request.contentType.clear();
        std::erase_if(request.headers, [](const auto& h) { return beast::iequals(h.first, "Authorization"); });
        error_code ignored;
        socket.close(ignored);
        lease();
        return true;
    }

    // ---- completion
    void run(Handler& h, Outcome o) {
        if (!h) return;
        auto taken = std::move(h);
        h = nullptr;
        // Never from inside exchange() itself: its caller may still be setting up.
        if (direct && !starting) {
            taken(std::move(o));
        } else {
            asio::post(caller, [taken = std::move(taken), o = std::move(o)]() mutable { taken(std::move(o)); });
        }
    }

    void tell(Outcome o) {
        if (told) return;
        told = true;
        run(handler, std::move(o));
    }

    void finish(error_code ec, std::string message, ControllerHttpAnswer answer = {}) {
        if (ended) return;
        ended = true;
        ++timerGeneration;
        timerWaiting = false;
        timer.cancel();
        Outcome o{ec, std::move(message), std::move(answer)};
        if (!told) tell(std::move(o));
        else run(late, std::move(o));
    }

    void cancel() override {
        asio::post(loop, [self = shared_from_this()] { self->abort(ControllerHttpError::cancelled, "Request cancelled"); });
    }
};

ControllerHttpClient::ControllerHttpClient(platform::Executors& executors, std::shared_ptr<ControllerConnectionPool> pool,
                                           ConnectTimeoutSource connectTimeout, Options options)
    : executors_(executors), pool_(std::move(pool)), connectTimeout_(std::move(connectTimeout)), options_(options) {}

ControllerHttpClient::~ControllerHttpClient() = default;

asio::any_io_executor ControllerHttpClient::defaultExecutor() { return executors_.nextEventLoop().get_executor(); }

asio::any_io_executor ControllerHttpClient::loopFor(const asio::any_io_executor& executor) {
    if (const auto* io = executor.target<asio::io_context::executor_type>())
        for (std::size_t i = 0; i < executors_.eventLoopCount(); ++i)
            if (&io->context() == &executors_.eventLoop(i)) return executor;
    return defaultExecutor();
}

std::shared_ptr<ControllerHttpClient::Call> ControllerHttpClient::launch(std::shared_ptr<Exchange> ex) {
    if (closed_.load()) {
        asio::post(ex->loop, [ex] { ex->finish(ControllerHttpError::clientClosed, "Client closed"); });
        return ex;
    }
    // A caller on the exchange's own loop starts it at once: no hop, no extra turn of the loop.
    if (const auto* io = ex->loop.target<asio::io_context::executor_type>(); io && io->running_in_this_thread()) {
        ex->starting = true;
        ex->start();
        ex->starting = false;
        return ex;
    }
    asio::post(ex->loop, [ex] { ex->start(); });
    return ex;
}

std::shared_ptr<ControllerHttpClient::Call> ControllerHttpClient::exchange(const ControllerTarget& target,
                                                                           ControllerHttpRequest request, Deadline deadline,
                                                                           const asio::any_io_executor& executor,
                                                                           Handler handler, Handler late) {
    std::string path = request.path.empty() ? std::string("/") : request.path;
    auto ex = std::make_shared<Exchange>(loopFor(executor), executor, pool_, options_, target, std::move(request), deadline,
                                         std::move(handler), std::move(late));
    ex->currentPath = std::move(path);
    return launch(std::move(ex));
}

std::shared_ptr<ControllerHttpClient::Call> ControllerHttpClient::execute(ControllerHttpRequest request, Handler handler) {
    auto ex = defaultExecutor();
    return execute(std::move(request), ex, std::move(handler));
}

std::shared_ptr<ControllerHttpClient::Call> ControllerHttpClient::execute(ControllerHttpRequest request,
                                                                          const asio::any_io_executor& executor,
                                                                          Handler handler) {
    // The older form: the URL is read once here; the connect time-out comes from the source.
    std::string hostPort, path;
    ControllerTarget target;
    const bool parsed = parseUrl(request.url, hostPort, path);
    if (parsed) target.valid = ControllerTarget::parseAddress(hostPort, target.address, target.port);
    const std::string url = request.url;
    auto ex = std::make_shared<Exchange>(loopFor(executor), executor, pool_, options_, std::move(target), std::move(request),
                                         Deadline{}, std::move(handler), Handler{});
    ex->connectTimeoutSource = connectTimeout_;
    ex->currentPath = parsed ? path : std::string("/");
    if (!parsed) {
        asio::post(ex->loop, [ex, url] { ex->finish(ControllerHttpError::invalidUrl, "Invalid URL: " + url); });
        return ex;
    }
    return launch(std::move(ex));
}

void ControllerHttpClient::refuseOnEventLoop() const {
    for (std::size_t i = 0; i < executors_.eventLoopCount(); ++i)
        if (executors_.eventLoop(i).get_executor().running_in_this_thread())
            throw std::logic_error("blocking controller request on an event-loop thread");
}

ControllerHttpClient::Outcome ControllerHttpClient::executeBlocking(ControllerHttpRequest request) {
    refuseOnEventLoop();
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    execute(std::move(request), [promise](Outcome o) { promise->set_value(std::move(o)); });
    return future.get();
}

ControllerHttpClient::Outcome ControllerHttpClient::exchangeBlocking(const ControllerTarget& target,
                                                                     ControllerHttpRequest request) {
    refuseOnEventLoop();
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    exchange(target, std::move(request), Deadline{}, defaultExecutor(),
             [promise](Outcome o) { promise->set_value(std::move(o)); });
    return future.get();
}

void ControllerHttpClient::close() { closed_.store(true); }

}  // namespace orv::controllers
