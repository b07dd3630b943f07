#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeMdnsResponder.hpp"
#include "inventory/ControllerHealthService.hpp"
#include "inventory/MdnsDiscoveryService.hpp"
#include "support/ControllerFixtures.hpp"

namespace orv::test::mdns {

// Set by tests/inventory/netns-run.sh; without them the program is not in its namespaces.
inline const char* peerNetns() { return std::getenv("ORV_MDNS_PEER_NETNS"); }
inline const char* noInterfaceNetns() { return std::getenv("ORV_MDNS_NOIF_NETNS"); }

// Runs `f` on a thread that has entered the named network namespace; the sockets it opens stay
// in that namespace whichever thread uses them later.
inline void inNetns(const std::string& ns, const std::function<void()>& f) {
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open network namespace " + ns);
            const int rc = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (rc != 0) throw std::runtime_error("cannot enter network namespace " + ns);
            f();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
}

// The bridge's own health probe on a pooled client of its own.
class TestHealthProbe {
public:
    explicit TestHealthProbe(core::AppConfig& config)
        : executors_(smallExecutors()), provider_(config, executors_), health_(provider_) {}
    ~TestHealthProbe() {
        provider_.cleanup();
        executors_.stop();
    }
    inventory::DiscoveryHealthProbe probe() { return inventory::discoveryProbeOf(health_); }

private:
    platform::Executors executors_;
    controllers::HttpClientProvider provider_;
    inventory::ControllerHealthService health_;
};

// One scenario: a registry, fake controllers and responders in the peer namespace, the service.
class MdnsTestBench {
public:
    explicit MdnsTestBench(const std::vector<ControllerEntry>& registry = {})
        : config_(std::make_unique<TestConfig>(registry)),
          health_(std::make_unique<TestHealthProbe>(config_->config())),
          service_(std::make_unique<inventory::MdnsDiscoveryService>(config_->config(), health_->probe())) {}
    ~MdnsTestBench() {
        service_.reset();
        responders_.clear();
        fleet_.stop();
    }

    tools::FakeController::Device& controller(const std::string& hostname, const std::string& address) {
        tools::FakeController::Device* d = nullptr;
        tools::FakeController::Options o;
        o.hostname = hostname;
        inNetns(peerNetns(), [&] { d = &fleet_.add(o, address); });
        return *d;
    }

    // A controller in the program's own namespace (on its loopback, say), not the peers'.
    tools::FakeController::Device& controllerOnThisHost(const std::string& hostname, const std::string& address) {
        tools::FakeController::Options o;
        o.hostname = hostname;
        return fleet_.add(o, address);
    }

    tools::FakeMdnsResponder& responder(const std::vector<std::string>& links, tools::FakeMdnsResponder::Options o) {
        std::unique_ptr<tools::FakeMdnsResponder> r;
        inNetns(peerNetns(), [&] { r = std::make_unique<tools::FakeMdnsResponder>(links, std::move(o)); });
        responders_.push_back(std::move(r));
        return *responders_.back();
    }

    std::vector<inventory::DiscoveredControllerDTO> discover(std::int64_t limitMs) {
        return service_->discoverControllers(limitMs);
    }
    inventory::MdnsDiscoveryService& service() { return *service_; }
    core::AppConfig& config() { return config_->config(); }

    // Ends the service, waiting for the probes and registry writes it still runs.
    void finish() { service_.reset(); }

    static std::size_t healthRequests(const tools::FakeController::Device& d) {
        std::size_t n = 0;
        for (const auto& r : d.requests()) n += r.path() == "/health";
        return n;
    }

private:
    tools::FakeController fleet_{2};
    std::unique_ptr<TestConfig> config_;
    std::unique_ptr<TestHealthProbe> health_;
    std::unique_ptr<inventory::MdnsDiscoveryService> service_;
    std::vector<std::unique_ptr<tools::FakeMdnsResponder>> responders_;
};

inline tools::FakeMdnsResponder::Instance instance(std::string name, std::string host,
                                                   std::vector<std::string> addresses = {}) {
    tools::FakeMdnsResponder::Instance i;
    i.name = std::move(name);
    i.host = std::move(host);
    i.addresses = std::move(addresses);
    return i;
}

inline tools::FakeMdnsResponder::Options announcing(std::vector<tools::FakeMdnsResponder::Instance> instances) {
    tools::FakeMdnsResponder::Options o;
    o.instances = std::move(instances);
    return o;
}

}  // namespace orv::test::mdns
