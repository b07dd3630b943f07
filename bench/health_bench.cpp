// Health benchmark: GET "/api/v2/management/health" through the real bridge executable for 1, 10
// and 100 fake controllers answering after 20 ms, then 100 with one of them at 300 ms, then the
// first GET of 100 controllers without stored firmware versions (detection, then the probes).
// Each bridge request is paired with a direct reference: the same "/health" requests sent in
// parallel by one client. Several callers run at once; the bench stops by itself.
//
//   health_bench [--exe PATH] [--callers 4] [--samples 25] [--delay-ms 20] [--slow-ms 300] [--first-runs 3]
//
// The bridge runs as a child process in a directory of its own with a real user and a real login
// (Basic credentials for a bearer token). Traffic stays on loopback: the bridge on 127.0.0.1, the
// fake controllers on 127.0.x.y port 80 (needs root).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "FakeController.hpp"
#include "core/PasswordUtils.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orv::tools::FakeController;

namespace {

// The same name and password go into the configuration (hashed) and into the login request
// (plain), so the two uses must keep agreeing.
const std::string kUser = "bench";
const std::string kPassword = "Bench-Password-42";

// The values here are the defaults that kUsage prints in brackets; a change to one needs the same
// change in the other.
struct Args {
    std::string exe;
    int callers = 4;
    int samples = 25;  // per caller
    int delayMs = 20;
    int slowMs = 300;
    int firstRuns = 3;
};

constexpr const char* kUsage =
    "usage: health_bench [options]   (as root: the fake controllers listen on 127.0.x.y port 80)\n"
    "  --exe PATH        the bridge (default: orventis-bridge beside this program)\n"
    "  --callers N       callers at once (4)\n"
    "  --samples N       health requests per caller and fleet (25)\n"
    "  --delay-ms N      controllers answer after N ms (20)\n"
    "  --slow-ms N       the one slow controller of the last fleet (300)\n"
    "  --first-runs N    first GETs of a fleet without stored firmware versions (3)\n";

// The default bridge path comes from the link /proc/self/exe, so it is found beside this program
// whatever the working directory is. A given --exe replaces it.
Args parse(int argc, char** argv) {
    Args a;
    a.exe = (fs::read_symlink("/proc/self/exe").parent_path() / "orventis-bridge").string();
    orv::bench::parseOptions(
        argc, argv, {},
        [&a](const std::string& k, const std::string& v) {
            // The counts are held at 1 or more because steadyScenario divides by the number of
            // samples. Delays and first runs may be 0.
            if (k == "--exe") a.exe = v;
            else if (k == "--callers") a.callers = std::max(1, std::stoi(v));
            else if (k == "--samples") a.samples = std::max(1, std::stoi(v));
            else if (k == "--delay-ms") a.delayMs = std::max(0, std::stoi(v));
            else if (k == "--slow-ms") a.slowMs = std::max(0, std::stoi(v));
            else if (k == "--first-runs") a.firstRuns = std::max(0, std::stoi(v));
            else return false;
            return true;
        },
        kUsage);
    return a;
}

using orv::bench::freePort;
using orv::bench::percentile;

// User plus system CPU time of a process, in milliseconds.
double cpuMs(pid_t pid) { return 1000.0 * orv::bench::procCpuSeconds(pid); }

// The bridge executable in a fresh directory with the given registry and one management user.
struct Bridge {
    fs::path dir;
    std::uint16_t port = 0;
    // Stays -1 until fork; the destructor signals the child only when this is above 0.
    pid_t pid = -1;

    // Writes the configuration, starts the child and returns once its port accepts a connection,
    // so a finished object can be sent requests at once. When it throws, the destructor does not
    // run, and the directory with the output named in the message stays.
    Bridge(const std::string& exe, const json::array& controllers, const std::string& tag) {
        // The process id keeps two benches apart; the tag keeps the scenarios of one bench apart
        // while their bridges live.
        dir = fs::temp_directory_path() / ("orv-health-bench-" + std::to_string(::getpid()) + "-" + tag);
        // A directory left by an earlier process with the same id would bring its old log, which
        // saves() counts.
        fs::remove_all(dir);
        fs::create_directories(dir / "conf");
        json::object user{{"username", kUser},
                          {"passwordHash", orv::core::PasswordUtils::hashPassword(kPassword)},
                          {"roles", json::array{"management"}}};
        json::object root{{"controllers", controllers},
                          {"autoReloadConfigFile", false},
                          {"appLogLevel", "INFO"},
                          {"auth", json::object{{"users", json::array{user}}}}};
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the child can read it.
        std::ofstream(dir / "conf" / "config.json") << json::serialize(root);
        // The bench picks the port and hands it over in the environment, so it knows where to
        // connect without reading the child's output.
        port = freePort();
        // Everything the child needs is prepared before fork: it only changes directory and execs.
        const std::string portEnv = "ORVBRIDGEPORT=" + std::to_string(port);
        // execve replaces the whole environment, so the child sees these two variables and none of
        // the caller's.
        const std::string pathEnv = "PATH=/usr/bin:/bin";
        const std::string out = (dir / "stdout.txt").string();
        const std::string dirText = dir.string();
        // execve wants pointers to non-const char. They point into the strings above, which live
        // until the end of the constructor.
        char* envp[] = {const_cast<char*>(portEnv.c_str()), const_cast<char*>(pathEnv.c_str()), nullptr};
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        // Text still buffered at fork would exist in both processes, and freopen in the child
        // would write it a second time.
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            // The bridge goes with the bench, however the bench ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The bridge gets no path argument; its working directory is what leads it to
            // conf/config.json. A failing child leaves with _exit, which runs no exit handlers and
            // flushes no buffers copied from the bench.
            if (::chdir(dirText.c_str()) != 0) ::_exit(127);
            if (!::freopen(out.c_str(), "w", stdout)) ::_exit(127);
            ::dup2(::fileno(stdout), 2);
            ::execve(exe.c_str(), argv, envp);
            ::_exit(127);
        }
        // Up to 400 tries with 25 ms between them, so about 10 s for the bridge to start
        // listening.
        for (int i = 0; i < 400; ++i) {
            try {
                asio::io_context io;
                tcp::socket s(io);
                // Throws while nothing listens on the port, which leads to the pause and the next
                // try. The test connection closes when the block is left.
                s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
                return;
            } catch (...) {
                std::this_thread::sleep_for(25ms);
            }
        }
        throw std::runtime_error("the bridge did not start; see " + out);
    }
    // Asks for an orderly end first and forces it after the wait; the directory goes last, when
    // the bridge should no longer write into it.
    ~Bridge() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            // waitpid gives 0 while the child runs and its pid once it has ended. 200 rounds of 25
            // ms give it about 5 s.
            for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(25ms);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, WNOHANG);
        }
        // With an error code a failed removal is ignored instead of throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Counts configuration saves by their line in the bridge's log, so the text must match what
    // the bridge writes. Without a log file the loop ends at once and the result is 0. Callers
    // compare two counts.
    int saves() const {
        std::ifstream in(dir / "log" / "orventis-bridge.log");
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("config.json updated.") != std::string::npos;
        return n;
    }
};

// One keep-alive connection of one caller to the bridge.
struct BridgeConn {
    explicit BridgeConn(asio::io_context& io) : s(io) {}
    beast::tcp_stream s;
    // Kept between calls: a read may take in bytes beyond the current reply, and they belong to
    // the next one.
    beast::flat_buffer buf;
    bool connected = false;

    // Connects at the first call and again after a reply that ended the connection, so the time of
    // such a call includes the connect. Errors of the blocking calls come out as exceptions.
    http::response<http::string_body> send(std::uint16_t port, http::request<http::string_body> req) {
        if (!connected) {
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            s.socket().set_option(tcp::no_delay(true));
            connected = true;
        }
        s.expires_after(30s);
        req.set(http::field::host, "127.0.0.1");
        // Sets the Content-Length from the body; the login's empty POST gets a length of 0.
        req.prepare_payload();
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buf, res);
        // The server will close after this reply, so the next call must open a new connection.
        if (!res.keep_alive()) {
            s.close();
            connected = false;
        }
        return res;
    }
};

// Uses a connection of its own that closes on return. Any status but 200, or a reply without a
// token string, throws and so ends the run.
std::string login(std::uint16_t port) {
    asio::io_context io;
    BridgeConn c(io);
    http::request<http::string_body> req{http::verb::post, "/Orventis-Bridge/api/auth/login", 11};
    req.set(http::field::authorization, orv::bench::basicAuth(kUser, kPassword));
    auto res = c.send(port, std::move(req));
    if (res.result_int() != 200) throw std::runtime_error("login refused: " + std::to_string(res.result_int()));
    return std::string(json::parse(res.body()).at("token").as_string());
}

// One GET of the health of all controllers; the number of "UP" items, -1 on failure.
int bridgeHealth(BridgeConn& c, std::uint16_t port, const std::string& token) {
    http::request<http::string_body> req{http::verb::get, "/Orventis-Bridge/api/v2/management/health", 11};
    req.set(http::field::authorization, "Bearer " + token);
    auto res = c.send(port, std::move(req));
    // -1 can't equal a fleet size, so the callers count it as a failure without a special case.
    if (res.result_int() != 200) return -1;
    int up = 0;
    const json::value doc = json::parse(res.body());
    // The comparison gives 0 or 1, which makes the sum the number of controllers that are up.
    for (const auto& kv : doc.at("controllers").as_object()) up += kv.value().at("status") == "UP";
    return up;
}

// The reference: GET "/health" of every controller at once, each on a connection of its own
// closed after the answer, as the bridge sends its commands.
asio::awaitable<void> directOne(std::string ip, std::shared_ptr<std::atomic<int>> ok) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream s(ex);
    // Set once, so connect, write and read share these 10 s.
    s.expires_after(10s);
    boost::system::error_code ec;
    // Errors land in ec instead of being thrown: a controller that fails just leaves the count one
    // short, and direct() still gets the others.
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address(ip), 80), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::request<http::string_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, ip);
    req.set(http::field::connection, "close");
    co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && res.result_int() == 200) ++*ok;
}

// Starts one coroutine per controller and runs them all on the calling thread until the last has
// ended. The result is the number that answered 200.
int direct(asio::io_context& io, const std::vector<std::string>& ips) {
    auto ok = std::make_shared<std::atomic<int>>(0);
    for (const auto& ip : ips) asio::co_spawn(io, directOne(ip, ok), asio::detached);
    // After the previous run() ran out of work the context counts as stopped, and run() would
    // return at once without this.
    io.restart();
    io.run();
    return ok->load();
}

json::array registry(const std::vector<std::string>& ips, bool withVersions) {
    json::array list;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        json::object o{{"hostname", "bench-" + std::to_string(i)}, {"ethIp", ips[i]}};
        // Without a stored version the bridge has to detect it first, which is what the first-GET
        // scenario measures.
        if (withVersions) o["lastFirmwareVersion"] = "2.1.0";
        list.push_back(std::move(o));
    }
    return list;
}

// The diff percentiles are taken over the differences of the pairs; they are not the bridge
// percentile minus the direct one. The p99 limit is the slowest controller plus 20 ms: 40 ms for a
// 20 ms fleet, 320 ms with one at 300 ms. A p99 equal to the limit reads OVER.
void report(const std::string& name, const std::vector<double>& bridge, const std::vector<double>& ref,
            const std::vector<double>& diff, int failures, double cpuPerRequest, long rss, int slowestMs) {
    std::printf(
        "%-34s n=%-4zu bridge p50 %7.1f p99 %7.1f | direct p50 %7.1f p99 %7.1f | diff p50 %6.1f p99 %6.1f ms"
        " | cpu/req %5.2f ms | rss %ld KiB | failures %d | p99 %s %d ms\n",
        name.c_str(), bridge.size(), percentile(bridge, 0.5), percentile(bridge, 0.99), percentile(ref, 0.5),
        percentile(ref, 0.99), percentile(diff, 0.5), percentile(diff, 0.99), cpuPerRequest, rss, failures,
        percentile(bridge, 0.99) < slowestMs + 20 ? "under" : "OVER", slowestMs + 20);
    std::fflush(stdout);
}

// Runs one fleet: a bridge of its own, one login shared by the callers, an untimed request, then
// timed pairs from several threads.
void steadyScenario(const Args& args, const std::string& name, const std::vector<std::string>& ips, int slowestMs) {
    // The tag is the name up to its first space, so "100 controllers" and "100 controllers, one
    // slow" both give "100". They can share a directory because the first bridge is gone before
    // the second starts.
    Bridge bridge(args.exe, registry(ips, true), name.substr(0, name.find(' ')));
    const std::string token = login(bridge.port);
    {
        asio::io_context io;
        BridgeConn warm(io);
        bridgeHealth(warm, bridge.port, token);
    }
    // Guards the three vectors, which are filled together so that equal indexes belong to one
    // pair.
    std::mutex mutex;
    std::vector<double> b, r, d;
    std::atomic<int> failures{0};
    // Read after the login and the warm-up, so password hashing and first-use work are not charged
    // to the requests.
    const double cpu0 = cpuMs(bridge.pid);
    std::vector<std::thread> callers;
    for (int c = 0; c < args.callers; ++c) {
        callers.emplace_back([&] {
            asio::io_context io;
            // Separate from io because direct() restarts this context and runs it empty for each
            // sample.
            asio::io_context directIo;
            BridgeConn conn(io);
            for (int i = 0; i < args.samples; ++i) {
                // Interleaved: the bridge, then the reference, on the same controllers.
                const auto t0 = Clock::now();
                const int up = bridgeHealth(conn, bridge.port, token);
                const auto t1 = Clock::now();
                const int ok = direct(directIo, ips);
                const auto t2 = Clock::now();
                // A short count on either side marks the pair as failed, but its times are still
                // recorded.
                if (up != static_cast<int>(ips.size()) || ok != static_cast<int>(ips.size())) ++failures;
                const double bm = std::chrono::duration<double, std::milli>(t1 - t0).count();
                const double rm = std::chrono::duration<double, std::milli>(t2 - t1).count();
                std::lock_guard lock(mutex);
                b.push_back(bm);
                r.push_back(rm);
                d.push_back(bm - rm);
            }
        });
    }
    for (auto& t : callers) t.join();
    // The reference requests bypass the bridge, so its CPU time is divided by the bridge requests
    // alone: 4 callers with 25 samples make 100.
    const double cpu = (cpuMs(bridge.pid) - cpu0) / double(b.size());
    report(name, b, r, d, failures.load(), cpu, orv::bench::procStatusKiB(bridge.pid, "VmRSS:"), slowestMs);
}

// Each run needs a new bridge, since only the first GET meets controllers whose versions are not
// stored yet. The connection opens inside the timed call, so its set-up is part of the figure.
void firstGetScenario(const Args& args, const std::vector<std::string>& ips) {
    std::vector<double> b;
    std::vector<int> saves;
    int failures = 0;
    for (int run = 0; run < args.firstRuns; ++run) {
        Bridge bridge(args.exe, registry(ips, false), "first" + std::to_string(run));
        const std::string token = login(bridge.port);
        // Saves made during start and login are subtracted below.
        const int before = bridge.saves();
        asio::io_context io;
        BridgeConn conn(io);
        const auto t0 = Clock::now();
        const int up = bridgeHealth(conn, bridge.port, token);
        b.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (up != static_cast<int>(ips.size())) ++failures;
        std::this_thread::sleep_for(200ms);  // the log file is written asynchronously
        saves.push_back(bridge.saves() - before);
    }
    std::printf("%-34s n=%-4zu bridge p50 %7.1f max %7.1f ms | saves per first GET:", "first GET, 100, no versions",
                b.size(), percentile(b, 0.5), percentile(b, 1.0));
    for (int s : saves) std::printf(" %d", s);
    std::printf(" | failures %d\n", failures);
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // The controllers live through all scenarios; the bridges are started and ended around them.
    FakeController fakes(4);
    FakeController::Behaviour answerLate;
    answerLate.delay = std::chrono::milliseconds(args.delayMs);
    std::vector<std::string> ips;
    for (int i = 0; i < 100; ++i) {
        auto& d = fakes.add();
        d.setBehaviour("/health", answerLate);
        ips.push_back(d.address());
    }
    std::printf("health_bench: %d callers x %d samples, controllers answer \"/health\" after %d ms\n", args.callers,
                args.samples, args.delayMs);
    // The smaller fleets are the first 1 and 10 addresses of the same 100 controllers.
    steadyScenario(args, "1 controller", {ips.begin(), ips.begin() + 1}, args.delayMs);
    steadyScenario(args, "10 controllers", {ips.begin(), ips.begin() + 10}, args.delayMs);
    steadyScenario(args, "100 controllers", ips, args.delayMs);
    FakeController::Behaviour slow = answerLate;
    slow.delay = std::chrono::milliseconds(args.slowMs);
    // One controller of 100 now answers late, so a request to the whole fleet can't finish before
    // it; the limit passed on rises with it.
    fakes.find(ips[37])->setBehaviour("/health", slow);
    steadyScenario(args, "100 controllers, one slow", ips, args.slowMs);
    // The next scenario uses the same fleet and expects equal delays again.
    fakes.find(ips[37])->setBehaviour("/health", answerLate);
    firstGetScenario(args, ips);
    fakes.stop();
    return 0;
}
