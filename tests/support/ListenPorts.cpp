#include "support/ListenPorts.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace orv::test {

namespace {
std::atomic<unsigned> g_next{0};

constexpr unsigned kLowest = 10000;

// The first port the kernel may hand out on its own; below it only explicit binds land.
unsigned ephemeralLow() {
    unsigned low = 32768, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return low > kLowest + 1000 ? low : 32768;
}

bool isFree(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v4(), ec);
    // Without address reuse, so that a port still in TIME_WAIT from an earlier server is skipped.
    if (!ec) probe.bind({boost::asio::ip::address_v4::any(), port}, ec);
    return !ec;  // closed again at once
}
}  // namespace

unsigned short ListenPorts::next() {
    const unsigned span = ephemeralLow() - kLowest;
    const unsigned base = (static_cast<unsigned>(::getpid()) * 7919u) % span;
    for (unsigned attempt = 0; attempt < 2000; ++attempt) {
        const auto port = static_cast<unsigned short>(kLowest + (base + g_next++) % span);
        if (isFree(port)) return port;
    }
    throw std::runtime_error("no free listen port");
}

}  // namespace orv::test
