#pragma once
// What every bench of the real executable needs around it: a network namespace with only
// loopback, a time limit, a free port, Basic credentials, a coroutine run to its end.
#include <boost/asio.hpp>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace orv::bench {

// A network namespace with only loopback: nothing of the bench is reachable from outside, and
// its port-80 listeners never meet those of tests running beside it. False when it cannot be
// made (not root).
inline bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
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

}  // namespace orv::bench
