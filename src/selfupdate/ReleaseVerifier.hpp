#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::selfupdate {

// SHA-256 and Ed25519 (RFC 8032, pure) on libsodium, with the hexadecimal forms of the manifest.
class ReleaseVerifier {
public:
    ReleaseVerifier() = delete;

    // Lower-case hex of the file's digest, read in blocks of 65536 bytes; throws on I/O errors.
    static std::string sha256Hex(const std::filesystem::path& file);
    static std::string hex(const unsigned char* bytes, std::size_t n);
    // std::invalid_argument "Invalid hex string" (odd length) or "Invalid hex character".
    static std::vector<unsigned char> hexToBytes(std::string_view text);
    // Whether 32 bytes are an Ed25519 public key that can verify anything.
    static bool isValidPublicKey(const std::vector<unsigned char>& key);
    // False for a signature that is not 64 bytes or does not verify.
    static bool verify(const std::vector<unsigned char>& key, std::string_view message,
                       const std::vector<unsigned char>& signature);
};

}  // namespace orv::selfupdate
