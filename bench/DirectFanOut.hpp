#pragma once
// The reference: one LED command sent straight to every controller by a lean client held to the
// bridge's pool limits (100 connections in all, 4 per controller address, waiters served in
// order), with the same request the bridge sends (captured from a fake controller), the same
// "Connection: close" and the same 500 ms response time-out.
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::bench {

// Connection slots: at most `total` in use, at most `perAddress` for one address. A waiter is
// granted in arrival order among the waiters of its address; addresses held back only by the
// total limit are served in the order they started waiting. Every step is O(1).
class SlotLimiter {
public:
    using Grant = std::function<void()>;

    SlotLimiter(std::size_t addresses, int total, int perAddress)
        : routes_(addresses), total_(total), perAddress_(perAddress) {}

    template <typename Token>
    auto asyncAcquire(std::size_t address, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, address](auto handler) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                acquire(address, [h] {
                    auto ex = boost::asio::get_associated_executor(*h);
                    boost::asio::post(ex, [h] { std::move (*h)(); });
                });
            },
            token);
    }

    void release(std::size_t address) {
        std::vector<Grant> grants;
        {
            std::lock_guard lock(mutex_);
            --inUse_;
            --routes_[address].inUse;
            queueIfHeldByTotal(address);
            // The freed slot of the total goes to the address that has waited longest for one.
            while (inUse_ < total_ && !heldByTotal_.empty()) {
                const std::size_t a = heldByTotal_.front();
                heldByTotal_.pop_front();
                routes_[a].queued = false;
                if (routes_[a].waiters.empty() || routes_[a].inUse >= perAddress_) continue;
                grants.push_back(take(a));
                queueIfHeldByTotal(a);
            }
        }
        for (auto& g : grants) g();
    }

private:
    struct Route {
        int inUse = 0;
        bool queued = false;  // in heldByTotal_
        std::deque<Grant> waiters;
    };

    void acquire(std::size_t address, Grant grant) {
        {
            std::lock_guard lock(mutex_);
            Route& r = routes_[address];
            if (!(inUse_ < total_ && r.inUse < perAddress_ && r.waiters.empty())) {
                r.waiters.push_back(std::move(grant));
                queueIfHeldByTotal(address);
                return;
            }
            ++inUse_;
            ++r.inUse;
        }
        grant();
    }

    Grant take(std::size_t address) {
        Route& r = routes_[address];
        Grant g = std::move(r.waiters.front());
        r.waiters.pop_front();
        ++r.inUse;
        ++inUse_;
        return g;
    }

    void queueIfHeldByTotal(std::size_t address) {
        Route& r = routes_[address];
        if (!r.queued && !r.waiters.empty() && r.inUse < perAddress_) {
            r.queued = true;
            heldByTotal_.push_back(address);
        }
    }

    std::mutex mutex_;
    std::vector<Route> routes_;
    std::deque<std::size_t> heldByTotal_;
    const int total_;
    const int perAddress_;
    int inUse_ = 0;
};

class DirectFanOut {
public:
    struct Target {
        std::string ip;
        std::string body;         // what the bridge sent this controller
        std::string contentType;  // and its Content-Type
    };

    // Exchanges run on `io`'s threads, the caller waits on its own executor.
    DirectFanOut(boost::asio::io_context& io, std::size_t addresses) : io_(io), limiter_(addresses, 100, 4) {}

    // True when every controller answered 200.
    boost::asio::awaitable<bool> command(const std::vector<Target>& targets) {
        namespace asio = boost::asio;
        auto ex = io_.get_executor();
        using Op = decltype(asio::co_spawn(ex, exchange(0, targets[0]), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(targets.size());
        for (std::size_t i = 0; i < targets.size(); ++i) ops.push_back(asio::co_spawn(ex, exchange(i, targets[i]), asio::deferred));
        auto [order, errors, oks] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        bool all = true;
        for (std::size_t i = 0; i < oks.size(); ++i) all = all && !errors[i] && oks[i];
        co_return all;
    }

private:
    boost::asio::awaitable<bool> exchange(std::size_t index, const Target& t) {
        namespace asio = boost::asio;
        namespace beast = boost::beast;
        namespace http = beast::http;
        using namespace std::chrono_literals;
        co_await limiter_.asyncAcquire(index, asio::use_awaitable);
        struct Release {
            SlotLimiter& l;
            std::size_t i;
            ~Release() { l.release(i); }
        } release{limiter_, index};

        boost::system::error_code ec;
        beast::tcp_stream s(co_await asio::this_coro::executor);
        s.expires_after(500ms);  // the connect time-out of an Ethernet address
        co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address(t.ip), 80),
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        s.socket().set_option(asio::ip::tcp::no_delay(true), ec);
        http::request<http::string_body> req{http::verb::post, "/leds", 11};
        req.set(http::field::host, t.ip);
        req.set(http::field::connection, "close");
        req.set(http::field::content_type, t.contentType);
        req.body() = t.body;
        req.prepare_payload();
        s.expires_after(500ms);  // the response time-out of the command path
        co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        co_await http::async_read(s, buf, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && res.result_int() == 200;
    }

    boost::asio::io_context& io_;
    SlotLimiter limiter_;
};

}  // namespace orv::bench
