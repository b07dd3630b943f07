/*
 * Runs HTTP and HTTPS transfers through curl's multi interface on an asio strand. send(), cancel()
 * and close() post their work there; start() builds a curl handle, and curl then says through
 * onSocket() and onTimer() what it waits for. Asio does the waiting and reports back with
 * multiSocketAction(), during which curl hands headers and body to onHeader() and onWrite().
 * checkInfo() follows and passes ended transfers to finish(), which removes the handle and calls
 * the done callback. Handlers touch the socket and transfer maps on the strand only, so no lock is
 * needed.
 */
#include "platform/net/WebClient.hpp"

#include "platform/net/CurlLibrary.hpp"
#include "platform/net/IpAddressScope.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace orv::platform {

namespace asio = boost::asio;
using boost::system::error_code;

std::optional<std::string> WebClient::Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (boost::beast::iequals(k, name)) return v;
    return std::nullopt;
}

namespace {
// Gives a view into the text passed in, which must outlive the result. The back also loses CR and
// LF because curl passes header lines with their line end: " text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}
}  // namespace

// Held by shared_ptr: pending socket waits keep it alive, while timer waits hold only a weak
// pointer, so a long timeout does not delay its destruction.
struct WebClient::Impl : std::enable_shared_from_this<Impl> {
    // One descriptor curl works with. desc only watches it and must be released before it is
    // destroyed, because its destructor would close a descriptor that curl closes.
    struct Socket {
        std::unique_ptr<asio::posix::stream_descriptor> desc;
        std::uint64_t id = 0;
        int want = 0;
        bool ours = false;  // opened through our callback (else curl's own, e.g. the resolver's)
        bool reading = false;
        bool writing = false;
    };
    // State of one exchange, from start() to its done callback. curl keeps raw pointers to it, to
    // errbuf and to postBody, so it lives behind a unique_ptr, whose target stays in place when
    // the maps change, and it must outlive its easy handle.
    struct Transfer {
        Impl* impl = nullptr;
        CURL* easy = nullptr;
        std::uint64_t id = 0;
        int bodyFd = -1;
        HeadCheck headCheck;
        bool followRedirects = false;
        bool noLocalRedirects = false;
        bool redirected = false;  // a redirect is being followed: connections go to its target
        std::string localRefusal;  // a redirect target's address refused; the error if none connects
        std::string refusal;  // set by the head check, the idle timer, cancel() or a failed write
        std::chrono::milliseconds idle{0};
        std::chrono::steady_clock::time_point lastActivity;
        std::unique_ptr<asio::steady_timer> idleTimer;
        curl_slist* headers = nullptr;
        Response response;
        Done done;
        Chunk chunk;
        std::optional<std::size_t> maxBody;
        std::size_t received = 0;
        bool tooLarge = false;
        bool aborted = false;
        std::string postBody;
        char errbuf[CURL_ERROR_SIZE] = {0};
    };

    Impl(const asio::any_io_executor& ex, Options o) : strand(asio::make_strand(ex)), timer(strand), options(o) {}

    // curl is loaded and started with the first transfer (see CurlLibrary). Empty, or why not.
    std::string ensureMulti() {
        if (multi) return {};
        const CurlLibrary& lib = CurlLibrary::get();
        if (!lib.error().empty()) return "curl could not be loaded: " + lib.error();
        curl = &lib;
        multi = curl->multiInit();
        if (!multi) return "curl could not be initialised";
        curl->multiSetopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
        curl->multiSetopt(multi, CURLMOPT_SOCKETDATA, this);
        curl->multiSetopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
        curl->multiSetopt(multi, CURLMOPT_TIMERDATA, this);
        return {};
    }

    ~Impl() {
        for (auto& [easy, t] : transfers) {
            curl->multiRemoveHandle(multi, easy);
            curl->easyCleanup(easy);
            curl->slistFreeAll(t->headers);
        }
        transfers.clear();
        for (auto& [fd, s] : sockets) {
            error_code ec;
            // release() detaches without closing: curl still owns these descriptors.
            // multiCleanup() comes last and may call onCloseSocket(), which needs the map to
            // exist.
            if (s.desc) s.desc->release();
        }
        if (multi) curl->multiCleanup(multi);
    }

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    Options options;
    const CurlLibrary* curl = nullptr;  // set with multi
    CURLM* multi = nullptr;
    bool closed = false;
    std::uint64_t nextSocketId = 1;
    std::map<curl_socket_t, Socket> sockets;
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;
    std::map<std::uint64_t, CURL*> byId;

    static curl_socket_t onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
        auto* t = static_cast<Transfer*>(clientp);
        auto* self = t->impl;
        // Tests the address curl is about to connect to, after name resolution, so a host name
        // that resolves to a local address is caught as well. The first URL itself may be local;
        // only connections made after a redirect are tested.
        if (t->noLocalRedirects && t->redirected) {
            const auto target = IpAddressScope::fromSockaddr(&address->addr);
            if (target && IpAddressScope::isHostOrLinkOnly(*target)) {
                t->localRefusal = "Redirect to a local address refused: " + target->to_string();
                // curl may go on to another address of the same host, so the reason is only noted
                // here; finish() reports it if no connection comes about.
                return CURL_SOCKET_BAD;
            }
        }
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        Socket& s = self->sockets[fd];
        s.desc = std::make_unique<asio::posix::stream_descriptor>(self->strand, fd);
        s.id = self->nextSocketId++;
        s.ours = true;
        return fd;
    }

    // Gets the Impl and not the Transfer, because curl may close a connection when its transfer is
    // gone. release() gives the number back before the close, so that the descriptor object does
    // not close it a second time.
    static int onCloseSocket(void* clientp, curl_socket_t fd) {
        auto* self = static_cast<Impl*>(clientp);
        if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
            error_code ec;
            it->second.desc->cancel(ec);
            it->second.desc->release();
            self->sockets.erase(it);
        }
        return ::close(fd);
    }

    static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Impl*>(userp);
        auto it = self->sockets.find(fd);
        // curl has lost interest, but the socket may stay open. One of ours keeps its entry until
        // onCloseSocket(); the entry of another is dropped here, so that curl can close the
        // descriptor itself.
        if (what == CURL_POLL_REMOVE) {
            if (it != self->sockets.end()) {
                it->second.want = 0;
                error_code ec;
                it->second.desc->cancel(ec);
                if (!it->second.ours) {
                    it->second.desc->release();
                    self->sockets.erase(it);
                }
            }
            return 0;
        }
        if (it == self->sockets.end()) {
            Socket s;
            s.desc = std::make_unique<asio::posix::stream_descriptor>(self->strand, fd);
            s.id = self->nextSocketId++;
            it = self->sockets.emplace(fd, std::move(s)).first;
        }
        it->second.want = what;
        self->arm(fd);
        return 0;
    }

    // Keeps the single timeout curl asks for: a new expiry cancels the earlier wait, and a
    // negative value means none. Even for 0 ms the work is done in the handler and not here,
    // because curl must not be called back into from its own callback.
    static int onTimer(CURLM*, long timeoutMs, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (timeoutMs < 0) {
            self->timer.cancel();
            return 0;
        }
        self->timer.expires_after(std::chrono::milliseconds(timeoutMs));
        self->timer.async_wait([weak = self->weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) {
                int running = 0;
                s->curl->multiSocketAction(s->multi, CURL_SOCKET_TIMEOUT, 0, &running);
                s->checkInfo();
            }
        });
        return 0;
    }

    // Starts at most one wait per direction, as an asio wait fires once and onReady() has to ask
    // again. CURL_POLL_INOUT is 3, so it passes both tests, for IN (1) and OUT (2).
    void arm(curl_socket_t fd) {
        auto it = sockets.find(fd);
        if (it == sockets.end()) return;
        Socket& s = it->second;
        const std::uint64_t id = s.id;
        if ((s.want & CURL_POLL_IN) && !s.reading) {
            s.reading = true;
            s.desc->async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = shared_from_this(), fd, id](error_code ec) { self->onReady(fd, id, ec, true); });
        }
        if ((s.want & CURL_POLL_OUT) && !s.writing) {
            s.writing = true;
            s.desc->async_wait(asio::posix::stream_descriptor::wait_write,
                               [self = shared_from_this(), fd, id](error_code ec) { self->onReady(fd, id, ec, false); });
        }
    }

    void onReady(curl_socket_t fd, std::uint64_t id, error_code ec, bool read) {
        auto it = sockets.find(fd);
        // The number may have been reused meanwhile: if descriptor 12 with id 3 was closed and 12
        // now has id 7, the late handler of id 3 stops here.
        if (it == sockets.end() || it->second.id != id) return;
        (read ? it->second.reading : it->second.writing) = false;
        // Errors other than a cancel fall through: curl is told the socket is ready and meets the
        // failure itself when it uses it.
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                arm(fd);  // cancelled by a REMOVE that was followed by a new interest
                return;
            }
        }
        const int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
        // A wait that curl no longer wants is not cancelled when the interest changes; it fires
        // and is dropped here.
        if (!(it->second.want & flag)) return;
        int running = 0;
        curl->multiSocketAction(multi, fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running);
        checkInfo();
        // curl may have closed the socket during the call, so the old iterator must not be used.
        it = sockets.find(fd);
        if (it != sockets.end() && it->second.id == id) arm(fd);
    }

    // Takes one piece of the body. Returning 0 makes curl end the transfer, and the flag or text
    // set before it tells finish() why. With maxBody 100, pieces of 60 and 50 make 110, so the
    // second is refused whole; exactly 100 passes.
    static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
        auto* t = static_cast<Transfer*>(ud);
        const std::size_t len = size * n;
        t->lastActivity = std::chrono::steady_clock::now();
        t->received += len;
        if (t->maxBody && t->received > *t->maxBody) {
            t->tooLarge = true;
            return 0;
        }
        if (t->bodyFd >= 0) {
            if (!writeAll(t->bodyFd, p, len)) {
                t->refusal = std::string("Cannot write the body: ") + std::strerror(errno);
                return 0;
            }
        } else if (t->chunk) {
            if (!t->chunk(std::string_view(p, len))) {
                t->aborted = true;
                return 0;
            }
        } else {
            t->response.body.append(p, len);
        }
        return len;
    }

    static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
        auto* t = static_cast<Transfer*>(ud);
        const std::string_view line(p, size * n);
        t->lastActivity = std::chrono::steady_clock::now();
        if (line.rfind("HTTP/", 0) == 0) {
            t->response.headers.clear();  // a new answer (after a redirect or 100)
        } else if (line == "\r\n" || line == "\n") {
            if (!headEnded(t)) return 0;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
        }
        return size * n;
    }

    // write() may take less than asked: if it takes 400 of 1000 bytes, the loop goes on with the
    // 600 after them. An interrupted call is repeated.
    static bool writeAll(int fd, const char* p, std::size_t len) {
        while (len > 0) {
            const ssize_t w = ::write(fd, p, len);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            len -= static_cast<std::size_t>(w);
        }
        return true;
    }

    // End of one header block: the final answer's head goes to the head check; false aborts.
    static bool headEnded(Transfer* t) {
        long status = 0;
        t->impl->curl->easyGetinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status / 100 == 1) return true;
        // Only a redirect curl will follow skips the check. With following off or no Location
        // header, the 3xx answer is the final one and is checked.
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && t->followRedirects && t->response.header("Location")) {
            t->redirected = true;
            return true;
        }
        if (!t->headCheck) return true;
        t->response.status = status;
        // Taken out before the call, so the check runs at most once per transfer. The explicit
        // null is needed because a moved-from std::function has no specified content.
        auto check = std::move(t->headCheck);
        t->headCheck = nullptr;
        std::string refused = check(t->response, t->maxBody);
        if (refused.empty()) return true;
        t->refusal = std::move(refused);
        return false;
    }

    // The timer is not moved for each piece of data; it looks at lastActivity when it fires. With
    // idle 1000 ms and data last seen at 700 ms, the wait set for 1000 finds only 300 ms passed
    // and is set again for 1700.
    void armIdle(Transfer& t) {
        const auto due = t.lastActivity + t.idle;
        t.idleTimer->expires_at(due);
        t.idleTimer->async_wait([weak = weak_from_this(), id = t.id](error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self) return;
            auto e = self->byId.find(id);
            if (e == self->byId.end()) return;
            auto& tr = *self->transfers.at(e->second);
            if (std::chrono::steady_clock::now() - tr.lastActivity >= tr.idle) {
                self->abandon(id, "No data received for " + std::to_string(tr.idle.count()) + " ms");
            } else {
                self->armIdle(tr);
            }
        });
    }

    // Runs from a timer or a posted handler, never inside a curl callback, where a handle must not
    // be removed. An id that is unknown or already finished is ignored, and a refusal set earlier
    // is kept.
    void abandon(std::uint64_t id, std::string why) {
        auto e = byId.find(id);
        if (e == byId.end()) return;
        auto& t = *transfers.at(e->second);
        if (t.refusal.empty()) t.refusal = std::move(why);
        finish(e->second, CURLE_ABORTED_BY_CALLBACK);
    }

    // Taking the transfer out of both maps first means that a second finish() or a late timer for
    // it finds nothing, so done runs once.
    void finish(CURL* easy, CURLcode result) {
        auto it = transfers.find(easy);
        if (it == transfers.end()) return;
        auto t = std::move(it->second);
        transfers.erase(it);
        byId.erase(t->id);
        if (t->idleTimer) t->idleTimer->cancel();
        curl->multiRemoveHandle(multi, easy);
        long status = 0;
        curl->easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t->response.status = status;
        char* url = nullptr;
        if (curl->easyGetinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t->response.effectiveUrl = url;
        // Our own reasons come before curl's code, which for a stopped callback would be just a
        // write error. The local refusal counts only when connecting failed, since another address
        // of the host may have worked.
        if (!t->refusal.empty()) {
            t->response.error = t->refusal;
        } else if (t->tooLarge) {
            t->response.tooLarge = true;
            t->response.error = "Answer exceeds " + std::to_string(t->maxBody.value_or(0)) + " bytes";
        } else if (t->aborted) {
            t->response.error = "Transfer aborted by its reader";
        } else if (result == CURLE_COULDNT_CONNECT && !t->localRefusal.empty()) {
            t->response.error = t->localRefusal;
        } else if (result != CURLE_OK) {
            t->response.error = curl->easyStrerror(result);
            if (t->errbuf[0]) t->response.error += std::string(": ") + t->errbuf;
        }
        // The handle goes first, as it still points at the header list and into t.
        curl->easyCleanup(easy);
        curl->slistFreeAll(t->headers);
        if (t->done) t->done(std::move(t->response));
    }

    // finish() removes the handle, which invalidates m; handle and result are passed by value, and
    // m is not used afterwards.
    void checkInfo() {
        int left = 0;
        while (CURLMsg* m = curl->multiInfoRead(multi, &left))
            if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
    }

    void start(std::uint64_t id, Request r, Done done, Chunk chunk) {
        auto fail = [&done](std::string why) {
            Response resp;
            resp.error = std::move(why);
            if (done) done(std::move(resp));
        };
        if (closed) return fail("Client closed");
        if (auto why = ensureMulti(); !why.empty()) return fail(std::move(why));
        CURL* easy = curl->easyInit();
        if (!easy) return fail("Cannot create a transfer");
        auto t = std::make_unique<Transfer>();
        t->impl = this;
        t->easy = easy;
        t->done = std::move(done);
        t->chunk = std::move(chunk);
        if (r.maxBodyBytes) t->maxBody = r.maxBodyBytes;
        t->id = id;
        t->bodyFd = r.bodyFd;
        t->headCheck = std::move(r.headCheck);
        t->followRedirects = r.followRedirects.value_or(options.followRedirects);
        t->noLocalRedirects = r.noLocalRedirects;
        // The same list is set for redirects, so with httpsOnly an https URL cannot be led on to
        // http.
        const char* protocols = r.httpsOnly ? "https" : "http,https";
        curl->easySetopt(easy, CURLOPT_URL, r.url.c_str());
        curl->easySetopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
        curl->easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        curl->easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
        // One connection per exchange (see the header): never taken from, nor left to, the cache.
        curl->easySetopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl->easySetopt(easy, CURLOPT_FORBID_REUSE, 1L);
        // Certificate and host name are always checked.
        curl->easySetopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl->easySetopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty()) {
            // An extra anchor: the file plus the system's hashed certificate directory.
            curl->easySetopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
            curl->easySetopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
        }
        curl->easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
        // Limits the whole transfer; at 0 curl's default stays, which is no limit.
        if (r.timeout.count() > 0) curl->easySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
        curl->easySetopt(easy, CURLOPT_FOLLOWLOCATION, t->followRedirects ? 1L : 0L);
        curl->easySetopt(easy, CURLOPT_MAXREDIRS, r.maxRedirects.value_or(options.maxRedirects));
        curl->easySetopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
        curl->easySetopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
        curl->easySetopt(easy, CURLOPT_WRITEDATA, t.get());
        curl->easySetopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl->easySetopt(easy, CURLOPT_HEADERDATA, t.get());
        curl->easySetopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
        curl->easySetopt(easy, CURLOPT_OPENSOCKETDATA, t.get());
        curl->easySetopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
        curl->easySetopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        for (const auto& [k, v] : r.headers) t->headers = curl->slistAppend(t->headers, (k + ": " + v).c_str());
        if (t->headers) curl->easySetopt(easy, CURLOPT_HTTPHEADER, t->headers);
        if (r.method == "POST" || r.body) {
            // curl does not copy POSTFIELDS, so the bytes live in the transfer. The explicit size
            // lets the body contain zero bytes, and a POST without a body sends length 0.
            t->postBody = r.body.value_or("");
            curl->easySetopt(easy, CURLOPT_POSTFIELDS, t->postBody.data());
            curl->easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->postBody.size()));
        }
        if (r.method != "GET" && r.method != "POST") curl->easySetopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        Transfer& added = *t;
        transfers.emplace(easy, std::move(t));
        byId.emplace(id, easy);
        if (r.idleTimeout.count() > 0) {
            added.idle = r.idleTimeout;
            added.lastActivity = std::chrono::steady_clock::now();
            added.idleTimer = std::make_unique<asio::steady_timer>(strand);
            armIdle(added);
        }
        // The transfer must be in the maps by now, as finish() looks it up there to report a
        // failure.
        if (curl->multiAddHandle(multi, easy) != CURLM_OK) finish(easy, CURLE_FAILED_INIT);
    }

    // Once closed is set, a later start() fails. The handles are copied first because the loop
    // erases from the map. Unlike finish(), this reads no result from curl: each open transfer
    // ends with "Client closed". A second call finds nothing to end.
    void shutdown() {
        closed = true;
        std::vector<CURL*> all;
        for (auto& [easy, t] : transfers) all.push_back(easy);
        for (CURL* easy : all) {
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            it->second->response.error = "Client closed";
            auto t = std::move(it->second);
            transfers.erase(it);
            byId.erase(t->id);
            if (t->idleTimer) t->idleTimer->cancel();
            curl->multiRemoveHandle(multi, easy);
            curl->easyCleanup(easy);
            curl->slistFreeAll(t->headers);
            if (t->done) t->done(std::move(t->response));
        }
        timer.cancel();
    }
};

WebClient::WebClient(const asio::any_io_executor& executor, Options options)
    : options_(options), impl_(std::make_shared<Impl>(executor, options)) {}

WebClient::~WebClient() {
    // The transfers end on the event loop; the state lives until its last handler has run.
    asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

std::uint64_t WebClient::send(Request request, Done done, Chunk chunk) {
    // Loading curl takes some milliseconds once: on the caller's thread (a worker or the
    // scheduler), not on the event loop the transfers run on.
    CurlLibrary::get();
    const std::uint64_t id = nextId_++;
    asio::post(impl_->strand,
               [impl = impl_, id, r = std::move(request), d = std::move(done), c = std::move(chunk)]() mutable {
                   impl->start(id, std::move(r), std::move(d), std::move(c));
               });
    return id;
}

// send() posts the start before it returns the id, so start() has run when abandon() looks for it.
void WebClient::cancel(std::uint64_t id) {
    asio::post(impl_->strand, [impl = impl_, id] { impl->abandon(id, "Cancelled"); });
}

void WebClient::close() {
    asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

}  // namespace orv::platform
