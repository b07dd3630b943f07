#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::core {

// Argon2id password hashes (PHC text, plus reading an older colon form) and the password policy.
// Stateless and thread-safe. Each hash or check uses about 19 MiB of memory.
class PasswordUtils {
public:
    PasswordUtils() = delete;

    // Policy rules in check order.
    enum class PolicyFailure {
        TooShort,  // "TOO_SHORT"
        TooLong,  // "TOO_LONG"
        InsufficientUppercase,  // "INSUFFICIENT_UPPERCASE"
        InsufficientLowercase,  // "INSUFFICIENT_LOWERCASE"
        InsufficientDigit,  // "INSUFFICIENT_DIGIT"
        InsufficientSpecial,  // "INSUFFICIENT_SPECIAL"
        IllegalWhitespace,  // "ILLEGAL_WHITESPACE"
    };

    static constexpr std::size_t kMinLength = 12;
    static constexpr std::size_t kMaxLength = 128;

    // "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<tag>" with a fresh 64-byte salt.
    // Throws std::invalid_argument("Password cannot be null") for an absent password.
    static std::string hashPassword(std::optional<std::string_view> password);

    // True when the password matches the stored text (current PHC form or the older colon form).
    // Throws std::invalid_argument ("Invalid hashed value" when the "$" parts are not six) for a
    // stored text that is neither form.
    static bool verifyPassword(std::string_view password, std::string_view storedHash);

    // One message per failed rule, in rule order; empty when acceptable. Never throws.
    static std::vector<std::string> validatePassword(std::string_view password);

    // The failed rules, in order (what validatePassword's messages describe).
    static std::vector<PolicyFailure> checkPolicy(std::string_view password);
    static std::string_view failureId(PolicyFailure failure) noexcept;
    static std::string_view failureMessage(PolicyFailure failure) noexcept;
};

}  // namespace orv::core
