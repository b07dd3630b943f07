#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/FirmwareBundleManifest.hpp"
#include "firmware/RemoteFirmwareEntry.hpp"

namespace orv::firmware {

// The rules a published or staged entry must pass before its firmware is trusted: the file-name
// pattern, the fixed schema, artifact type and product name, a strict version, a release date,
// a size within the limit, hexadecimal digests, and the Ed25519 signature of the signed text
// under the controller firmware key. Every refusal is a FirmwareBundleException of status 400,
// but for the key's own failures (500). Safe to use from several threads.
class FirmwareManifestVerifier {
public:
    // The text of the key; nothing when it does not exist. Throws when it cannot be read.
    using PublicKeySource = std::function<std::optional<std::string>()>;

    static constexpr std::int64_t kMaxFirmwareBytes = 2100000;

    // The key is read at its first use and kept.
    explicit FirmwareManifestVerifier(PublicKeySource publicKeySource);

    // Normalises the digests to lower case; the signature must verify.
    void validatePublishedEntry(RemoteFirmwareEntry& entry);
    // "[a-zA-Z0-9._-]+\.bin" over the whole name.
    static void validateFirmwareFilename(const std::optional<std::string>& filename);
    // The signed text: the header line and the seven signed members, one per line.
    static std::string canonicalManifest(const FirmwareBundleManifest& manifest);
    static std::string normalizeHex(const std::optional<std::string>& value, std::size_t length, const std::string& message);
    static std::vector<unsigned char> hexToBytes(const std::optional<std::string>& text);
    static std::string hex(const unsigned char* bytes, std::size_t n);
    // Hexadecimal digits compared ignoring letter case.
    static bool sameHex(std::string_view a, std::string_view b);
    bool verifySignature(const std::string& signedText, const std::string& signatureHex);
    std::vector<unsigned char> loadPublicKey();

private:
    static void validateManifestFields(FirmwareBundleManifest& manifest);
    static void requireEquals(const std::string& expected, const std::string& actual, const std::string& message);
    static void requireNonBlank(const std::optional<std::string>& value, const std::string& message);

    PublicKeySource publicKeySource_;
    std::mutex keyMutex_;
    std::optional<std::vector<unsigned char>> publicKey_;
};

}  // namespace orv::firmware
