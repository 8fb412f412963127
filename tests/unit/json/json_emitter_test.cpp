// JSON emitter: numbers, string escapes, member order and the kinds that write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "json/json-emitter.h"
#include "json/obool.h"
#include "json/odict.h"
#include "json/oerror.h"
#include "json/ofloat.h"
#include "json/oint.h"
#include "json/olist.h"

namespace {

// Builds small object trees, renders them to JSON and compares the exact text, byte for byte. The
// tests hand each tree to json_of, which gives up the caller's reference as it renders, so a tree
// must not be used after that call. Containers are filled through the store and append calls and
// then released as a whole through their root. The expected texts fix the number format, the
// escapes and the member order, which comes from the dictionary's buckets.
std::string json_of(OObject *value)
{
    OString *s = oobject_render_json(value);
    std::string text = ostring_cstr(s);
    oobject_decref(s);
    // Scalars passes nullptr, so the release has to accept null just as the rendering does.
    oobject_decref(value);
    return text;
}

TEST(JsonEmitter, FloatsLoseTrailingZeros)
{
    struct Case {
        double value;
        const char *json;
    };
    // The texts fit six decimals with trailing zeros, and then a bare point, removed: 1e-6 is
    // still 0.000001, while 1e-7 rounds to 0.000000 and ends as 0. Stripping must stop at the
    // point, or 100 would shrink to 1.
    const Case cases[] = {
        {100.0, "100"}, {0.0, "0"},     {-1.5, "-1.5"},       {1.5, "1.5"},
        {2.0, "2"},     {0.25, "0.25"}, {123.456, "123.456"}, {1e-6, "0.000001"},
        {1e-7, "0"},    {-0.5, "-0.5"}, {1e15, "1000000000000000"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_of(oobject_of(ofloat_create(c.value))), c.json) << c.value;
}

TEST(JsonEmitter, Scalars)
{
    // INT64_MIN has no positive counterpart in 64 bits, so code that negates before printing
    // digits would overflow here.
    EXPECT_EQ(json_of(oobject_of(oint_create(INT64_MIN))), "-9223372036854775808");
    EXPECT_EQ(json_of(oobject_of(oint_create(0))), "0");
    EXPECT_EQ(json_of(oobject_of(obool_create(1))), "true");
    EXPECT_EQ(json_of(oobject_of(obool_create(0))), "false");
    EXPECT_EQ(json_of(oobject_of(oerror_new())), "");
    EXPECT_EQ(json_of(nullptr), "");
}

TEST(JsonEmitter, StringEscapes)
{
    struct Case {
        std::string bytes;
        const char *json;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"\"\\/", "\"\\\"\\\\/\""},
        {"\b\n\r\t", "\"\\b\\n\\r\\t\""},
        {"\x01\x0c\x1f\x7f", "\"\\u0001\\u000C\\u001F\x7f\""},
        {"\xC3\xA9", "\"\\u00E9\""},                // two bytes
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\\u65E5\\u672C\""},  // three bytes each
        {"\xEF\xBF\xBF", "\"\\uFFFF\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // four bytes are copied
        {"\x80x", "\"\x80x\""},                     // a stray continuation byte is copied
        {"\xC3x", "\"\xC3x\""},                     // a lead byte without its continuation
        {"\xE6\x97x", "\"\xE6\x97x\""},             // a cut three-byte sequence is copied
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_of(oobject_of(ostring_create_from_cstr(c.bytes.c_str()))), c.json) << c.json;
}

TEST(JsonEmitter, ContainersAndMemberOrder)
{
    ODict *d = odict_create();
    odict_store_obj(d, "data", odict_create());
    odict_store_obj(d, "class", ostring_create_from_cstr("GenericError"));
    OList *l = olist_create();
    olist_append_obj(l, oint_create(1));
    olist_append_obj(l, olist_create());
    olist_append_obj(l, ofloat_create(2.5));
    odict_store_obj(d, "list", l);
    // Buckets: "list" 81, "class" 211, "data" 505.
    ASSERT_EQ(odict_bucket("list"), 81u);
    EXPECT_EQ(json_of(oobject_of(d)),
              "{\"list\": [1, [], 2.5], \"class\": \"GenericError\", \"data\": {}}");
}

TEST(JsonEmitter, MemberOrderFollowsTheBucketsNotInsertion)
{
    // Keys stored in opposite orders write the same text.
    const char *keys[] = {"execute", "arguments", "id", "return", "timestamp", "event", "seconds",
                          "microseconds", "desc", "error"};
    ODict *forward = odict_create(), *backward = odict_create();
    for (size_t i = 0; i < std::size(keys); i++) {
        odict_store_obj(forward, keys[i], oint_create(int64_t(i)));
        // With ten keys, round 0 stores keys[0] forward and keys[9] backward. The value is the
        // key's own index in both, so only the order of insertion differs.
        size_t j = std::size(keys) - 1 - i;
        odict_store_obj(backward, keys[j], oint_create(int64_t(j)));
    }
    std::string a = json_of(oobject_of(forward)), b = json_of(oobject_of(backward));
    EXPECT_EQ(a, b);
    size_t last = 0;
    unsigned last_bucket = 0;
    // Members appear in bucket order.
    std::vector<std::pair<unsigned, std::string>> sorted;
    for (const char *k : keys)
        sorted.emplace_back(odict_bucket(k), k);
    std::sort(sorted.begin(), sorted.end());
    for (const auto &[bucket, key] : sorted) {
        // The quotes are part of the search, so "seconds" is not found inside "microseconds".
        size_t at = a.find("\"" + key + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, last) << key;
        EXPECT_GE(bucket, last_bucket);
        last = at;
        last_bucket = bucket;
    }
}

}  // namespace
