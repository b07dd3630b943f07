// The reference peer of the LED fan-out benchmark: a lean fan-out service in a process of its
// own, held to the bridge's limits and deadline. It takes the same LED command the bridge takes
// (POST of {"controllers":[{"hostname","data"}]}, over keep-alive HTTP/1.1), sends each
// controller the same request the bridge sends (POST /leds, the item's data as compact JSON,
// "Connection: close"), at most 100 connections in all and 4 per controller address, each
// exchange within its deadline counted from its submission (queueing included), and answers with
// the summary and one entry per controller, as the bridge does.
//
//   led_fanout_peer --port P --targets FILE [--order fifo|pool] [--timeout-ms 500] [--loops 20]
//
// FILE holds one "hostname address" per line. Orders of the waiters for a connection:
//   fifo  in arrival order; an exchange whose deadline passed while it waited is dropped;
//   pool  the bridge's own connection pool (its overload order), for the comparison with fifo.
// It runs until stdin closes or a signal arrives.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "controllers/client/ControllerConnectionPool.hpp"
#include "controllers/client/ControllerHttpError.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using orv::controllers::ControllerConnectionPool;

namespace {

constexpr int kMaxTotal = 100;
constexpr int kMaxPerAddress = 4;

struct Args {
    std::uint16_t port = 0;
    std::string targets;
    std::string order = "fifo";
    int timeoutMs = 500;
    int loops = 20;
};

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: led_fanout_peer --port P --targets FILE [--order fifo|pool] [--timeout-ms 500] [--loops 20]\n"
                 "  A lean LED fan-out service held to 100 connections in all, 4 per controller, and a\n"
                 "  per-exchange deadline counted from submission; FILE: one \"hostname address\" a line.\n"
                 "  --order fifo: waiters in arrival order, those past their deadline dropped;\n"
                 "  --order pool: the bridge's own connection pool. Ends when stdin closes.\n");
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--help" || k == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            usage(stderr);
            std::exit(2);
        }
        const std::string v = argv[++i];
        if (k == "--port") a.port = static_cast<std::uint16_t>(std::stoi(v));
        else if (k == "--targets") a.targets = v;
        else if (k == "--order") a.order = v;
        else if (k == "--timeout-ms") a.timeoutMs = std::max(1, std::stoi(v));
        else if (k == "--loops") a.loops = std::clamp(std::stoi(v), 1, 64);
        else {
            usage(stderr);
            std::exit(2);
        }
    }
    if (a.port == 0 || a.targets.empty() || (a.order != "fifo" && a.order != "pool")) {
        usage(stderr);
        std::exit(2);
    }
    return a;
}

// Connection slots: `onSlot(true)` runs once on the exchange's loop when it may connect, or
// `onSlot(false)` when it will get none; an exchange whose deadline passed while it waited calls
// abandon(), and a granted one calls release() when it is done.
class Slots {
public:
    virtual ~Slots() = default;
    struct Waiter {
        std::string address;
        Clock::time_point deadline;
        asio::any_io_executor loop;
        std::function<void(bool)> onSlot;
        std::atomic<int> state{0};  // 0 waiting, 1 taken by a grant, 2 given up
        std::uint64_t ticket = 0;
        bool take() {
            int expected = 0;
            return state.compare_exchange_strong(expected, 1);
        }
        bool giveUp() {
            int expected = 0;
            return state.compare_exchange_strong(expected, 2);
        }
    };
    virtual void acquire(const std::shared_ptr<Waiter>& w) = 0;
    // True when the waiter had not been granted yet; then it never is.
    virtual bool abandon(const std::shared_ptr<Waiter>& w) = 0;
    virtual void release(const std::string& address) = 0;
};

// In arrival order per address; addresses held back only by the total are served in the order
// they began to wait. A waiter whose deadline passed while it waited is dropped at its turn.
class FifoSlots final : public Slots {
public:
    void acquire(const std::shared_ptr<Waiter>& w) override {
        {
            std::lock_guard lock(mutex_);
            Route& r = routes_[w->address];
            if (!(inUse_ < kMaxTotal && r.inUse < kMaxPerAddress && r.waiters.empty())) {
                r.waiters.push_back(w);
                queueIfHeldByTotal(w->address, r);
                return;
            }
            ++inUse_;
            ++r.inUse;
            w->take();
        }
        grant(w);
    }

    // Left in its queue and skipped at its turn: no search.
    bool abandon(const std::shared_ptr<Waiter>& w) override { return w->giveUp(); }

    void release(const std::string& address) override {
        std::vector<std::shared_ptr<Waiter>> grants;
        {
            std::lock_guard lock(mutex_);
            --inUse_;
            Route& r = routes_[address];
            --r.inUse;
            queueIfHeldByTotal(address, r);
            const auto now = Clock::now();
            while (inUse_ < kMaxTotal && !heldByTotal_.empty()) {
                const std::string a = heldByTotal_.front();
                heldByTotal_.pop_front();
                Route& next = routes_[a];
                next.queued = false;
                if (auto w = takeLive(next, now)) {
                    ++inUse_;
                    ++next.inUse;
                    grants.push_back(std::move(w));
                }
                queueIfHeldByTotal(a, next);
            }
        }
        for (auto& w : grants) grant(w);
    }

private:
    struct Route {
        int inUse = 0;
        bool queued = false;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };

    // The first waiter that still waits and whose deadline has not passed; one that has passed
    // is left to its own timer.
    std::shared_ptr<Waiter> takeLive(Route& r, Clock::time_point now) {
        while (!r.waiters.empty()) {
            auto w = std::move(r.waiters.front());
            r.waiters.pop_front();
            if (w->deadline > now && w->take()) return w;
        }
        return nullptr;
    }

    void queueIfHeldByTotal(const std::string& a, Route& r) {
        if (!r.queued && !r.waiters.empty() && r.inUse < kMaxPerAddress) {
            r.queued = true;
            heldByTotal_.push_back(a);
        }
    }

    static void grant(const std::shared_ptr<Waiter>& w) {
        asio::post(w->loop, [w] { w->onSlot(true); });
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Route> routes_;
    std::deque<std::string> heldByTotal_;
    int inUse_ = 0;
};

// The bridge's own pool: its order, its shedding of exchanges that can no longer finish.
class PoolSlots final : public Slots {
public:
    void acquire(const std::shared_ptr<Waiter>& w) override {
        w->ticket = pool_->lease(
            w->address, std::chrono::milliseconds(0), w->loop,
            [this, w](boost::system::error_code ec, ControllerConnectionPool::Lease) {
                const bool mine = w->take();
                if (!ec && !mine) release(w->address);  // given up while the grant was on its way
                if (mine) w->onSlot(!ec);  // shed (ec): it cannot finish in time
            },
            w->deadline);
    }
    bool abandon(const std::shared_ptr<Waiter>& w) override {
        if (!w->giveUp()) return false;
        pool_->cancel(w->ticket);
        return true;
    }
    void release(const std::string& address) override { pool_->release(address, -1, false); }

private:
    std::shared_ptr<ControllerConnectionPool> pool_ = ControllerConnectionPool::create({kMaxTotal, kMaxPerAddress});
};

struct Result {
    unsigned status = 0;  // 0: no answer in time
    std::string body;
    std::int64_t durationMs = 0;
};

// One exchange with one controller, on one loop, under one deadline.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(asio::any_io_executor loop, Slots& slots, std::string address, std::string request, Clock::time_point start,
             Clock::time_point deadline, std::function<void(Result)> done)
        : stream_(loop), timer_(loop), slots_(slots), request_(std::move(request)), start_(start), done_(std::move(done)) {
        waiter_ = std::make_shared<Slots::Waiter>();
        waiter_->address = std::move(address);
        waiter_->deadline = deadline;
        waiter_->loop = loop;
    }

    asio::any_io_executor executor() { return stream_.get_executor(); }

    void start() {
        auto self = shared_from_this();
        waiter_->onSlot = [self](bool ok) {
            if (ok) self->connect();
            else self->finish({});
        };
        timer_.expires_at(waiter_->deadline);
        timer_.async_wait([self](boost::system::error_code ec) {
            if (!ec && self->slots_.abandon(self->waiter_)) self->finish({});
        });
        slots_.acquire(waiter_);
    }

private:
    void connect() {
        held_ = true;
        auto self = shared_from_this();
        boost::system::error_code ec;
        const auto ip = asio::ip::make_address_v4(waiter_->address, ec);
        stream_.expires_at(waiter_->deadline);
        stream_.async_connect(tcp::endpoint(ip, 80), [self](boost::system::error_code ec) {
            if (ec) return self->finish({});
            self->stream_.socket().set_option(tcp::no_delay(true), ec);
            asio::async_write(self->stream_, asio::buffer(self->request_),
                              [self](boost::system::error_code ec, std::size_t) {
                                  if (ec) return self->finish({});
                                  http::async_read(self->stream_, self->buffer_, self->response_,
                                                   [self](boost::system::error_code ec, std::size_t) {
                                                       Result r;
                                                       if (!ec) {
                                                           r.status = self->response_.result_int();
                                                           r.body = std::move(self->response_.body());
                                                       }
                                                       self->finish(std::move(r));
                                                   });
                              });
        });
    }

    void finish(Result r) {
        timer_.cancel();
        if (held_) {
            held_ = false;
            boost::system::error_code ignored;
            stream_.socket().close(ignored);
            slots_.release(waiter_->address);
        }
        r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        auto done = std::move(done_);
        if (done) done(std::move(r));
    }

    beast::tcp_stream stream_;
    asio::steady_timer timer_;
    Slots& slots_;
    std::string request_;
    Clock::time_point start_;
    std::function<void(Result)> done_;
    std::shared_ptr<Slots::Waiter> waiter_;
    beast::flat_buffer buffer_;
    http::response<http::string_body> response_;
    bool held_ = false;
};

std::string requestFor(const std::string& address, const json::value* data) {
    std::string head = "POST /leds HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n";
    if (!data) return head + "Content-Length: 0\r\n\r\n";
    const std::string body = json::serialize(*data);
    return head + "Content-Type: application/json; charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void appendResponse(std::string& out, const std::string& body) {
    if (body.empty()) out += "null";
    else if (body.front() == '{' || body.front() == '[') out += body;
    else out += json::serialize(json::string(body));
}

class Peer {
public:
    Peer(const Args& args, std::unordered_map<std::string, std::string> addresses)
        : args_(args), addresses_(std::move(addresses)) {
        if (args.order == "pool") slots_ = std::make_unique<PoolSlots>();
        else slots_ = std::make_unique<FifoSlots>();
        for (int i = 0; i < args.loops; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    }

    void run() {
        tcp::acceptor acceptor(*loops_[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), args_.port));
        asio::co_spawn(*loops_[0], accept(acceptor), asio::detached);
        std::vector<std::thread> threads;
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
        for (auto& l : loops_) guards.push_back(asio::make_work_guard(*l));
        for (auto& l : loops_) threads.emplace_back([l = l.get()] { l->run(); });
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        for (auto& l : loops_) l->stop();
        for (auto& t : threads) t.join();
    }

private:
    asio::awaitable<void> accept(tcp::acceptor& acceptor) {
        for (std::size_t next = 0;; ++next) {
            auto& loop = *loops_[next % loops_.size()];
            tcp::socket s = co_await acceptor.async_accept(loop, asio::use_awaitable);
            asio::co_spawn(loop, session(std::move(s)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        stream.socket().set_option(tcp::no_delay(true));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(512 * 1024 * 1024);
            boost::system::error_code ec;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            auto req = parser.release();
            http::response<http::string_body> res{http::status::ok, 11};
            res.set(http::field::content_type, "application/json");
            res.body() = co_await command(req.body());
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !req.keep_alive()) co_return;
        }
    }

    // Every controller of the command at once; the reply once all have ended.
    asio::awaitable<std::string> command(const std::string& body) {
        const auto start = Clock::now();
        const auto loop = co_await asio::this_coro::executor;
        boost::system::error_code ec;
        const json::value cmd = json::parse(body, ec);
        const json::array* list = nullptr;
        if (!ec && cmd.is_object())
            if (auto* c = cmd.as_object().if_contains("controllers"); c && c->is_array()) list = &c->as_array();
        if (!list) co_return "{\"error\":\"bad command\"}";
        struct Target {
            std::string hostname;
            Result result;
        };
        std::vector<Target> targets;
        std::vector<std::shared_ptr<Exchange>> exchanges;
        auto left = std::make_shared<std::size_t>(0);
        asio::steady_timer allDone(loop, Clock::time_point::max());
        const auto deadline = start + std::chrono::milliseconds(args_.timeoutMs);
        targets.reserve(list->size());
        for (const auto& item : *list) {
            const auto& o = item.as_object();
            const std::string hostname(o.at("hostname").as_string());
            const auto it = addresses_.find(hostname);
            if (it == addresses_.end()) continue;
            targets.push_back({hostname, {}});
            const std::size_t index = targets.size() - 1;
            // Each exchange on the next loop, as the bridge spreads them; its end comes back here.
            auto& on = *loops_[nextLoop_++ % loops_.size()];
            exchanges.push_back(std::make_shared<Exchange>(
                on.get_executor(), *slots_, it->second, requestFor(it->second, o.if_contains("data")), start, deadline,
                [loop, &targets, index, left, &allDone](Result r) {
                    asio::post(loop, [&targets, index, left, &allDone, r = std::move(r)]() mutable {
                        targets[index].result = std::move(r);
                        if (--*left == 0) allDone.cancel();
                    });
                }));
        }
        *left = exchanges.size();
        for (auto& e : exchanges) asio::post(e->executor(), [e] { e->start(); });
        if (!exchanges.empty()) co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        exchanges.clear();
        int success = 0, failed = 0, timeout = 0;
        std::string entries;
        for (const auto& t : targets) {
            if (!entries.empty()) entries += ',';
            entries += "{\"hostname\":" + json::serialize(json::string(t.hostname));
            if (t.result.status / 100 == 2) {
                ++success;
                entries += ",\"status\":\"SUCCESS\",\"httpStatus\":" + std::to_string(t.result.status) + ",\"response\":";
                appendResponse(entries, t.result.body);
                entries += ",\"error\":null";
            } else if (t.result.status == 0) {
                ++timeout;
                entries += ",\"status\":\"TIMEOUT\",\"httpStatus\":null,\"response\":null,\"error\":\"Request timeout\"";
            } else {
                ++failed;
                entries += ",\"status\":\"ERROR\",\"httpStatus\":null,\"response\":null,\"error\":" +
                           json::serialize(json::string("HTTP " + std::to_string(t.result.status) + ": " + t.result.body));
            }
            entries += ",\"durationMs\":" + std::to_string(t.result.durationMs) + "}";
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        co_return "{\"summary\":{\"total\":" + std::to_string(targets.size()) + ",\"success\":" + std::to_string(success) +
            ",\"failed\":" + std::to_string(failed) + ",\"timeout\":" + std::to_string(timeout) +
            ",\"durationMs\":" + std::to_string(ms) + "},\"controllers\":[" + entries + "]}";
    }

    const Args& args_;
    std::unordered_map<std::string, std::string> addresses_;
    std::unique_ptr<Slots> slots_;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::atomic<std::size_t> nextLoop_{0};
};

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::unordered_map<std::string, std::string> addresses;
    std::ifstream in(args.targets);
    for (std::string name, address; in >> name >> address;) addresses[name] = address;
    if (addresses.empty()) {
        std::fprintf(stderr, "no targets in %s\n", args.targets.c_str());
        return 2;
    }
    Peer(args, std::move(addresses)).run();
    return 0;
}
