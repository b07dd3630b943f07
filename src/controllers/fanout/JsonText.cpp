/*
 * Appends JSON text to a caller's string and checks whether given text already has the form the
 * serializer writes. The optional and the value overload pass strings on to the string_view one,
 * which writes plain text itself and leaves the rest to Boost.JSON. The check is a recursive
 * descent with one cursor and one depth counter over the text; it builds no values and keeps only
 * views of member names. A step moves the cursor past what it accepts, and a failed value ends the
 * whole reading, so cursor and depth are not put back.
 */
#include "controllers/fanout/JsonText.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>

namespace orv::controllers {

void JsonText::appendString(std::string& out, std::string_view s) {
    // Plain text goes as it is; anything the serializer escapes is left to the serializer.
    for (const unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\') {
            // Nothing is appended before this point, so the serializer writes the whole string,
            // quotes included, and no half-written text stays in front of it.
            out += boost::json::serialize(boost::json::string_view(s));
            return;
        }
    out += '"';
    out += s;
    out += '"';
}

void JsonText::appendString(std::string& out, const std::optional<std::string>& s) {
    if (s) appendString(out, std::string_view(*s));
    else out += "null";
}

void JsonText::appendValue(std::string& out, const boost::json::value& v) {
    if (const auto* s = v.if_string()) appendString(out, std::string_view(*s));
    else out += boost::json::serialize(v);
}

namespace {

// A reader of the compact form only; every step answers false where the text leaves it.
class CompactReader {
public:
    explicit CompactReader(std::string_view text) : s_(text) {}

    // The end check refuses anything after the value: "1 " stops at index 1 of 2 and is not whole.
    bool whole() { return value() && i_ == s_.size(); }

private:
    static constexpr int kMaxDepth = 16;
    static constexpr std::size_t kMaxDigits = 18;  // always an int64, written back the same

    bool value() {
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '{':
                return object();
            case '[':
                return array();
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    bool literal(std::string_view word) {
        // substr cuts at the end of the text, so a shortened word such as "tru" is compared as it
        // is and fails.
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool number() {
        const std::size_t start = i_;
        if (peek('-')) ++i_;
        const std::size_t digits = i_;
        // At least one digit must follow the optional minus. Since number() is the default case of
        // value(), a blank, a stray ']' or any other unexpected character is refused here too.
        if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
        if (s_[i_] == '0') {
            ++i_;
            if (s_[start] == '-') return false;  // "-0" is written back as 0
        } else {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        // The sign is not counted, so a minus with 18 digits still passes.
        if (i_ - digits > kMaxDigits) return false;
        // After a leading zero only that zero is consumed, so the digit test catches "01": the
        // cursor stands on the 1.
        return !(peek('.') || peek('e') || peek('E') || (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'));
    }

    bool string() {
        ++i_;  // the opening quote
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                const char e = s_[i_];
                if (e != '"' && e != '\\' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
                // Steps over the escaped character as well, or the quote in \" would end the
                // string.
                ++i_;
                continue;
            }
            if (c < 0x80) {
                ++i_;
                continue;
            }
            if (!utf8()) return false;
        }
        return false;
    }

    // One multi-byte UTF-8 sequence, strictly: no overlong form, no surrogate, not above U+10FFFF.
    bool utf8() {
        // Past the end this gives 0, which lies in none of the ranges below, so a sequence cut off
        // by the end of the text fails without a separate length check.
        auto at = [&](std::size_t k) { return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u; };
        auto tail = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
        const unsigned c = at(0);
        std::size_t length = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = tail(at(1)) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // The second byte has narrower limits for some lead bytes: E0 80 80 is overlong and
            // fails at A0, ED A0 80 is the surrogate U+D800 and fails at 9F.
            const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned hi = c == 0xED ? 0x9F : 0xBF;
            length = at(1) >= lo && at(1) <= hi && tail(at(2)) ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
            length = at(1) >= lo && at(1) <= hi && tail(at(2)) && tail(at(3)) ? 4 : 0;
        }
        i_ += length;
        return length != 0;
    }

    bool array() {
        // Sixteen open brackets pass and the seventeenth fails, which also bounds the recursion.
        // Arrays and objects share the counter, and close() lowers it again.
        if (++depth_ > kMaxDepth) return false;
        ++i_;
        // The empty array is taken here because the loop demands a value first; for the same
        // reason "[1,]" fails.
        if (peek(']')) return close();
        do {
            if (!value()) return false;
        } while (take(','));
        return peek(']') && close();
    }

    bool object() {
        if (++depth_ > kMaxDepth) return false;
        ++i_;
        if (peek('}')) return close();
        // Member names as written: the form has one spelling per name, so equal text is equal
        // name. A name twice is not the form: the parser keeps one of them.
        std::array<std::string_view, 8> few;
        // Up to eight names are compared as they arrive, without allocating. From the ninth on
        // they are only gathered, and duplicates among them or with the first eight are found by
        // the sort at the end.
        std::size_t count = 0;
        std::vector<std::string_view> many;
        do {
            const std::size_t start = i_;
            if (!peek('"') || !string()) return false;
            const std::string_view name = s_.substr(start, i_ - start);
            if (count < few.size()) {
                for (std::size_t k = 0; k < count; ++k)
                    if (few[k] == name) return false;
                few[count++] = name;
            } else {
                many.push_back(name);
            }
            if (!take(':') || !value()) return false;
        } while (take(','));
        if (!peek('}')) return false;
        if (!many.empty()) {
            // `many` has entries only once `few` is full, so all eight slots hold real names here.
            many.insert(many.end(), few.begin(), few.end());
            std::sort(many.begin(), many.end());
            if (std::adjacent_find(many.begin(), many.end()) != many.end()) return false;
        }
        return close();
    }

    bool close() {
        ++i_;
        --depth_;
        return true;
    }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

}  // namespace

bool JsonText::isCompact(std::string_view text) { return CompactReader(text).whole(); }

}  // namespace orv::controllers
