#pragma once
// The controller firmware road against the fake HTTPS update server on 127.0.130.1:443 (test CA
// made with the openssl CLI), manifests signed with a test key from a fixed libsodium seed, and
// the firmware routes on a server of their own, with fake controllers on 127.0.110.x - 127.0.119.x.
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FakeUpdateServer.hpp"
#include "core/JsonObjectReader.hpp"
#include "firmware/FirmwareBundleExceptionMapper.hpp"
#include "firmware/FirmwareBundleService.hpp"
#include "firmware/FirmwareFetch.hpp"
#include "firmware/FirmwareManagementResource.hpp"
#include "firmware/OtaUpdateResource.hpp"
#include "firmware/OtaUpload.hpp"
#include "platform/net/WebClientProvider.hpp"
#include "support/ControllerFixtures.hpp"
#include "support/Files.hpp"
#include "support/SetupFixtures.hpp"
#include "support/TestCa.hpp"

namespace orv::firmware_test {

using namespace orv::test;
using tools::FakeController;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using firmware::FirmwareBundleException;
using firmware::FirmwareBundleService;
using firmware::FirmwareFetch;
using firmware::FirmwareManifestVerifier;
using Entry = firmware::RemoteFirmwareEntry;

// The CA its downloads trust, its staging directory and key (default: a temporary directory,
// the embedded key), the upload's limits and password.
struct FirmwareSide {
    std::string caFile;
    FirmwareBundleService::Options firmware;
    firmware::OtaUpload::Settings ota;
};

// The firmware routes wired as the application wires them, on a server of their own.
struct FirmwareServer : ApiServer {
    explicit FirmwareServer(core::AppConfig& config, FirmwareSide side = {})
        : config(config),
          path(config),
          ota(path.provider, path.executors, side.ota),
          web(path.executors, side.caFile),
          firmwareBundles(config, web, withWorkDir(std::move(side.firmware))),
          otaUpdate(firmwareBundles, ota, path.helper, path.executors.blocking().get_executor()) {
        open(path.executors, [this](platform::HttpServer& s) {
            firmware::FirmwareBundleExceptionMapper::install(s);
            management.registerRoutes(s.router());
            otaUpdate.registerRoutes(s.router());
        });
    }
    ~FirmwareServer() {
        server->stop();
        web.cleanup();
    }

    FirmwareBundleService::Options withWorkDir(FirmwareBundleService::Options o) {
        if (o.workDir.empty()) o.workDir = work.path();
        return o;
    }

    core::AppConfig& config;
    TempDir work{"orv-fw-work"};
    CommandPath path;
    firmware::OtaUpload ota;
    platform::WebClientProvider web;
    FirmwareBundleService firmwareBundles;
    firmware::FirmwareManagementResource management{firmwareBundles};
    firmware::OtaUpdateResource otaUpdate;
};

inline constexpr const char* kUpdateIp = "127.0.130.1";
inline constexpr const char* kPlainIp = "127.0.130.2";
inline constexpr const char* kManifestPath = "/controller/manifest.json";

inline std::string hexOf(const unsigned char* p, std::size_t n) { return FirmwareManifestVerifier::hex(p, n); }

inline std::string sha256Hex(std::string_view bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hexOf(d, sizeof d);
}

// An Ed25519 key pair from a fixed seed: the same key in every run.
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    explicit SigningKey(unsigned char seedByte = 0x5a) {
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::memset(seed, seedByte, sizeof seed);
        crypto_sign_seed_keypair(pk, sk, seed);
    }
    std::string publicHex() const { return hexOf(pk, sizeof pk); }
    std::string sign(const std::string& text) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
        return hexOf(sig, sizeof sig);
    }
};

// `n` bytes that differ from image to image.
inline std::string image(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

// The signed text as the publisher writes it.
inline std::string signedText(const json::object& e) {
    auto text = [&](const char* k) { return std::string(e.at(k).as_string()); };
    return "ORV-FIRMWARE-BUNDLE-V1\nschema=" + text("schema") + "\nartifactType=" + text("artifactType") +
           "\nname=" + text("name") + "\nversion=" + text("version") + "\nsize=" + json::serialize(e.at("size")) +
           "\nsha256=" + text("sha256") + "\nreleaseDate=" + text("releaseDate");
}

// One published firmware; `change` edits the entry after it has been signed.
struct Published {
    std::string filename = "fw-2.1.0.bin";
    std::string version = "2.1.0";
    std::string bytes = image(4096);
    std::optional<std::string> served;  // bytes at the download address, default `bytes`
    std::function<void(json::object&)> change;

    json::object entry(const SigningKey& key) const {
        json::object e;
        e["filename"] = filename;
        e["schema"] = "orv-firmware-bundle-v1";
        e["artifactType"] = "controller-firmware-esp32-gateway";
        e["name"] = "orventis-controller";
        e["version"] = version;
        e["size"] = bytes.size();
        e["sha256"] = sha256Hex(bytes);
        e["releaseDate"] = "2025-06-01";
        e["changelog"] = "Fixes for " + version;
        e["signature"] = key.sign(signedText(e));
        if (change) change(e);
        return e;
    }
};

// The status and message of a refusal of the service; {0, ""} when the call went through.
template <typename F>
std::pair<unsigned, std::string> refusal(F f) {
    try {
        f();
    } catch (const FirmwareBundleException& e) {
        return {e.status(), e.what()};
    }
    return {0, ""};
}

inline Published release(std::string filename, std::string version) {
    Published p;
    p.filename = std::move(filename);
    p.version = std::move(version);
    return p;
}

class FirmwareFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new test::TestCa(kUpdateIp); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    void SetUp() override {
        server = std::make_unique<tools::FakeUpdateServer>(kUpdateIp, 443, ca_->certFile, ca_->keyFile);
        cfg =
            std::make_unique<TestConfig>(controllers(), json::object{{"firmwareUpdate", {{"manifestUrl", manifestUrl()}}}});
        setup = std::make_unique<FirmwareServer>(cfg->config(), side());
    }
    void TearDown() override {
        setup.reset();
        cfg.reset();
        server.reset();
    }

    virtual std::vector<ControllerEntry> controllers() { return {}; }
    virtual FirmwareSide side() {
        FirmwareSide s;
        s.caFile = ca_->caFile;
        s.firmware.publicKeySource = [hex = key.publicHex()]() -> std::optional<std::string> { return hex + "\n"; };
        s.firmware.builtInManifestUrl = manifestUrl();
        return s;
    }

    std::string manifestUrl() const { return server->baseUrl() + kManifestPath; }
    FirmwareBundleService& service() { return setup->firmwareBundles; }
    fs::path staging() const { return setup->work.path() / "updates" / "firmware"; }

    // The names in the staging directory, sorted.
    std::vector<std::string> stagedFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(staging(), ec)) return out;
        for (const auto& e : fs::directory_iterator(staging())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    void setManifestUrl(const std::string& url) {
        cfg->config().update([&](core::ConfigDTO& c) { c.firmwareUpdate = core::ConfigDTO::FirmwareUpdateConfig{url}; });
    }

    // Serves the manifest of these entries and each firmware beside it.
    void publish(const std::vector<Published>& list) {
        json::array releases;
        for (const auto& p : list) {
            releases.push_back(p.entry(key));
            tools::FakeUpdateServer::Route file;
            file.body = p.served.value_or(p.bytes);
            server->set("/controller/" + p.filename, file);
        }
        serveManifest(json::serialize(json::object{{"releases", releases}}));
    }
    void serveManifest(const std::string& text) {
        tools::FakeUpdateServer::Route r;
        r.body = text;
        r.headers = {{"Content-Type", "application/json"}};
        server->set(kManifestPath, r);
    }

    static inline test::TestCa* ca_ = nullptr;
    SigningKey key;
    std::unique_ptr<tools::FakeUpdateServer> server;
    std::unique_ptr<TestConfig> cfg;
    std::unique_ptr<FirmwareServer> setup;
};

}  // namespace orv::firmware_test
