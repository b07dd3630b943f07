/*
 * Hashes a file with SHA-256, checks detached Ed25519 signatures, and converts between bytes and
 * hexadecimal text. The members are static and keep no state of their own; those that use
 * libsodium pass through initSodium first. Digests leave as lower-case hex so that a caller can
 * compare them as text, while keys and signatures come in as the raw bytes hexToBytes produces.
 */
#include "selfupdate/ReleaseVerifier.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orv::selfupdate {

namespace {
// The function-local static runs sodium_init once, even when several threads arrive together. A
// failed result is kept, so later calls throw too.
void initSodium() {
    static const int ok = sodium_init();
    if (ok < 0) throw std::runtime_error("libsodium could not be initialised");
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string ReleaseVerifier::sha256Hex(const std::filesystem::path& file) {
    initSodium();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(file.string() + ": " + std::strerror(errno));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> block(65536);
    // The last block is usually short: read then sets eofbit and failbit, yet gcount still holds
    // bytes that must be hashed.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = in.gcount();
        if (n > 0)
            crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                      static_cast<unsigned long long>(n));
    }
    // End of file also ends the loop, so badbit is what tells a read error from a complete file.
    if (in.bad()) throw std::runtime_error(file.string() + ": read failed");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hex(digest, sizeof digest);
}

std::string ReleaseVerifier::hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first: 0xa7 gives 'a', then '7'.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

std::vector<unsigned char> ReleaseVerifier::hexToBytes(std::string_view text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("Invalid hex string");
    std::vector<unsigned char> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("Invalid hex character");
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

bool ReleaseVerifier::isValidPublicKey(const std::vector<unsigned char>& key) {
    initSodium();
    return key.size() == crypto_sign_PUBLICKEYBYTES && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool ReleaseVerifier::verify(const std::vector<unsigned char>& key, std::string_view message,
                             const std::vector<unsigned char>& signature) {
    initSodium();
    // libsodium takes bare pointers and reads fixed lengths, so both sizes must be tested before
    // the call.
    if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

}  // namespace orv::selfupdate
