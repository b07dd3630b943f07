#pragma once
// What every bench of the real executable needs around it: a network namespace with only
// loopback, a time limit, a free port, Basic credentials, a coroutine run to its end, options,
// percentiles, and the bridge with a fleet of fake controllers written in.
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BridgeChild.hpp"
#include "BridgeConnection.hpp"

namespace orv::bench {

// A network namespace with only loopback: nothing of the bench is reachable from outside, and
// its port-80 listeners never meet those of tests running beside it. False when it cannot be
// made (not root).
inline bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up =
        fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) {
        std::cerr << "cannot bring up loopback in the new network namespace\n";
        std::exit(1);
    }
    return true;
}

inline void raiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Reads the command line: each name in `switches` stands alone, every other option takes the
// next word as its value. `take(name, value)` returns false for a name it does not know.
// --help (or -h) prints `usage` and ends the program with code 0; an unknown option, a missing
// or unreadable value prints it to stderr and ends it with code 2.
inline void parseOptions(int argc, char** argv, const std::set<std::string>& switches,
                         const std::function<bool(const std::string& name, const std::string& value)>& take,
                         const std::string& usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--help" || k == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        const bool isSwitch = switches.count(k) != 0;
        if (!isSwitch && i + 1 >= argc) {
            std::cerr << "missing value for " << k << "\n" << usage;
            std::exit(2);
        }
        bool known = false;
        try {
            known = take(k, isSwitch ? std::string() : std::string(argv[++i]));
        } catch (const std::exception&) {
            std::cerr << "unreadable value for " << k << "\n" << usage;
            std::exit(2);
        }
        if (!known) {
            std::cerr << "unknown option " << k << "\n" << usage;
            std::exit(2);
        }
    }
}

// The options every bench that starts a bridge shares.
struct BridgeOptions {
    std::filesystem::path bridge;
    bool hostNetwork = false;  // --host-network: stay in the host's network namespace
    bool keep = false;  // --keep: keep the working directory
};

// parseOptions with --bridge PATH, --host-network and --keep read into `common`; every other
// option goes to `take`.
inline void parseBridgeOptions(int argc, char** argv, BridgeOptions& common,
                               const std::function<bool(const std::string& name, const std::string& value)>& take,
                               const std::string& usage) {
    parseOptions(
        argc, argv, {"--host-network", "--keep"},
        [&](const std::string& k, const std::string& v) {
            if (k == "--host-network") common.hostNetwork = true;
            else if (k == "--keep") common.keep = true;
            else if (k == "--bridge") common.bridge = std::filesystem::absolute(v);
            else return take(k, v);
            return true;
        },
        usage);
}

// The bridge the watchdog kills when the time limit passes.
inline std::atomic<pid_t> g_watchedPid{-1};

// The bench stops by itself: past the time limit the bridge is killed and the bench exits.
inline void startWatchdog(int seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "\nbench time limit of %d s reached; stopping\n", seconds);
        if (const pid_t p = g_watchedPid.load(); p > 0) ::kill(p, SIGKILL);
        std::_Exit(3);
    }).detach();
}

inline std::uint16_t freePort(const char* address = "127.0.0.1") {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0));
    return a.local_endpoint().port();
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

inline double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline std::string basicAuth(const std::string& user, const std::string& password) {
    const std::string raw = user + ":" + password;
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return "Basic " + out;
}

template <typename Awaitable>
auto runOn(boost::asio::io_context& io, Awaitable a) {
    return boost::asio::co_spawn(boost::asio::make_strand(io), std::move(a), boost::asio::use_future).get();
}

inline double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The load averages of the machine (1, 5, 15 minutes), as /proc/loadavg gives them.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Resident memory of a process, sampled every 2 ms until finished, its peak counter reset first:
// the highest of the samples and of the kernel's own peak.
class MemorySampler {
public:
    explicit MemorySampler(pid_t pid) : pid_(pid) {
        resetPeakRss(pid);
        baseline_ = procStatusKiB(pid, "VmRSS:");
        peak_ = baseline_;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                peak_ = std::max(peak_.load(), procStatusKiB(pid_, "VmRSS:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~MemorySampler() { finish(); }
    MemorySampler(const MemorySampler&) = delete;
    MemorySampler& operator=(const MemorySampler&) = delete;
    // The peak, in KiB.
    long finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            peak_ = std::max(peak_.load(), procStatusKiB(pid_, "VmHWM:"));
        }
        return peak_.load();
    }
    long baseline() const { return baseline_; }

private:
    pid_t pid_;
    long baseline_ = 0;
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One LED command to controllers "bench-0" .. "bench-<n-1>", `leds` LEDs each.
inline std::string ledCommandBody(int controllers, int leds) {
    namespace json = boost::json;
    json::array list;
    for (int i = 0; i < controllers; ++i) {
        json::array data;
        for (int l = 0; l < leds; ++l) data.push_back(json::object{{"i", l}, {"c", "FF8800"}});
        list.push_back(json::object{{"hostname", "bench-" + std::to_string(i)}, {"data", std::move(data)}});
    }
    return json::serialize(json::object{{"controllers", std::move(list)}});
}

// The bridge's configuration file in `dir`: its shipped defaults, only the controllers
// "bench-<i>" at the given addresses written in.
inline void writeFleetConfig(const std::filesystem::path& dir, const std::vector<std::string>& ips) {
    namespace json = boost::json;
    json::array list;
    for (std::size_t i = 0; i < ips.size(); ++i)
        list.push_back(json::object{{"hostname", "bench-" + std::to_string(i)}, {"ethIp", ips[i]}});
    std::filesystem::create_directories(dir / "conf");
    std::ofstream(dir / "conf" / "config.json") << json::serialize(json::object{{"controllers", std::move(list)}});
}

// Waits up to 30 s for the bridge to accept connections; false when it does not (or ended).
inline bool waitUntilListening(boost::asio::io_context& io, std::uint16_t port, BridgeChild& bridge) {
    for (int i = 0; i < 600 && bridge.running(); ++i) {
        BridgeConnection probe(io.get_executor(), port);
        if (runOn(io, probe.connect())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The user every bench creates through setup and logs in with.
inline constexpr const char* kBenchUser = "bench";
inline constexpr const char* kBenchPassword = "Bench-Pass-1234!";

// The first user, through the setup endpoint; an empty text when it worked, else why not.
inline std::string setUpFirstUser(boost::asio::io_context& io, std::uint16_t port, const std::string& user,
                                  const std::string& password) {
    namespace json = boost::json;
    BridgeConnection admin(io.get_executor(), port);
    const json::object body{{"username", user}, {"password", password}};
    auto reply = runOn(io, admin.send(boost::beast::http::verb::post, "api/auth/setup", json::serialize(body),
                                      {{"Content-Type", "application/json"}}));
    if (reply && reply->status / 100 == 2) return "";
    return reply ? std::to_string(reply->status) + " " + reply->body : "no answer";
}

}  // namespace orv::bench
