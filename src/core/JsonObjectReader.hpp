#pragma once
#include <boost/container/small_vector.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/HttpException.hpp"

namespace orv::core {

// A JSON value of the wrong type for the field being read ("expected string for 'hostname'").
class JsonTypeException : public platform::BadRequestException {
public:
    using platform::BadRequestException::BadRequestException;
};

// Binds one JSON object to one of the bridge's types. Every member the type asks for is
// marked as known; finish() logs each other member at ERROR as
// "[Config] Unknown property '<name>' in <TypeName>" (file order) and skips it.
// Getters return nothing for an absent member and for JSON null; a wrong type throws.
class JsonObjectReader {
public:
    // Throws JsonTypeException when v is not an object.
    JsonObjectReader(const boost::json::value& v, std::string_view typeName);

    bool has(std::string_view key);  // present (null counts as present)
    const boost::json::value* raw(std::string_view key);  // null when absent
    std::optional<std::string> string(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<std::int64_t> integer(std::string_view key);  // accepts integral doubles
    std::optional<double> number(std::string_view key);
    const boost::json::object* object(std::string_view key);
    const boost::json::array* array(std::string_view key);
    std::optional<std::vector<std::string>> stringList(std::string_view key);

    // Logs the members nobody asked for. Safe to call more than once.
    void finish();

    const boost::json::object& json() const { return obj_; }

private:
    const boost::json::value* mark(std::string_view key);
    const boost::json::object& obj_;
    std::string typeName_;
    // The members asked for: a handful per type, kept in place, so a search is a few compares
    // and reading a small object allocates nothing here.
    boost::container::small_vector<std::string, 8> known_;
    bool finished_ = false;
};

}  // namespace orv::core
