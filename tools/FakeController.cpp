/*
 * Simulates LED controllers as small HTTP/1.1 servers, one per IPv4 address on port 80, that
 * answer the controller protocol or misbehave as told. The fleet owns the io_context, its threads
 * and the devices; a device forwards its calls to an Impl, which the accept loop and the
 * connection coroutines keep alive too. A request is read, recorded, held while its path is
 * latched, and then answered from the device's state as altered by the Behaviour set for its path.
 * Callers and coroutines share that state under Impl's mutex, while sockets and acceptors are
 * closed on their own strands. A stopped device does not listen again.
 */
#include "FakeController.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <stdexcept>

namespace orv::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Without a query, find() gives npos and the whole target is the path; "/update?x=1" gives
// "/update".
std::string FakeController::Request::path() const { return target.substr(0, target.find('?')); }

// Names compare without regard to case, and the first of several equal headers wins.
std::optional<std::string> FakeController::Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, name)) return v;
    return std::nullopt;
}

// Once a limit is reached, new entries are dropped and the oldest stay, so requestCount() stops at
// 100000 until clearRequests().
constexpr std::size_t kMaxRecorded = 100000;
constexpr std::size_t kMaxUploads = 1000;

namespace {

std::string sha256Hex(std::string_view data) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // High half first: the byte 0xa3 becomes "a3".
    for (unsigned char c : h) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
    const std::string raw = std::string(user) + ":" + std::string(password);
    // The length from libsodium includes the closing NUL, which the resize below cuts off again.
    // "a:b" needs 5 bytes here and ends as the 4 characters "YTpi".
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return "Basic " + out;
}

// The one file part of a firmware upload, or nothing with the reason in `problem`.
std::optional<std::string_view> firmwarePart(const FakeController::Request& r, std::string& problem) {
    static constexpr std::string_view kType = "multipart/form-data; boundary=";
    const std::string type = r.header("Content-Type").value_or("");
    // The type must start with exactly this text, and something must follow it: an empty boundary
    // is refused. Whatever follows is taken as the boundary unchanged, quotes or further
    // parameters included.
    if (type.rfind(kType, 0) != 0 || type.size() == kType.size()) {
        problem = "not a multipart form with a boundary";
        return std::nullopt;
    }
    const std::string boundary = type.substr(kType.size());
    // The part's head is compared byte for byte, so another header order, file name or spacing
    // counts as bad framing.
    const std::string open = "--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"firmware\"; filename=\"firmware.bin\"\r\n" +
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string close = "\r\n--" + boundary + "--\r\n";
    const std::string_view body = r.body;
    // The length comes first: it keeps the subtraction for the tail from wrapping around and keeps
    // head and tail from overlapping.
    if (body.size() < open.size() + close.size() || body.substr(0, open.size()) != open ||
        body.substr(body.size() - close.size()) != close) {
        problem = "bad multipart framing";
        return std::nullopt;
    }
    // A view into r.body, valid as long as the request is. An empty part is accepted and gives an
    // empty view, which differs from nothing.
    return body.substr(open.size(), body.size() - open.size() - close.size());
}

}  // namespace

// The part of a device that its coroutines share. The mutex guards the fields that change, except
// the atomics; address and options are read without it because nothing changes them after
// construction. It must be owned by a shared_ptr, as listen() calls shared_from_this().
struct FakeController::Device::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, std::string address, Options options)
        : io(io), address(std::move(address)), options(std::move(options)) {}

    asio::io_context& io;
    std::string address;
    Options options;
    mutable std::mutex mutex;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::map<std::string, Behaviour> behaviours;
    // The gate of one path: `held` makes new requests wait, `timers` wakes those that wait, and
    // `waiting` counts them until each has really resumed.
    struct Latch {
        bool held = false;
        int waiting = 0;
        std::vector<std::shared_ptr<asio::steady_timer>> timers;
    };
    std::map<std::string, Latch> latches;
    std::vector<Request> requests;
    std::optional<UploadChecks> uploadChecks;
    std::vector<Upload> uploads;
    // Atomic because the connections read it without taking the mutex; 0 means no limit.
    std::atomic<std::size_t> readRate{0};
    State state;
    std::optional<ScanOptions> scan;
    std::optional<std::chrono::steady_clock::time_point> scanDone;
    int scans = 0;
    // The accepted sockets whose connections have not ended, kept so that stop() can close them.
    std::set<std::shared_ptr<tcp::socket>> sockets;
    std::atomic<int> open{0};
    std::atomic<int> maxOpen{0};
    bool stopped = false;
    // True until the first attempt to bind; it decides whether listen() retries an occupied
    // address.
    bool firstBind = true;
    // Plain descriptors of the stalled state, -1 when there is none: the listener, and the
    // connection that fills its queue.
    int stalledListener = -1;
    int stalledFiller = -1;

    // The caller holds the mutex. Resetting both to -1 makes a second call do nothing, so a
    // descriptor number the system has since reused is not closed by mistake.
    void unstall() {
        if (stalledFiller >= 0) ::close(stalledFiller);
        if (stalledListener >= 0) ::close(stalledListener);
        stalledFiller = stalledListener = -1;
    }

    void stall() {
        // This comes before the lock because unlisten() takes the same non-recursive mutex. It
        // waits for the close, since the address has to be free for the bind below.
        unlisten(true);
        std::lock_guard lock(mutex);
        // A second call keeps the existing stall, and a stopped device opens nothing.
        if (stalledListener >= 0 || stopped) return;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The listener may still be closing on its strand; retry the bind briefly.
        for (int i = 0; i < 100; ++i) {
            if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::listen(l, 0);
        // One connection fills the queue of a backlog-0 listener; later SYNs go unanswered.
        const int f = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // Both descriptors stay open, because closing either one would end the stall; unstall()
        // closes them when the device listens again or stops.
        stalledListener = l;
        stalledFiller = f;
    }

    // "2.1.0" gives 2 and is modern, "1.9.9" is not; text without a leading number gives 0 and
    // counts as legacy.
    bool modern() const {
        const int major = std::atoi(options.firmware.c_str());
        return major >= 2;
    }
    // Compares numbers, not text: "1.5" and "1.10" qualify, "1.4.9" does not. A missing minor
    // stays 0, so "2" qualifies and "1" does not.
    bool otaCapable() const {
        int major = 0, minor = 0;
        std::sscanf(options.firmware.c_str(), "%d.%d", &major, &minor);
        return major > 1 || (major == 1 && minor >= 5);
    }

    void listen() {
        std::lock_guard lock(mutex);
        // Ends a stall first, because its listener occupies the same address and port.
        unstall();
        // Listening twice is harmless, and after stop() the call does nothing.
        if (acceptor || stopped) return;
        // The strand puts the accept loop and the close posted by unlisten() in sequence, although
        // several threads may run the io_context.
        auto a = std::make_shared<tcp::acceptor>(asio::make_strand(io));
        const tcp::endpoint ep(asio::ip::make_address_v4(address), 80);
        a->open(ep.protocol());
        a->set_option(asio::socket_base::reuse_address(true));
        error_code ec;
        a->bind(ep, ec);
        // A listener just closed on its strand may still hold the address for a moment.
        for (int i = 0; ec == asio::error::address_in_use && i < 40 && !firstBind; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ec = {};
            a->bind(ep, ec);
        }
        firstBind = false;
        // `acceptor` is still empty here, so a later listen() may try again.
        if (ec) throw std::runtime_error("cannot bind " + address + ":80: " + ec.message());
        a->listen(asio::socket_base::max_listen_connections);
        acceptor = a;
        // The coroutine holds the Impl and the acceptor by shared_ptr, so both outlive the
        // device's handle while the loop runs.
        asio::co_spawn(a->get_executor(), acceptLoop(shared_from_this(), a), asio::detached);
    }

    // `wait`: return once the listener is closed, so that no connection made afterwards is
    // taken (the kernel completes handshakes while a listener is open). Never from its loop.
    void unlisten(bool wait = false) {
        std::shared_ptr<tcp::acceptor> a;
        {
            std::lock_guard lock(mutex);
            // Taking the acceptor out under the lock lets one caller alone close it; a second call
            // finds nothing and returns.
            a.swap(acceptor);
        }
        if (!a) return;
        // Shared with the posted handler, which may run after a caller that does not wait has
        // returned.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        asio::post(a->get_executor(), [a, closed] {
            error_code ec;
            a->close(ec);
            closed->set_value();
        });
        // The limit keeps the caller from hanging when no thread runs the io_context any more.
        if (wait) done.wait_for(std::chrono::seconds(5));
    }

    // Opens the gate and wakes the waiting requests. `waiting` is left alone: each request lowers
    // it when it resumes, so heldCount() may stay above 0 for a moment. A path that was never held
    // just gets an empty latch.
    void release(const std::string& path) {
        std::vector<std::shared_ptr<asio::steady_timer>> timers;
        {
            std::lock_guard lock(mutex);
            auto& l = latches[path];
            l.held = false;
            timers.swap(l.timers);
        }
        // Each timer lives on its connection's strand, where its waiter runs.
        for (auto& t : timers) asio::post(t->get_executor(), [t] { t->cancel(); });
    }

    // Waits while the path is held; true when the connection should go on.
    static asio::awaitable<void> waitWhileHeld(std::shared_ptr<Impl> self, const std::string& path,
                                               const std::shared_ptr<tcp::socket>& sock) {
        std::shared_ptr<asio::steady_timer> t;
        {
            std::lock_guard lock(self->mutex);
            auto it = self->latches.find(path);
            // After stop() nothing may wait any more, since the release that would wake it has
            // already run.
            if (it == self->latches.end() || !it->second.held || self->stopped) co_return;
            // The timer never expires by itself; release() ends the wait by cancelling it. As it
            // runs on the connection's strand, a cancel posted before async_wait() starts is
            // handled after it and is not lost.
            t = std::make_shared<asio::steady_timer>(sock->get_executor(), asio::steady_timer::time_point::max());
            it->second.timers.push_back(t);
            ++it->second.waiting;
        }
        // Cancellation arrives as an error and is the normal way out, so `ec` is not looked at.
        error_code ec;
        co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(self->mutex);
        --self->latches[path].waiting;
    }

    // `stopped` is set first, under the lock, so that no new listener, socket or waiting request
    // is added behind the steps that follow. Then the waiting requests are woken, the listener
    // goes, and the sockets are closed.
    void stop() {
        std::set<std::shared_ptr<tcp::socket>> socks;
        std::vector<std::string> held;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            socks.swap(sockets);
            // Only the names are collected here, because release() takes the mutex itself.
            for (auto& [p, l] : latches) held.push_back(p);
        }
        for (auto& p : held) release(p);
        unlisten();
        {
            std::lock_guard lock(mutex);
            unstall();
        }
        // Closing on the socket's strand makes the pending read or write of serve() fail, which
        // ends that coroutine without racing it.
        for (auto& s : socks)
            asio::post(s->get_executor(), [s] {
                error_code ec;
                s->close(ec);
            });
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> a) {
        for (;;) {
            error_code ec;
            // One strand per connection: its coroutine, its timers and the close from stop() do
            // not overlap, while separate connections can run in parallel.
            auto sock = std::make_shared<tcp::socket>(asio::make_strand(self->io));
            co_await a->async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // A closed acceptor ends the loop; other errors, such as a connection aborted
                // before it was accepted, must not end the listening.
                if (!a->is_open()) co_return;
                continue;
            }
            {
                std::lock_guard lock(self->mutex);
                // A connection accepted while the device stops is not registered; its socket
                // closes as the last pointer to it goes.
                if (self->stopped) co_return;
                self->sockets.insert(sock);
            }
            // The window is set once at accept, so a rate set later slows the connections already
            // open but leaves their buffers as they are.
            if (self->readRate.load() > 0) {
                // A small window, so that the rate limit reaches the sender instead of filling the
                // kernel's buffers.
                error_code ignored;
                sock->set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
            }
            const int now = ++self->open;
            // Raises the maximum without a lock. If another connection stores 4 while this one
            // tries to replace 3 by 5, the exchange fails, `seen` becomes 4 and the loop tries
            // again; a maximum already at 5 or more ends it.
            int seen = self->maxOpen.load();
            while (now > seen && !self->maxOpen.compare_exchange_weak(seen, now)) {
            }
            asio::co_spawn(sock->get_executor(), serve(self, sock), asio::detached);
        }
    }

    // An entry for the exact path wins over "*", and without either the defaults apply. The copy
    // keeps one request's behaviour steady while a test sets another.
    Behaviour behaviourFor(const std::string& path) {
        std::lock_guard lock(mutex);
        if (auto it = behaviours.find(path); it != behaviours.end()) return it->second;
        if (auto it = behaviours.find("*"); it != behaviours.end()) return it->second;
        return {};
    }

    // What the protocol itself would answer; serve() lets a Behaviour replace the fields one by
    // one.
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::string contentType = "text/plain";
    };

    // Records an upload; with checks, the refusal the controller firmware would answer.
    std::optional<Reply> inspectUpload(const Request& r, std::chrono::steady_clock::time_point headerAt) {
        Upload u;
        u.headerAt = headerAt;
        u.arrival = r.arrival;
        u.headers = r.headers;
        std::string problem;
        // Parsing and hashing happen before the lock, so a large image does not block the device's
        // other connections.
        const auto part = firmwarePart(r, problem);
        if (part) {
            u.partLength = part->size();
            u.partSha256 = sha256Hex(*part);
        }
        std::lock_guard lock(mutex);
        std::optional<Reply> refusal;
        // Without checks, or with firmware that has no update, the upload is merely recorded, and
        // protocolAnswer() decides between 200 and 404.
        if (uploadChecks && otaCapable()) {
            // The first refusal stays and later ones are ignored, so the order below is the order
            // of precedence: a wrong password together with bad framing answers 401.
            auto refuse = [&](unsigned status, std::string why) {
                if (!refusal) refusal = text(status, std::move(why));
            };
            // A missing header is an empty optional, which equals no string, so it is refused like
            // a wrong value.
            if (r.header("Authorization") != basicAuthorization("dmlapvpn-vbr", uploadChecks->password))
                refuse(401, "Unauthorized");
            if (!part) refuse(400, problem);
            // The framing that firmwarePart() accepts takes 128 bytes plus the boundary twice, so
            // 156 implies a boundary of 14 characters. A part of 1000 bytes needs "1156"; the
            // comparison is textual, so "01156" fails.
            if (part && r.header("Content-Length") != std::to_string(part->size() + 156))
                refuse(400, "Content-Length is not the part + 156");
            if (part && r.header("X-ORV-FW-Size") != std::to_string(part->size())) refuse(400, "size mismatch");
            // The digest may come in upper or lower case; a missing header becomes "" and does not
            // match.
            if (part && !beast::iequals(r.header("X-ORV-FW-SHA256").value_or(""), u.partSha256))
                refuse(400, "SHA-256 mismatch");
            u.status = refusal ? refusal->status : 200;
            u.problem = refusal ? refusal->body : std::string();
        }
        // Stored after the checks, so that the record carries their outcome; refused uploads are
        // kept too.
        if (uploads.size() < kMaxUploads) uploads.push_back(std::move(u));
        return refusal;
    }

    static Reply text(unsigned status, std::string body) { return {status, std::move(body), "text/plain"}; }
    static Reply jsonReply(const json::value& v) { return {200, json::serialize(v), "application/json"}; }

    // The protocol's own answer to a request.
    Reply protocolAnswer(const Request& r) {
        const std::string path = r.path();
        static const std::set<std::string> led = {"/leds",  "/ledsoverride", "/segments",      "/segmentsoverride",
                                                  "/clear", "/randomLeds",   "/randomSegments"};
        const bool isGet = r.method == "GET";
        std::lock_guard lock(mutex);
        // Any method is accepted for these, and the state stays as it is.
        if (led.count(path)) return text(200, "OK");
        if (path == "/" && isGet) return text(200, "Orventis controller " + options.hostname);
        if (scan && path == "/wifiscan" && isGet) {
            ++scans;
            // Each request starts the scan anew, so asking again before the end postpones the
            // result.
            scanDone = std::chrono::steady_clock::now() + scan->duration;
            return text(200, "OK");
        }
        if (scan && path == "/wifinetworks" && isGet) {
            // Empty before the first scan and while one runs: with a duration of 3 s, a query
            // after 1 s gets [] and one after 4 s gets the networks.
            json::array list;
            if (scanDone && std::chrono::steady_clock::now() >= *scanDone)
                for (const auto& [ssid, rssi] : scan->networks) list.push_back(json::object{{"ssid", ssid}, {"rssi", rssi}});
            return jsonReply(list);
        }
        if (path == "/wifiscan" && isGet) return text(200, "OK");
        if (path == "/wifinetworks" && isGet)
            return jsonReply(json::array{json::object{{"ssid", "FakeNet"}, {"rssi", -42}},
                                         json::object{{"ssid", "OtherNet"}, {"rssi", -71}}});
        // wifiEnabled stays as it was; /health reports no Wi-Fi connection because the SSID is now
        // empty.
        if (path == "/clearwifi" && isGet) {
            state.wifiSsid.clear();
            state.wifiPassword.clear();
            return text(200, "OK");
        }
        if (path == "/update" && r.method == "POST") return otaCapable() ? text(200, "Update OK") : text(404, "Not Found");
        if (modern()) {
            if (path == "/health" && isGet) {
                // fwVersion can differ from the X-FWVersion header when healthFirmware is set,
                // since serve() fills that header from options.firmware.
                return jsonReply(json::object{{"status", "UP"},
                                              {"hwVersion", options.hardware},
                                              {"fwVersion", options.healthFirmware.value_or(options.firmware)},
                                              {"ttd", options.ttd},
                                              {"ethConnected", state.ethEnabled},
                                              {"ethIp", state.ethIp.empty() ? address : state.ethIp},
                                              {"ethMac", options.ethMac},
                                              {"wifiConnected", state.wifiEnabled && !state.wifiSsid.empty()},
                                              {"wifiIp", state.wifiIp},
                                              {"wifiMac", options.wifiMac},
                                              {"hostname", options.hostname},
                                              {"alias", options.alias},
                                              {"ethIsDhcp", false},
                                              {"wifiIsDhcp", true}});
            }
            if (path == "/getconfigs" && isGet) {
                // Tells whether a Wi-Fi password is set, not the password itself.
                return jsonReply(json::object{{"segments", state.segments},
                                              {"brightness", state.brightness},
                                              {"ethEnabled", state.ethEnabled},
                                              {"ethIp", state.ethIp.empty() ? address : state.ethIp},
                                              {"wifiEnabled", state.wifiEnabled},
                                              {"wifiIp", state.wifiIp},
                                              {"wifiSsid", state.wifiSsid},
                                              {"wifiPasswordSet", !state.wifiPassword.empty()}});
            }
            if (path == "/setconfigs" && r.method == "POST") {
                error_code ec;
                auto v = json::parse(r.body, ec);
                // Returns before anything is stored, so a bad body leaves the state untouched.
                if (ec || !v.is_object()) return {400, R"({"error":"invalid JSON"})", "application/json"};
                const auto& o = v.get_object();
                bool reboot = false;
                // Missing members and members of another type are skipped without an error, so a
                // partial update keeps the rest.
                auto str = [&](const char* k, std::string& dst, bool net) {
                    if (auto* p = o.if_contains(k); p && p->is_string()) {
                        dst = std::string(p->get_string());
                        reboot = reboot || net;
                    }
                };
                auto flag = [&](const char* k, bool& dst) {
                    if (auto* p = o.if_contains(k); p && p->is_bool()) {
                        dst = p->get_bool();
                        reboot = true;
                    }
                };
                str("segments", state.segments, false);
                // Takes integers only: 200 is stored, while 200.0 and "200" are ignored.
                if (auto* p = o.if_contains("brightness"); p && p->is_int64())
                    state.brightness = static_cast<int>(p->get_int64());
                str("ethIp", state.ethIp, true);
                str("wifiSsid", state.wifiSsid, true);
                str("wifiPassword", state.wifiPassword, true);
                str("wifiIp", state.wifiIp, true);
                flag("wifiEnabled", state.wifiEnabled);
                flag("ethEnabled", state.ethEnabled);
                return jsonReply(json::object{{"needsReboot", reboot}});
            }
        } else {
            if (path == "/check" && isGet) return text(200, "OK");
            if (path == "/getmac" && isGet) return text(200, options.ethMac);
            if (path == "/getconfig" && isGet)
                return jsonReply(json::object{{"segments", state.segments},
                                              {"brightness", state.brightness},
                                              {"ip", state.ethIp.empty() ? address : state.ethIp}});
            if (path == "/setsegments" && r.method == "POST") {
                // The body is stored as it came, without parsing.
                state.segments = r.body;
                return text(200, "OK");
            }
            if (path == "/setbrightness" && r.method == "POST") {
                // A body that does not start with a number sets 0.
                state.brightness = std::atoi(r.body.c_str());
                return text(200, "OK");
            }
        }
        return text(404, "Not Found");
    }

    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> sock) {
        // Lives outside the loop, because a read may already take in bytes of the next request on
        // the connection.
        beast::flat_buffer buffer;
        error_code ec;
        for (;;) {
            // A parser serves one message, so each request gets a new one.
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            // A request over a limit ends in an error, and the connection closes without an
            // answer.
            parser.body_limit(32 * 1024 * 1024);
            co_await http::async_read_header(*sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            // The peer closing an idle keep-alive connection also arrives here.
            if (ec) break;
            // Taken before the body is read, so an upload's headerAt and arrival enclose the
            // transfer.
            const auto headerAt = std::chrono::steady_clock::now();
            if (const std::size_t rate = self->readRate.load(); rate > 0) {
                // Each piece waits until the bytes read so far are due at the rate, so that the
                // pauses' own costs do not add up.
                while (!ec && !parser.is_done()) {
                    co_await http::async_read_some(*sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                    // At 1000000 bytes per second, 500000 bytes are due 500 ms after the header.
                    // When the deadline has passed already, the loop reads on without a pause.
                    const auto due = headerAt + std::chrono::microseconds(parser.get().body().size() * 1000000 / rate);
                    if (ec || due <= std::chrono::steady_clock::now()) continue;
                    asio::steady_timer pause(sock->get_executor(), due);
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
            } else {
                co_await http::async_read(*sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) break;
            auto& msg = parser.get();
            Request r;
            r.arrival = std::chrono::steady_clock::now();
            r.method = std::string(msg.method_string());
            r.target = std::string(msg.target());
            for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            r.body = msg.body();
            std::optional<Reply> refusal;
            // Judged before the hold and the delay, so uploads() shows an upload whose answer is
            // still pending.
            if (r.path() == "/update" && r.method == "POST") refusal = self->inspectUpload(r, headerAt);
            {
                // Recorded before the hold as well, so a test can see a request that is still
                // waiting.
                std::lock_guard lock(self->mutex);
                // Bounded, so that a long benchmark run does not grow without end.
                if (self->requests.size() < kMaxRecorded) self->requests.push_back(r);
            }
            // The temporary path lives until this co_await ends, which the reference parameter of
            // the coroutine relies on.
            co_await waitWhileHeld(self, r.path(), sock);
            // stop() wakes held requests and closes the sockets, so the connection may be gone by
            // now.
            if (!sock->is_open()) break;
            // Looked up after the hold, so a behaviour set while the request waited applies to it.
            Behaviour b = self->behaviourFor(r.path());
            for (int i = 0; i < b.interimAnswers && !ec; ++i) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(*sock, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) break;
            if (b.delay.count() > 0) {
                asio::steady_timer t(sock->get_executor(), b.delay);
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!sock->is_open()) break;
            }
            // Sends nothing but keeps reading and discarding, so that it notices when the peer
            // closes or stop() closes the socket.
            if (b.action == Action::Silent) {
                char tmp[4096];
                for (;;) {
                    co_await sock->async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                }
                break;
            }
            if (b.action == Action::Reset) {
                // With a linger time of 0, close() sends a reset instead of the orderly end that
                // Close produces.
                sock->set_option(asio::socket_base::linger(true, 0), ec);
                sock->close(ec);
                break;
            }
            if (b.action == Action::Close) {
                sock->shutdown(tcp::socket::shutdown_both, ec);
                sock->close(ec);
                break;
            }
            // Runs even when the behaviour replaces the whole answer, so /setconfigs still changes
            // the state and /wifiscan still counts. Silent, Reset and Close have left before this
            // point and change nothing.
            Reply reply = self->protocolAnswer(r);
            if (refusal) {
                // The firmware's own refusal, whatever the path was told to answer.
                reply = *refusal;
                // Clearing these keeps the behaviour from overriding the refusal below; its
                // headers and its action still apply.
                b.status.reset();
                b.body.reset();
                b.contentType.reset();
                b.bodyFromRequest = nullptr;
            }
            http::response<http::string_body> res;
            res.version(11);
            // A body of its own answers 200 unless a status is given too.
            res.result(b.status.value_or(b.body ? 200u : reply.status));
            if (!b.omitVersionHeaders) {
                res.insert(b.lowerCaseVersionHeaders ? "x-fwversion" : "X-FWVersion", self->options.firmware);
                res.insert(b.lowerCaseVersionHeaders ? "x-hwversion" : "X-HWVersion", self->options.hardware);
                if (!self->options.ttd.empty()) res.insert("X-TTD", self->options.ttd);
            }
            // insert() adds beside a header of the same name, so a behaviour can send one twice.
            // Content-Type is the exception: the set() below replaces it.
            for (const auto& [k, v] : b.headers) res.insert(k, v);
            res.set(http::field::content_type,
                    b.contentType.value_or(b.body ? std::string("text/plain") : reply.contentType));
            // A body computed from the request wins over a fixed one, which wins over the
            // protocol's own.
            res.body() = b.bodyFromRequest ? b.bodyFromRequest(r) : b.body.value_or(reply.body);
            if (b.action == Action::Truncate) {
                // The head promises the whole body; half of it comes, then the connection closes.
                const std::string full = res.body();
                // A body of 10 bytes announces 10 and sends 5. The head goes out through the
                // serializer and the half body separately, as a normal write would send a length
                // that matches.
                res.content_length(full.size());
                res.body() = full.substr(0, full.size() / 2);
                http::response_serializer<http::string_body> sr(res);
                co_await http::async_write_header(*sock, sr, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec)
                    co_await asio::async_write(*sock, asio::buffer(res.body()),
                                               asio::redirect_error(asio::use_awaitable, ec));
                sock->shutdown(tcp::socket::shutdown_both, ec);
                break;
            }
            const bool keepAlive = msg.keep_alive();
            res.keep_alive(keepAlive);
            // Computes Content-Length, so it has to follow the last change of the body.
            res.prepare_payload();
            if (b.action == Action::ResetMidBody) {
                http::response_serializer<http::string_body> sr(res);
                co_await http::async_write_header(*sock, sr, asio::redirect_error(asio::use_awaitable, ec));
                // Like Truncate, the head announces the full length and half the body follows, but
                // the connection ends with a reset.
                const std::string& body = res.body();
                co_await asio::async_write(*sock, asio::buffer(body.data(), body.size() / 2),
                                           asio::redirect_error(asio::use_awaitable, ec));
                sock->set_option(asio::socket_base::linger(true, 0), ec);
                sock->close(ec);
                break;
            }
            co_await http::async_write(*sock, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !keepAlive) {
                // Ends only the sending side, after the answer has been written.
                sock->shutdown(tcp::socket::shutdown_send, ec);
                break;
            }
        }
        {
            error_code ignored;
            // Let the peer read the answer before the socket goes.
            sock->close(ignored);
        }
        {
            std::lock_guard lock(self->mutex);
            // Finds nothing when stop() has already taken the set, which is fine.
            self->sockets.erase(sock);
        }
        // Comes after the close, so openConnections() counts a connection until its socket is
        // closed.
        --self->open;
    }
};

// The later initialisers read impl_ because the parameter has been moved from; impl_ must
// therefore be declared before the other two.
FakeController::Device::Device(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), address_(impl_->address), options_(impl_->options) {}

bool FakeController::Device::isModern() const { return impl_->modern(); }

// Replaces the whole earlier entry for the path rather than merging into it; "*" covers paths
// without an entry of their own.
void FakeController::Device::setBehaviour(const std::string& path, Behaviour b) {
    std::lock_guard lock(impl_->mutex);
    impl_->behaviours[path] = std::move(b);
}

// Holds are separate and stay in force.
void FakeController::Device::clearBehaviours() {
    std::lock_guard lock(impl_->mutex);
    impl_->behaviours.clear();
}

// Switching off returns once the listener is closed; connections already open go on being served.
void FakeController::Device::setListening(bool on) {
    if (on) impl_->listen();
    else impl_->unlisten(true);
}

// setListening(true) ends the stall.
void FakeController::Device::setStalled() { impl_->stall(); }

// Affects requests that reach the gate from now on, not those already past it.
void FakeController::Device::hold(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->latches[path].held = true;
}

void FakeController::Device::release(const std::string& path) { impl_->release(path); }

// Counts requests that have arrived and wait, so a test can poll it before it calls release().
int FakeController::Device::heldCount(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->latches.find(path);
    return it == impl_->latches.end() ? 0 : it->second.waiting;
}

// A copy, so the caller can go through it while new requests come in.
std::vector<FakeController::Request> FakeController::Device::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeController::Device::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

void FakeController::Device::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

void FakeController::Device::setUploadChecks(UploadChecks checks) {
    std::lock_guard lock(impl_->mutex);
    impl_->readRate.store(checks.readBytesPerSecond);
    impl_->uploadChecks = std::move(checks);
}

std::vector<FakeController::Upload> FakeController::Device::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads;
}

int FakeController::Device::maxConcurrentConnections() const { return impl_->maxOpen.load(); }
int FakeController::Device::openConnections() const { return impl_->open.load(); }
// Restarts the maximum from the connections open now, not from 0, as these still count.
void FakeController::Device::resetConnectionCounters() { impl_->maxOpen.store(impl_->open.load()); }

FakeController::Device::State FakeController::Device::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

void FakeController::Device::setState(State s) {
    std::lock_guard lock(impl_->mutex);
    impl_->state = std::move(s);
}

// Forgets the end of any earlier scan, so /wifinetworks answers [] until the next /wifiscan;
// scanCount() goes on from its old value.
void FakeController::Device::enableScanState(ScanOptions options) {
    std::lock_guard lock(impl_->mutex);
    impl_->scan = std::move(options);
    impl_->scanDone.reset();
}

int FakeController::Device::scanCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->scans;
}

// Unlike this device's own /getconfigs, the body contains the password itself, and also members
// that the normal answer lacks.
FakeController::Behaviour FakeController::configsWithSecret(const std::string& wifiPassword) {
    Behaviour b;
    b.contentType = "application/json";
    b.body = json::serialize(json::object{{"segments", "10.20/30"},
                                          {"brightness", 200},
                                          {"ethEnabled", true},
                                          {"ethIp", "10.0.0.7"},
                                          {"wifiEnabled", true},
                                          {"wifiIp", "10.0.1.7"},
                                          {"wifiSsid", "HomeNet"},
                                          {"wifiPassword", wifiPassword},
                                          {"wifiPasswordSet", true},
                                          {"uptimeSeconds", 4711},
                                          {"vendor", json::object{{"board", "rev-c"}}}});
    return b;
}

// The literal goes in unquoted: true gives {"needsReboot":true}, and a string must bring its own
// quotes.
FakeController::Behaviour FakeController::needsReboot(const std::string& jsonLiteral) {
    Behaviour b;
    b.contentType = "application/json";
    b.body = "{\"needsReboot\":" + jsonLiteral + "}";
    return b;
}

// Sends the request's body back, as plain text for an empty `member` and otherwise as the JSON
// string under that name, where serialize() does the escaping.
FakeController::Behaviour FakeController::echoingError(unsigned status, const std::string& member) {
    Behaviour b;
    b.status = status;
    b.contentType = member.empty() ? "text/plain" : "application/json";
    b.bodyFromRequest = [member](const Request& r) {
        if (member.empty()) return "rejected: " + r.body;
        return json::serialize(json::object{{member, r.body}});
    };
    return b;
}

FakeController::FakeController(int threads) {
    // Keeps run() from returning while there is no device yet; stop() drops it. Zero or negative
    // `threads` still starts one.
    work_.emplace(io_.get_executor());
    for (int i = 0; i < (threads < 1 ? 1 : threads); ++i) threads_.emplace_back([this] { io_.run(); });
}

FakeController::~FakeController() { stop(); }

namespace {
// Shared by the fleets of the process, so two of them do not get the same address until the range
// wraps around.
std::atomic<unsigned> g_nextAddress{0};

std::string addressAt(unsigned n) {
    // 127.0.x.y with x in 2..254 and y in 1..254, starting at a per-process offset so that
    // test processes running side by side rarely meet.
    const unsigned span = 253u * 254u;
    const unsigned base = (static_cast<unsigned>(::getpid()) * 97u) % span;
    const unsigned k = (base + n) % span;
    return "127.0." + std::to_string(2 + k / 254) + "." + std::to_string(1 + k % 254);
}
}  // namespace

// Hands out the next address without testing it; add() finds out by binding.
std::string FakeController::nextFreeAddress() { return addressAt(g_nextAddress++); }

std::string FakeController::unusedAddress() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string a = addressAt(g_nextAddress++);
        // This io_context is never run, because open and bind work synchronously.
        asio::io_context io;
        tcp::acceptor probe(io);
        error_code ec;
        probe.open(tcp::v4(), ec);
        probe.bind(tcp::endpoint(asio::ip::make_address_v4(a), 80), ec);
        if (!ec) return a;  // bindable, so nothing listens there; closed again at once
    }
    throw std::runtime_error("no unused loopback address found");
}

FakeController::Device& FakeController::add(Options options, std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    if (stopped_) throw std::runtime_error("fake controller stopped");
    // A given address gets one attempt and its error reaches the caller; otherwise up to 2000
    // addresses are tried in turn.
    for (int attempt = 0; attempt < (address ? 1 : 2000); ++attempt) {
        const std::string a = address ? *address : nextFreeAddress();
        auto impl = std::make_shared<Device::Impl>(io_, a, options);
        try {
            impl->listen();
        } catch (const std::exception&) {
            if (address) throw;
            continue;
        }
        // Stored only after listen() succeeded. The unique_ptr keeps the returned reference valid
        // when the vector grows.
        devices_.push_back(std::make_unique<Device>(impl));
        return *devices_.back();
    }
    throw std::runtime_error("no free loopback address for a fake controller");
}

FakeController::Device& FakeController::add() { return add(Options{}); }

// Gives nullptr for an unknown address; the device remains the fleet's property.
FakeController::Device* FakeController::find(const std::string& address) {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_)
        if (d->address() == address) return d.get();
    return nullptr;
}

// The pointers are not owning and end with the fleet; stop() leaves the devices in place, so their
// records stay readable.
std::vector<FakeController::Device*> FakeController::devices() {
    std::lock_guard lock(mutex_);
    std::vector<Device*> out;
    for (auto& d : devices_) out.push_back(d.get());
    return out;
}

// Not to be called from one of the fleet's own threads, which it joins. A second call returns at
// once, so an explicit stop() before the destructor is fine.
void FakeController::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& d : devices_) d->impl_->stop();
    }
    // Without the work guard, run() can return by itself once the coroutines have ended.
    work_.reset();
    // Give the closes a moment to run, then end the loop.
    asio::steady_timer t(io_, std::chrono::milliseconds(20));
    // Blocks the calling thread while the pool's threads run the posted closes.
    t.wait();
    // Abandons whatever is still pending after that, so the joins below do not wait for a slow
    // connection.
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace orv::tools
