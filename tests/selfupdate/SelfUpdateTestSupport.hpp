#pragma once
// Peers and artefacts of the self-update tests: a test CA and server certificate made with the
// openssl CLI, an Ed25519 release key of the test's own, signed manifests, ZIP bundles built
// with libzip (and the zip CLI for streamed archives with data descriptors).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "FakeUpdateServer.hpp"
#include "selfupdate/ReleaseVerifier.hpp"
#include "selfupdate/SelfUpdateService.hpp"
#include "support/Files.hpp"
#include "support/TempDir.hpp"
#include "support/TestCa.hpp"

namespace orv::selfupdate_test {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::TestCa;
using test::writeFile;

inline void run(const std::string& command) {
    ASSERT_EQ(std::system(("(" + command + ") > /dev/null 2>&1").c_str()), 0) << command;
}

// The test's own release key.
struct ReleaseKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    ReleaseKey() {
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        crypto_sign_keypair(pk, sk);
    }
    std::string publicHex() const { return selfupdate::ReleaseVerifier::hex(pk, sizeof pk); }
    std::string sign(const std::string& text) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
        return selfupdate::ReleaseVerifier::hex(sig, sizeof sig);
    }
};

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return selfupdate::ReleaseVerifier::hex(d, sizeof d);
}

struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = false;
    bool symlink = false;
    bool encrypted = false;
    bool bzip2 = false;
    bool directory = false;
};

// Builds the archive with libzip and returns its bytes. `rename` replaces a name in the raw
// bytes afterwards (same length), for names libzip refuses to write (duplicates).
inline std::string buildZip(const std::vector<ZipEntry>& entries,
                            const std::vector<std::pair<std::string, std::string>>& rename = {}) {
    TempDir dir;
    const auto path = dir.path() / "bundle.zip";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& e : entries) {
        if (e.directory) {
            zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (i < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(z));
        const auto idx = static_cast<zip_uint64_t>(i);
        zip_set_file_compression(z, idx, e.bzip2 ? ZIP_CM_BZIP2 : e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (e.symlink) zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        if (e.encrypted && zip_file_set_encryption(z, idx, ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error("encryption unsupported");
    }
    if (zip_close(z) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(z));
    std::string bytes = readFile(path);
    for (const auto& [from, to] : rename)
        for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
            bytes.replace(at, to.size(), to);
    return bytes;
}

// A streamed archive (the zip CLI writing to a pipe): sizes follow each entry in a data descriptor.
inline std::string buildStreamedZip(const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir dir;
    std::string names;
    for (const auto& [name, data] : files) {
        writeFile(dir.path() / name, data);
        names += " " + name;
    }
    const auto out = dir.path() / "streamed.zip";
    run("cd " + dir.path().string() + " && zip -q -X -" + names + " | cat > " + out.string());
    return readFile(out);
}

inline std::vector<ZipEntry> goodBundle(const std::string& exe = "#!/bin/sh\necho new\n",
                                        const std::string& script = "#!/bin/sh\r\necho hello\r\n") {
    return {{"orventis-bridge", exe, true}, {"self-update.sh", script}, {"orventis-bridge.service", "[Unit]\n"}};
}

// One release of a manifest; `signWith` signs its canonical text.
struct Release {
    std::string version;
    std::string filename;
    std::string bundle;  // bytes served at the filename
    std::optional<std::string> sha256;  // default: of the bundle
    std::optional<std::string> signature;
    bool forceDisplay = false;
    std::string platform = "linux-amd64";
    std::string releaseDate = "2025-06-01T00:00:00Z";
    std::string schema = "orv-bridge-self-update-v1";

    boost::json::object json(const ReleaseKey& key) const {
        boost::json::object p;
        p["filename"] = filename;
        p["sha256"] = sha256.value_or(sha256Hex(bundle));
        p["size"] = bundle.size();
        p["releaseDate"] = releaseDate;
        boost::json::object r;
        r["version"] = version;
        r["schema"] = schema;
        r["artifactType"] = "bridge-distribution-zip";
        r["name"] = "orventis-bridge";
        r["changelog"] = "Release " + version;
        if (forceDisplay) r["forceDisplay"] = true;
        boost::json::object platforms;
        platforms[platform] = p;
        r["platforms"] = platforms;
        if (signature) {
            r["platforms"].as_object()[platform].as_object()["signature"] = *signature;
        } else {
            boost::json::value manifest = {{"releases", boost::json::array{r}}};
            const auto text = selfupdate::SelfUpdateService::buildCanonicalText(
                manifest, version, platform, &manifest.at("releases").at(0).at("platforms").at(platform));
            r["platforms"].as_object()[platform].as_object()["signature"] = key.sign(text);
        }
        return r;
    }
};

// Serves the manifest at /bridge/manifest.json and each release's bundle beside it.
inline void publish(tools::FakeUpdateServer& server, const ReleaseKey& key, const std::vector<Release>& releases) {
    boost::json::array list;
    for (const auto& r : releases) {
        list.push_back(r.json(key));
        tools::FakeUpdateServer::Route bundle;
        bundle.body = r.bundle;
        server.set("/bridge/" + r.filename, bundle);
    }
    tools::FakeUpdateServer::Route manifest;
    manifest.body = boost::json::serialize(boost::json::object{{"releases", list}});
    manifest.headers = {{"Content-Type", "application/json"}};
    server.set("/bridge/manifest.json", manifest);
}

}  // namespace orv::selfupdate_test
