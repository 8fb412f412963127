// JSON parser: the dialect, %-escapes, string decoding and the error messages.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <string>

#include "json/json-emitter.h"
#include "json/json-lexer.h"
#include "json/json-parser.h"
#include "json/obool.h"
#include "json/odict.h"
#include "json/ofloat.h"
#include "json/oint.h"
#include "json/olist.h"

namespace {

// The value's JSON text, or "<null>" for no value.
std::string render(OObject *value)
{
    // Gives a failed parse its own text, so that tables can list failures beside values; the
    // emitter would return an empty string for null.
    if (!value)
        return "<null>";
    OString *s = oobject_render_json(value);
    std::string text = ostring_cstr(s);
    oobject_decref(s);
    // The caller's reference is used up here. A test that still needs the value afterwards must
    // take another one first.
    oobject_decref(value);
    return text;
}

// Keeps the messages beside the value, because a null result alone does not tell a reported error
// from a silent one.
struct Parsed {
    std::string json;
    std::string errors;
};

Parsed parse(const std::string &text)
{
    // GoogleTest allows one capture of stderr at a time, so it is started and ended within this
    // function. Callers must not hold a capture of their own.
    testing::internal::CaptureStderr();
    std::string json = render(oobject_from_json(text.c_str()));
    return {json, testing::internal::GetCapturedStderr()};
}

TEST(JsonParser, Values)
{
    struct Case {
        const char *text;
        const char *json;
    };
    const Case cases[] = {
        {"{'a': 1, \"b\": [true, false]}", "{\"a\": 1, \"b\": [true, false]}"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"[[], {}, [[1]]]", "[[], {}, [[1]]]"},
        {"'single \"quoted\"'", "\"single \\\"quoted\\\"\""},
        {"\"double 'quoted'\"", "\"double 'quoted'\""},
        {"'it\\'s'", "\"it's\""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\u000C\\n\\r\\t\""},
        {"-0", "0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"99999999999999999999", "9223372036854775807"},     // saturates
        {"-99999999999999999999", "-9223372036854775808"},
        {"0.5e-3", "0.0005"},
        {"-1.5", "-1.5"},
        {"2E2", "200"},
        {"{\"k\": 1, \"k\": 2}", "{\"k\": 2}"},  // a repeated key keeps the last value
        {"  [1 , 2 ]\n", "[1, 2]"},
        {"1 2", "2"},                // the last message of the text
        {"[1, 2", "<null>"},         // unfinished
        {"[1] [", "<null>"},         // an unfinished message at the end
        {"[1] \x01", "<null>"},      // a lexical error
        {"", "<null>"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.json, c.json) << c.text;
        // This holds for the null cases too: unfinished input and lexical errors yield no value
        // and print nothing, unlike the grammar errors in ErrorMessages.
        EXPECT_EQ(p.errors, "") << c.text;
    }
}

TEST(JsonParser, FloatsBeyondTheRangeSaturateAndEmitAsJson)
{
    // Both exponents are beyond what a double can hold. The parser must settle on the largest
    // finite value of the right sign, since JSON has no way to write infinity.
    OObject *v = oobject_from_json("{'big': 1e999, 'small': -2.5E+400}");
    ODict *d = oobject_as_odict(v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ofloat_value(oobject_as_ofloat(odict_lookup(d, "big"))), DBL_MAX);
    EXPECT_EQ(ofloat_value(oobject_as_ofloat(odict_lookup(d, "small"))), -DBL_MAX);
    // render drops one reference, so this extra one keeps v valid for the release at the end.
    oobject_incref(v);
    std::string text = render(v);
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    // The emitter writes them without decimals: read back they are saturated integers.
    EXPECT_EQ(render(oobject_from_json(text.c_str())), "{\"small\": -9223372036854775808, \"big\": 9223372036854775807}");
    oobject_decref(v);
}

TEST(JsonParser, NestingBeyondTheLimitIsRefused)
{
    // nested(2) gives "[[1]]". Lists of one element have no separators, so the emitter's text
    // equals the input and can be compared directly.
    auto nested = [](int depth) {
        return std::string(size_t(depth), '[') + "1" + std::string(size_t(depth), ']');
    };
    Parsed ok = parse(nested(JSON_MAX_NESTING));
    EXPECT_EQ(ok.json, nested(JSON_MAX_NESTING));
    // One level beyond the limit fails without a message, so a caller sees only the null value.
    Parsed deep = parse(nested(JSON_MAX_NESTING + 1));
    EXPECT_EQ(deep.json, "<null>");
    EXPECT_EQ(deep.errors, "");
    // The two quotes count towards the token, which makes it two bytes longer than the limit.
    Parsed big = parse("'" + std::string(JSON_MAX_MESSAGE_SIZE, 'x') + "'");
    EXPECT_EQ(big.json, "<null>");
}

TEST(JsonParser, UnicodeEscapesDecodeToUtf8)
{
    struct Case {
        const char *text;
        std::string bytes;
    };
    // U+07FF is the last code of two bytes: its upper five bits give 0xC0 | 0x1F = 0xDF and its
    // lower six 0x80 | 0x3F = 0xBF. U+0800 is the first that needs three. In the last case the
    // escape takes exactly four digits, so the b after it stays a letter although it is also a hex
    // digit.
    const Case cases[] = {
        {"\"\\u0041\"", "A"},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u00E9\"", "\xC3\xA9"},
        {"\"\\u07FF\"", "\xDF\xBF"},
        {"\"\\u0800\"", "\xE0\xA0\x80"},
        {"\"\\uFFFF\"", "\xEF\xBF\xBF"},
        {"'a\\u0000b'", "ab"},  // code 0 adds nothing
    };
    for (const Case &c : cases) {
        OObject *v = oobject_from_json(c.text);
        ASSERT_NE(oobject_as_ostring(v), nullptr) << c.text;
        EXPECT_EQ(std::string(ostring_cstr(oobject_as_ostring(v))), c.bytes) << c.text;
        oobject_decref(v);
    }
}

TEST(JsonParser, ErrorMessages)
{
    struct Case {
        const char *text;
        const char *errors;
    };
    // An inner failure can add an outer message: in "[true, nul]" the keyword is reported first,
    // then the list reports that it got no value. The %d in a dict is itself silent, so only the
    // dict's message appears.
    const Case cases[] = {
        {"[1,]", "parse error: expecting value\n"},
        {"[,]", "parse error: expecting value\n"},
        {"[1 : 2]", "parse error: expected separator in list\n"},
        {"{\"a\": 1 : 2}", "parse error: expected separator in dict\n"},
        {"{1: 2}", "parse error: key is not a string in object\n"},
        {"{\"a\": 1,}", "parse error: key is not a string in object\n"},
        {"{\"a\" 1}", "parse error: missing : in object pair\n"},
        {"{\"a\": }", "parse error: Missing value in dict\n"},
        {"null", "parse error: invalid keyword `null'\n"},
        {"[true, nul]", "parse error: invalid keyword `nul'\nparse error: expecting value\n"},
        {"%s", ""},  // an escape without an argument list fails silently
        {"{'a': %d}", "parse error: Missing value in dict\n"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.json, "<null>") << c.text;
        EXPECT_EQ(p.errors, c.errors) << c.text;
    }
}

// A token list made by hand, as json_parse_tokens may be given one that no lexer produced.
OList *tokens_of(std::initializer_list<std::pair<int, const char *>> tokens)
{
    OList *list = olist_create();
    for (const auto &[type, text] : tokens) {
        // A token is a dictionary with its type, text and position. The positions are zero because
        // no test here looks at them.
        ODict *t = odict_create();
        odict_store_obj(t, "type", oint_create(type));
        odict_store_obj(t, "token", ostring_create_from_cstr(text));
        odict_store_obj(t, "x", oint_create(0));
        odict_store_obj(t, "y", oint_create(0));
        // The list takes over the reference to t, so releasing the list is enough to free the
        // tokens.
        olist_append_obj(list, t);
    }
    return list;
}

TEST(JsonParser, BadStringEscapesInTokens)
{
    struct Case {
        const char *token;
        const char *errors;
    };
    // The lexer refuses a bad escape before a string token exists, so these paths of the parser
    // are reached only with tokens made by hand. The last token ends right after its backslash,
    // with no character left to name the escape.
    const Case cases[] = {
        {"\"\\uZZZZ\"", "parse error: invalid hex escape sequence in string\n"},
        {"\"\\u12\"", "parse error: invalid hex escape sequence in string\n"},
        {"\"\\q\"", "parse error: invalid escape sequence in string\n"},
        {"\"\\", "parse error: invalid escape sequence in string\n"},
    };
    for (const Case &c : cases) {
        OList *tokens = tokens_of({{JSON_STRING, c.token}});
        testing::internal::CaptureStderr();
        OObject *v = json_parse_tokens(tokens, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors) << c.token;
        EXPECT_EQ(v, nullptr) << c.token;
        // The list still belongs to the caller after a failed parse and is released here.
        oobject_decref(tokens);
    }
}

TEST(JsonParser, TokenListIsLeftUnchanged)
{
    OList *tokens = tokens_of({{JSON_OPERATOR, "["}, {JSON_INTEGER, "1"}, {JSON_OPERATOR, ","},
                               {JSON_KEYWORD, "true"}, {JSON_OPERATOR, "]"}});
    // The second round would fail if the first had removed or altered tokens.
    for (int round = 0; round < 2; round++)
        EXPECT_EQ(render(json_parse_tokens(tokens, nullptr)), "[1, true]");
    size_t n = 0;
    olist_foreach(tokens, [](OObject *e, void *opaque) {
        // A count of 1 means that only the list holds the token, so the parser left no reference
        // behind.
        EXPECT_EQ(e->refcount, 1);
        ++*static_cast<size_t *>(opaque);
    }, &n);
    EXPECT_EQ(n, 5u);
    oobject_decref(tokens);
}

TEST(JsonParser, FormattedEscapesTakeTheArgumentsInOrder)
{
    OInt *passed = oint_create(77);
    // Arguments are matched to escapes in the order of the text, not of the buckets. Variadic
    // arguments are not converted to the type an escape expects, so their widths must match: hence
    // -8L for %ld and the casts for %lld and %I64d.
    OObject *v = json_parse_formatted(
        "{ 'p': %p, 'i': %i, 'd': %d, 'ld': %ld, 'lld': %lld, 'I64d': %I64d, 's': %s, 'f': %f,"
        " 'list': [%d, %s] }",
        oobject_of(passed), 5, -7, -8L, (long long)INT64_MIN, (long long)1 << 40, "text", 0.25, 3,
        "x");
    ODict *d = oobject_as_odict(v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(odict_lookup(d, "p"), oobject_of(passed));  // the reference went in
    // The count is still 1, so %p took over the caller's reference instead of adding one. The test
    // therefore never releases passed itself; that happens with v.
    EXPECT_EQ(passed->base.refcount, 1);
    // %i makes a boolean, not an integer: the argument 5 is read back as 1.
    EXPECT_EQ(odict_get_boolean(d, "i"), 1);
    EXPECT_EQ(odict_get_int64(d, "d"), -7);
    EXPECT_EQ(odict_get_int64(d, "ld"), -8);
    EXPECT_EQ(odict_get_int64(d, "lld"), INT64_MIN);
    EXPECT_EQ(odict_get_int64(d, "I64d"), int64_t(1) << 40);
    EXPECT_STREQ(odict_get_string(d, "s"), "text");
    EXPECT_EQ(ofloat_value(oobject_as_ofloat(odict_lookup(d, "f"))), 0.25);
    // The list belongs to d and render drops a reference, so without this one the dictionary would
    // be left pointing at a freed list.
    oobject_incref(odict_get_list(d, "list"));
    EXPECT_EQ(render(oobject_of(odict_get_list(d, "list"))), "[3, \"x\"]");
    oobject_decref(v);
}

TEST(JsonParser, FormattedLongLongMember)
{
    // The number needs more than 32 bits, so reading the argument at int width would change it.
    OObject *v = json_parse_formatted("{ 'n': %lld }", (long long)-1234567890123LL);
    ODict *d = oobject_as_odict(v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(odict_count(d), 1u);
    EXPECT_EQ(odict_get_int64(d, "n"), -1234567890123LL);
    oobject_decref(v);
}

}  // namespace
