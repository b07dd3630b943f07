// Diagnostics benchmark of the real executable under the LED fan-out load.
//
//   build/diagnostics_bench [--bridge build/orventis-bridge] [--controllers 100] [--leds 10]
//        [--delay-ms 20] [--led-callers 4] [--diag-callers 2] [--samples 300] [--rounds 16]
//        [--per-round 20] [--max-seconds 600] [--host-network] [--keep]
//
// The bridge runs as a child with its shipped configuration (only the fake controllers written
// in), the first user made through the setup endpoint and one real login per caller. Fake
// controllers answer on 127.0.x.y port 80 after the delay, in a network namespace that has only
// loopback (root; --host-network to stay in the host's, still loopback only).
//
// 1. While the LED callers keep sending commands to all controllers, the diagnostics callers
//    alternate GET http-diagnostics and POST monitor-threads: p50 and p99 of each.
// 2. Rounds of LED commands without and with one diagnostics call every 100 ms, in ABBA order;
//    the i-th command of a caller in a round with diagnostics is paired with the i-th of the
//    same caller in the round beside it: LED p50/p99 of both and percentiles of the differences.
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "BridgeChild.hpp"
#include "BridgeConnection.hpp"
#include "FakeController.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orv::bench::BridgeChild;
using orv::bench::BridgeConnection;
using orv::bench::msSince;
using orv::bench::percentile;
using orv::bench::runOn;

namespace {

constexpr const char* kUser = orv::bench::kBenchUser;
constexpr const char* kPassword = orv::bench::kBenchPassword;

// The defaults here are repeated by hand in kUsage, so change both together. With them, part 2
// sends 16 x 2 x 4 x 20 = 2560 LED commands, which give 1280 pairs.
struct Args : orv::bench::BridgeOptions {
    int controllers = 100;
    int leds = 10;
    int delayMs = 20;
    int ledCallers = 4;
    int diagCallers = 2;
    int samples = 300;  // per diagnostics route
    int rounds = 16;  // pairs of LED rounds
    int perRound = 20;  // LED commands per caller and round
    int maxSeconds = 600;
    bool keep = false;
};

constexpr const char* kUsage =
    "usage: diagnostics_bench [options]   (as root: a network namespace of its own)\n"
    "  --bridge PATH       the bridge (default: orventis-bridge beside this program)\n"
    "  --controllers N     fake controllers (100)\n"
    "  --leds N            LEDs per controller in each command (10)\n"
    "  --delay-ms N        controllers answer after N ms (20)\n"
    "  --led-callers N     LED callers at once (4)\n"
    "  --diag-callers N    diagnostics callers at once (2)\n"
    "  --samples N         calls per diagnostics route (300)\n"
    "  --rounds N          pairs of LED rounds without and with diagnostics (16)\n"
    "  --per-round N       LED commands per caller and round (20)\n"
    "  --max-seconds N     time limit of the whole run (600)\n"
    "  --host-network      stay in the host's network namespace (still loopback only)\n"
    "  --keep              keep the working directory with the console and the log\n"
    "Targets: diagnostics p99 under 5 ms; LED p99 at most 1 ms worse with diagnostics.\n";

Args parse(int argc, char** argv) {
    Args a;
    // Set before the options are read, so --bridge can replace it. Started as
    // /opt/build/diagnostics_bench, the default is /opt/build/orventis-bridge.
    a.bridge = fs::absolute(fs::path(argv[0])).parent_path() / "orventis-bridge";
    orv::bench::parseBridgeOptions(
        argc, argv, a,
        [&a](const std::string& k, const std::string& v) {
            // Numbers out of range are pulled to the nearest limit: 0 controllers become 1, 5000
            // become 1000. Text that is no number makes stoi throw, which parseOptions turns into
            // the usage text and exit code 2. The lower limit of 1 for both kinds of caller
            // matters later: the ticker in main takes a remainder by the number of diagnostics
            // callers.
            if (k == "--controllers") a.controllers = std::clamp(std::stoi(v), 1, 1000);
            else if (k == "--leds") a.leds = std::max(1, std::stoi(v));
            else if (k == "--delay-ms") a.delayMs = std::max(0, std::stoi(v));
            else if (k == "--led-callers") a.ledCallers = std::clamp(std::stoi(v), 1, 64);
            else if (k == "--diag-callers") a.diagCallers = std::clamp(std::stoi(v), 1, 16);
            else if (k == "--samples") a.samples = std::max(10, std::stoi(v));
            else if (k == "--rounds") a.rounds = std::max(1, std::stoi(v));
            else if (k == "--per-round") a.perRound = std::max(1, std::stoi(v));
            else if (k == "--max-seconds") a.maxSeconds = std::max(10, std::stoi(v));
            else return false;
            return true;
        },
        kUsage);
    return a;
}

// One caller's connection and token.
struct Caller {
    // Held by pointer, so a Caller can be moved into a vector while the connection itself stays
    // where it is.
    std::unique_ptr<BridgeConnection> conn;
    std::string token;

    // Gives the HTTP status, or 0 when no answer came, which every comparison with 200 or 202 then
    // counts as a failure. `target` and `body` are references, so they must live until the
    // coroutine has finished.
    asio::awaitable<unsigned> send(http::verb method, const std::string& target, const std::string& body) {
        BridgeConnection::Headers headers;  // built outside co_await: g++ 12 mishandles braced lists there
        headers.emplace_back("Authorization", "Bearer " + token);
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        auto reply = co_await conn->send(method, target, body, std::move(headers));
        co_return reply ? reply->status : 0u;
    }
};

// The two diagnostics calls, taken in turn.
asio::awaitable<unsigned> diagnosticsCall(Caller& c, int i, double& ms, bool& wasGet) {
    // The index picks the route: even is GET, odd is POST. The time runs until the whole reply is
    // back and includes opening the connection if it was not open.
    const auto t = Clock::now();
    wasGet = i % 2 == 0;
    const unsigned status = wasGet ? co_await c.send(http::verb::get, "api/v2/debug/http-diagnostics", "")
                                   : co_await c.send(http::verb::post, "api/v2/debug/monitor-threads", "");
    ms = msSince(t);
    co_return status;
}

// Shared by the diagnostics callers, which run on different strands and so on several threads at
// once; hence the lock in add(). The vectors may be read without it once the futures of all
// callers have been collected.
struct Samples {
    std::mutex m;
    std::vector<double> get, post;
    long failed = 0;
    void add(bool wasGet, double ms, bool ok) {
        std::lock_guard lock(m);
        (wasGet ? get : post).push_back(ms);
        // The time of a failed call has already been stored, so this count has to be read beside
        // the percentiles.
        if (!ok) ++failed;
    }
};

// LED callers that send commands one after another until `stop`; the count of non-200 answers.
std::vector<std::future<long>> startLedLoad(asio::io_context& io, std::vector<Caller>& callers, const std::string& body,
                                            std::atomic<bool>& stop) {
    // The coroutines keep references to the callers, the body and the flag. The caller of this
    // function must set `stop` and collect every future before any of those goes away, since
    // dropping such a future does not wait for its coroutine.
    std::vector<std::future<long>> out;
    for (auto& c : callers)
        out.push_back(asio::co_spawn(
            asio::make_strand(io),
            [&c, &body, &stop]() -> asio::awaitable<long> {
                // `stop` is looked at between commands, so a command under way is still finished
                // and counted.
                long bad = 0;
                while (!stop) bad += co_await c.send(http::verb::post, "api/v2/ledcontrol/leds", body) == 200 ? 0 : 1;
                co_return bad;
            },
            asio::use_future));
    return out;
}

// One LED round: each caller sends `n` commands; per caller, the times in order.
std::vector<std::vector<double>> ledRound(asio::io_context& io, std::vector<Caller>& callers, const std::string& body, int n,
                                          long& bad) {
    // One slot per caller, made before any coroutine starts: each writes its own inner vector, so
    // no lock is needed and the outer one does not move under them.
    std::vector<std::vector<double>> ms(callers.size());
    std::vector<std::future<long>> fs;
    for (std::size_t k = 0; k < callers.size(); ++k)
        fs.push_back(asio::co_spawn(
            asio::make_strand(io),
            [&, k]() -> asio::awaitable<long> {
                long b = 0;
                for (int i = 0; i < n; ++i) {
                    const auto t = Clock::now();
                    b += co_await callers[k].send(http::verb::post, "api/v2/ledcontrol/leds", body) == 200 ? 0 : 1;
                    // Stored for failed commands too, so every caller ends with exactly `n` times.
                    // The pairing by index in main relies on that.
                    ms[k].push_back(msSince(t));
                }
                co_return b;
            },
            asio::use_future));
    // Blocks until every caller is done, which also ends the use of the references the coroutines
    // hold. `bad` is added to, not reset, so one counter can run over many rounds.
    for (auto& f : fs) bad += f.get();
    return ms;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    // Line buffering even into a pipe or file: results show as they come, and they are not left in
    // a buffer when the watchdog ends the program with _Exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Args args = parse(argc, argv);
    if (!fs::exists(args.bridge)) {
        std::cerr << "no bridge executable at " << args.bridge << " (build it first, or give --bridge)\n";
        return 2;
    }
    // Before the bridge is started, because a child process inherits the limit.
    orv::bench::raiseDescriptorLimit();
    // Must come before any thread or child is started: unshare moves just the calling thread, and
    // what is created afterwards inherits the new namespace. Without the needed rights the run
    // goes on in the host's namespace, and `isolated` lets the report say so.
    const bool isolated = !args.hostNetwork && orv::bench::enterPrivateNetwork();
    orv::bench::startWatchdog(args.maxSeconds);
    // Read before the bench makes load of its own, so it shows what else the machine was doing.
    const std::string loadBefore = orv::bench::loadAverage();

    orv::tools::FakeController fakes(4);
    std::vector<std::string> ips;
    orv::tools::FakeController::Behaviour delayed;
    delayed.delay = std::chrono::milliseconds(args.delayMs);
    for (int i = 0; i < args.controllers; ++i) {
        orv::tools::FakeController::Options o;
        // The same "bench-<i>" names are built by writeFleetConfig and ledCommandBody. All three
        // must agree, and the order of `ips` must follow i, or commands would name controllers the
        // bridge does not have at that address.
        o.hostname = "bench-" + std::to_string(i);
        auto& d = fakes.add(o);
        d.setBehaviour("*", delayed);
        ips.push_back(d.address());
    }
    const fs::path dir = fs::temp_directory_path() / ("orv-diag-bench-" + std::to_string(::getpid()));
    // A process id can come round again, so a directory left by an earlier run is removed first.
    // writeFleetConfig then creates it anew, and it must exist before BridgeChild starts, as the
    // child changes into it.
    fs::remove_all(dir);
    orv::bench::writeFleetConfig(dir, ips);
    const std::uint16_t port = orv::bench::freePort();
    BridgeChild bridge(args.bridge, dir, port, {});
    // From here on the watchdog can kill the bridge; until now it would have ended just the bench.
    orv::bench::g_watchedPid = bridge.pid();

    asio::io_context io;
    // Keeps io.run() from returning in the moments when no coroutine is pending.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    // Every return after the threads are started has to go through here: destroying a thread that
    // was not joined would terminate the program. The bridge is stopped first, and its pid is then
    // withdrawn from the watchdog, since the system may give that number to another process.
    auto finish = [&](int code) {
        const int exitCode = bridge.stop();
        orv::bench::g_watchedPid = -1;
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        fakes.stop();
        std::printf("bridge stopped with exit code %d\n", exitCode);
        if (code != 0) {
            const std::string console = bridge.consoleText();
            // At most the last 3000 bytes: of a console of 10000 bytes, the text from offset 7000
            // on.
            std::fprintf(stderr, "last console lines:\n%s\n",
                         console.substr(console.size() > 3000 ? console.size() - 3000 : 0).c_str());
        }
        std::error_code ec;
        if (!args.keep) fs::remove_all(dir, ec);
        return code;
    };
    // Opens nothing yet; the first send() on the connection connects it.
    auto connection = [&] { return std::make_unique<BridgeConnection>(io.get_executor(), port); };

    if (!orv::bench::waitUntilListening(io, port, bridge)) {
        std::cerr << "the bridge did not start listening\n";
        return finish(1);
    }
    if (const std::string failed = orv::bench::setUpFirstUser(io, port, kUser, kPassword); !failed.empty()) {
        std::cerr << "setup failed: " << failed << "\n";
        return finish(1);
    }
    // One login per caller, one after another (the limiter admits two password checks at once).
    auto logIn = [&]() -> std::optional<Caller> {
        // Any answer but 200, or none, is tried again on a new connection after 50 ms, so the
        // pauses add up to 2.5 s at most before giving up.
        for (int attempt = 0; attempt < 50; ++attempt) {
            Caller c{connection(), ""};
            auto reply = runOn(io, c.conn->send(http::verb::post, "api/auth/login", "",
                                                {{"Authorization", orv::bench::basicAuth(kUser, kPassword)}}));
            if (reply && reply->status == 200) {
                c.token = std::string(json::parse(reply->body).at("token").as_string());
                return c;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    };
    // A user keeps 5 sessions: callers beyond that share the tokens, each on its own connection.
    std::vector<std::string> tokens;
    // With the default 4 + 2 callers this makes 5 logins, and the sixth caller, index 5, takes
    // token 5 % 5 = 0, the one the first LED caller has.
    for (int i = 0; i < std::min(5, args.ledCallers + args.diagCallers); ++i) {
        auto c = logIn();
        if (!c) {
            std::cerr << "login failed\n";
            return finish(1);
        }
        tokens.push_back(c->token);
    }
    // Once filled these vectors must keep their size, because the running coroutines hold
    // references to their elements.
    std::vector<Caller> ledCallers, diagCallers;
    for (int i = 0; i < args.ledCallers + args.diagCallers; ++i)
        (i < args.ledCallers ? ledCallers : diagCallers)
            .push_back(Caller{connection(), tokens[static_cast<std::size_t>(i) % tokens.size()]});
    const std::string body = orv::bench::ledCommandBody(args.controllers, args.leds);
    // Three untimed commands per caller, so the LED connections are open before measuring starts.
    // The times and this count are dropped.
    long warmBad = 0;
    ledRound(io, ledCallers, body, 3, warmBad);
    std::printf(
        "Diagnostics benchmark: %s (pid %d), %d fake controllers at %d ms, %s; %d LED callers, %d diagnostics callers\n",
        args.bridge.c_str(), bridge.pid(), args.controllers, args.delayMs,
        isolated ? "in a network namespace of its own" : "in the host's network namespace", args.ledCallers,
        args.diagCallers);
    std::printf("load average at start: %s (%u processors)\n\n", loadBefore.c_str(), std::thread::hardware_concurrency());

    // 1. Diagnostics latency under the LED load.
    Samples samples;
    long ledBadUnderDiag = 0;
    {
        std::atomic<bool> stop{false};
        auto load = startLedLoad(io, ledCallers, body, stop);
        // Lets the LED load build up before the first diagnostics call is timed.
        std::this_thread::sleep_for(500ms);
        // All diagnostics callers draw their index from this one counter, and its parity picks the
        // route. With 300 samples, indexes 0 to 599 are handed out, so each route gets exactly 300
        // calls whichever caller makes them.
        std::atomic<int> next{0};
        const int total = 2 * args.samples;
        std::vector<std::future<void>> fs;
        for (auto& c : diagCallers)
            fs.push_back(asio::co_spawn(
                asio::make_strand(io),
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer pause(co_await asio::this_coro::executor);
                    for (int i; (i = next.fetch_add(1)) < total;) {
                        double ms = 0;
                        bool wasGet = false;
                        const unsigned status = co_await diagnosticsCall(c, i, ms, wasGet);
                        // The expected answers differ: 200 for the GET, 202 for the POST.
                        samples.add(wasGet, ms, status == (wasGet ? 200u : 202u));
                        // Counted from the end of the call, so a slow answer delays the caller's
                        // next one instead of piling up calls.
                        pause.expires_after(10ms);
                        co_await pause.async_wait(asio::use_awaitable);
                    }
                },
                asio::use_future));
        // The order matters: the load stops after the last diagnostics call, so every sample is
        // taken under it. The load is then collected before `stop` goes out of scope, and before
        // part 2 uses the same connections, which take one caller at a time.
        for (auto& f : fs) f.get();
        stop = true;
        for (auto& f : load) ledBadUnderDiag += f.get();
    }
    std::printf("Under the LED load (%d callers), %d diagnostics callers, each call 10 ms after the last:\n",
                args.ledCallers, args.diagCallers);
    std::printf("  GET  http-diagnostics: n=%zu p50 %.2f ms p99 %.2f ms max %.2f ms\n", samples.get.size(),
                percentile(samples.get, 0.5), percentile(samples.get, 0.99), percentile(samples.get, 1.0));
    std::printf("  POST monitor-threads:  n=%zu p50 %.2f ms p99 %.2f ms max %.2f ms\n", samples.post.size(),
                percentile(samples.post, 0.5), percentile(samples.post, 0.99), percentile(samples.post, 1.0));
    std::printf("  unexpected diagnostics answers %ld, LED commands not 200 %ld\n\n", samples.failed, ledBadUnderDiag);

    // 2. LED rounds without and with one diagnostics call every 100 ms, paired.
    std::vector<double> quiet, withDiag, added;
    long ledBad = 0;
    int diagCalls = 0;
    // The CPU time counts from the start of the bridge, so the difference covers the rounds alone,
    // both kinds together.
    const double cpu0 = bridge.cpuSeconds();
    for (int r = 0; r < args.rounds; ++r) {
        const bool diagFirst = r % 2 == 1;  // ABBA: without-with, then with-without
        std::vector<std::vector<double>> a, b;
        for (int half = 0; half < 2; ++half) {
            // Round 0: diagFirst is false, so half 0 gives false and half 1 true, without then
            // with. Round 1 gives true, then false. A steady drift of the machine thus weighs on
            // both kinds about equally.
            const bool diag = (half == 0) == diagFirst;
            std::atomic<bool> stop{false};
            std::future<int> ticker;
            if (diag)
                ticker = asio::co_spawn(
                    asio::make_strand(io),
                    [&]() -> asio::awaitable<int> {
                        asio::steady_timer tick(co_await asio::this_coro::executor);
                        int calls = 0;
                        // `at` moves in fixed steps from the start, so the time a call takes does
                        // not stretch the interval: a call of 7 ms is followed by a wait of about
                        // 93 ms. After one longer than 100 ms the timer is already due and the
                        // next call follows at once.
                        for (auto at = Clock::now(); !stop; ++calls) {
                            double ms = 0;
                            bool wasGet = false;
                            // The outcome and time of this call are not used; it is here for its
                            // effect on the LED commands.
                            co_await diagnosticsCall(diagCallers[static_cast<std::size_t>(calls) % diagCallers.size()],
                                                     calls, ms, wasGet);
                            at += 100ms;
                            tick.expires_at(at);
                            co_await tick.async_wait(asio::use_awaitable);
                        }
                        co_return calls;
                    },
                    asio::use_future);
            auto round = ledRound(io, ledCallers, body, args.perRound, ledBad);
            // The ticker sees the flag after its current wait, so get() may take about 100 ms
            // more. Waiting for it keeps diagnostics calls out of the next half and ends its use
            // of `stop`, which is local to this one.
            stop = true;
            if (diag) diagCalls += ticker.get();
            (diag ? b : a) = std::move(round);
        }
        // `a` and `b` have the same shape, callers by perRound, so each index exists in both. A
        // command of 24.0 ms without and 24.6 ms with diagnostics adds +0.6.
        for (std::size_t c = 0; c < a.size(); ++c)
            for (std::size_t i = 0; i < a[c].size(); ++i) {
                quiet.push_back(a[c][i]);
                withDiag.push_back(b[c][i]);
                added.push_back(b[c][i] - a[c][i]);
            }
    }
    const double cpu = bridge.cpuSeconds() - cpu0;
    // Nearest rank: of 1280 sorted times, p99 is number ceil(1267.2) = 1268.
    const double p99Quiet = percentile(quiet, 0.99), p99Diag = percentile(withDiag, 0.99);
    std::printf(
        "LED commands to all %d controllers, %d callers, %zu pairs (rounds without / with one diagnostics call\n"
        "every 100 ms, %d diagnostics calls in all), in ms:\n",
        args.controllers, args.ledCallers, added.size(), diagCalls);
    std::printf("  without: p50 %.2f p99 %.2f | with: p50 %.2f p99 %.2f | p99 with - without %+.2f\n",
                percentile(quiet, 0.5), p99Quiet, percentile(withDiag, 0.5), p99Diag, p99Diag - p99Quiet);
    // Not the same as the difference of the percentiles above: here each pair is subtracted first
    // and the differences are then ranked.
    std::printf("  paired differences (with - without): p50 %+.2f p90 %+.2f p99 %+.2f\n", percentile(added, 0.5),
                percentile(added, 0.9), percentile(added, 0.99));
    std::printf("  LED commands not 200: %ld; bridge CPU %.2f s over the rounds\n", ledBad, cpu);
    std::printf("load average at the end: %s\n\n", orv::bench::loadAverage().c_str());

    std::printf("Targets:\n");
    // The slower route decides, so both must meet the target. Exactly 5.0 ms misses it, while
    // exactly 1.0 ms more for the LED commands still meets theirs.
    const double worst = std::max(percentile(samples.get, 0.99), percentile(samples.post, 0.99));
    std::printf("  diagnostics p99 under 5 ms (GET and POST): %s (%.2f ms)\n", verdict(worst < 5.0), worst);
    std::printf("  LED p99 at most 1 ms worse with diagnostics every 100 ms: %s (%+.2f ms)\n",
                verdict(p99Diag - p99Quiet <= 1.0), p99Diag - p99Quiet);
    std::fflush(stdout);
    // A missed target does not change the exit code; it is told in the printed text alone.
    return finish(0);
}
