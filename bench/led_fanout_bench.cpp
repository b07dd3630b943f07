// Fan-out benchmark: one LED command through the bridge to 1, 10, 50 and 100 fake controllers
// that answer after 20 ms, against the same requests sent directly in parallel by one client.
//
//   led_fanout_bench [--sizes 1,10,50,100] [--requests 200] [--concurrency 16] [--seconds 5]
//                    [--delay-ms 20] [--log-level INFO]
//
// The bridge runs in a child process (its HTTP server, configuration store, command path and LED
// routes, with a fixed bench token standing in for the login service), so that its resident
// memory is its own. All traffic stays on loopback: the bridge on 127.0.0.1, the fake
// controllers on 127.0.x.y port 80 (needs root).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeController.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "core/AppConfig.hpp"
#include "platform/http/ConstraintViolationExceptionMapper.hpp"
#include "platform/runtime/Executors.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/log/LogManager.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Args {
    std::vector<int> sizes{1, 10, 50, 100};
    int requests = 300;
    int concurrency = 4;
    int seconds = 5;
    int delayMs = 20;
    std::string logLevel = "INFO";
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (k == "--sizes") {
            a.sizes.clear();
            std::stringstream ss(v);
            for (std::string p; std::getline(ss, p, ',');) a.sizes.push_back(std::stoi(p));
        } else if (k == "--requests") a.requests = std::stoi(v);
        else if (k == "--concurrency") a.concurrency = std::stoi(v);
        else if (k == "--seconds") a.seconds = std::stoi(v);
        else if (k == "--delay-ms") a.delayMs = std::stoi(v);
        else if (k == "--log-level") a.logLevel = v;
        else {
            std::cerr << "unknown option " << k << "\n";
            std::exit(2);
        }
        ++i;
    }
    return a;
}

class BenchToken : public orv::platform::AuthenticationMechanism {
public:
    std::optional<orv::platform::SecurityIdentity> authenticate(const orv::platform::HttpRequest& r) override {
        if (r.header("Authorization") == std::optional<std::string>("Bearer bench"))
            return orv::platform::SecurityIdentity{"bench", {"ledcontrol"}};
        return std::nullopt;
    }
    void challenge(orv::platform::HttpResponse&) override {}
};

// The bridge side, in the child process. Writes one byte to `ready` once it listens.
[[noreturn]] void runBridge(const std::filesystem::path& dir, std::uint16_t port, int ready) {
    using namespace orv;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    platform::LogManager::Options lo;
    lo.console = false;
    lo.directory = dir / "log";
    platform::LogManager::init(lo);
    core::AppConfig config(dir / "conf" / "config.json");
    config.start();
    platform::Executors executors;
    controllers::HttpClientProvider provider(config, executors);
    controllers::ApiV2Service service(provider, config, executors);
    controllers::ControllerResolver resolver(config);
    controllers::ControllerBroadcastHelper helper(config, resolver, service);
    controllers::LedControlResource leds(helper);
    platform::HttpServerOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    platform::HttpServer server(executors, o);
    platform::ConstraintViolationExceptionMapper::install(server);
    server.setAuthenticationMechanism(std::make_shared<BenchToken>());
    leds.registerRoutes(server.router());
    server.start();
    const char c = 'r';
    (void)::write(ready, &c, 1);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    provider.cleanup();
    executors.stop();
    platform::LogManager::shutdown();
    std::_Exit(0);
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

// One POST with Connection: close straight to a controller, as the bridge sends it.
asio::awaitable<bool> directExchange(std::string ip, std::string body) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream s(ex);
    s.expires_after(5s);
    boost::system::error_code ec;
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address(ip), 80), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    http::request<http::string_body> req{http::verb::post, "/leds", 11};
    req.set(http::field::host, ip);
    req.set(http::field::connection, "close");
    req.set(http::field::content_type, "application/json; charset=UTF-8");
    req.body() = body;
    req.prepare_payload();
    co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && res.result_int() == 200;
}

// All of one command's exchanges at once; returns when every one has ended.
asio::awaitable<bool> directFanOut(const std::vector<std::string>& ips, const std::string& body) {
    auto ex = co_await asio::this_coro::executor;
    auto remaining = std::make_shared<std::atomic<int>>(static_cast<int>(ips.size()));
    auto allOk = std::make_shared<std::atomic<bool>>(true);
    auto done = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
    for (const auto& ip : ips) {
        asio::co_spawn(ex, directExchange(ip, body), [remaining, allOk, done](std::exception_ptr e, bool ok) {
            if (e || !ok) allOk->store(false);
            if (remaining->fetch_sub(1) == 1) asio::post(done->get_executor(), [done] { done->cancel(); });
        });
    }
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return allOk->load();
}

struct BridgeConn {
    explicit BridgeConn(asio::any_io_executor ex) : s(ex) {}
    beast::tcp_stream s;
    beast::flat_buffer buf;
    bool connected = false;
};

asio::awaitable<bool> bridgeRequest(BridgeConn& c, std::uint16_t port, const std::string& body, int expect) {
    boost::system::error_code ec;
    c.s.expires_after(10s);
    if (!c.connected) {
        co_await c.s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        c.s.socket().set_option(tcp::no_delay(true));
        c.connected = true;
    }
    http::request<http::string_body> req{http::verb::post, "/Orventis-Bridge/api/v2/ledcontrol/leds", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer bench");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    co_await http::async_write(c.s, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    http::response<http::string_body> res;
    co_await http::async_read(c.s, c.buf, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        c.connected = false;
        c.s.close();
        co_return false;
    }
    if (!res.keep_alive()) {
        c.connected = false;
        c.s.close();
    }
    if (res.result_int() != 200) co_return false;
    auto j = json::parse(res.body());
    co_return j.at("summary").at("success").as_int64() == expect;
}

template <typename F>
auto runOn(asio::io_context& io, F&& make) {
    return asio::co_spawn(io, std::forward<F>(make)(), asio::use_future).get();
}

struct Phase {
    std::vector<double> latencies;
    double seconds = 0;
    int failures = 0;
    int requests = 0;
};

// Sequential requests: latency without queueing.
template <typename Once>
Phase latencyPhase(asio::io_context& io, int n, Once once) {
    Phase p;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        const bool ok = runOn(io, once);
        p.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) ++p.failures;
    }
    p.requests = n;
    return p;
}

// `concurrency` loops for `seconds`: throughput.
template <typename Once>
Phase throughputPhase(asio::io_context& io, int concurrency, int seconds, Once once, std::function<void()> sample = {}) {
    Phase p;
    std::atomic<int> requests{0}, failures{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::future<void>> loops;
    const auto t0 = Clock::now();
    for (int i = 0; i < concurrency; ++i) {
        loops.push_back(asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto state = once.makeState(co_await asio::this_coro::executor);
                while (Clock::now() < end) {
                    const bool ok = co_await once.run(*state);
                    ++requests;
                    if (!ok) ++failures;
                }
            },
            asio::use_future));
    }
    while (Clock::now() < end) {
        if (sample) sample();
        std::this_thread::sleep_for(200ms);
    }
    for (auto& f : loops) f.get();
    p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    p.requests = requests.load();
    p.failures = failures.load();
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    const int maxSize = *std::max_element(args.sizes.begin(), args.sizes.end());

    // Before any thread exists: addresses, the configuration, a port, the bridge process.
    std::vector<std::string> ips;
    for (int i = 0; i < maxSize; ++i) ips.push_back(orv::tools::FakeController::unusedAddress());
    const auto dir = std::filesystem::temp_directory_path() / ("orv-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "conf");
    {
        json::array list;
        for (int i = 0; i < maxSize; ++i) list.push_back(json::object{{"hostname", "bench-" + std::to_string(i)}, {"ethIp", ips[i]}});
        json::object root{{"controllers", list}, {"autoReloadConfigFile", false}, {"appLogLevel", args.logLevel}};
        std::ofstream(dir / "conf" / "config.json") << json::serialize(root);
    }
    std::uint16_t port = 0;
    {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        runBridge(dir, port, pipefd[1]);
    }
    ::close(pipefd[1]);

    orv::tools::FakeController fakes(4);
    orv::tools::FakeController::Behaviour answer;
    answer.delay = std::chrono::milliseconds(args.delayMs);
    for (int i = 0; i < maxSize; ++i) {
        orv::tools::FakeController::Options o;
        o.hostname = "bench-" + std::to_string(i);
        fakes.add(o, ips[i]).setBehaviour("/leds", answer);
    }
    char c;
    if (::read(pipefd[0], &c, 1) != 1) {
        std::cerr << "bridge did not start\n";
        return 1;
    }
    std::this_thread::sleep_for(500ms);
    const long idleRss = rssKiB(child);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

    std::printf("LED fan-out benchmark: controllers answer after %d ms; bridge pid %d on 127.0.0.1:%u, log level %s\n",
                args.delayMs, child, port, args.logLevel.c_str());
    std::printf("%6s | %9s %9s | %9s %9s | %9s %9s | %12s %12s %6s | %5s\n", "ctrls", "bridge50", "bridge99", "direct50",
                "direct99", "added50", "added99", "bridge cmd/s", "direct cmd/s", "ratio", "fails");
    std::printf("%6s   (last column: LED requests at once in the throughput run)\n", "");
    long loadRss = 0;
    for (int n : args.sizes) {
        std::vector<std::string> targets(ips.begin(), ips.begin() + n);
        std::string bridgeBody = R"({"controllers":[)";
        for (int i = 0; i < n; ++i)
            bridgeBody += std::string(i ? "," : "") + R"({"hostname":"bench-)" + std::to_string(i) + R"(","data":[{"i":1,"c":"*"}]})";
        bridgeBody += "]}";
        const std::string item = R"([{"i":1,"c":"*"}])";

        struct BridgeOnce {
            std::uint16_t port;
            const std::string* body;
            int n;
            std::unique_ptr<BridgeConn> makeState(asio::any_io_executor ex) const { return std::make_unique<BridgeConn>(ex); }
            asio::awaitable<bool> run(BridgeConn& c) const { return bridgeRequest(c, port, *body, n); }
        } bridgeOnce{port, &bridgeBody, n};
        struct DirectOnce {
            const std::vector<std::string>* ips;
            const std::string* body;
            std::unique_ptr<int> makeState(asio::any_io_executor) const { return std::make_unique<int>(0); }
            asio::awaitable<bool> run(int&) const { return directFanOut(*ips, *body); }
        } directOnce{&targets, &item};

        BridgeConn seq(io.get_executor());
        auto bridgeSeq = [&] { return bridgeRequest(seq, port, bridgeBody, n); };
        auto directSeq = [&] { return directFanOut(targets, item); };
        latencyPhase(io, 20, bridgeSeq);  // warm-up
        latencyPhase(io, 20, directSeq);
        // Interleaved, so that both see the same conditions.
        Phase bl, dl;
        for (int i = 0; i < args.requests; ++i) {
            Phase b = latencyPhase(io, 1, bridgeSeq);
            Phase d = latencyPhase(io, 1, directSeq);
            bl.latencies.push_back(b.latencies[0]);
            dl.latencies.push_back(d.latencies[0]);
            bl.failures += b.failures;
            dl.failures += d.failures;
        }
        // The bridge keeps at most 4 connections per controller and 100 in all; more commands at
        // once would only queue in its pool, so both sides run the same number at once.
        const int concurrency = std::max(1, std::min({args.concurrency, 4, 100 / n}));
        Phase bt = throughputPhase(io, concurrency, args.seconds, bridgeOnce,
                                   [&] { loadRss = std::max(loadRss, rssKiB(child)); });
        Phase dt = throughputPhase(io, concurrency, args.seconds, directOnce);
        const double b50 = percentile(bl.latencies, 0.5), b99 = percentile(bl.latencies, 0.99);
        const double d50 = percentile(dl.latencies, 0.5), d99 = percentile(dl.latencies, 0.99);
        const double bcps = bt.requests * n / bt.seconds, dcps = dt.requests * n / dt.seconds;
        std::printf("%6d | %7.2fms %7.2fms | %7.2fms %7.2fms | %7.2fms %7.2fms | %12.0f %12.0f %5.0f%% | %5d | %d\n", n,
                    b50, b99, d50, d99, b50 - d50, b99 - d99, bcps, dcps, 100.0 * bcps / dcps,
                    bl.failures + bt.failures + dl.failures + dt.failures, concurrency);
        std::fflush(stdout);
    }
    std::printf("bridge resident memory: idle %.1f MiB, under load %.1f MiB\n", idleRss / 1024.0, loadRss / 1024.0);
    std::printf("targets: added p99 < 5 ms at 100 controllers, throughput >= 80%% of direct, memory < 40 MiB under load\n");

    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    fakes.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
