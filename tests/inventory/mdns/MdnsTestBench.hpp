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
#include "controllers/client/ControllerHttpRequest.hpp"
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

// The health document through the pooled controller client, as the bridge's probe reads it:
// nothing for a failed exchange or a status outside 200-299, an empty record for an empty body.
class TestHealthProbe {
public:
    explicit TestHealthProbe(core::AppConfig& config) : executors_(smallExecutors()), provider_(config, executors_) {}
    ~TestHealthProbe() {
        provider_.cleanup();
        executors_.stop();
    }

    inventory::DiscoveryHealthProbe probe() {
        return [this](const std::string& ip) { return get(ip); };
    }

    std::optional<inventory::DiscoveryHealth> get(const std::string& ip) {
        controllers::ControllerHttpRequest r;
        r.url = "http://" + ip + "/health";
        r.settings = controllers::ControllerHttpRequest::Settings{std::nullopt, std::chrono::milliseconds(2000)};
        auto done = std::make_shared<std::promise<controllers::ControllerHttpClient::Outcome>>();
        auto answer = done->get_future();
        provider_.getHttpClient().execute(std::move(r), [done](controllers::ControllerHttpClient::Outcome o) {
            done->set_value(std::move(o));
        });
        const auto o = answer.get();
        if (!o.ok() || o.answer.status < 200 || o.answer.status > 299) return std::nullopt;
        inventory::DiscoveryHealth h;
        const std::string body = o.answer.bodyText();
        if (body.find_first_not_of(" \t\r\n") == std::string::npos) return h;
        boost::system::error_code ec;
        const auto v = json::parse(body, ec);
        if (ec || !v.is_object()) return h;
        const auto& obj = v.as_object();
        auto text = [&](const char* k) -> std::optional<std::string> {
            const auto* x = obj.if_contains(k);
            return x && x->is_string() ? std::optional<std::string>(std::string(x->as_string())) : std::nullopt;
        };
        auto flag = [&](const char* k) -> std::optional<bool> {
            const auto* x = obj.if_contains(k);
            return x && x->is_bool() ? std::optional<bool>(x->as_bool()) : std::nullopt;
        };
        h.hostname = text("hostname");
        h.fwVersion = text("fwVersion");
        h.hwVersion = text("hwVersion");
        h.ethConnected = flag("ethConnected");
        h.wifiConnected = flag("wifiConnected");
        h.ethIp = text("ethIp");
        h.wifiIp = text("wifiIp");
        return h;
    }

private:
    platform::Executors executors_;
    controllers::HttpClientProvider provider_;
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
