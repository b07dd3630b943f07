/*
 * Reads a controller list request in two ways and writes each controller's items as JSON text. The
 * quick way walks the request text with a cursor and writes the outgoing text while reading,
 * giving up at the first thing outside the plain form. The general way takes a parsed value and
 * keeps the items as records, which can be compacted into the same written form later. Both
 * payload methods therefore look for written text first and use the records only without it.
 */
#include "controllers/fanout/ApiV2ControllerListRequest.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include "controllers/fanout/ControllerListBody.hpp"
#include "core/JsonObjectReader.hpp"

namespace orv::controllers {

namespace json = boost::json;
using Item = ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO;

namespace {

Item itemFromJson(const json::value& v) {
    core::JsonObjectReader r(v, "ApiV2ControllerWithPayloadDTO");
    Item item;
    item.hostname = r.string("hostname");
    if (const json::array* data = r.array("data")) {
        std::vector<std::optional<LightDataItem>> list;
        list.reserve(data->size());
        for (const auto& e : *data) {
            if (e.is_null()) list.emplace_back(std::nullopt);
            else list.emplace_back(LightDataItem::fromJson(e));
        }
        // An empty array gives an empty list, not an absent one, so the payload becomes [] rather
        // than nothing.
        item.data = std::move(list);
    }
    r.finish();
    return item;
}

}  // namespace

std::optional<ControllerPayload> Item::getPayload() const {
    // Once only the text is left, the value is parsed back from it, anew at each call.
    if (written) return ControllerPayload(json::parse(written->body));
    if (!data) return std::nullopt;
    json::array a;
    a.reserve(data->size());
    for (const auto& e : *data) {
        if (e) a.emplace_back(e->toJson());
        else a.emplace_back(nullptr);
    }
    return ControllerPayload(json::value(std::move(a)));
}

std::shared_ptr<const HttpJsonHelper::SerializedPayload> Item::serializedPayload() const {
    // Hands out the shared text itself, so repeated calls on a compact item neither copy nor write
    // anything.
    if (written) return written;
    if (!data) return nullptr;
    HttpJsonHelper::SerializedPayload p;
    p.contentType = HttpJsonHelper::kApplicationJson;
    // A guess of 24 bytes per item plus two brackets: 10 items reserve 242 bytes, and longer items
    // just make the string grow.
    p.body.reserve(2 + data->size() * 24);
    p.body += '[';
    for (std::size_t k = 0; k < data->size(); ++k) {
        if (k) p.body += ',';
        if (const auto& e = (*data)[k]) e->appendJson(p.body);
        else p.body += "null";
    }
    p.body += ']';
    return std::make_shared<const HttpJsonHelper::SerializedPayload>(std::move(p));
}

namespace {

// A cursor over the text of a plain request; every step answers false where the text leaves
// the plain form (or is not JSON at all), and the caller gives up.
class PlainReader {
public:
    // Keeps a view only: the text must outlive the reader and every view that text() hands out.
    explicit PlainReader(std::string_view text) : s_(text) {}

    bool atEnd() {
        blanks();
        return i_ == s_.size();
    }
    // On a mismatch only blanks have been consumed, so the caller may go on to try another
    // character at the same place.
    bool take(char c) {
        blanks();
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool peek(char c) {
        blanks();
        return i_ < s_.size() && s_[i_] == c;
    }
    // A text of printable ASCII without escapes.
    bool text(std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = i_;
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                out = s_.substr(start, i_ - start);
                ++i_;
                return true;
            }
            // Multi-byte UTF-8 characters consist of bytes from 0x80 up, so a text holding é ends
            // the plain form here.
            if (c < 0x20 || c >= 0x7F || c == '\\') return false;
            ++i_;
        }
        return false;
    }
    // A JSON integer in the 32-bit range, not followed by a fraction or an exponent.
    bool int32(std::int32_t& out) {
        blanks();
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
        // JSON allows no leading zeros: 07 fails here, while a lone 0 passes.
        if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
        if (s_[start] == '-' && s_[i_] == '0') return false;  // -0 is left to the parser
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
        std::int64_t v = 0;
        const auto r = std::from_chars(s_.data() + start, s_.data() + i_, v);
        // A number too large for 64 bits is an error here; 3000000000 fits 64 bits and is turned
        // down by the 32-bit check that follows.
        if (r.ec != std::errc() || r.ptr != s_.data() + i_) return false;
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
        out = static_cast<std::int32_t>(v);
        return true;
    }
    // "key": — the member's name and its colon.
    bool key(std::string_view& out) { return text(out) && take(':'); }

private:
    void blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    std::string_view s_;
    std::size_t i_ = 0;
};

// `each` reads one element; an empty list is fine.
template <typename Each>
bool plainList(PlainReader& r, Each each) {
    if (!r.take('[')) return false;
    if (r.take(']')) return true;
    do {
        // After a comma another element must follow, so a trailing comma as in [1,] fails here.
        if (!each()) return false;
    } while (r.take(','));
    return r.take(']');
}

// `member` reads the value of one known name; unknown and repeated names end the plain form.
template <typename Member>
bool plainObject(PlainReader& r, std::initializer_list<std::string_view> names, Member member) {
    if (!r.take('{')) return false;
    if (r.take('}')) return true;
    // One bit per name, in list order: for i, c, f, fit the bits are 1, 2, 4, 8, so a second f
    // finds bit 4 already set and fails. The list may hold no more names than an unsigned has
    // bits.
    unsigned seen = 0;
    do {
        std::string_view name;
        if (!r.key(name)) return false;
        unsigned bit = 1;
        bool known = false;
        for (std::string_view n : names) {
            if (n == name) {
                known = true;
                break;
            }
            bit <<= 1;
        }
        if (!known || (seen & bit)) return false;
        seen |= bit;
        if (!member(name)) return false;
    } while (r.take(','));
    return r.take('}');
}

// One item, written to `out` as it goes on the wire; its texts are read in place.
bool plainLight(PlainReader& r, std::string& out) {
    std::int32_t i = 0;
    std::optional<std::string_view> c, f;
    std::optional<std::int32_t> fit;
    const bool plain = plainObject(r, {"i", "c", "f", "fit"}, [&](std::string_view name) {
        std::string_view t;
        if (name == "i") return r.int32(i);
        if (name == "fit") {
            std::int32_t v = 0;
            if (!r.int32(v)) return false;
            fit = v;
            return true;
        }
        if (!r.text(t)) return false;
        (name == "c" ? c : f) = t;
        return true;
    });
    // Written only after the closing brace, so members may arrive in any order and a broken item
    // adds nothing to the text. A missing i is passed on as 0, the other missing members as
    // absent. The views still point into the request text, which is enough since they are used up
    // here.
    if (plain) LightDataItem::appendJson(out, i, c, f, fit);
    return plain;
}

bool plainItem(PlainReader& r, Item& item) {
    return plainObject(r, {"hostname", "data"}, [&](std::string_view name) {
        if (name == "hostname") {
            std::string_view t;
            if (!r.text(t)) return false;
            item.hostname.emplace(t);
            return true;
        }
        HttpJsonHelper::SerializedPayload written;
        written.contentType = HttpJsonHelper::kApplicationJson;
        written.body += '[';
        bool first = true;
        const bool plain = plainList(r, [&] {
            // The comma goes in before the element is read; if that read fails, the whole buffer
            // is dropped with it.
            if (!first) written.body += ',';
            first = false;
            return plainLight(r, written.body);
        });
        if (!plain) return false;
        written.body += ']';
        written.body.shrink_to_fit();  // held for the whole fan-out: no slack
        item.written = std::make_shared<const HttpJsonHelper::SerializedPayload>(std::move(written));
        return true;
    });
}

}  // namespace

std::optional<ApiV2ControllerListRequest> ApiV2ControllerListRequest::readPlain(std::string_view text) {
    PlainReader r(text);
    ApiV2ControllerListRequest req;
    const bool plain = plainObject(r, {"controllers"}, [&](std::string_view) {
        auto& items = req.controllers.emplace();
        // Sized from the text but capped at 128 entries, so that a long text reserves little up
        // front: 800 bytes give 51 entries, 4000 bytes give 128.
        items.reserve(std::min<std::size_t>(128, text.size() / 16 + 1));
        // Each entry is created in the list before it is read and filled in place; when reading
        // fails, the half-filled request is discarded as a whole.
        return plainList(r, [&] { return plainItem(r, items.emplace_back().emplace()); });
    });
    // Anything but blanks after the closing brace refuses the text. An empty object {} passes,
    // with the controller list left absent.
    if (!plain || !r.atEnd()) return std::nullopt;
    return req;
}

void ApiV2ControllerListRequest::compact() {
    if (!controllers) return;
    for (auto& item : *controllers) {
        // Items without records are skipped, so a second call changes nothing and items from
        // readPlain stay as they are.
        if (!item || !item->data) continue;
        // The text has to be made before the records are released, because it is written from
        // them.
        item->written = item->serializedPayload();
        item->data.reset();
    }
}

ApiV2ControllerListRequest ApiV2ControllerListRequest::fromJson(const json::value& v) {
    core::JsonObjectReader r(v, "ApiV2ControllerListRequest");
    ApiV2ControllerListRequest req;
    req.controllers = ControllerListBody<Item>::read(r, itemFromJson);
    r.finish();
    return req;
}

std::vector<platform::ConstraintViolation> ApiV2ControllerListRequest::validate() const {
    return ControllerListBody<Item>::validate(controllers);
}

}  // namespace orv::controllers
