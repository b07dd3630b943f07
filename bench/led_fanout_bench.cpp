// LED fan-out benchmark of the real executable.
//
//   sudo build/led_fanout_bench [--bridge build/orventis-bridge] [--controllers 100] [--leds 10]
//        [--callers 1,8,32] [--delays 0,20] [--pairs 400] [--cell-seconds 12] [--burst 200]
//        [--bursts 3] [--deadline-ms 700] [--big-leds 1000] [--big-requests 32]
//        [--bridge-env NAME=VALUE ...] [--max-seconds 600] [--host-network] [--keep]
//
// It starts build/orventis-bridge as a child in a temporary working directory with its shipped
// configuration (only the fake controllers written in) and its console on, creates the first user
// through the setup endpoint, logs in 20 times and sends every command with the bearer token.
// Fake controllers listen on 127.0.x.y port 80; the bench, the controllers and the bridge run in
// a network namespace of their own that has only loopback (root; --host-network to stay in the
// host's, still loopback only).
//
// Each cell (controller delay x callers) alternates rounds of bridge commands and of the same
// commands sent by a direct client held to the bridge's pool limits, in ABBA order; the i-th
// command of a caller in a bridge round is paired with the i-th of the same caller in the direct
// round beside it. Added latency is reported as percentiles of the per-pair differences. A bridge
// reply's time ends when it has been read whole; its callers run on single-threaded client loops,
// so that the client's own reads do not wait for hand-overs between threads.
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <net/if.h>
#include <sched.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "BridgeChild.hpp"
#include "BridgeConnection.hpp"
#include "DirectFanOut.hpp"
#include "FakeController.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orv::bench::BridgeChild;
using orv::bench::BridgeConnection;
using orv::bench::DirectFanOut;
using orv::bench::basicAuth;
using orv::bench::enterPrivateNetwork;
using orv::bench::freePort;
using orv::bench::ledCommandBody;
using orv::bench::msSince;
using orv::bench::percentile;
using orv::bench::raiseDescriptorLimit;
using orv::bench::runOn;

namespace {

constexpr const char* kUser = orv::bench::kBenchUser;
constexpr const char* kPassword = orv::bench::kBenchPassword;
constexpr int kLogins = 20;
constexpr double kSlackMs = 50;  // scheduling noise allowed past a deadline

struct Args {
    fs::path bridge;
    int controllers = 100;
    int leds = 10;
    std::vector<int> callers{1, 8, 32};
    std::vector<int> delays{0, 20};
    std::size_t pairs = 400;
    double cellSeconds = 12;
    int burst = 200;
    int bursts = 3;
    double deadlineMs = 700;
    int bigLeds = 1000;
    int bigRequests = 32;
    std::vector<std::string> bridgeEnv;
    int maxSeconds = 600;
    int fakeThreads = 4;
    int clientThreads = 4;
    bool hostNetwork = false;
    bool keep = false;
};

std::vector<int> intList(const std::string& v) {
    std::vector<int> out;
    std::stringstream ss(v);
    for (std::string p; std::getline(ss, p, ',');) out.push_back(std::stoi(p));
    return out;
}

Args parse(int argc, char** argv) {
    Args a;
    a.bridge = fs::absolute(fs::path(argv[0])).parent_path() / "orventis-bridge";
    orv::bench::parseOptions(argc, argv, {"--host-network", "--keep"}, [&a](const std::string& k, const std::string& v) {
        if (k == "--host-network") a.hostNetwork = true;
        else if (k == "--keep") a.keep = true;
        else if (k == "--bridge") a.bridge = fs::absolute(v);
        else if (k == "--controllers") a.controllers = std::clamp(std::stoi(v), 1, 1000);
        else if (k == "--leds") a.leds = std::max(1, std::stoi(v));
        else if (k == "--callers") a.callers = intList(v);
        else if (k == "--delays") a.delays = intList(v);
        else if (k == "--pairs") a.pairs = std::max(1, std::stoi(v));
        else if (k == "--cell-seconds") a.cellSeconds = std::stod(v);
        else if (k == "--burst") a.burst = std::max(1, std::stoi(v));
        else if (k == "--bursts") a.bursts = std::max(0, std::stoi(v));
        else if (k == "--deadline-ms") a.deadlineMs = std::stod(v);
        else if (k == "--big-leds") a.bigLeds = std::max(0, std::stoi(v));
        else if (k == "--big-requests") a.bigRequests = std::max(0, std::stoi(v));
        else if (k == "--bridge-env") a.bridgeEnv.push_back(v);
        else if (k == "--fake-threads") a.fakeThreads = std::clamp(std::stoi(v), 1, 64);
        else if (k == "--client-threads") a.clientThreads = std::clamp(std::stoi(v), 1, 64);
        else if (k == "--max-seconds") a.maxSeconds = std::max(10, std::stoi(v));
        else return false;
        return true;
    });
    return a;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// What one LED command through the bridge came to: HTTP status and the summary counts.
struct CommandResult {
    unsigned status = 0;
    std::int64_t success = 0;
    std::int64_t timeout = 0;
    Clock::time_point receivedAt;  // the reply time ends here, before the client reads the JSON
};

// Single-threaded loops for the callers of the paired cells: a caller and its connection stay on
// one thread, so the client's own reads never wait for a hand-over between threads.
class CallerLoops {
public:
    explicit CallerLoops(int n) {
        for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
        for (auto& l : loops_) {
            guards_.push_back(asio::make_work_guard(*l));
            threads_.emplace_back([l = l.get()] { l->run(); });
        }
    }
    ~CallerLoops() { stop(); }
    void stop() {
        guards_.clear();
        for (auto& l : loops_) l->stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    asio::any_io_executor executor(std::size_t caller) const { return loops_[caller % loops_.size()]->get_executor(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

class BridgeClient {
public:
    BridgeClient(asio::io_context& io, const CallerLoops& loops, std::uint16_t port) : io_(io), loops_(loops), port_(port) {}

    void setToken(std::string token) { token_ = std::move(token); }

    asio::awaitable<CommandResult> led(BridgeConnection& c, const std::string& body) const {
        BridgeConnection::Headers headers;  // built outside co_await: g++ 12 mishandles braced lists there
        headers.emplace_back("Authorization", "Bearer " + token_);
        headers.emplace_back("Content-Type", "application/json");
        auto reply = co_await c.send(http::verb::post, "api/v2/ledcontrol/leds", body, std::move(headers));
        CommandResult r;
        r.receivedAt = Clock::now();
        if (!reply) co_return r;
        r.receivedAt = reply->receivedAt;
        r.status = reply->status;
        if (r.status != 200) co_return r;
        boost::system::error_code ec;
        auto j = json::parse(reply->body, ec);
        if (ec || !j.is_object()) co_return r;
        if (auto* s = j.as_object().if_contains("summary"); s && s->is_object()) {
            if (auto* v = s->as_object().if_contains("success")) r.success = v->to_number<std::int64_t>();
            if (auto* v = s->as_object().if_contains("timeout")) r.timeout = v->to_number<std::int64_t>();
        }
        co_return r;
    }

    std::unique_ptr<BridgeConnection> connection() const { return std::make_unique<BridgeConnection>(io_.get_executor(), port_); }
    // The connection of a caller in a paired cell, on that caller's loop.
    std::unique_ptr<BridgeConnection> connection(std::size_t caller) const {
        return std::make_unique<BridgeConnection>(loops_.executor(caller), port_);
    }
    asio::any_io_executor executor(std::size_t caller) const { return loops_.executor(caller); }

private:
    asio::io_context& io_;
    const CallerLoops& loops_;
    std::uint16_t port_;
    std::string token_;
};

// ---- log-in phase ------------------------------------------------------------------------

struct LoginOutcome {
    std::string token;
    int logins = 0;
    int refused = 0;  // 429: the limiter's concurrent checks were taken; tried again
    int failed = 0;
};

// `count` successful logins by `callers` callers at once; the limiter admits 2 password checks at
// a time. The token kept is the last one read, so the last login must have no other beside it
// (the oldest sessions of a user are evicted).
LoginOutcome logIn(asio::io_context& io, const BridgeClient& client, int count, int callerCount) {
    LoginOutcome out;
    std::atomic<int> claimed{0}, attempts{0};
    std::mutex m;
    std::vector<std::future<void>> callers;
    for (int c = 0; c < callerCount; ++c) {
        callers.push_back(asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<void> {
                auto conn = client.connection();
                asio::steady_timer pause(co_await asio::this_coro::executor);
                while (true) {
                    if (claimed.fetch_add(1) >= count) {
                        --claimed;
                        co_return;
                    }
                    if (attempts.fetch_add(1) > 50 * count) co_return;
                    BridgeConnection::Headers headers;
                    headers.emplace_back("Authorization", basicAuth(kUser, kPassword));
                    auto reply = co_await conn->send(http::verb::post, "api/auth/login", "", std::move(headers));
                    {
                        std::lock_guard lock(m);
                        if (reply && reply->status == 200) {
                            ++out.logins;
                            boost::system::error_code ec;
                            auto j = json::parse(reply->body, ec);
                            if (!ec && j.is_object())
                                if (auto* t = j.as_object().if_contains("token"); t && t->is_string())
                                    out.token = std::string(t->as_string());
                            continue;
                        }
                        --claimed;
                        if (reply && reply->status == 429) ++out.refused;
                        else ++out.failed;
                    }
                    pause.expires_after(20ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            },
            asio::use_future));
    }
    for (auto& f : callers) f.get();
    return out;
}

// ---- paired cells ------------------------------------------------------------------------

// What one command of a round came to.
struct Outcome {
    bool complete = false;
    long timeoutEntries = 0;
    Clock::time_point end;
};

struct Round {
    std::vector<std::vector<double>> ms;  // per caller, in order
    double seconds = 0;
    long incomplete = 0;  // commands not answered 200 with every controller SUCCESS
    long timeoutEntries = 0;
};

// `callers` callers at once, each sending `perCaller` commands one after another; caller c runs
// on `executorOf(c)`.
template <typename ExecutorOf, typename Once>
Round runRound(ExecutorOf executorOf, int callers, int perCaller, Once once) {
    Round r;
    r.ms.assign(static_cast<std::size_t>(callers), {});
    std::atomic<long> incomplete{0}, timeouts{0};
    std::vector<std::future<void>> fs;
    const auto t0 = Clock::now();
    for (int c = 0; c < callers; ++c) {
        fs.push_back(asio::co_spawn(
            executorOf(c),
            [&, c]() -> asio::awaitable<void> {
                for (int i = 0; i < perCaller; ++i) {
                    const auto t = Clock::now();
                    const Outcome o = co_await once(c);
                    r.ms[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(o.end - t).count());
                    if (!o.complete) ++incomplete;
                    timeouts += o.timeoutEntries;
                }
            },
            asio::use_future));
    }
    for (auto& f : fs) f.get();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.incomplete = incomplete.load();
    r.timeoutEntries = timeouts.load();
    return r;
}

struct Cell {
    std::vector<double> added, bridge, direct;
    double bridgeSeconds = 0, directSeconds = 0, cpuSeconds = 0;
    long bridgeCommands = 0, directCommands = 0, bridgeIncomplete = 0, directIncomplete = 0, timeoutEntries = 0;
};

struct Fleet {
    std::vector<DirectFanOut::Target> targets;
    std::string bridgeBody;
    int controllers = 0;
};

Cell runCell(asio::io_context& io, const BridgeClient& client, BridgeChild& bridge, DirectFanOut& direct,
             const Fleet& fleet, int callers, const Args& args) {
    Cell cell;
    const int perCaller = callers == 1 ? 1 : 4;
    std::vector<std::unique_ptr<BridgeConnection>> conns;
    for (int c = 0; c < callers; ++c) conns.push_back(client.connection(static_cast<std::size_t>(c)));
    auto viaBridge = [&](int c) -> asio::awaitable<Outcome> {
        const CommandResult r = co_await client.led(*conns[static_cast<std::size_t>(c)], fleet.bridgeBody);
        co_return Outcome{r.status == 200 && r.success == fleet.controllers, r.timeout, r.receivedAt};
    };
    auto viaDirect = [&](int) -> asio::awaitable<Outcome> {
        const bool ok = co_await direct.command(fleet.targets);
        co_return Outcome{ok, 0, Clock::now()};
    };
    auto bridgeCaller = [&](int c) { return client.executor(static_cast<std::size_t>(c)); };
    auto directCaller = [&](int) { return asio::make_strand(io); };
    const auto start = Clock::now();
    const double cpu0 = bridge.cpuSeconds();
    for (int j = 0;; ++j) {
        Round b, d;
        if (j % 2 == 0) {
            b = runRound(bridgeCaller, callers, perCaller, viaBridge);
            d = runRound(directCaller, callers, perCaller, viaDirect);
        } else {
            d = runRound(directCaller, callers, perCaller, viaDirect);
            b = runRound(bridgeCaller, callers, perCaller, viaBridge);
        }
        for (std::size_t c = 0; c < b.ms.size(); ++c)
            for (std::size_t i = 0; i < b.ms[c].size(); ++i) {
                cell.added.push_back(b.ms[c][i] - d.ms[c][i]);
                cell.bridge.push_back(b.ms[c][i]);
                cell.direct.push_back(d.ms[c][i]);
            }
        cell.bridgeSeconds += b.seconds;
        cell.directSeconds += d.seconds;
        cell.bridgeCommands += callers * perCaller;
        cell.directCommands += callers * perCaller;
        cell.bridgeIncomplete += b.incomplete;
        cell.directIncomplete += d.incomplete;
        cell.timeoutEntries += b.timeoutEntries;
        if (cell.added.size() >= args.pairs || std::chrono::duration<double>(Clock::now() - start).count() >= args.cellSeconds) break;
    }
    cell.cpuSeconds = bridge.cpuSeconds() - cpu0;
    return cell;
}

// ---- fleet -------------------------------------------------------------------------------

void setDelay(orv::tools::FakeController& fakes, int delayMs) {
    orv::tools::FakeController::Behaviour b;
    b.delay = std::chrono::milliseconds(delayMs);
    for (auto* d : fakes.devices()) d->setBehaviour("*", b);
}

void forgetRequests(orv::tools::FakeController& fakes) {
    for (auto* d : fakes.devices()) d->clearRequests();
}

// The direct client sends each controller exactly what the bridge sent it.
std::optional<std::vector<DirectFanOut::Target>> captureTargets(orv::tools::FakeController& fakes) {
    std::vector<DirectFanOut::Target> out;
    for (auto* d : fakes.devices()) {
        auto reqs = d->requests();
        if (reqs.empty()) return std::nullopt;
        const auto& r = reqs.back();
        out.push_back({d->address(), r.body, r.header("Content-Type").value_or("application/json")});
    }
    return out;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file or a pipe
    const Args args = parse(argc, argv);
    if (!fs::exists(args.bridge)) {
        std::cerr << "no bridge executable at " << args.bridge << " (build it first, or give --bridge)\n";
        return 2;
    }
    raiseDescriptorLimit();
    const bool isolated = !args.hostNetwork && enterPrivateNetwork();
    orv::bench::startWatchdog(args.maxSeconds);

    // Fake controllers, then the configuration that names them, then the bridge.
    orv::tools::FakeController fakes(args.fakeThreads);
    std::vector<std::string> ips;
    for (int i = 0; i < args.controllers; ++i) {
        orv::tools::FakeController::Options o;
        o.hostname = "bench-" + std::to_string(i);
        ips.push_back(fakes.add(o).address());
    }
    const fs::path dir = fs::temp_directory_path() / ("orv-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "conf");
    orv::bench::writeFleetConfig(dir, ips);
    const std::uint16_t port = freePort();
    BridgeChild bridge(args.bridge, dir, port, args.bridgeEnv);
    orv::bench::g_watchedPid = bridge.pid();

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < args.clientThreads; ++i) threads.emplace_back([&] { io.run(); });
    CallerLoops callerLoops(args.clientThreads);
    auto finish = [&](int code) {
        const int exitCode = bridge.stop();
        orv::bench::g_watchedPid = -1;
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        callerLoops.stop();
        fakes.stop();
        const std::string console = bridge.consoleText();
        std::printf("bridge stopped with exit code %d; console output %zu lines (%s)\n", exitCode,
                    static_cast<std::size_t>(std::count(console.begin(), console.end(), '\n')),
                    args.keep ? (dir / "console.txt").c_str() : "removed with its directory");
        if (code != 0) std::fprintf(stderr, "last console lines:\n%s\n", console.substr(console.size() > 3000 ? console.size() - 3000 : 0).c_str());
        std::error_code ec;
        if (!args.keep) fs::remove_all(dir, ec);
        return code;
    };

    BridgeClient client(io, callerLoops, port);
    if (!orv::bench::waitUntilListening(io, port, bridge)) {
        std::cerr << "the bridge did not start listening\n";
        return finish(1);
    }
    std::printf("LED fan-out benchmark: %s (pid %d) on 127.0.0.1:%u, %d fake controllers on 127.0.x.y:80, %s\n",
                args.bridge.c_str(), bridge.pid(), port, args.controllers,
                isolated ? "in a network namespace of its own" : "in the host's network namespace");
    for (const auto& e : args.bridgeEnv) std::printf("bridge environment: %s\n", e.c_str());
    std::printf("bridge resident memory at start: %.1f MiB\n", mib(bridge.rssKiB()));

    // First user through the setup endpoint, then real logins.
    if (const std::string failed = orv::bench::setUpFirstUser(io, port, kUser, kPassword); !failed.empty()) {
        std::cerr << "setup failed: " << failed << "\n";
        return finish(1);
    }
    LoginOutcome login = logIn(io, client, kLogins - 1, 4);
    const LoginOutcome last = logIn(io, client, 1, 1);
    login.logins += last.logins;
    login.refused += last.refused;
    login.token = last.token;
    if (login.logins < kLogins || login.token.empty()) {
        std::cerr << "only " << login.logins << " of " << kLogins << " logins succeeded\n";
        return finish(1);
    }
    client.setToken(login.token);
    std::this_thread::sleep_for(500ms);
    const long rssLogins = bridge.rssKiB();
    std::printf("%d logins (%d refused with 429 while 2 checks ran, tried again): resident memory %.1f MiB\n\n", login.logins,
                login.refused, mib(rssLogins));

    Fleet fleet;
    fleet.controllers = args.controllers;
    fleet.bridgeBody = ledCommandBody(args.controllers, args.leds);
    DirectFanOut direct(io, static_cast<std::size_t>(args.controllers));

    std::printf("Paired samples: added = bridge reply time - direct fan-out time of the paired command, in ms;\n"
                "throughput in LED commands per second, each to all %d controllers (%d LEDs each).\n",
                args.controllers, args.leds);
    std::printf("%5s %7s %6s | %8s %8s %8s | %8s %8s | %9s %9s %6s | %9s | %s\n", "delay", "callers", "pairs", "added50",
                "added90", "added99", "bridge50", "direct50", "bridge/s", "direct/s", "ratio", "cpu/exch", "incomplete b/d (timeout entries)");
    struct Verdicts {
        bool latency = true, throughput = true, anyThroughputRow = false;
        std::vector<std::string> notCompared;
    } verdicts;
    for (int delay : args.delays) {
        setDelay(fakes, delay);
        auto warm = client.connection();
        for (int i = 0; i < 5; ++i) runOn(io, client.led(*warm, fleet.bridgeBody));
        auto captured = captureTargets(fakes);
        if (!captured) {
            std::cerr << "a fake controller saw no command from the bridge\n";
            return finish(1);
        }
        fleet.targets = std::move(*captured);
        for (int i = 0; i < 5; ++i) runOn(io, direct.command(fleet.targets));
        forgetRequests(fakes);
        for (int callers : args.callers) {
            const Cell cell = runCell(io, client, bridge, direct, fleet, callers, args);
            forgetRequests(fakes);
            const double bRate = cell.bridgeCommands / cell.bridgeSeconds, dRate = cell.directCommands / cell.directSeconds;
            const double added50 = percentile(cell.added, 0.5);
            const double cpuPerExchangeUs = 1e6 * cell.cpuSeconds / (static_cast<double>(cell.bridgeCommands) * args.controllers);
            // A reply the deadline cut short (TIMEOUT entries) is not the same work as the direct
            // client's, which has no deadline: such a cell is shown, not compared.
            const bool comparable = cell.bridgeIncomplete == 0 && cell.directIncomplete == 0;
            const bool latencyMet = !comparable || !((delay == 20 && added50 > 1.0) || (delay == 0 && added50 > 2.0));
            if (!comparable) verdicts.notCompared.push_back(std::to_string(delay) + " ms x " + std::to_string(callers));
            std::printf("%3dms %7d %6zu | %8.2f %8.2f %8.2f | %8.2f %8.2f | %9.1f %9.1f %5.0f%% | %7.1fus | %ld/%ld (%ld)%s\n", delay,
                        callers, cell.added.size(), added50, percentile(cell.added, 0.9), percentile(cell.added, 0.99),
                        percentile(cell.bridge, 0.5), percentile(cell.direct, 0.5), bRate, dRate, 100.0 * bRate / dRate,
                        cpuPerExchangeUs, cell.bridgeIncomplete, cell.directIncomplete, cell.timeoutEntries,
                        !comparable ? "  not compared: replies cut at the deadline"
                        : (delay == 0 || delay == 20) && !latencyMet ? "  p50 over target" : "");
            if (!latencyMet) verdicts.latency = false;
            if (delay == 0 && callers == 32) {
                verdicts.anyThroughputRow = true;
                verdicts.throughput = bRate >= 0.9 * dRate;
            }
        }
    }

    // Deadlines: `burst` commands at once against controllers that answer after 20 ms.
    std::vector<double> burstMs;
    long burstFailed = 0, burstIncomplete = 0;
    if (args.bursts > 0) {
        setDelay(fakes, 20);
        for (int b = 0; b < args.bursts; ++b) {
            std::vector<std::unique_ptr<BridgeConnection>> conns;
            std::vector<std::future<bool>> connecting;
            for (int c = 0; c < args.burst; ++c) {
                conns.push_back(client.connection());
                connecting.push_back(asio::co_spawn(io, conns.back()->connect(), asio::use_future));
            }
            for (auto& f : connecting) f.get();
            const auto go = Clock::now() + 100ms;
            std::mutex m;
            std::vector<std::future<void>> fs;
            for (int c = 0; c < args.burst; ++c) {
                fs.push_back(asio::co_spawn(
                    asio::make_strand(io),
                    [&, c]() -> asio::awaitable<void> {
                        asio::steady_timer t(co_await asio::this_coro::executor, go);
                        co_await t.async_wait(asio::use_awaitable);
                        const auto t0 = Clock::now();
                        const CommandResult r = co_await client.led(*conns[static_cast<std::size_t>(c)], fleet.bridgeBody);
                        const double ms = std::chrono::duration<double, std::milli>(r.receivedAt - t0).count();
                        std::lock_guard lock(m);
                        burstMs.push_back(ms);
                        if (r.status == 0) ++burstFailed;
                        else if (r.success != args.controllers) ++burstIncomplete;
                    },
                    asio::use_future));
            }
            for (auto& f : fs) f.get();
            forgetRequests(fakes);
            std::this_thread::sleep_for(1500ms);  // what the deadlines cut off ends in the bridge too
        }
        const auto over = [&](double limit) { return std::count_if(burstMs.begin(), burstMs.end(), [&](double v) { return v > limit; }); };
        std::printf("\nDeadline: %d x %d commands at once, controllers at 20 ms, deadline %.0f ms: reply p50 %.0f, p99 %.0f, max %.0f ms;\n"
                    "  over the deadline %ld, over it by more than %.0f ms %ld; not all SUCCESS %ld, no reply %ld\n",
                    args.bursts, args.burst, args.deadlineMs, percentile(burstMs, 0.5), percentile(burstMs, 0.99),
                    burstMs.empty() ? NAN : *std::max_element(burstMs.begin(), burstMs.end()), static_cast<long>(over(args.deadlineMs)),
                    kSlackMs, static_cast<long>(over(args.deadlineMs + kSlackMs)), burstIncomplete, burstFailed);
    }
    std::this_thread::sleep_for(1s);
    const long rssLoad = bridge.rssKiB();
    std::this_thread::sleep_for(4s);
    std::printf("\nResident memory after the load: %.1f MiB (%.1f MiB 4 s later)\n", mib(rssLoad), mib(bridge.rssKiB()));

    // Large LED bodies: 100 controllers with long strips, 16 at once.
    long rssBig = -1;
    if (args.bigRequests > 0 && args.bigLeds > 0) {
        setDelay(fakes, 0);
        const std::string body = ledCommandBody(args.controllers, args.bigLeds);
        const int callers = std::min(16, args.bigRequests);
        std::vector<std::unique_ptr<BridgeConnection>> conns;
        for (int c = 0; c < callers; ++c) conns.push_back(client.connection());
        std::atomic<int> next{0}, bad{0};
        std::vector<std::future<void>> fs;
        for (int c = 0; c < callers; ++c) {
            fs.push_back(asio::co_spawn(
                asio::make_strand(io),
                [&, c]() -> asio::awaitable<void> {
                    while (next.fetch_add(1) < args.bigRequests) {
                        const CommandResult r = co_await client.led(*conns[static_cast<std::size_t>(c)], body);
                        if (r.status != 200 || r.success != args.controllers) ++bad;
                    }
                },
                asio::use_future));
        }
        for (auto& f : fs) f.get();
        conns.clear();
        forgetRequests(fakes);
        std::this_thread::sleep_for(2s);
        rssBig = bridge.rssKiB();
        std::printf("Resident memory after %d LED commands of %.1f MiB (%d LEDs per controller, %d at once, %d not all SUCCESS): %.1f MiB\n",
                    args.bigRequests, static_cast<double>(body.size()) / (1024.0 * 1024.0), args.bigLeds, callers, bad.load(), mib(rssBig));
    }
    std::printf("Peak resident memory: %.1f MiB\n", mib(bridge.peakRssKiB()));

    const double limitKiB = 32 * 1024;
    std::printf("\nTargets:\n");
    std::string cut;
    for (const auto& c : verdicts.notCompared) cut += (cut.empty() ? "" : ", ") + c;
    std::printf("  added p50 <= 1 ms at 20 ms and <= 2 ms at 0 ms, every caller count: %s%s%s%s\n", verdict(verdicts.latency),
                cut.empty() ? "" : " (not compared, replies cut at the deadline: ", cut.c_str(), cut.empty() ? "" : ")");
    if (verdicts.anyThroughputRow)
        std::printf("  32 callers at 0 ms: bridge >= 90%% of the direct client's throughput: %s\n", verdict(verdicts.throughput));
    std::printf("  resident memory <= 32 MiB after %d logins (%.1f) and after the load (%.1f): %s\n", kLogins, mib(rssLogins),
                mib(rssLoad), verdict(rssLogins <= limitKiB && rssLoad <= limitKiB));
    if (args.bursts > 0) {
        const long late = std::count_if(burstMs.begin(), burstMs.end(), [&](double v) { return v > args.deadlineMs + kSlackMs; });
        std::printf("  every reply within its deadline (+%.0f ms) at %d commands at once: %s (%ld late)\n", kSlackMs, args.burst,
                    verdict(late == 0 && burstFailed == 0), late);
    }
    std::fflush(stdout);
    return finish(0);
}
