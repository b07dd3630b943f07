// Serves fake controllers for benchmarks and manual tests until stdin closes or a signal arrives.
//   fake_controller [--count N] [--first 127.0.x.y] [--delay-ms D] [--firmware V] [--threads T]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "FakeController.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The n-th address after first (same /16), or empty when first is not a 127.0.x.y address.
std::string offsetAddress(const std::string& first, int n) {
    unsigned a, b, c, d;
    if (std::sscanf(first.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a != 127 || b != 0) return {};
    const unsigned k = (c * 256 + d) + static_cast<unsigned>(n);
    return "127.0." + std::to_string((k / 256) % 256) + "." + std::to_string(k % 256);
}
}  // namespace

int main(int argc, char** argv) {
    int count = 1, delayMs = 0, threads = 2;
    std::string first, firmware = "2.1.0";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--count") count = std::atoi(next().c_str());
        else if (a == "--first") first = next();
        else if (a == "--delay-ms") delayMs = std::atoi(next().c_str());
        else if (a == "--firmware") firmware = next();
        else if (a == "--threads") threads = std::atoi(next().c_str());
        else {
            std::cerr << "usage: fake_controller [--count N] [--first 127.0.x.y] [--delay-ms D] [--firmware V] [--threads T]\n";
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    orv::tools::FakeController farm(threads);
    orv::tools::FakeController::Behaviour b;
    b.delay = std::chrono::milliseconds(delayMs);
    for (int i = 0; i < count; ++i) {
        orv::tools::FakeController::Options o;
        o.hostname = "fake-" + std::to_string(i + 1);
        o.firmware = firmware;
        std::optional<std::string> address;
        if (!first.empty()) address = offsetAddress(first, i);
        auto& d = farm.add(o, address);
        d.setBehaviour("*", b);
        std::cout << o.hostname << " " << d.address() << std::endl;
    }
    std::cout << "ready" << std::endl;
    std::thread waiter([] {
        std::string line;
        while (std::getline(std::cin, line)) {}
        g_stop = 1;
    });
    waiter.detach();
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    farm.stop();
    return 0;
}
