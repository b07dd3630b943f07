#include "support/LoopbackAddresses.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <stdexcept>

namespace orv::test {

namespace {
std::atomic<unsigned> g_next{0};

// 127.0.x.y with x in 2..254 and y in 1..254, from a per-process offset. The offset is half
// the range away from the one the fake controller fleet starts from, so that both hand out
// different addresses within one process.
std::string addressAt(unsigned n) {
    const unsigned span = 253u * 254u;
    const unsigned base = (static_cast<unsigned>(::getpid()) * 97u + span / 2) % span;
    const unsigned k = (base + n) % span;
    return "127.0." + std::to_string(2 + k / 254) + "." + std::to_string(1 + k % 254);
}
}  // namespace

bool LoopbackAddresses::isFree(const std::string& address) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address_v4(address), 80}, ec);
    return !ec;  // closed again at once
}

std::string LoopbackAddresses::next() {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::string a = addressAt(g_next++);
        if (isFree(a)) return a;
    }
    throw std::runtime_error("no free loopback address");
}

}  // namespace orv::test
