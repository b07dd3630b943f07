#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace orv::core {

// What a load does with a member that is absent, or present but failing its check.
enum class ConfigFill { Keep, Fill, FillQuietly };

// Which states of a member in the file make the store re-save the file (bits, combined).
enum ConfigResave : unsigned {
    kResaveNever = 0,
    kResaveWhenAbsent = 1,
    kResaveWhenNull = 2,
    kResaveAtDefault = 4,
    kResaveWhenInvalid = 8,
};

// One configuration value of a section: its name in the file, its default, what a load does
// without it, whether the file keeps it at its default, its check and its re-save rule.
// T is the member's type; D the type its default is spelt in (text as string_view).
template <typename Section, typename T, typename D = T>
struct ConfigKey {
    std::string_view name;
    std::optional<T> Section::*member;
    D defaultValue;
    ConfigFill fill;
    bool writtenAtDefault;
    unsigned resave;
    bool (*check)(const T&) = nullptr;

    T defaultOf() const { return T(defaultValue); }
    bool passes(const T& v) const { return !check || check(v); }
    bool isDefault(const std::optional<T>& v) const { return v && *v == defaultOf(); }

    // The value read at run time: the stored one when present and passing its check, else the default.
    T get(const Section& s) const {
        const auto& v = s.*member;
        return v && passes(*v) ? *v : defaultOf();
    }
    T get(const std::optional<Section>& s) const { return s ? get(*s) : defaultOf(); }

    // Load: sets the default where the member is absent or fails its check. True when it did
    // and the change should be logged.
    bool fillIn(Section& s) const {
        auto& v = s.*member;
        if (fill == ConfigFill::Keep || (v && passes(*v))) return false;
        v = defaultOf();
        return fill == ConfigFill::Fill;
    }
    // Save: leaves out a member at its default unless the file keeps it.
    void compact(Section& s) const {
        if (!writtenAtDefault && isDefault(s.*member)) (s.*member).reset();
    }
    // Whether the member's state in the parsed section asks for a re-save.
    bool wantsResave(const boost::json::object& o) const {
        const boost::json::value* v = o.if_contains(name);
        if (!v) return resave & kResaveWhenAbsent;
        if (v->is_null()) return resave & kResaveWhenNull;
        const std::optional<T> t = fromJson(*v);
        if ((resave & kResaveAtDefault) && t && *t == defaultOf()) return true;
        return (resave & kResaveWhenInvalid) && t && !passes(*t);
    }

private:
    // The file's value as T for the re-save rule: integers of any JSON number kind (texts and
    // other kinds read as 0), booleans and texts only of their own kind.
    static std::optional<T> fromJson(const boost::json::value& v) {
        if constexpr (std::is_same_v<T, bool>) {
            if (v.is_bool()) return v.get_bool();
            return std::nullopt;
        } else if constexpr (std::is_integral_v<T>) {
            // Clamped to T: a number outside it fails the load before this rule is asked.
            constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
            constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
            if (v.is_int64())
                return static_cast<T>(
                    std::clamp<std::int64_t>(v.get_int64(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
            if (v.is_uint64())
                return static_cast<T>(
                    std::min<std::uint64_t>(v.get_uint64(), static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
            if (v.is_double()) return static_cast<T>(std::clamp(v.get_double(), lo, hi));
            return T(0);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (v.is_string()) return std::string(v.get_string());
            return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
};

}  // namespace orv::core
