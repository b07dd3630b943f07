// LED fan-out benchmark of the real executable: every speed, goodput and memory target of the
// controller path from one command, each with its verdict.
//
//   build/led_fanout_bench [--help] [options]   (as root)
//
// Four kinds of process, each on its own: the bench (the callers), the bridge as shipped
// (build/orventis-bridge, its shipped configuration with only the controllers and API v1 written
// in, the first user made through setup, 20 real logins), the fake controllers
// (build/fake_controller, on 127.0.x.y port 80) and the reference peers (build/led_fanout_peer):
// a lean fan-out service held to the bridge's limits (100 connections in all, 4 per controller)
// and deadline (500 ms per exchange from its submission, queueing included), which takes the same
// command over HTTP and sends each controller the same request. One peer serves waiters in
// arrival order and drops those whose deadline passed while they waited (the capped peer, the
// reference of every comparison); the other runs the bridge's own connection pool, to show what
// the pool's order does against FIFO with all else equal. Everything runs in a network namespace
// of its own with only loopback (--host-network to stay in the host's, still loopback only).
//
// Paired cells alternate rounds of the bridge and the capped peer (ABBA); the i-th command of a
// caller in a bridge round is paired with the i-th of the same caller in the peer round beside
// it, and added latency is given as percentiles of the per-pair differences (ratios at 20 ms:
// percentiles of the per-pair ratios). Load cells count answered exchanges (SUCCESS entries), not
// commands, and CPU time per answered exchange of each process.
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "BridgeChild.hpp"
#include "BridgeConnection.hpp"
#include "PipedChild.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orv::bench::BridgeChild;
using orv::bench::BridgeConnection;
using orv::bench::mib;
using orv::bench::percentile;
using orv::bench::PipedChild;
using orv::bench::runOn;

namespace {

// bringUp creates this user through the setup, and logIn then sends the same pair as Basic
// credentials.
constexpr const char* kUser = orv::bench::kBenchUser;
constexpr const char* kPassword = orv::bench::kBenchPassword;
// The first 19 are made by four callers at once, the last one alone; its token serves the whole
// run.
constexpr int kLogins = 20;
constexpr double kSlackMs = 50;  // scheduling noise allowed past a reply's deadline
constexpr double kBridgeDeadlineMs = 700;  // a fan-out's deadline: the largest time-out + 200 ms
constexpr double kPeerDeadlineMs = 500;  // the peer's: its exchanges' deadline
// The pool size behind the overload ceiling: 100 connections held 20 ms each allow 100 / 0.020 =
// 5000 exchanges per second.
constexpr int kPoolConnections = 100;

// The defaults in brackets repeat Args, and the targets at the end repeat limits written into the
// single cells. Both must be changed by hand together with the code.
constexpr const char* kUsage =
    "usage: led_fanout_bench [options]   (as root: a network namespace of its own)\n"
    "  --bridge PATH            the bridge (default: orventis-bridge beside this program)\n"
    "  --controllers N          fake controllers registered and commanded (100)\n"
    "  --leds N                 LEDs per controller in the paired and load cells (10)\n"
    "  --sizes 1,10,100         controllers per command in the paired cells\n"
    "  --latency-callers 1,4    callers at once in the paired cells\n"
    "  --delays 0,20            controller answer delays of the paired and load cells, ms\n"
    "  --pairs N                pairs per paired cell, at most (300)\n"
    "  --latency-seconds S      time per paired cell, at most (10)\n"
    "  --load-callers 8,32      callers at once in the load cells (100 controllers each)\n"
    "  --load-seconds S         time per load cell and process (9), in rounds of --round-seconds (3)\n"
    "  --overload-callers N     commands at once in the overload cell (200)\n"
    "  --overload-seconds S     its length per process (20)\n"
    "  --big-mib M              the large LED body (16), sent once and --big-at-once (8) at once\n"
    "  --small-mib M            the smaller body (2), sent --small-at-once (32) at once\n"
    "  --idle-controllers N     registered controllers of the second idle bridge (200)\n"
    "  --relay-connections N    API v1 callers at once, against nginx proxy_pass (4)\n"
    "  --relay-seconds S        time per relay cell and process (6)\n"
    "  --nginx PATH             nginx (default /usr/sbin/nginx; scripts/install-deps.sh --bench)\n"
    "  --skip a,b               leave out phases: latency, load, overload, memory, idle, relay\n"
    "  --bridge-env K=V         extra environment of the bridge, repeatable\n"
    "  --client-threads N       client threads of the bench (4)\n"
    "  --fake-threads N         threads of the fake controllers (4)\n"
    "  --peer-loops N           event loops of each peer (20, as the bridge)\n"
    "  --max-seconds N          time limit of the whole run (1200)\n"
    "  --host-network           stay in the host's network namespace (still loopback only)\n"
    "  --keep                   keep the working directory with the consoles and the log\n"
    "Targets (100 controllers): added p50 at most 0.1 ms at 1 controller, 0.5 ms at 10 and 100,\n"
    "answering at once; at 20 ms at most 1.05x; CPU per answered exchange at most 1.05x the capped\n"
    "peer; answered exchanges at least 0.95x the capped peer's in every load cell; 200 commands at\n"
    "once for 20 s: SUCCESS exchanges at least 80 % of the pool's ceiling (100 connections / 20 ms),\n"
    "every reply within its deadline; one 16 MiB body: peak growth at most 3x its size;\n"
    "8 x 16 MiB at once: peak RSS at most 256 MiB; 32 x 2 MiB at once: at most 128 MiB; idle RSS at\n"
    "most 16 MiB with 100 and 200 controllers; API v1 relay at least 0.9x nginx's requests/s.\n";

// The base class supplies the options shared with other benches, of which the bridge path and the
// choice of network are used here.
struct Args : orv::bench::BridgeOptions {
    fs::path peer, fakeController, nginx = "/usr/sbin/nginx";
    int controllers = 100;
    int leds = 10;
    std::vector<int> sizes{1, 10, 100};
    std::vector<int> latencyCallers{1, 4};
    std::vector<int> delays{0, 20};
    std::size_t pairs = 300;
    double latencySeconds = 10;
    std::vector<int> loadCallers{8, 32};
    double loadSeconds = 9;
    double roundSeconds = 3;
    int overloadCallers = 200;
    double overloadSeconds = 20;
    double bigMiB = 16;
    int bigAtOnce = 8;
    double smallMiB = 2;
    int smallAtOnce = 32;
    int idleControllers = 200;
    int relayConnections = 4;
    double relaySeconds = 6;
    // Names of phases to leave out. They are compared as text in main, so a misspelt name leaves
    // nothing out.
    std::set<std::string> skip;
    std::vector<std::string> bridgeEnv;
    int clientThreads = 4;
    int fakeThreads = 4;
    int peerLoops = 20;
    int maxSeconds = 1200;
    bool keep = false;
};

// Turns "1,10,100" into {1, 10, 100}. An empty text gives an empty list, and the cells that loop
// over it don't run; an item that is not a number makes std::stoi throw.
std::vector<int> intList(const std::string& v) {
    std::vector<int> out;
    std::stringstream ss(v);
    for (std::string p; std::getline(ss, p, ',');) out.push_back(std::stoi(p));
    return out;
}

Args parse(int argc, char** argv) {
    Args a;
    // The executables are looked for beside this program. The path is made absolute here, so it
    // does not depend on a later working directory.
    const fs::path here = fs::absolute(fs::path(argv[0])).parent_path();
    a.bridge = here / "orventis-bridge";
    a.peer = here / "led_fanout_peer";
    a.fakeController = here / "fake_controller";
    orv::bench::parseBridgeOptions(
        argc, argv, a,
        [&a](const std::string& k, const std::string& v) {
            // Values are held to workable ranges instead of being refused: lengths that become
            // divisors or limits stay above zero, and counts of threads and controllers get an
            // upper bound as well.
            if (k == "--controllers") a.controllers = std::clamp(std::stoi(v), 1, 1000);
            else if (k == "--leds") a.leds = std::max(1, std::stoi(v));
            else if (k == "--sizes") a.sizes = intList(v);
            else if (k == "--latency-callers") a.latencyCallers = intList(v);
            else if (k == "--delays") a.delays = intList(v);
            else if (k == "--pairs") a.pairs = std::max(1, std::stoi(v));
            else if (k == "--latency-seconds") a.latencySeconds = std::stod(v);
            else if (k == "--load-callers") a.loadCallers = intList(v);
            else if (k == "--load-seconds") a.loadSeconds = std::stod(v);
            else if (k == "--round-seconds") a.roundSeconds = std::max(0.5, std::stod(v));
            else if (k == "--overload-callers") a.overloadCallers = std::max(1, std::stoi(v));
            else if (k == "--overload-seconds") a.overloadSeconds = std::max(1.0, std::stod(v));
            else if (k == "--big-mib") a.bigMiB = std::max(0.1, std::stod(v));
            else if (k == "--big-at-once") a.bigAtOnce = std::max(1, std::stoi(v));
            else if (k == "--small-mib") a.smallMiB = std::max(0.1, std::stod(v));
            else if (k == "--small-at-once") a.smallAtOnce = std::max(1, std::stoi(v));
            else if (k == "--idle-controllers") a.idleControllers = std::clamp(std::stoi(v), 1, 1000);
            else if (k == "--relay-connections") a.relayConnections = std::clamp(std::stoi(v), 1, 256);
            else if (k == "--relay-seconds") a.relaySeconds = std::max(1.0, std::stod(v));
            else if (k == "--nginx") a.nginx = v;
            else if (k == "--skip") {
                std::stringstream ss(v);
                for (std::string p; std::getline(ss, p, ',');) a.skip.insert(p);
            } else if (k == "--bridge-env") a.bridgeEnv.push_back(v);
            else if (k == "--client-threads") a.clientThreads = std::clamp(std::stoi(v), 1, 64);
            else if (k == "--fake-threads") a.fakeThreads = std::clamp(std::stoi(v), 1, 64);
            else if (k == "--peer-loops") a.peerLoops = std::clamp(std::stoi(v), 1, 64);
            else if (k == "--max-seconds") a.maxSeconds = std::max(60, std::stoi(v));
            else return false;
            return true;
        },
        kUsage);
    // Checked after all options are read, because --controllers may come after --sizes. A command
    // can't address more controllers than are registered.
    for (int s : a.sizes)
        if (s < 1 || s > a.controllers) {
            std::cerr << "--sizes must lie within 1.." << a.controllers << "\n";
            std::exit(2);
        }
    return a;
}

// The same two words appear in the tables and in the closing list, so a run can be searched for
// MISSED.
const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

// Every verdict of the run, printed together at the end.
struct Verdicts {
    // Filled by the phases in the order they run; main prints the list and counts the misses from
    // the flags.
    std::vector<std::pair<std::string, bool>> lines;
    void add(std::string line, bool ok) { lines.emplace_back(std::move(line), ok); }
};

// The values go to snprintf as they are, so strings must be passed with c_str(). Text over 511
// characters is cut off.
std::string fmt(const char* f, auto... v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, f, v...);
    return buf;
}

// ---- the processes around the bench ----------------------------------------------------

// The fake controllers in their own process, driven through its stdin.
class Fleet {
public:
    // Starts the process and waits for its "ready" line. The lines before it name one controller
    // each, and the address is what follows the first space. Their order matters: position i
    // becomes the host name bench-i in the bridge's configuration, the peers' targets and the
    // nginx map.
    Fleet(const Args& args, const fs::path& dir)
        : child_(args.fakeController.string(),
                 {"--count", std::to_string(args.controllers), "--threads", std::to_string(args.fakeThreads), "--name",
                  "bench"},
                 (dir / "fake_controller.txt").string()) {
        auto lines = child_.readUntil("ready");
        if (!lines) throw std::runtime_error("the fake controllers did not start (see fake_controller.txt)");
        for (const auto& l : *lines) addresses_.push_back(l.substr(l.find(' ') + 1));
    }
    const std::vector<std::string>& addresses() const { return addresses_; }
    pid_t pid() const { return child_.pid(); }
    // Applies to all controllers. The call returns after the process has answered, so commands
    // sent afterwards come after the change.
    void setDelay(int ms) { command("delay * " + std::to_string(ms)); }
    // Drops the recorded requests. The cells call it between rounds so that records do not pile up
    // and the next count starts from zero.
    void forget() { command("clear *"); }
    // Requests the controllers read since the last forget().
    long requests() {
        // The number starts after the six characters of "count ".
        for (const auto& l : command("count *"))
            if (l.rfind("count ", 0) == 0) return std::atol(l.c_str() + 6);
        // No count came back, for example because the process is gone. The overload cell then
        // shows no hold time.
        return -1;
    }
    // The body of the last request the controller read.
    std::string lastBody(const std::string& address) {
        auto lines = command("requests " + address);
        // Read from the end, so the first usable line is the newest request; a line that does not
        // parse to an object is passed over.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind("request ", 0) == 0) {
                boost::system::error_code ec;
                auto j = json::parse(it->substr(8), ec);
                if (!ec && j.is_object()) return std::string(j.as_object().at("body").as_string());
            }
        // An empty text stands for no request at all, which the comparison in main treats as a
        // failure.
        return {};
    }
    void stop() { child_.stop(); }

private:
    // One line out, then everything up to "end" back. Reading the whole answer keeps the pipe in
    // step for the next command. If the process ended instead, the result is empty and not an
    // exception.
    std::vector<std::string> command(const std::string& line) {
        child_.writeLine(line);
        return child_.readUntil("end").value_or(std::vector<std::string>{});
    }
    PipedChild child_;
    std::vector<std::string> addresses_;
};

// A reference peer; `order` "fifo" (the capped peer) or "pool" (the bridge's pool).
class Peer {
public:
    // Returns when the peer has printed "ready", so it can be sent commands straight away. The
    // targets file must be complete before this, as the peer gets its controllers from it.
    Peer(const Args& args, const fs::path& dir, const std::string& order, const fs::path& targets)
        : port_(orv::bench::freePort()),
          child_(args.peer.string(),
                 {"--port", std::to_string(port_), "--targets", targets.string(), "--order", order, "--loops",
                  std::to_string(args.peerLoops)},
                 (dir / ("peer-" + order + ".txt")).string()) {
        if (!child_.readUntil("ready")) throw std::runtime_error("the " + order + " peer did not start");
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    void stop() { child_.stop(); }

private:
    // Must stay declared before child_: members are initialised in this order, and the child's
    // arguments contain the port.
    std::uint16_t port_;
    PipedChild child_;
};

// ---- callers ---------------------------------------------------------------------------

// What one LED command came to: HTTP status and the summary counts.
struct CommandResult {
    // 0 means that no reply came; the overload cell counts these separately.
    unsigned status = 0;
    // Stays 0 for a status other than 200 and 504, because sendLed reads no summary then.
    std::int64_t success = 0;
    std::int64_t timeout = 0;
    Clock::time_point receivedAt;  // the reply read whole, before its JSON is read
};

// Single-threaded client loops: a caller and its connection stay on one thread, so the client's
// own reads never wait for a hand-over between threads.
class CallerLoops {
public:
    // Builds n contexts with one thread each. The work guard keeps run() from returning while a
    // loop has nothing to do, so coroutines can be started on it at any time.
    explicit CallerLoops(int n) {
        for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
        for (auto& l : loops_) {
            guards_.push_back(asio::make_work_guard(*l));
            // The raw pointer is copied into the thread; a reference to the loop variable would be
            // invalid after this iteration.
            threads_.emplace_back([l = l.get()] { l->run(); });
        }
    }
    ~CallerLoops() { stop(); }
    // May be called twice, as main does through finish and then the destructor: the second call
    // finds no guards and no joinable threads. The contexts are stopped before the joins, which
    // would otherwise wait for coroutines still running.
    void stop() {
        guards_.clear();
        for (auto& l : loops_) l->stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // Callers are spread round-robin: with 4 loops caller 5 runs on loop 1. The same number always
    // gives the same loop, which keeps a connection and its caller on one thread.
    asio::any_io_executor executor(std::size_t caller) const { return loops_[caller % loops_.size()]->get_executor(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// A service that takes LED commands: the bridge or a peer, each spoken to the same way.
struct Service {
    std::string name;
    std::uint16_t port = 0;
    // Its CPU time is read before and after the commands of a run.
    pid_t pid = -1;
    std::string token;  // the peers ignore it
    // Used by the overload cell, which counts a reply as late beyond this plus kSlackMs: 750 ms
    // for the bridge, 550 ms for the peers.
    double deadlineMs = 0;
};

// Sends one command and sums it up. It does not throw for a missing reply but returns status 0, so
// a caller's loop goes on with its next command.
asio::awaitable<CommandResult> sendLed(const Service& s, BridgeConnection& c, const std::string& body) {
    BridgeConnection::Headers headers;  // built outside co_await: g++ 12 mishandles braced lists there
    headers.emplace_back("Authorization", "Bearer " + s.token);
    headers.emplace_back("Content-Type", "application/json");
    auto reply = co_await c.send(http::verb::post, "api/v2/ledcontrol/leds", body, std::move(headers));
    CommandResult r;
    // A fallback for a command without reply: its time then runs until the failure was noticed.
    r.receivedAt = Clock::now();
    if (!reply) co_return r;
    r.receivedAt = reply->receivedAt;
    r.status = reply->status;
    // Only these two statuses are read for a summary; for others the counts stay 0.
    if (r.status != 200 && r.status != 504) co_return r;
    // The summary leads the reply: read only as far as it.
    const auto& b = reply->body;
    // Finds the first place where the key occurs and reads the digits after it. This relies on the
    // summary standing before the entries, and on no space between key and colon. A missing key
    // gives 0.
    auto number = [&](const char* key) -> std::int64_t {
        const auto at = b.find(key);
        return at == std::string::npos ? 0 : std::atoll(b.c_str() + at + std::strlen(key));
    };
    r.success = number("\"success\":");
    r.timeout = number("\"timeout\":");
    co_return r;
}

// One connection per caller, caller c's on loop c, all opened before the clock starts.
std::vector<std::unique_ptr<BridgeConnection>> connectAll(const CallerLoops& loops, std::uint16_t port, int callers) {
    std::vector<std::unique_ptr<BridgeConnection>> conns;
    std::vector<std::future<bool>> connecting;
    for (int c = 0; c < callers; ++c) {
        // Held by pointer, so a connection keeps its address while the vector grows and its
        // connect is already running.
        conns.push_back(std::make_unique<BridgeConnection>(loops.executor(static_cast<std::size_t>(c)), port));
        connecting.push_back(
            asio::co_spawn(loops.executor(static_cast<std::size_t>(c)), conns.back()->connect(), asio::use_future));
    }
    // Waits for every connect, so that no handshake falls into the time measured by runCallers.
    for (auto& f : connecting) f.get();
    return conns;
}

// `callers` callers at once on the caller loops, each sending `body` one command after another
// until `perCaller` commands (when > 0) or until `until`.
struct Run {
    std::vector<std::vector<double>> ms;  // per caller, in order
    // In the order in which the replies came, over all callers; it can't be matched with ms by
    // index.
    std::vector<CommandResult> results;
    // From the start of the callers to the end of the last one, so it can be longer than the time
    // asked for.
    double seconds = 0;
    // Of the service under test, not of the bench.
    double cpuSeconds = 0;
};

// Opens the connections, starts the callers together and blocks until the last is done. A
// perCaller above 0 fixes the number of commands and ignores `until`; with 0 the clock decides.
// Each caller waits for its reply before it sends again, so `callers` is also the largest number
// of commands in flight.
Run runCallers(const Service& s, const CallerLoops& loops, int callers, int perCaller, Clock::time_point until,
               const std::string& body) {
    Run r;
    // Sized before the callers start. Each one then appends to its own inner vector, so the times
    // need no lock.
    r.ms.assign(static_cast<std::size_t>(callers), {});
    // Guards results, which callers on different loops append to.
    std::mutex m;
    const auto conns = connectAll(loops, s.port, callers);
    // Read after connecting, so the cost of accepting the connections is left out.
    const double cpu0 = orv::bench::procCpuSeconds(s.pid);
    const auto t0 = Clock::now();
    std::vector<std::future<void>> fs;
    for (int c = 0; c < callers; ++c) {
        fs.push_back(asio::co_spawn(
            loops.executor(static_cast<std::size_t>(c)),
            [&, c]() -> asio::awaitable<void> {
                // The clock is looked at only between commands: one sent just before the end is
                // still waited for and counted.
                for (int i = 0; perCaller > 0 ? i < perCaller : Clock::now() < until; ++i) {
                    const auto t = Clock::now();
                    const CommandResult res = co_await sendLed(s, *conns[static_cast<std::size_t>(c)], body);
                    // Measured up to the arrival of the reply, so the search for the summary
                    // counts for neither side.
                    r.ms[static_cast<std::size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(res.receivedAt - t).count());
                    // Held for the append only, with no co_await inside; a suspended coroutine
                    // would otherwise keep the other loops waiting.
                    std::lock_guard lock(m);
                    r.results.push_back(res);
                }
            },
            asio::use_future));
    }
    // Waits for the callers, which use this function's locals by reference, and passes on an
    // exception from any of them.
    for (auto& f : fs) f.get();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpuSeconds = orv::bench::procCpuSeconds(s.pid) - cpu0;
    return r;
}

// Adds up controllers that succeeded, not commands: two commands with 100 and 60 successes make
// 160.
std::int64_t answered(const Run& r) {
    std::int64_t n = 0;
    for (const auto& c : r.results) n += c.success;
    return n;
}

long incomplete(const Run& r, int controllers) {
    // Everything but a 200 with a success from each addressed controller counts, so partial
    // successes are included.
    return std::count_if(r.results.begin(), r.results.end(),
                         [&](const CommandResult& c) { return c.status != 200 || c.success != controllers; });
}

// ---- paired cells ----------------------------------------------------------------------

void pairedCells(const Args& args, Fleet& fleet, const CallerLoops& loops, const Service& bridge, const Service& peer,
                 Verdicts& verdicts) {
    std::printf(
        "\nPaired cells: added = bridge reply time - capped peer reply time of the paired command, ms;\n"
        "ratio = bridge / peer of the pair. %d LEDs per controller.\n",
        args.leds);
    std::printf("%5s %5s %7s %6s | %8s %8s %8s | %8s %8s | %7s %7s | %s\n", "delay", "ctls", "callers", "pairs", "added50",
                "added90", "added99", "bridge50", "peer50", "ratio50", "ratio90", "incomplete b/p, verdict");
    // One cell per delay, size and number of callers; the defaults make 2 x 3 x 2 = 12 cells.
    for (int delay : args.delays) {
        fleet.setDelay(delay);
        for (int size : args.sizes) {
            const std::string body = orv::bench::ledCommandBody(size, args.leds);
            for (int callers : args.latencyCallers) {
                // Warm both: connections, first allocations.
                runCallers(bridge, loops, callers, 3, {}, body);
                runCallers(peer, loops, callers, 3, {}, body);
                std::vector<double> added, ratio, b50, p50;
                long bInc = 0, pInc = 0;
                const auto start = Clock::now();
                // The limits are checked between rounds, so a cell may end with a few more pairs
                // than asked for. Four callers with four commands add 16 pairs per round and stop
                // at 304 when 300 are wanted.
                for (int j = 0; added.size() < args.pairs &&
                                std::chrono::duration<double>(Clock::now() - start).count() < args.latencySeconds;
                     ++j) {
                    Run b, p;
                    // Even rounds start with the bridge and odd ones with the peer, so a slow
                    // drift of the machine does not always burden the same side.
                    if (j % 2 == 0) {
                        b = runCallers(bridge, loops, callers, 4, {}, body);
                        p = runCallers(peer, loops, callers, 4, {}, body);
                    } else {
                        p = runCallers(peer, loops, callers, 4, {}, body);
                        b = runCallers(bridge, loops, callers, 4, {}, body);
                    }
                    // Pairs the i-th command of caller c on both sides. The shorter list sets the
                    // end, so there is no pair with one side missing.
                    for (std::size_t c = 0; c < b.ms.size(); ++c)
                        for (std::size_t i = 0; i < b.ms[c].size() && i < p.ms[c].size(); ++i) {
                            added.push_back(b.ms[c][i] - p.ms[c][i]);
                            ratio.push_back(b.ms[c][i] / p.ms[c][i]);
                            b50.push_back(b.ms[c][i]);
                            p50.push_back(p.ms[c][i]);
                        }
                    // Incomplete commands stay among the pairs. Their number is printed beside the
                    // verdict and does not decide it.
                    bInc += incomplete(b, size);
                    pInc += incomplete(p, size);
                }
                // Medians of the single differences and ratios; they need not equal the difference
                // or ratio of the two medians printed next to them.
                const double a50 = percentile(added, 0.5), r50 = percentile(ratio, 0.5);
                bool ok;
                std::string target;
                // With answers at once the peer's time is so short that a ratio would mostly show
                // noise, so the limit is in milliseconds. With a delay the limit is 5 % of the
                // pair's time.
                if (delay == 0) {
                    // 0.1 ms for a single controller and 0.5 ms for every larger command, whatever
                    // its size.
                    const double limit = size == 1 ? 0.1 : 0.5;
                    ok = a50 <= limit;
                    target = fmt("added p50 <= %.1f ms", limit);
                } else {
                    ok = r50 <= 1.05;
                    target = "ratio p50 <= 1.05";
                }
                std::printf("%3dms %5d %7d %6zu | %8.3f %8.3f %8.3f | %8.2f %8.2f | %7.3f %7.3f | %ld/%ld %s (%s)\n", delay,
                            size, callers, added.size(), a50, percentile(added, 0.9), percentile(added, 0.99),
                            percentile(b50, 0.5), percentile(p50, 0.5), r50, percentile(ratio, 0.9), bInc, pInc, verdict(ok),
                            target.c_str());
                // The temporary strings from the inner fmt calls live until the end of the full
                // statement, so their c_str() pointers are valid while the text is put together.
                verdicts.add(fmt("%d ms, %d controller(s), %d caller(s): %s (%s)", delay, size, callers, target.c_str(),
                                 delay == 0 ? fmt("%.3f ms", a50).c_str() : fmt("%.3fx", r50).c_str()),
                             ok);
                // The next cell starts without the requests recorded in this one.
                fleet.forget();
            }
        }
    }
}

// ---- load cells ------------------------------------------------------------------------

struct Load {
    // Sums of the rounds of one service, so its rate is total answers over total time and not a
    // mean of round rates.
    std::int64_t answered = 0;
    long commands = 0;
    double seconds = 0, cpuSeconds = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
    // Without any answer there is no cost per answer. The NAN makes the comparison with the limit
    // false, so the CPU verdict reads MISSED.
    double cpuUs() const { return answered > 0 ? 1e6 * cpuSeconds / static_cast<double>(answered) : NAN; }
    void add(const Run& r) {
        // The leading :: is needed because the member of the same name hides the function.
        answered += ::answered(r);
        commands += static_cast<long>(r.results.size());
        seconds += r.seconds;
        cpuSeconds += r.cpuSeconds;
    }
};

// Expects the services in the order bridge, fifo peer, pool peer, because the results are picked
// by index below.
void loadCells(const Args& args, Fleet& fleet, const CallerLoops& loops, const std::vector<Service>& services,
               Verdicts& verdicts) {
    std::printf(
        "\nLoad cells: %d controllers per command, callers closed-loop; answered = SUCCESS exchanges per second;\n"
        "cpu = CPU time of the process per answered exchange; rounds of %.0f s rotate bridge, capped peer (fifo),\n"
        "peer with the bridge's pool order.\n",
        args.controllers, args.roundSeconds);
    std::printf("%5s %7s | %9s %9s %9s | %6s %6s | %8s %8s %6s | %s\n", "delay", "callers", "bridge/s", "fifo/s", "pool/s",
                "b/fifo", "pool/f", "cpu b us", "cpu f us", "b/fifo", "verdicts");
    const std::string body = orv::bench::ledCommandBody(args.controllers, args.leds);
    for (int delay : args.delays) {
        fleet.setDelay(delay);
        for (int callers : args.loadCallers) {
            std::vector<Load> loads(services.size());
            // Two untimed commands per caller on every service, so the first timed round does not
            // carry their first-use costs.
            for (const auto& s : services) runCallers(s, loops, callers, 2, {}, body);
            // 9 s in rounds of 3 s make 3 rounds; at least one is run even when the round is
            // longer than the whole time.
            const int rounds = std::max(1, static_cast<int>(std::lround(args.loadSeconds / args.roundSeconds)));
            for (int j = 0; j < rounds; ++j)
                for (std::size_t k = 0; k < services.size(); ++k) {
                    // Odd rounds go through the services backwards: 0 1 2, then 2 1 0, then 0 1 2.
                    // No service always runs right after the same neighbour.
                    const std::size_t i = j % 2 == 0 ? k : services.size() - 1 - k;
                    // Fixed before runCallers connects, so connecting uses up a little of the
                    // round. The rate does not suffer, as it divides by the time the callers
                    // really ran.
                    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(args.roundSeconds * 1000));
                    loads[i].add(runCallers(services[i], loops, callers, 0, until, body));
                    fleet.forget();
                }
            const Load &b = loads[0], &f = loads[1], &p = loads[2];
            // Both peers are compared with the fifo peer: the bridge for the cost of the whole
            // service, the pool peer for the effect of the waiting order alone.
            const double rate = b.rate() / f.rate(), cpu = b.cpuUs() / f.cpuUs(), order = p.rate() / f.rate();
            // The rates may fall 5 % short and the CPU time may lie 5 % above; a NAN fails its
            // comparison and counts as missed.
            const bool rateOk = rate >= 0.95, cpuOk = cpu <= 1.05, orderOk = order >= 0.95;
            std::printf(
                "%3dms %7d | %9.0f %9.0f %9.0f | %6.3f %6.3f | %8.1f %8.1f %6.3f | answered %s, cpu %s, pool order %s\n",
                delay, callers, b.rate(), f.rate(), p.rate(), rate, order, b.cpuUs(), f.cpuUs(), cpu, verdict(rateOk),
                verdict(cpuOk), verdict(orderOk));
            verdicts.add(fmt("%d ms, %d callers: answered exchanges >= 0.95x the capped peer (%.3fx)", delay, callers, rate),
                         rateOk);
            verdicts.add(
                fmt("%d ms, %d callers: CPU per answered exchange <= 1.05x the capped peer (%.1f vs %.1f us, %.3fx)", delay,
                    callers, b.cpuUs(), f.cpuUs(), cpu),
                cpuOk);
            verdicts.add(fmt("%d ms, %d callers: the pool's order answers >= 0.95x FIFO's, on the same peer (%.3fx)", delay,
                             callers, order),
                         orderOk);
        }
    }
}

// ---- overload --------------------------------------------------------------------------

void overloadCell(const Args& args, Fleet& fleet, const CallerLoops& loops, const std::vector<Service>& services,
                  Verdicts& verdicts) {
    // Fixed at 20 ms whatever --delays says, because the ceiling is computed from that figure.
    fleet.setDelay(20);
    const std::string body = orv::bench::ledCommandBody(args.controllers, args.leds);
    // Used for the heading: 5000 exchanges per second over 20 s give 100000. The verdict uses the
    // time really taken instead.
    const double ceiling = kPoolConnections / 0.020 * args.overloadSeconds;
    std::printf(
        "\nOverload: %d commands at once for %.0f s, %d controllers at 20 ms each; ceiling of the pool: %d connections / "
        "20 ms = %.0f exchanges;\nlate = replies past their deadline (+%.0f ms) or without reply; cores = CPU time of the "
        "process (and of the fake controllers) per second;\nsent = requests the controllers read; hold = 100 connections x "
        "time / sent, the mean time a connection was held if all were in use; load average now %s\n",
        args.overloadCallers, args.overloadSeconds, args.controllers, kPoolConnections, ceiling, kSlackMs,
        orv::bench::loadAverage().c_str());
    std::printf("%-8s | %9s %7s | %8s %8s | %7s %7s %7s | %9s %7s | %5s %5s | %8s %6s | %s\n", "process", "SUCCESS",
                "of ceil", "commands", "exch/cmd", "p50 ms", "p99 ms", "max ms", "deadline", "late", "cores", "fakes",
                "sent", "hold", "verdict");
    // By index as in `services`: 1 is the fifo peer and 2 the pool peer, compared after the loop.
    double successShare[3] = {0, 0, 0};
    for (std::size_t i = 0; i < services.size(); ++i) {
        const Service& s = services[i];
        const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(args.overloadSeconds * 1000));
        // From here the controllers count the requests of this service alone.
        fleet.forget();
        // The controllers' own CPU use is measured too, to show whether they and not the service
        // set the pace.
        const double fakeCpu0 = orv::bench::procCpuSeconds(fleet.pid());
        const Run r = runCallers(s, loops, args.overloadCallers, 0, until, body);
        // CPU seconds per second of run time, so 1.0 is one core fully used.
        const double fakeCores = (orv::bench::procCpuSeconds(fleet.pid()) - fakeCpu0) / r.seconds;
        // Must be read before forget() sets the count back.
        const long sent = fleet.requests();
        fleet.forget();
        // The times of all callers in one list, as the percentiles are taken over commands and not
        // per caller.
        std::vector<double> all;
        for (const auto& c : r.ms) all.insert(all.end(), c.begin(), c.end());
        // Measured from sending to the whole reply, so the time a command waits inside the service
        // counts against its deadline.
        const long late = std::count_if(all.begin(), all.end(), [&](double v) { return v > s.deadlineMs + kSlackMs; });
        const long noReply =
            std::count_if(r.results.begin(), r.results.end(), [](const CommandResult& c) { return c.status == 0; });
        // The ceiling counts the whole time the callers ran, the tail of the last replies included.
        const double share = static_cast<double>(answered(r)) / (kPoolConnections / 0.020 * r.seconds);
        successShare[i] = share;
        // All three must hold: a service that reaches the throughput by letting replies run late,
        // or by dropping some, misses the target.
        const bool ok = share >= 0.8 && late == 0 && noReply == 0;
        // With every connection in use all the time, each held one for this long on average.
        const double holdMs = sent > 0 ? 1000.0 * kPoolConnections * r.seconds / static_cast<double>(sent) : NAN;
        std::printf(
            "%-8s | %9lld %6.1f%% | %8zu %8.1f | %7.0f %7.0f %7.0f | %6.0f ms %7ld | %5.2f %5.2f | %8ld %4.1fms | %s%s\n",
            s.name.c_str(), static_cast<long long>(answered(r)), 100 * share, r.results.size(),
            r.results.empty() ? 0.0 : static_cast<double>(answered(r)) / static_cast<double>(r.results.size()),
            percentile(all, 0.5), percentile(all, 0.99), all.empty() ? NAN : *std::max_element(all.begin(), all.end()),
            s.deadlineMs, late + noReply, r.cpuSeconds / r.seconds, fakeCores, sent, holdMs, verdict(ok),
            noReply ? fmt(" (%ld without reply)", noReply).c_str() : "");
        verdicts.add(
            fmt("overload, %s: SUCCESS exchanges >= 80%% of the pool's ceiling (%.1f%%), every reply within %.0f ms (+%.0f) "
                "(%ld late)",
                s.name.c_str(), 100 * share, s.deadlineMs, kSlackMs, late + noReply),
            ok);
        std::this_thread::sleep_for(1500ms);  // what the deadlines cut off ends everywhere
    }
    // Compares the two peers, which differ in their waiting order, and so leaves the bridge itself
    // out.
    const bool orderOk = successShare[2] >= successShare[1];
    verdicts.add(
        fmt("overload: the pool's order serves at least FIFO's SUCCESS exchanges on the same peer (%.1f%% vs %.1f%%)",
            100 * successShare[2], 100 * successShare[1]),
        orderOk);
}

// ---- memory ----------------------------------------------------------------------------

// An LED command to every controller of at most `bytes` and close to it (the LED route takes
// bodies of up to 16 MiB).
std::string bodyOfSize(int controllers, double bytes) {
    // A first guess, used to learn how large a body comes out for a known number of LEDs.
    int leds = 100;
    std::string body = orv::bench::ledCommandBody(controllers, leds);
    // Done as soon as the body lies between 99 % and 100 % of the wanted size; four corrections
    // are the most it tries.
    for (int i = 0; i < 4 && (body.size() > bytes || body.size() < 0.99 * bytes); ++i) {
        // Scales the LED count by the size still missing and aims 0.2 % low so as not to
        // overshoot. If 100 LEDs made 1 MiB and 16 MiB were wanted, the next try would use 1596.
        leds = std::max(1, static_cast<int>(leds * bytes / static_cast<double>(body.size()) * 0.998));
        body = orv::bench::ledCommandBody(controllers, leds);
    }
    while (body.size() > bytes && leds > 1) body = orv::bench::ledCommandBody(controllers, --leds);
    // With one LED per controller the body can't shrink further, so for a very small target it may
    // still be larger than asked.
    return body;
}

// `count` commands of `body` at once; the bridge's peak RSS meanwhile and how many were not all SUCCESS.
struct MemoryCell {
    // Both from the same sampler; their difference is what the cell itself added.
    long baselineKiB = 0, peakKiB = 0;
    int bad = 0;
    std::string statuses;  // of the replies not all SUCCESS
};

// Connects first, then takes the baseline, then sends all commands together, so the connections
// count as baseline and the bodies as growth.
MemoryCell sendAtOnce(const Service& bridge, BridgeChild& child, const CallerLoops& loops, const std::string& body,
                      int count) {
    // Gives the bridge time to finish what the previous cell left before its memory is read.
    std::this_thread::sleep_for(1s);
    const auto conns = connectAll(loops, bridge.port, count);
    MemoryCell cell;
    orv::bench::MemorySampler sampler(child.pid());
    cell.baselineKiB = sampler.baseline();
    std::mutex m;
    // Counted by cause, so the output can tell a refused command from one that ran into time-outs.
    std::map<std::string, int> bad;
    std::vector<std::future<void>> fs;
    for (int c = 0; c < count; ++c)
        fs.push_back(asio::co_spawn(
            loops.executor(static_cast<std::size_t>(c)),
            [&, c]() -> asio::awaitable<void> {
                const CommandResult r = co_await sendLed(bridge, *conns[static_cast<std::size_t>(c)], body);
                std::lock_guard lock(m);
                // A refused body would keep the memory low without doing the work, so the cell's
                // verdict also asks for none of these.
                if (r.status != 200) ++bad["status " + std::to_string(r.status)];
                else if (r.timeout != 0) ++bad["TIMEOUT entries"];
            },
            asio::use_future));
    for (auto& f : fs) f.get();
    // Taken after the last reply, so the peak covers all the commands.
    cell.peakKiB = sampler.finish();
    // The map is sorted by text, so the result reads like "1 TIMEOUT entries, 2 status 504".
    for (const auto& [what, n] : bad) {
        cell.bad += n;
        cell.statuses += (cell.statuses.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    }
    return cell;
}

// Returns the highest peak of its cells in KiB. The caller needs it because the kernel's own peak
// is reset before each cell and would no longer show the earlier ones.
long memoryCells(const Args& args, Fleet& fleet, BridgeChild& child, const CallerLoops& loops, const Service& bridge,
                 Verdicts& verdicts) {
    fleet.setDelay(0);
    // Built once before the cells, so the cost of putting together a large body does not fall into
    // a measurement.
    const std::string big = bodyOfSize(args.controllers, args.bigMiB * 1024 * 1024);
    const std::string small = bodyOfSize(args.controllers, args.smallMiB * 1024 * 1024);
    const double bigMiB = static_cast<double>(big.size()) / (1024.0 * 1024.0),
                 smallMiB = static_cast<double>(small.size()) / (1024.0 * 1024.0);
    std::printf(
        "\nMemory: LED bodies of %.2f MiB and %.2f MiB to %d controllers answering at once; the bridge's RSS before each\n"
        "cell and its peak (sampled every 2 ms and the kernel's VmHWM, reset before the cell).\n",
        bigMiB, smallMiB, args.controllers);
    long worst = 0;
    // The single body runs first, before the parallel cells can raise the bridge's memory and with
    // it the baseline.
    const MemoryCell one = sendAtOnce(bridge, child, loops, big, 1);
    fleet.forget();
    const double growth = mib(one.peakKiB - one.baselineKiB);
    worst = std::max(worst, one.peakKiB);
    // For a 16 MiB body up to 48 MiB of growth are allowed, measured from the baseline and not
    // from zero.
    const bool oneOk = growth <= 3 * bigMiB && one.bad == 0;
    std::printf(
        "  one body of %.2f MiB: RSS %.1f MiB before, peak %.1f MiB, growth %.1f MiB = %.2fx its size (not all SUCCESS: "
        "%d%s%s): %s\n",
        bigMiB, mib(one.baselineKiB), mib(one.peakKiB), growth, growth / bigMiB, one.bad, one.bad ? ", " : "",
        one.statuses.c_str(), verdict(oneOk));
    verdicts.add(fmt("one %.0f MiB LED body: peak growth <= 3x its size (%.2fx)", bigMiB, growth / bigMiB), oneOk);
    struct Many {
        // A reference to one of the two strings above, which outlive the loop; a copy would cost
        // another body of memory in the bench.
        const std::string& body;
        int count;
        double sizeMiB, limitMiB;
    };
    // The limits are for total RSS. With the defaults 8 x 16 MiB are 128 MiB of bodies under a
    // limit of 256, and 32 x 2 MiB are 64 under 128. They do not move with the size options.
    for (const Many& m : {Many{big, args.bigAtOnce, bigMiB, 256}, Many{small, args.smallAtOnce, smallMiB, 128}}) {
        const MemoryCell c = sendAtOnce(bridge, child, loops, m.body, m.count);
        fleet.forget();
        worst = std::max(worst, c.peakKiB);
        const bool ok = mib(c.peakKiB) <= m.limitMiB && c.bad == 0;
        std::printf(
            "  %d x %.2f MiB at once: RSS %.1f MiB before, peak %.1f MiB (limit %.0f; not all SUCCESS: %d%s%s): %s\n",
            m.count, m.sizeMiB, mib(c.baselineKiB), mib(c.peakKiB), m.limitMiB, c.bad, c.bad ? ", " : "", c.statuses.c_str(),
            verdict(ok));
        verdicts.add(fmt("%d x %.0f MiB LED bodies at once: peak RSS <= %.0f MiB (%.1f MiB)", m.count, m.sizeMiB, m.limitMiB,
                         mib(c.peakKiB)),
                     ok);
    }
    return worst;
}

// ---- bridges ---------------------------------------------------------------------------

void writeConfig(const fs::path& dir, const std::vector<std::string>& ips) {
    // Names the controllers bench-0, bench-1 and so on by their position in `ips`, the same names
    // that the targets file and the nginx map use.
    json::array list;
    for (std::size_t i = 0; i < ips.size(); ++i)
        list.push_back(json::object{{"hostname", "bench-" + std::to_string(i)}, {"ethIp", ips[i]}});
    fs::create_directories(dir / "conf");
    // The stream is a temporary, so the file is complete and closed when the function returns and
    // a bridge may be started on it.
    std::ofstream(dir / "conf" / "config.json")
        << json::serialize(json::object{{"controllers", std::move(list)}, {"enableApiV1", true}});
}

// `count` successful logins by `callers` callers at once; the limiter admits 2 password checks
// at a time (429 otherwise: tried again). The token returned is the last one read.
std::optional<std::string> logIn(asio::io_context& io, std::uint16_t port, int count, int callers, int& refused) {
    // Shared by the callers, which may run on different threads of `io`; the limit on attempts
    // spans them all.
    std::atomic<int> claimed{0}, attempts{0}, done{0}, refusedHere{0};
    std::mutex m;
    // Written under the lock by whichever login was read last.
    std::string token;
    std::vector<std::future<void>> fs;
    for (int c = 0; c < callers; ++c)
        fs.push_back(asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<void> {
                // Connection and timer use the strand the coroutine runs on, since several threads
                // run `io`.
                BridgeConnection conn(co_await asio::this_coro::executor, port);
                asio::steady_timer pause(co_await asio::this_coro::executor);
                // The second condition bounds the tries at 50 per wanted login, 950 for 19 of
                // them, so a bridge that keeps refusing can't hold the bench for ever.
                while (claimed.fetch_add(1) < count && attempts.fetch_add(1) < 50 * count) {
                    BridgeConnection::Headers headers;
                    headers.emplace_back("Authorization", orv::bench::basicAuth(kUser, kPassword));
                    auto reply = co_await conn.send(http::verb::post, "api/auth/login", "", std::move(headers));
                    if (reply && reply->status == 200) {
                        ++done;
                        boost::system::error_code ec;
                        auto j = json::parse(reply->body, ec);
                        std::lock_guard lock(m);
                        if (!ec && j.is_object())
                            if (auto* t = j.as_object().if_contains("token"); t && t->is_string())
                                token = std::string(t->as_string());
                        continue;
                    }
                    --claimed;
                    if (reply && reply->status == 429) ++refusedHere;
                    // A short pause before the next try leaves the password checks already running
                    // time to finish.
                    pause.expires_after(20ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            },
            asio::use_future));
    for (auto& f : fs) f.get();
    refused += refusedHere.load();
    // Too few successes and a missing token are treated alike, so a caller never gets an empty
    // token.
    if (done.load() < count || token.empty()) return std::nullopt;
    return token;
}

// A bridge started in `dir`, its first user made, logged in `logins` times; nothing when it
// did not come up.
std::optional<std::string> bringUp(asio::io_context& io, BridgeChild& child, std::uint16_t port, int logins) {
    // The order is fixed: the port must listen before the setup request, and the user must exist
    // before the first login.
    if (!orv::bench::waitUntilListening(io, port, child)) return std::nullopt;
    // The helper returns the reason as text; an empty text means success.
    if (const std::string failed = orv::bench::setUpFirstUser(io, port, kUser, kPassword); !failed.empty()) {
        std::cerr << "setup failed: " << failed << "\n";
        return std::nullopt;
    }
    // logIn adds the 429 replies here; this function does not report them.
    int refused = 0;
    // The token kept is from a login with no other beside it (the oldest sessions are evicted).
    if (logins > 1 && !logIn(io, port, logins - 1, 4, refused)) return std::nullopt;
    return logIn(io, port, 1, 1, refused);
}

// Idle RSS of a bridge with `controllers` registered: started, first user, one login, 3 s idle.
long idleRss(const Args& args, asio::io_context& io, const fs::path& dir, const std::vector<std::string>& fleetIps,
             int controllers) {
    std::vector<std::string> ips;
    for (int i = 0; i < controllers; ++i)
        ips.push_back(i < static_cast<int>(fleetIps.size()) ? fleetIps[static_cast<std::size_t>(i)]
                                                            : "127.0.250." + std::to_string(i % 250 + 1));
    // An earlier directory would bring an old configuration and user, and the setup of a first
    // user expects neither.
    fs::remove_all(dir);
    writeConfig(dir, ips);
    const std::uint16_t port = orv::bench::freePort();
    BridgeChild child(args.bridge, dir, port, args.bridgeEnv);
    // -1 marks a bridge that did not come up; main checks for a positive value, as -1 would
    // otherwise pass as a very small RSS.
    if (!bringUp(io, child, port, 1)) return -1;
    // Memory is read after the work of the start and the login has settled.
    std::this_thread::sleep_for(3s);
    const long rss = child.rssKiB();
    child.stop();
    return rss;
}

// ---- API v1 relay against nginx --------------------------------------------------------

struct RelayLoad {
    // Holds one round as well as the sum of several; relayCell adds the rounds up field by field.
    long requests = 0, failed = 0;
    double seconds = 0, cpuSeconds = 0;
};

// CPU time of a process and its children (nginx's workers).
double treeCpuSeconds(pid_t pid) {
    // nginx does its work in worker processes, so the parent's own time would show almost nothing.
    // The kernel lists the direct children in this file; if it can't be read, the parent's time
    // alone is returned.
    double sum = orv::bench::procCpuSeconds(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; children >> c;) sum += orv::bench::procCpuSeconds(c);
    return sum;
}

// Keeps `connections` requests in flight until the time is up and counts the answers. The bridge
// and nginx are driven by the same code, so the client's cost is alike on both sides.
RelayLoad relayRound(asio::io_context& io, std::uint16_t port, pid_t pid, int connections, double seconds) {
    RelayLoad r;
    std::atomic<long> ok{0}, failed{0};
    const double cpu0 = treeCpuSeconds(pid);
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::future<void>> fs;
    for (int c = 0; c < connections; ++c)
        fs.push_back(asio::co_spawn(
            asio::make_strand(io),
            [&, c]() -> asio::awaitable<void> {
                // Opened inside the timed round, for the bridge and for nginx alike.
                BridgeConnection conn(co_await asio::this_coro::executor, port);
                // Each caller keeps to one controller of its own. The name is known to the bridge
                // and to nginx only while c is below the number of fake controllers.
                const std::string target = "api/v1/clear?hostname=bench-" + std::to_string(c);
                // Checked between requests; the last one is waited for, and the time it takes is
                // in r.seconds.
                while (Clock::now() < until) {
                    BridgeConnection::Headers none;
                    auto reply = co_await conn.send(http::verb::get, target, "", std::move(none));
                    if (reply && reply->status == 200) ++ok;
                    else ++failed;
                }
            },
            asio::use_future));
    for (auto& f : fs) f.get();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpuSeconds = treeCpuSeconds(pid) - cpu0;
    r.requests = ok.load();
    r.failed = failed.load();
    return r;
}

void relayCell(const Args& args, asio::io_context& io, const fs::path& dir, Fleet& fleet, const Service& bridge,
               Verdicts& verdicts) {
    // Without nginx there is nothing to compare with. The target is entered as missed, so that the
    // gap shows in the closing list.
    if (!fs::exists(args.nginx)) {
        std::printf("\nAPI v1 relay: %s not found (scripts/install-deps.sh --bench installs Debian's nginx): not measured\n",
                    args.nginx.c_str());
        verdicts.add("API v1 relay >= 0.9x nginx proxy_pass: not measured, no nginx", false);
        return;
    }
    // The controllers answer at once, so the cost of relaying makes up most of the time.
    fleet.setDelay(0);
    const fs::path ngx = dir / "nginx";
    fs::create_directories(ngx / "logs");
    const std::uint16_t port = orv::bench::freePort();
    std::ofstream conf(ngx / "nginx.conf");
    // One worker per caller, so nginx has as many processes as there are requests at once.
    conf << "user root;\nworker_processes " << args.relayConnections << ";\npid " << (ngx / "nginx.pid").string()
         << ";\nerror_log " << (ngx / "logs" / "error.log").string() << " warn;\nevents { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  map $arg_hostname $controller {\n";
    // The map lets nginx find the controller from the host name in the query, as the bridge does
    // from its configuration.
    for (std::size_t i = 0; i < fleet.addresses().size(); ++i)
        conf << "    bench-" << i << " " << fleet.addresses()[i] << ";\n";
    // The location takes the last path segment, so /Orventis-Bridge/api/v1/clear is passed to the
    // mapped controller as /clear.
    conf << "  }\n  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location ~ ^/Orventis-Bridge/api/v1/(\\w+)$ { proxy_pass http://$controller/$1; }\n  }\n}\n";
    // Must be closed before nginx starts, or it could read a file still partly in the buffer.
    conf.close();
    // With "daemon off" nginx stays the process that was started here, so its pid is good for the
    // signal and for summing up the workers' CPU time.
    PipedChild nginx(args.nginx.string(), {"-p", ngx.string(), "-c", (ngx / "nginx.conf").string(), "-g", "daemon off;"},
                     (ngx / "console.txt").string());
    bool up = false;
    // Up to 100 tries with a pause of 50 ms, about 5 s in all.
    for (int i = 0; i < 100 && !up; ++i) {
        BridgeConnection probe(io.get_executor(), port);
        up = runOn(io, probe.connect());
        if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) {
        std::printf("\nAPI v1 relay: nginx did not start (%s)\n", (ngx / "console.txt").c_str());
        verdicts.add("API v1 relay >= 0.9x nginx proxy_pass: not measured, nginx did not start", false);
        return;
    }
    // One second on each side before the measured rounds; the results are dropped.
    relayRound(io, bridge.port, bridge.pid, args.relayConnections, 1);
    relayRound(io, port, nginx.pid(), args.relayConnections, 1);
    RelayLoad b, n;
    // 6 s in rounds of 1.5 s make 4 rounds per process. At least two are run, so each side goes
    // first once.
    const int rounds = std::max(2, static_cast<int>(std::lround(args.relaySeconds / 1.5)));
    for (int j = 0; j < rounds; ++j)
        for (int k = 0; k < 2; ++k) {
            // True for the bridge's turn: it goes first in even rounds and second in odd ones.
            const bool bridgeNow = (j % 2 == 0) == (k == 0);
            const RelayLoad r = bridgeNow ? relayRound(io, bridge.port, bridge.pid, args.relayConnections, 1.5)
                                          : relayRound(io, port, nginx.pid(), args.relayConnections, 1.5);
            RelayLoad& into = bridgeNow ? b : n;
            into.requests += r.requests;
            into.failed += r.failed;
            into.seconds += r.seconds;
            into.cpuSeconds += r.cpuSeconds;
            fleet.forget();
        }
    ::kill(nginx.pid(), SIGQUIT);
    // SIGQUIT asks nginx to finish its open requests and end with its workers; stop() then deals
    // with the process itself.
    nginx.stop();
    const double bRate = b.requests / b.seconds, nRate = n.requests / n.seconds;
    // A single failed request through the bridge misses the target. Failures on the nginx side are
    // printed but not judged.
    const bool ok = bRate >= 0.9 * nRate && b.failed == 0;
    std::printf(
        "\nAPI v1 relay: GET api/v1/clear, %d callers on keep-alive connections (so %d exchanges with controllers at "
        "once),\n"
        "against nginx proxy_pass with %d workers, rounds alternated:\n"
        "  bridge %.0f req/s, %.1f us CPU per request (%ld failed); nginx %.0f req/s, %.1f us CPU per request (%ld "
        "failed);\n"
        "  ratio %.3f: %s\n",
        args.relayConnections, args.relayConnections, args.relayConnections, bRate,
        1e6 * b.cpuSeconds / static_cast<double>(std::max(1L, b.requests)), b.failed, nRate,
        1e6 * n.cpuSeconds / static_cast<double>(std::max(1L, n.requests)), n.failed, bRate / nRate, verdict(ok));
    verdicts.add(fmt("API v1 relay >= 0.9x nginx proxy_pass at %d upstream exchanges at once (%.3fx)", args.relayConnections,
                     bRate / nRate),
                 ok);
}

}  // namespace

// Brings up the controllers, the bridge and then the peers, checks that they send the same
// requests, runs the phases and prints the verdicts. The returns after the bridge has started go
// through finish(), which ends the processes and threads in order.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file or a pipe
    const Args args = parse(argc, argv);
    for (const fs::path& p : {args.bridge, args.peer, args.fakeController})
        if (!fs::exists(p)) {
            std::cerr << "no executable at " << p << " (build it first: orventis-bridge led_fanout_peer fake_controller)\n";
            return 2;
        }
    orv::bench::raiseDescriptorLimit();
    // Comes before the first child and thread, because those started later inherit the network
    // namespace; a process started earlier could not reach the others over loopback.
    const bool isolated = !args.hostNetwork && orv::bench::enterPrivateNetwork();
    orv::bench::startWatchdog(args.maxSeconds);
    auto run = [&](const std::string& phase) { return args.skip.count(phase) == 0; };

    // The process id in the name gives each run its own directory for configurations, consoles and
    // nginx files.
    const fs::path dir = fs::temp_directory_path() / ("orv-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Started before the bridge, whose configuration needs the addresses.
    Fleet fleet(args, dir);
    writeConfig(dir / "bridge", fleet.addresses());
    {
        // The block closes the file before the peers are started with it. One line reads like
        // "bench-0" followed by its address.
        std::ofstream targets(dir / "targets.txt");
        for (std::size_t i = 0; i < fleet.addresses().size(); ++i)
            targets << "bench-" << i << " " << fleet.addresses()[i] << "\n";
    }
    const std::uint16_t port = orv::bench::freePort();
    BridgeChild child(args.bridge, dir / "bridge", port, args.bridgeEnv);
    // Names the bridge as the process to watch while it lives; finish() sets it back to -1 once
    // the bridge has been stopped.
    orv::bench::g_watchedPid = child.pid();

    asio::io_context io;
    // Keeps io.run() from returning in the threads below while no request is pending.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < args.clientThreads; ++i) threads.emplace_back([&] { io.run(); });
    // Timed LED commands run on these loops with one thread each. The shared `io` serves the
    // setup, the logins and the relay cell.
    CallerLoops loops(args.clientThreads);
    // Empty until the idle memory has been read; finish() may run before that and then has no
    // peers to stop.
    std::optional<Peer> fifo, pool;
    // The bridge is stopped first, while the controllers still answer. The threads must be joined
    // before this returns, since destroying a running std::thread ends the program.
    auto finish = [&](int code) {
        const int exitCode = child.stop();
        orv::bench::g_watchedPid = -1;
        if (fifo) fifo->stop();
        if (pool) pool->stop();
        fleet.stop();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        loops.stop();
        // Read before the directory that holds it is removed.
        const std::string console = child.consoleText();
        std::printf("bridge stopped with exit code %d; console output %zu lines (%s)\n", exitCode,
                    static_cast<std::size_t>(std::count(console.begin(), console.end(), '\n')),
                    args.keep ? dir.c_str() : "removed with its directory");
        // On a failure the last 3000 characters go to stderr, as the file itself is gone unless
        // --keep was given.
        if (code != 0)
            std::fprintf(stderr, "last console lines:\n%s\n",
                         console.substr(console.size() > 3000 ? console.size() - 3000 : 0).c_str());
        std::error_code ec;
        if (!args.keep) fs::remove_all(dir, ec);
        return code;
    };

    const auto token = bringUp(io, child, port, kLogins);
    if (!token) {
        std::cerr << "the bridge did not come up, or its logins failed\n";
        return finish(1);
    }
    std::printf("LED fan-out benchmark: %s (pid %d) on 127.0.0.1:%u, %d fake controllers (pid %d) on 127.0.x.y:80, %s\n",
                args.bridge.c_str(), child.pid(), port, args.controllers, fleet.pid(),
                isolated ? "in a network namespace of its own" : "in the host's network namespace");
    for (const auto& e : args.bridgeEnv) std::printf("bridge environment: %s\n", e.c_str());
    std::printf("load average at start: %s on %u hardware threads\n", orv::bench::loadAverage().c_str(),
                std::thread::hardware_concurrency());
    // The idle figure is taken after the logins but before any LED command, which could leave the
    // process larger for the rest of the run.
    std::this_thread::sleep_for(2s);
    const long idle100 = child.rssKiB();
    std::printf("%d logins; bridge RSS idle with %d controllers registered: %.1f MiB\n", kLogins, args.controllers,
                mib(idle100));

    fifo.emplace(args, dir, "fifo", dir / "targets.txt");
    pool.emplace(args, dir, "pool", dir / "targets.txt");
    // The token comes from the lone last login. The peers get an empty one, as they do not check
    // it.
    const Service bridge{"bridge", port, child.pid(), *token, kBridgeDeadlineMs};
    const Service fifoPeer{"fifo", fifo->port(), fifo->pid(), "", kPeerDeadlineMs};
    const Service poolPeer{"pool", pool->port(), pool->pid(), "", kPeerDeadlineMs};
    std::printf("peers: capped peer (fifo) pid %d, peer with the bridge's pool order pid %d, %d loops each\n", fifo->pid(),
                pool->pid(), args.peerLoops);

    // The peers must send what the bridge sends.
    {
        // Each service sends one command in turn, and the body that reached the last controller is
        // kept for comparison. A difference would mean that the cells compare unlike work.
        fleet.setDelay(0);
        const std::string body = orv::bench::ledCommandBody(args.controllers, args.leds);
        runCallers(bridge, loops, 1, 1, {}, body);
        const std::string fromBridge = fleet.lastBody(fleet.addresses().back());
        runCallers(fifoPeer, loops, 1, 1, {}, body);
        const std::string fromFifo = fleet.lastBody(fleet.addresses().back());
        runCallers(poolPeer, loops, 1, 1, {}, body);
        const std::string fromPool = fleet.lastBody(fleet.addresses().back());
        fleet.forget();
        // An empty body means that nothing arrived or was recorded, so three equal empty texts are
        // not taken as agreement.
        if (fromBridge.empty() || fromBridge != fromFifo || fromBridge != fromPool) {
            std::cerr << "the peers do not send what the bridge sends:\n  bridge " << fromBridge << "\n  fifo   " << fromFifo
                      << "\n  pool   " << fromPool << "\n";
            return finish(1);
        }
        std::printf("each controller gets the same body from the bridge and the peers (%zu bytes)\n", fromBridge.size());
    }

    Verdicts verdicts;
    // The whole-run peak is gathered in steps: the kernel's value is read before the memory cells
    // reset it, and again afterwards.
    long peakKiB = child.peakRssKiB();
    if (run("latency")) pairedCells(args, fleet, loops, bridge, fifoPeer, verdicts);
    // The cells pick their results by index, so this order of the services must be kept here and
    // in the overload call.
    if (run("load")) loadCells(args, fleet, loops, {bridge, fifoPeer, poolPeer}, verdicts);
    peakKiB = std::max(peakKiB, child.peakRssKiB());
    if (run("overload")) overloadCell(args, fleet, loops, {bridge, fifoPeer, poolPeer}, verdicts);
    peakKiB = std::max(peakKiB, child.peakRssKiB());
    // Takes the peak from the cells themselves, because each of them resets the kernel's value.
    if (run("memory")) peakKiB = std::max(peakKiB, memoryCells(args, fleet, child, loops, bridge, verdicts));
    if (run("relay")) relayCell(args, io, dir, fleet, bridge, verdicts);
    peakKiB = std::max(peakKiB, child.peakRssKiB());
    std::printf("\nPeak RSS of the bridge over the whole run: %.1f MiB\n", mib(peakKiB));
    verdicts.add(fmt("peak RSS over the whole run <= 256 MiB, the largest any cell allows (%.1f MiB)", mib(peakKiB)),
                 mib(peakKiB) <= 256);
    if (run("idle")) {
        // A second bridge with its own directory and port, started while the first still runs, so
        // its memory is that of a fresh start.
        const long idleMore = idleRss(args, io, dir / "idle", fleet.addresses(), args.idleControllers);
        std::printf(
            "bridge RSS idle with %d controllers registered (a second bridge, first user and one login, 3 s idle): %.1f "
            "MiB\n",
            args.idleControllers, mib(idleMore));
        // Uses the figure taken before the load, but is entered here, so skipping the idle phase
        // leaves out both idle targets.
        verdicts.add(fmt("idle RSS <= 16 MiB with %d controllers (%.1f MiB)", args.controllers, mib(idle100)),
                     mib(idle100) <= 16);
        // The first condition rejects the -1 of a bridge that did not come up.
        verdicts.add(fmt("idle RSS <= 16 MiB with %d controllers (%.1f MiB)", args.idleControllers, mib(idleMore)),
                     idleMore > 0 && mib(idleMore) <= 16);
    }

    int missed = 0;
    std::printf("\nTargets:\n");
    for (const auto& [line, ok] : verdicts.lines) {
        std::printf("  %-6s %s\n", verdict(ok), line.c_str());
        missed += ok ? 0 : 1;
    }
    std::printf("%zu targets, %d met, %d missed; load average at the end: %s\n", verdicts.lines.size(),
                static_cast<int>(verdicts.lines.size()) - missed, missed, orv::bench::loadAverage().c_str());
    std::fflush(stdout);
    // Missed targets do not change the exit code; they show in the printed list alone. A code
    // other than 0 means that the bench could not run.
    return finish(0);
}
