// The bridge as tests run it: the same start-up as orventis-bridge, plus trust settings that a
// shipped executable must never take from its environment.
#include <cstdlib>

#include "app/BridgeApplication.hpp"

namespace {
std::optional<std::string> variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}
}  // namespace

int main(int argc, char** argv) {
    return orv::app::BridgeApplication::runMain(argc, argv, [](orv::app::BridgeApplication::Options& o) {
        // An extra trust anchor for HTTPS peers; certificate and host checks stay on.
        if (auto ca = variable("ORVBRIDGE_TEST_CA_FILE")) o.caFile = *ca;
        // 64 hex digits replacing the embedded self-update release key.
        if (auto key = variable("ORVBRIDGE_TEST_SELF_UPDATE_KEY")) o.selfUpdatePublicKeyHex = *key;
        // 64 hex digits replacing the embedded controller firmware key.
        if (auto key = variable("ORVBRIDGE_TEST_CONTROLLER_FW_KEY")) o.controllerFirmwarePublicKeyHex = *key;
    });
}
