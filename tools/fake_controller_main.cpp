// Serves fake controllers for benchmarks and manual tests until stdin closes or a signal arrives.
//   fake_controller [--count N] [--first 127.0.x.y] [--delay-ms D] [--firmware V] [--threads T]
//                   [--name PREFIX] [--answer PATH=STATUS[:BODY]]...
// Lines on stdin drive the running controllers; each answer ends with the line "end":
//   requests ADDRESS   one line per recorded request: "request " and {"method","target","body"} as JSON
//   clear ADDRESS      forgets the recorded requests
//   listen ADDRESS on|off
//   delay ADDRESS MS   answers every path after MS milliseconds
//   count ADDRESS      "count N": the requests read since the last clear
// ADDRESS "*" stands for every controller (clear, delay, count).
#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeController.hpp"

namespace {
using Answers = std::vector<std::pair<std::string, orv::tools::FakeController::Behaviour>>;
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The n-th address after first (same /16), or empty when first is not a 127.0.x.y address.
std::string offsetAddress(const std::string& first, int n) {
    unsigned a, b, c, d;
    if (std::sscanf(first.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a != 127 || b != 0) return {};
    const unsigned k = (c * 256 + d) + static_cast<unsigned>(n);
    return "127.0." + std::to_string((k / 256) % 256) + "." + std::to_string(k % 256);
}
// "PATH=STATUS[:BODY]": the path answers that status and body, whatever the protocol says.
bool parseAnswer(const std::string& text, std::string& path, orv::tools::FakeController::Behaviour& b) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    path = text.substr(0, eq);
    const auto colon = text.find(':', eq);
    const std::string status = text.substr(eq + 1, colon == std::string::npos ? std::string::npos : colon - eq - 1);
    char* end = nullptr;
    const long code = std::strtol(status.c_str(), &end, 10);
    if (status.empty() || *end != '\0' || code < 100 || code > 599) return false;
    b.status = static_cast<unsigned>(code);
    b.body = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    return true;
}

// The delay for every path, keeping what --answer set for its own paths.
void setDelay(orv::tools::FakeController::Device& device, const Answers& answers, int delayMs) {
    orv::tools::FakeController::Behaviour b;
    b.delay = std::chrono::milliseconds(delayMs);
    device.setBehaviour("*", b);
    for (auto [path, answer] : answers) {
        answer.delay = b.delay;
        device.setBehaviour(path, answer);
    }
}

void runCommand(orv::tools::FakeController& farm, const Answers& answers, const std::string& line) {
    std::istringstream in(line);
    std::string verb, address, arg;
    in >> verb >> address >> arg;
    auto* device = farm.find(address);
    if (verb == "count" && (device || address == "*")) {
        std::size_t n = 0;
        for (auto* d : farm.devices())
            if (address == "*" || d == device) n += d->requestCount();
        std::cout << "count " << n << "\n";
    } else if (address == "*" && (verb == "clear" || verb == "delay")) {
        for (auto* d : farm.devices()) {
            if (verb == "clear") d->clearRequests();
            else setDelay(*d, answers, std::atoi(arg.c_str()));
        }
    } else if (device && verb == "delay") {
        setDelay(*device, answers, std::atoi(arg.c_str()));
    } else if (device && verb == "requests") {
        for (const auto& r : device->requests()) {
            boost::json::object o{{"method", r.method}, {"target", r.target}, {"body", r.body}};
            std::cout << "request " << boost::json::serialize(o) << "\n";
        }
    } else if (device && verb == "clear") {
        device->clearRequests();
    } else if (device && verb == "listen") {
        device->setListening(arg != "off");
    } else {
        std::cout << "error " << line << "\n";
    }
    std::cout << "end" << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
    int count = 1, delayMs = 0, threads = 2;
    std::string first, firmware = "2.1.0", name = "fake";
    Answers answers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--count") count = std::atoi(next().c_str());
        else if (a == "--first") first = next();
        else if (a == "--delay-ms") delayMs = std::atoi(next().c_str());
        else if (a == "--firmware") firmware = next();
        else if (a == "--threads") threads = std::atoi(next().c_str());
        else if (a == "--name") name = next();
        else if (std::string path; a == "--answer" && parseAnswer(next(), path, answers.emplace_back().second))
            answers.back().first = path;
        else {
            std::cerr << "usage: fake_controller [--count N] [--first 127.0.x.y] [--delay-ms D] [--firmware V] [--threads T]"
                         " [--name PREFIX] [--answer PATH=STATUS[:BODY]]...\n";
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    orv::tools::FakeController farm(threads);
    for (int i = 0; i < count; ++i) {
        orv::tools::FakeController::Options o;
        o.hostname = name + "-" + std::to_string(i + 1);
        o.firmware = firmware;
        std::optional<std::string> address;
        if (!first.empty()) address = offsetAddress(first, i);
        auto& d = farm.add(o, address);
        setDelay(d, answers, delayMs);
        std::cout << o.hostname << " " << d.address() << std::endl;
    }
    std::cout << "ready" << std::endl;
    std::thread waiter([&farm, &answers] {
        std::string line;
        while (std::getline(std::cin, line))
            if (!line.empty()) runCommand(farm, answers, line);
        g_stop = 1;
    });
    waiter.detach();
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    farm.stop();
    return 0;
}
