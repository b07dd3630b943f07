#pragma once
// The redirects that the fetches from update servers must refuse or follow, for programs run
// through tests/inventory/netns-run.sh: update servers on the namespace's own non-loopback
// addresses (kFirstIp asked first, kOtherIp another host), and one on 127.0.0.1 that nothing
// may reach.
#include <cstdlib>
#include <string>
#include <vector>

namespace orv::test {

struct RedirectTarget {
    std::string name;
    std::string location;  // of the first server's redirect
    std::string refusal;  // start of the fetch's error; empty: the redirect is followed
};

class RedirectTargets {
public:
    static constexpr const char* kFirstIp = "192.168.77.1";
    static constexpr const char* kOtherIp = "192.168.78.1";

    static bool inNamespace() { return std::getenv("ORV_MDNS_PEER_NETNS") != nullptr; }

    // Every target of `file` lies under "/moved/" on its server.
    static std::vector<RedirectTarget> of(const std::string& file) {
        const std::string moved = ":443/moved/" + file;
        const std::string refused = "Redirect to a local address refused: ";
        return {
            {"loopback", "https://127.0.0.1" + moved, refused + "127.0.0.1"},
            {"loopback by name", "https://localhost" + moved, refused},
            {"loopback IPv6", "https://[::1]" + moved, refused + "::1"},
            {"loopback IPv4-mapped", "https://[::ffff:127.0.0.1]" + moved, refused + "::ffff:127.0.0.1"},
            {"link-local", "https://169.254.1.1" + moved, refused + "169.254.1.1"},
            {"unspecified", "https://0.0.0.0" + moved, refused + "0.0.0.0"},
            {"plain http", std::string("http://") + kOtherIp + moved, "Unsupported protocol"},
            {"another https host", std::string("https://") + kOtherIp + moved, ""},
            {"the same host", "/moved/" + file, ""},
        };
    }
};

}  // namespace orv::test
