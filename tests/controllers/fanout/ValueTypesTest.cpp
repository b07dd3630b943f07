/*
 * Pins the small values that controller commands are built from and answered with: their exact
 * text, their equality and how they treat absent, null and out-of-range input. Nothing is sent
 * over a network and the tests share no state. Where a result can be reached in two ways, by text
 * read or written directly and by a JSON tree, both are run on the same input and must agree. The
 * tree is the reference in those tests, so a change to a direct reader or writer has to keep its
 * bytes or values.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "controllers/client/CharsetDecoder.hpp"
#include "controllers/client/CommandExchange.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/client/HttpJsonHelper.hpp"
#include "controllers/fanout/ApiV2ControllerListRequest.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/BroadcastResponseDTO.hpp"
#include "controllers/fanout/LightDataItem.hpp"

namespace orv::controllers {
namespace {

namespace json = boost::json;

// The type held by the payload decides the content type, not the look of the text: an int32 of 128
// goes out as plain text, while a JSON number 128 has the same three characters but is marked as
// JSON.
TEST(HttpJsonHelperTest, SerializeChoosesTextOrJson) {
    using SP = HttpJsonHelper::SerializedPayload;
    EXPECT_EQ(HttpJsonHelper::serialize(ControllerPayload(std::string("1.2.3;4"))),
              (SP{"1.2.3;4", "text/plain; charset=UTF-8"}));
    EXPECT_EQ(HttpJsonHelper::serialize(ControllerPayload(std::int32_t{128})), (SP{"128", "text/plain; charset=UTF-8"}));
    EXPECT_EQ(HttpJsonHelper::serialize(ControllerPayload(json::value(std::int64_t{128}))),
              (SP{"128", "application/json; charset=UTF-8"}));
    EXPECT_EQ(HttpJsonHelper::serialize(ControllerPayload(json::value(true))),
              (SP{"true", "application/json; charset=UTF-8"}));
    // An absent payload passed here is written as the JSON text null; it is not an empty body.
    EXPECT_EQ(HttpJsonHelper::serialize(std::nullopt), (SP{"null", "application/json; charset=UTF-8"}));
    EXPECT_EQ(HttpJsonHelper::serialize(ControllerPayload(json::value(json::object{{"brightness", 5}}))),
              (SP{R"({"brightness":5})", "application/json; charset=UTF-8"}));
    EXPECT_EQ((SP{"a", "b"}).toString(), "SerializedPayload[body=a, contentType=b]");
}

TEST(HttpJsonHelperTest, ExtractHeaderTakesFirstInAnyCase) {
    ControllerHttpAnswer a;
    // The stored name differs in case from the one asked for, and X-TTD occurs twice to show that
    // the earlier value wins.
    a.headers = {{"x-fwversion", "2.1.0"}, {"X-TTD", "first"}, {"X-TTD", "second"}};
    EXPECT_EQ(HttpJsonHelper::extractHeader(a, "X-FWVersion"), "2.1.0");
    EXPECT_EQ(HttpJsonHelper::extractHeader(a, "X-TTD"), "first");
    // A missing header gives no value, which callers can tell from a header with an empty value.
    EXPECT_EQ(HttpJsonHelper::extractHeader(a, "X-HWVersion"), std::nullopt);
}

TEST(ControllerResponseTest, TextFormAndEquality) {
    // Status 0 marks a controller that gave no HTTP answer. FanOut::buildBroadcastResponse turns
    // such a response into a TIMEOUT entry.
    auto r = ControllerResponse::failure("10.0.0.5", 42);
    EXPECT_EQ(r.toString(),
              "ControllerResponse[ip=10.0.0.5, status=0, body=null, durationMs=42, fw=null, hw=null, ttd=null, headers={}]");
    ControllerResponse a{"1.2.3.4", 200, "OK", 5, "2.0.0", "hw", "t", {{"X-A", "1"}}};
    ControllerResponse b = a;
    EXPECT_EQ(a, b);
    // Only the header map changes, which shows that equality covers it too.
    b.headers["X-B"] = "2";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.toString(),
              "ControllerResponse[ip=1.2.3.4, status=200, body=OK, durationMs=5, fw=2.0.0, hw=hw, ttd=t, headers={X-A=1}]");
}

TEST(ControllerTargetTest, IdentityOnly) {
    // Checked at compile time: adding an equality operator to the target stops this file from
    // building.
    static_assert(!std::equality_comparable<ControllerTarget>);
    ControllerTarget t;
    t.address = "10.0.0.1";
    // carrying() returns a target with the same address and a body already serialized, and leaves
    // the one it was called on without a body, as the last check shows.
    auto a = t.carrying(ControllerPayload(std::string("x")));
    auto b = t.carrying(ControllerPayload(std::string("x")));
    ASSERT_TRUE(a.body);
    // Equal payloads still get separate bodies here, one for each call. Sharing a body between
    // controllers is therefore up to the code that resolves a request.
    EXPECT_NE(a.body.get(), b.body.get());
    EXPECT_EQ(a.address, "10.0.0.1");
    EXPECT_EQ(*a.body, (HttpJsonHelper::SerializedPayload{"x", "text/plain; charset=UTF-8"}));
    EXPECT_FALSE(t.body);
}

TEST(ConnectionPoolStatsTest, TextForm) {
    // The values are positional: leased, available, pending, max. Swapping members of the struct
    // would still compile, and the text form below would catch it.
    HttpClientProvider::ConnectionPoolStats s{1, 0, 0, 100};
    EXPECT_EQ(s.toString(), "ConnectionPoolStats[leased=1, available=0, pending=0, max=100]");
    EXPECT_EQ(s, (HttpClientProvider::ConnectionPoolStats{1, 0, 0, 100}));
    EXPECT_NE(s, (HttpClientProvider::ConnectionPoolStats{1, 1, 0, 100}));
}

TEST(LightDataItemTest, WrittenInOrderWithoutAbsentMembers) {
    LightDataItem a;
    a.i = 1;
    a.c = "*";
    EXPECT_EQ(a.toString(), R"({"i":1,"c":"*"})");
    // Members arrive in another order and with an unknown one among them. They are written back in
    // the fixed order i, c, f, fit, and the unknown member is gone.
    LightDataItem b = LightDataItem::fromJson(json::parse(R"({"fit":3,"f":"x","c":"#fff","i":7,"extra":{"n":[1]}})"));
    EXPECT_EQ(b.toString(), R"({"i":7,"c":"#fff","f":"x","fit":3})");
    LightDataItem c = LightDataItem::fromJson(json::parse(R"({"f":null})"));
    // A null member counts as absent and is not written, but i has no absent state: it starts at 0
    // and is written even when the input lacks it.
    EXPECT_EQ(c.toString(), R"({"i":0})");
    // 4294967296 is 2^32, and cutting it down to 32 bits would give 0, a valid index. It has to be
    // refused rather than wrapped.
    EXPECT_THROW(LightDataItem::fromJson(json::parse(R"({"i":4294967296})")), std::exception);
    EXPECT_THROW(LightDataItem::fromJson(json::parse(R"({"c":5})")), std::exception);
}

// The items written straight to text are byte for byte what the serializer makes of the value,
// for every text the serializer escapes and every number form.
TEST(LightDataItemTest, WrittenTextEqualsSerializedValue) {
    using Item = ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO;
    // Covers quotes, backslashes, control characters with and without a short escape, the slash
    // and DEL, and UTF-8 sequences of two, three and four bytes.
    const std::vector<std::string> texts = {"",
                                            "FF8800",
                                            "say \"hi\"",
                                            "back\\slash",
                                            "tab\there",
                                            "nl\n",
                                            std::string("\x01\x1f\x7f", 3),
                                            "caf\xc3\xa9 \xe2\x82\xac",
                                            "\b\f\r",
                                            "/slash/",
                                            "\xf0\x9f\x92\xa1"};
    // Starts with the two edge lists, one with no items and one with a single null item; each text
    // then adds one more list.
    std::vector<std::vector<std::optional<LightDataItem>>> lists = {{}, {std::nullopt}};
    for (const auto& t : texts) {
        LightDataItem a;
        // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
        // a plain minus sign would apply to a wider type.
        a.i = -2147483647 - 1;
        a.c = t;
        LightDataItem b;
        b.i = 2147483647;
        b.f = t;
        b.fit = -1;
        LightDataItem c;
        c.c = t;
        c.f = t;
        c.fit = 0;
        // Puts a null between filled items and a default item at the end, so the separators are
        // checked around each kind.
        lists.push_back({a, std::nullopt, b, c, LightDataItem{}});
    }
    for (const auto& list : lists) {
        Item item;
        item.data = list;
        const auto written = item.serializedPayload();
        ASSERT_TRUE(written);
        // Compares the content type along with the body, as both belong to the serialized payload.
        EXPECT_EQ(*written, HttpJsonHelper::serialize(item.getPayload()));
        // Read back, the text is the value the item gives.
        EXPECT_EQ(std::optional<ControllerPayload>(json::parse(written->body)), item.getPayload());
    }
    // An item whose data was never set gives no payload at all, whereas the empty list above gives
    // one.
    EXPECT_FALSE(Item{}.serializedPayload());
}

// Plain items and items that need the full reader read to the same values.
TEST(LightDataItemTest, ReadsEveryMemberForm) {
    struct Case {
        const char* in;
        const char* written;  // nullptr: refused
    };
    // Both ends of the 32-bit range are accepted and the next value beyond each is refused. A
    // whole number written as 2.0 is read as 2, but the string "1" is not converted. Null members
    // read as absent, so a null i gives 0.
    const Case cases[] = {
        {R"({"i":3,"c":"FF8800"})", R"({"i":3,"c":"FF8800"})"},
        {R"({})", R"({"i":0})"},
        {R"({"i":-2147483648,"fit":2147483647})", R"({"i":-2147483648,"fit":2147483647})"},
        {R"({"i":2.0,"c":"x"})", R"({"i":2,"c":"x"})"},
        {R"({"i":null,"c":null,"f":"y","fit":null})", R"({"i":0,"f":"y"})"},
        {R"({"c":"a","i":1,"f":"b","fit":4,"more":1})", R"({"i":1,"c":"a","f":"b","fit":4})"},
        {R"({"i":2147483648})", nullptr},
        {R"({"fit":-2147483649})", nullptr},
        {R"({"i":"1"})", nullptr},
        {R"({"f":[]})", nullptr},
        {R"([1])", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        if (c.written) EXPECT_EQ(LightDataItem::fromJson(json::parse(c.in)).toString(), c.written);
        else EXPECT_THROW(LightDataItem::fromJson(json::parse(c.in)), std::exception);
    }
}

TEST(BroadcastResponseDTOTest, MembersInOrderAndNullsWritten) {
    BroadcastResponseDTO dto;
    // In order: total, success, failed, timeout, durationMs.
    dto.summary = {3, 1, 1, 1, 77};
    using R = BroadcastResponseDTO::ControllerResult;
    dto.controllers.push_back(R::success("a", "ETH", 200, json::value(nullptr), 10));
    // The factory supplies the fixed error text itself, and an unknown hostname or connectivity is
    // written as null, not left out.
    dto.controllers.push_back(R::timeout(std::nullopt, std::nullopt, 20));
    // For an error httpStatus stays null; the code is found only inside the error text.
    dto.controllers.push_back(R::errorResult("c", "WIFI", "HTTP 500: boom", 30));
    EXPECT_EQ(
        json::serialize(dto.toJson()),
        R"({"summary":{"total":3,"success":1,"failed":1,"timeout":1,"durationMs":77},"controllers":[)"
        R"({"hostname":"a","connectivity":"ETH","status":"SUCCESS","httpStatus":200,"response":null,"error":null,"durationMs":10},)"
        R"({"hostname":null,"connectivity":null,"status":"TIMEOUT","httpStatus":null,"response":null,"error":"Request timeout","durationMs":20},)"
        R"({"hostname":"c","connectivity":"WIFI","status":"ERROR","httpStatus":null,"response":null,"error":"HTTP 500: boom","durationMs":30}]})");
    // With no entries the list is still written, as an empty array, so a client can read it
    // without checking for the member.
    EXPECT_EQ(json::serialize(BroadcastResponseDTO{}.toJson()),
              R"({"summary":{"total":0,"success":0,"failed":0,"timeout":0,"durationMs":0},"controllers":[]})");
}

// A plain request read from the text is the request the tree gives; anything off the plain
// form (or not JSON) is left to the parser.
TEST(ApiV2ControllerListRequestTest, PlainTextReadsAsTheTreeDoes) {
    using Request = ApiV2ControllerListRequest;
    // Compares two requests by what they would send. Presence is compared before anything is
    // dereferenced, at the level of the list, the entry and the payload.
    auto same = [](const Request& a, const Request& b) {
        if (a.controllers.has_value() != b.controllers.has_value()) return false;
        if (!a.controllers) return true;
        if (a.controllers->size() != b.controllers->size()) return false;
        for (std::size_t k = 0; k < a.controllers->size(); ++k) {
            const auto& x = (*a.controllers)[k];
            const auto& y = (*b.controllers)[k];
            if (x.has_value() != y.has_value()) return false;
            // The line above made sure that both are alike, so here both are absent and there is
            // nothing further to compare.
            if (!x) continue;
            // The plain reader writes the items as they go out; the tree gives them as values.
            const auto wx = x->serializedPayload();
            const auto wy = y->serializedPayload();
            // The negations turn each optional into a plain yes or no, so the test reads as one
            // present and the other not. After that, wx being set implies that wy is set too, and
            // both can be dereferenced.
            if (x->hostname != y->hostname || !wx != !wy || (wx && *wx != *wy)) return false;
        }
        return true;
    };
    // The plain form allows JSON white space anywhere between tokens, members in any order, absent
    // members, empty arrays and the full 32-bit range. A blank hostname is also read without
    // complaint, since refusing it is the job of the later validation.
    const std::vector<std::string> plain = {
        R"({"controllers":[{"hostname":"a","data":[{"i":1,"c":"FF8800"}]}]})",
        " \t\r\n{ \"controllers\" : [ { \"data\" : [ { \"fit\" : -3 , \"f\" : \"x y\" , \"i\" : -2147483648 } ] , "
        "\"hostname\" : \"b\" } ] } \n",
        R"({"controllers":[{"hostname":"a"},{"hostname":"b","data":[]},{"data":[{}]},{}]})",
        R"({"controllers":[{"hostname":"a","data":[{"i":2147483647,"c":"","f":"~!#$%&'()*+,-./:;<=>?@[]^_`{|}"}]}]})",
        R"({"controllers":[]})",
        R"({})",
        R"({"controllers":[{"hostname":"  ","data":[{"i":0}]}]})",
    };
    // Several of these are valid requests, such as the one with i given as 1.0. No result from the
    // plain reader therefore means that it does not decide, not that the request is bad. The last
    // one ends in a form feed, which C counts as white space but JSON does not.
    const std::vector<std::string> other = {
        R"({"controllers":[{"hostname":"a","extra":1}]})",  // unknown member
        R"({"controllers":[{"hostname":"a","hostname":"b"}]})",  // repeated member
        R"({"controllers":[{"hostname":"a","data":[{"i":1,"i":2}]}]})",
        R"({"controllers":[{"hostname":"caf\u00e9"}]})",  // escape
        "{\"controllers\":[{\"hostname\":\"caf\xc3\xa9\"}]}",  // not ASCII
        R"({"controllers":[{"hostname":"a\"b"}]})",
        R"({"controllers":[{"hostname":"a","data":[{"i":1.0}]}]})",  // not an integer
        R"({"controllers":[{"hostname":"a","data":[{"i":1e2}]}]})",
        R"({"controllers":[{"hostname":"a","data":[{"i":-0}]}]})",
        R"({"controllers":[{"hostname":"a","data":[{"i":01}]}]})",  // not JSON
        R"({"controllers":[{"hostname":"a","data":[{"i":2147483648}]}]})",  // out of range
        R"({"controllers":[{"hostname":"a","data":[null]}]})",  // nulls
        R"({"controllers":[null]})",
        R"({"controllers":null})",
        R"({"controllers":[{"hostname":null}]})",
        R"({"controllers":[{"hostname":"a","data":[{"c":null}]}]})",
        R"({"controllers":[{"hostname":1}]})",  // wrong types
        R"({"controllers":[{"hostname":"a","data":{}}]})",
        R"({"controllers":[{"hostname":"a","data":[{"c":5}]}]})",
        R"({"controllers":[{"hostname":"a"}]} x)",  // not JSON
        R"({"controllers":[{"hostname":"a"},]})",
        R"({"controllers":[{"hostname":"a"}])",
        R"([{"hostname":"a"}])",
        R"(null)",
        "",
        "{\"controllers\":[{\"hostname\":\"a\x01\"}]}",
        "{\"controllers\":[{\"hostname\":\"a\"}]}\f",
    };
    for (const auto& text : plain) {
        SCOPED_TRACE(text);
        const auto read = Request::readPlain(text);
        // Stops here on failure, because the next line dereferences the result.
        ASSERT_TRUE(read);
        EXPECT_TRUE(same(*read, Request::fromJson(json::parse(text))));
    }
    for (const auto& text : other) {
        SCOPED_TRACE(text);
        // There is no comparison with the tree in this loop, as json::parse would throw on the
        // texts that are not JSON.
        EXPECT_FALSE(Request::readPlain(text));
    }
}

// The reply text written directly is what the serializer makes of the tree, for answers of every
// JSON kind and texts the serializer escapes.
TEST(BroadcastResponseDTOTest, TextEqualsSerializedTree) {
    using R = BroadcastResponseDTO::ControllerResult;
    BroadcastResponseDTO dto;
    // The counts make no sense together on purpose: they test how the numbers are written, with a
    // negative value, the largest 32-bit value and the smallest 64-bit one. The writer does not
    // check that they add up.
    dto.summary = {-1, 2147483647, 0, 7, -9223372036854775807LL - 1};
    const std::vector<std::string> texts = {"", "OK", "say \"hi\"", "a\\b", "line\nbreak\t\x01", "caf\xc3\xa9", "\x7f/"};
    // Sends each text through hostname, connectivity, response and error, so escaping is checked
    // in each place where a string can stand.
    for (const auto& t : texts) {
        dto.controllers.push_back(R::success(t, t, 200, json::value(t), 1));
        dto.controllers.push_back(R::errorResult(t, std::nullopt, "HTTP 404: " + t, 9223372036854775807LL));
    }
    // Among the numbers, 18446744073709551615 is the largest unsigned 64-bit value and does not
    // fit the signed type, so the parser holds it as another kind of number than -3. The fractions
    // and 1e300 are held as doubles.
    for (const char* answer : {"null", "true", "-0.5", "1e300", "18446744073709551615", "-3", "[1,{\"k\":\"v\\n\"}]",
                               "{\"needsReboot\":false,\"a\":[]}", "\"quoted \\\" text\""})
        dto.controllers.push_back(R::success("h", "ETH", 299, json::parse(answer), 5));
    // An absent response, next to the JSON null in the list above; the direct writer has to treat
    // each of them as the tree does.
    dto.controllers.push_back(R::success("h", "ETH", 200, std::nullopt, 0));
    dto.controllers.push_back(R::timeout(std::nullopt, std::nullopt, 20));
    EXPECT_EQ(dto.toJsonText(), json::serialize(dto.toJson()));
    EXPECT_EQ(BroadcastResponseDTO{}.toJsonText(), json::serialize(BroadcastResponseDTO{}.toJson()));
}

TEST(ApiV2ServiceStaticsTest, ParseJsonOrRaw) {
    EXPECT_EQ(ApiV2Service::parseJsonOrRaw(std::nullopt), std::nullopt);
    // An empty body counts as no body, while the text null is a value that is present and holds
    // JSON null. Text that does not parse is kept as a string instead of being an error.
    EXPECT_EQ(ApiV2Service::parseJsonOrRaw(""), std::nullopt);
    EXPECT_EQ(ApiV2Service::parseJsonOrRaw("null"), json::value(nullptr));
    EXPECT_EQ(ApiV2Service::parseJsonOrRaw("OK"), json::value("OK"));
    EXPECT_EQ(ApiV2Service::parseJsonOrRaw(R"({"a":[1,2]})"), json::parse(R"({"a":[1,2]})"));
}

// The connectivity of an address is which of its entry's addresses it is, after normalising.
TEST(ControllerResolverTest, ConnectivityOfAnAddress) {
    core::ConfigDTO dto;
    core::ConfigDTO::ControllerSpec spec;
    spec.hostname = "a";
    spec.ethIp = "10.0.0.1";
    spec.wifiIp = "10.0.0.2";
    dto.controllers = std::vector<core::ConfigDTO::ControllerSpec>{spec};
    const auto registry = std::make_shared<const core::ConfigSnapshot>(std::make_shared<const core::ConfigDTO>(dto));
    // A default configuration, to show that a lookup without a matching entry gives an empty
    // result and does not throw.
    const auto empty = std::make_shared<const core::ConfigSnapshot>(std::make_shared<const core::ConfigDTO>());
    const struct {
        std::shared_ptr<const core::ConfigSnapshot> snapshot;
        const char* address;
        std::optional<std::string> connectivity;
    } rows[] = {
        {registry, "10.0.0.1", "ETH"},        {registry, " 10.0.0.2:80", "WIFI"}, {registry, "10.0.0.3", std::nullopt},
        {registry, "nonsense", std::nullopt}, {empty, "10.0.0.1", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto t = ControllerResolver::resolveAddress(row.snapshot, row.address);
        EXPECT_EQ(t.connectivity, row.connectivity) << row.address;
        // Hostname and connectivity come from the same match, so either both are known or neither
        // is.
        EXPECT_EQ(t.hostname(), row.connectivity ? std::optional<std::string>("a") : std::nullopt) << row.address;
    }
}

TEST(CharsetDecoderTest, DecodesByContentType) {
    struct Case {
        std::string bytes;
        std::optional<std::string> contentType;
        std::string text;
    };
    // Without a charset the bytes are read as UTF-8, except for the two form types, where the
    // single byte E9 gives é as in ISO-8859-1. Byte 80 is the euro sign only in windows-1252,
    // which shows that the named charset is used. Bad UTF-8 becomes U+FFFD: one for a sequence cut
    // off at the end, but three for the encoded surrogate ED A0 80, one per byte. An unknown
    // charset name does not throw.
    const Case cases[] = {
        {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
        {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "application/x-www-form-urlencoded", "caf\xC3\xA9"},
        {"caf\xE9", "multipart/form-data; boundary=x", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "text/plain; charset=\"utf-8\"", "caf\xC3\xA9"},
        {"\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
        {"a\xFF"
         "b",
         "text/plain",
         "a\xEF\xBF\xBD"
         "b"},
        {"a\xE2\x82", std::nullopt, "a\xEF\xBF\xBD"},
        {"\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ok", "text/plain; charset=no-such-charset", "ok"},
    };
    // The content type is passed as a view into the string held by the case, which stays alive for
    // the whole call.
    for (const auto& c : cases)
        EXPECT_EQ(
            CharsetDecoder::decode(c.bytes, c.contentType ? std::optional<std::string_view>(*c.contentType) : std::nullopt),
            c.text)
            << c.contentType.value_or("(none)");
}

}  // namespace
}  // namespace orv::controllers
