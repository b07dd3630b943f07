/*
 * Reads typed members out of one JSON object and reports the members nobody asked for. Each getter
 * goes through mark(), which remembers the key and looks it up, then checks the type and converts
 * the value. finish() compares the object's members with the remembered keys, so it belongs after
 * the last getter. The reader holds only a reference to the object, which must outlive both the
 * reader and the pointers it hands out.
 */
#include "core/JsonObjectReader.hpp"

#include <algorithm>

#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::core {
namespace json = boost::json;

namespace {
const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.core.JsonMapperCustomizer");
    return l;
}
// Runs in the constructor's initialiser list, so a value of another type throws before obj_ is
// bound.
const json::object& asObject(const json::value& v, std::string_view typeName) {
    if (!v.is_object()) throw JsonTypeException("expected a JSON object for " + std::string(typeName));
    return v.get_object();
}
}  // namespace

JsonObjectReader::JsonObjectReader(const json::value& v, std::string_view typeName)
    : obj_(asObject(v, typeName)), typeName_(typeName) {}

// The key is remembered even when the member is absent or its type is then refused. Keys are
// stored once, so repeated reads do not lengthen the search.
const json::value* JsonObjectReader::mark(std::string_view key) {
    if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
    return obj_.if_contains(key);
}

// Testing for presence counts as asking, so finish() will not report the member.
bool JsonObjectReader::has(std::string_view key) { return mark(key) != nullptr; }

const json::value* JsonObjectReader::raw(std::string_view key) { return mark(key); }

std::optional<std::string> JsonObjectReader::string(std::string_view key) {
    const json::value* v = mark(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw JsonTypeException("expected a string for '" + std::string(key) + "'");
    return std::string(v->get_string());
}

std::optional<bool> JsonObjectReader::boolean(std::string_view key) {
    const json::value* v = mark(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_bool()) throw JsonTypeException("expected a boolean for '" + std::string(key) + "'");
    return v->get_bool();
}

std::optional<std::int64_t> JsonObjectReader::integer(std::string_view key) {
    const json::value* v = mark(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) {
        // 9223372036854775808 is refused here; the cast below would turn it into a negative
        // number.
        if (v->get_uint64() > static_cast<std::uint64_t>(INT64_MAX))
            throw JsonTypeException("number out of range for '" + std::string(key) + "'");
        return static_cast<std::int64_t>(v->get_uint64());
    }
    if (v->is_double()) {
        double d = v->get_double();
        if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -9.2e18 && d < 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    throw JsonTypeException("expected an integer for '" + std::string(key) + "'");
}

std::optional<double> JsonObjectReader::number(std::string_view key) {
    const json::value* v = mark(key);
    if (!v || v->is_null()) return std::nullopt;
    // Accepts integers too; beyond 2^53 they may be rounded to the nearest double.
    if (v->is_number()) return v->to_number<double>();
    throw JsonTypeException("expected a number for '" + std::string(key) + "'");
}

const json::object* JsonObjectReader::object(std::string_view key) {
    const json::value* v = mark(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) throw JsonTypeException("expected an object for '" + std::string(key) + "'");
    // Points into the bound object, so nothing is copied.
    return &v->get_object();
}

const json::array* JsonObjectReader::array(std::string_view key) {
    const json::value* v = mark(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) throw JsonTypeException("expected an array for '" + std::string(key) + "'");
    return &v->get_array();
}

std::optional<std::vector<std::string>> JsonObjectReader::stringList(std::string_view key) {
    // array() marks the key and handles absence, null and wrong types. An empty array gives an
    // empty list, not nullopt.
    const json::array* a = array(key);
    if (!a) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
        // One element of another type, null included, rejects the whole list.
        if (!e.is_string()) throw JsonTypeException("expected strings in '" + std::string(key) + "'");
        out.emplace_back(e.get_string());
    }
    return out;
}

void JsonObjectReader::finish() {
    if (finished_) return;
    // Set before the loop, so a second call logs nothing, even if other keys have been read in
    // between.
    finished_ = true;
    for (const auto& kv : obj_) {
        std::string_view k = kv.key();
        if (std::find(known_.begin(), known_.end(), k) == known_.end())
            log().error("[Config] Unknown property '{}' in {}", platform::LogSanitizer::escapeControl(k), typeName_);
    }
}

}  // namespace orv::core
