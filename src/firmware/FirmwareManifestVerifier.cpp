/*
 * Decides whether a published firmware entry may be accepted, by checking its fields and then its
 * Ed25519 signature. An entry is copied into a manifest, the manifest's fields are checked and its
 * hash brought to lower case, and the signed text is rebuilt from that result and verified. The
 * public key is fetched from a supplied source on first need and cached under a mutex. The hex
 * helpers serve both this path and the digest produced by a download. Refusals are thrown with an
 * HTTP status: 400 for bad input, 500 when the key cannot be obtained or has the wrong length.
 */
#include "firmware/FirmwareManifestVerifier.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "firmware/FirmwareBundleException.hpp"

namespace orv::firmware {

using Exception = FirmwareBundleException;
using Entry = RemoteFirmwareEntry;

namespace {

constexpr const char* kSchema = "orv-firmware-bundle-v1";
constexpr const char* kArtifactType = "controller-firmware-esp32-gateway";
constexpr const char* kProductName = "orventis-controller";
constexpr const char* kHeader = "ORV-FIRMWARE-BUNDLE-V1";

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "[a-zA-Z0-9._-]+\.bin" over the whole name.
bool matchesFilePattern(std::string_view name) {
    // Five is the shortest possible name: ".bin" alone has four characters and is refused, "a.bin"
    // passes.
    if (name.size() < 5 || !endsWith(name, ".bin")) return false;
    // Neither slash nor backslash is in the set, so an accepted name is a single path component.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

}  // namespace

// The source is only stored here; it is first called when a key is needed, so a missing key does
// not stop construction.
FirmwareManifestVerifier::FirmwareManifestVerifier(PublicKeySource publicKeySource)
    : publicKeySource_(std::move(publicKeySource)) {}

void FirmwareManifestVerifier::validateFirmwareFilename(const std::optional<std::string>& filename) {
    if (!filename || !matchesFilePattern(*filename)) throw Exception(400, "Invalid firmware filename");
}

void FirmwareManifestVerifier::requireEquals(const std::string& expected, const std::string& actual,
                                             const std::string& message) {
    if (expected != actual) throw Exception(400, message);
}

void FirmwareManifestVerifier::requireNonBlank(const std::optional<std::string>& value, const std::string& message) {
    if (core::TextUtils::isBlank(value)) throw Exception(400, message);
}

// Changes its argument: on success the SHA-256 is left in lower case, the form that
// canonicalManifest then puts into the signed text.
void FirmwareManifestVerifier::validateManifestFields(FirmwareBundleManifest& m) {
    requireEquals(kSchema, m.schema, "Invalid firmware schema");
    requireEquals(kArtifactType, m.artifactType, "Invalid firmware artifact type");
    requireEquals(kProductName, m.name, "Invalid firmware name");
    requireNonBlank(m.version, "Firmware version is required");
    // The parser reports a malformed version with std::invalid_argument, which is turned into a
    // 400 carrying the parser's own text.
    try {
        core::SemverUtils::parseStrict(std::string_view(m.version), "firmware version");
    } catch (const std::invalid_argument& e) {
        throw Exception(400, e.what());
    }
    requireNonBlank(m.releaseDate, "Firmware release date is required");
    // The size is optional, so its presence is tested before its value; 0 and negative sizes are
    // refused, and exactly kMaxFirmwareBytes is still accepted.
    if (!m.size || *m.size < 1 || *m.size > kMaxFirmwareBytes) throw Exception(400, "Invalid firmware size in manifest");
    m.sha256 = normalizeHex(m.sha256, 64, "Invalid firmware SHA-256");
}

// The signature comes last because the signed text needs the normalized manifest. The entry's own
// hash and signature are rewritten in lower case before that check, so an entry refused for its
// signature may already have been changed.
void FirmwareManifestVerifier::validatePublishedEntry(Entry& entry) {
    requireNonBlank(entry.filename, "Firmware filename is required");
    validateFirmwareFilename(entry.filename);
    FirmwareBundleManifest manifest = entry.toManifest();
    validateManifestFields(manifest);
    entry.sha256 = normalizeHex(entry.sha256, 64, "Invalid firmware SHA-256");
    entry.signature = normalizeHex(entry.signature, 128, "Invalid firmware signature");
    if (!verifySignature(canonicalManifest(manifest), *entry.signature))
        throw Exception(400, "Firmware signature verification failed");
}

// The signature covers these exact bytes: the header, then seven key=value lines in this order,
// joined by '\n' with no newline at the end. Changing the order, a key or the spacing makes
// existing signatures fail. The "null" size cannot occur on the path through
// validatePublishedEntry, which has refused a missing size by then.
std::string FirmwareManifestVerifier::canonicalManifest(const FirmwareBundleManifest& m) {
    std::string text = kHeader;
    text += "\nschema=" + m.schema;
    text += "\nartifactType=" + m.artifactType;
    text += "\nname=" + m.name;
    text += "\nversion=" + m.version;
    text += "\nsize=" + (m.size ? std::to_string(*m.size) : std::string("null"));
    text += "\nsha256=" + m.sha256;
    text += "\nreleaseDate=" + m.releaseDate;
    return text;
}

// The length counts hex characters, not bytes: 64 for a 32-byte hash, 128 for a 64-byte signature.
std::string FirmwareManifestVerifier::normalizeHex(const std::optional<std::string>& value, std::size_t length,
                                                   const std::string& message) {
    if (!value || value->size() != length) throw Exception(400, message);
    std::string out = *value;
    for (char& c : out) {
        // Upper case is folded before the range test, so 'B' becomes 'b' and passes, while 'G' is
        // left as it is and refused.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw Exception(400, message);
    }
    return out;
}

std::vector<unsigned char> FirmwareManifestVerifier::hexToBytes(const std::optional<std::string>& text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // An odd length would leave the last digit without a partner. Empty text passes and gives no
    // bytes, so callers check the size of the result.
    if (!text || text->size() % 2 != 0) throw Exception(400, "Invalid hex encoding");
    std::vector<unsigned char> out;
    out.reserve(text->size() / 2);
    for (std::size_t i = 0; i < text->size(); i += 2) {
        const int hi = digit((*text)[i]);
        const int lo = digit((*text)[i + 1]);
        if (hi < 0 || lo < 0) throw Exception(400, "Invalid hex encoding");
        // Two digits make one byte, high half first: "3F" gives 3 * 16 + 15 = 63.
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

std::string FirmwareManifestVerifier::hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high four bits come first, so the byte 0xA7 is written as "a7".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

// Compares text only, ignoring letter case; it does not check that either side is hexadecimal.
bool FirmwareManifestVerifier::sameHex(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<unsigned char> FirmwareManifestVerifier::loadPublicKey() {
    // Held while the source runs as well, so threads arriving together wait for one load and then
    // use the cached key.
    std::lock_guard lock(keyMutex_);
    if (publicKey_) return *publicKey_;
    std::optional<std::string> text;
    try {
        text = publicKeySource_();
    } catch (const std::exception&) {
        throw Exception(500, "Failed to load firmware public key");
    }
    if (!text) throw Exception(500, "Firmware public key resource is missing");
    auto key = hexToBytes(std::string(core::TextUtils::trim(*text)));
    if (key.size() != crypto_sign_PUBLICKEYBYTES) throw Exception(500, "Firmware public key is invalid");
    // Reached only with a key of the right length. A failed load caches nothing, and the next call
    // asks the source again.
    publicKey_ = key;
    return key;
}

bool FirmwareManifestVerifier::verifySignature(const std::string& signedText, const std::string& signatureHex) {
    const auto signature = hexToBytes(signatureHex);
    const auto key = loadPublicKey();
    // The libsodium call takes no signature length and reads crypto_sign_BYTES from the pointer,
    // so a shorter buffer must be turned away first. The key's length is already ensured by
    // loadPublicKey.
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(signedText.data()),
                                       signedText.size(), key.data()) == 0;
}

}  // namespace orv::firmware
