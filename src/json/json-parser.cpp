// JSON parser: recursive descent over one message's tokens, and the text entry points that run
// a streamer over a whole text.
#include "json/json-parser.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cutils.h"
#include "json/obool.h"
#include "json/odict.h"
#include "json/ofloat.h"
#include "json/oint.h"
#include "json/ostring.h"

namespace {

// Every alternative starts at the caller's position and only a successful one moves it, so a
// failed alternative consumes nothing. The tokens are borrowed from the message list.
struct JsonParserContext {
    // Filled by collect_token in list order without taking references, so the list must outlive
    // the parse.
    std::vector<ODict *> tokens;
    size_t pos;
    // A pointer, so that each escape advances the same argument list; null turns the escapes off.
    va_list *ap;
};

__attribute__((format(printf, 1, 2))) void parse_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_line(stderr, "parse error: ", fmt, ap);
    va_end(ap);
}

ODict *token_at(const JsonParserContext &ctxt, size_t pos)
{
    return pos < ctxt.tokens.size() ? ctxt.tokens[pos] : nullptr;
}

int token_get_type(const ODict *token)
{
    return int(odict_get_int64(token, "type"));
}

const char *token_get_text(const ODict *token)
{
    return odict_get_string(token, "token");
}

bool token_is_operator(const ODict *token, char op)
{
    if (!token || token_get_type(token) != JSON_OPERATOR)
        return false;
    const char *text = token_get_text(token);
    return text[0] == op && text[1] == '\0';
}

bool token_is_keyword(const ODict *token, const char *word)
{
    return token && token_get_type(token) == JSON_KEYWORD && strcmp(token_get_text(token), word) == 0;
}

// Takes a code of up to 16 bits, as four hex digits give. 0xE9 becomes the bytes C3 A9: 0xC0 | 3,
// then 0x80 | 0x29.
void append_utf8(OString *out, unsigned code)
{
    // A zero code is dropped, since a NUL in the middle would cut the text for anyone who reads it
    // as a C string.
    if (code == 0)
        return;
    if (code < 0x80) {
        ostring_append_char(out, int(code));
    } else if (code < 0x800) {
        ostring_append_char(out, int(0xC0 | (code >> 6)));
        ostring_append_char(out, int(0x80 | (code & 0x3F)));
    } else {
        ostring_append_char(out, int(0xE0 | (code >> 12)));
        ostring_append_char(out, int(0x80 | ((code >> 6) & 0x3F)));
        ostring_append_char(out, int(0x80 | (code & 0x3F)));
    }
}

// Decodes a string token: its first character is the quote, and the text runs to the end of
// the token or to the same quote (the other quote character is ordinary).
OString *parse_string(const char *text)
{
    OString *out = ostring_create();
    const char quote = text[0];
    const char *p = text + 1;
    while (*p && *p != quote) {
        if (*p != '\\') {
            ostring_append_char(out, *p++);
            continue;
        }
        p++;
        switch (*p) {
        case '"': case '\'': case '\\': case '/':
            ostring_append_char(out, *p);
            p++;
            break;
        case 'b': ostring_append_char(out, '\b'); p++; break;
        case 'f': ostring_append_char(out, '\f'); p++; break;
        case 'n': ostring_append_char(out, '\n'); p++; break;
        case 'r': ostring_append_char(out, '\r'); p++; break;
        case 't': ostring_append_char(out, '\t'); p++; break;
        case 'u': {
            p++;
            unsigned code = 0;
            for (int i = 0; i < 4; i++, p++) {
                int v = hex_digit_value(*p);
                if (v < 0) {
                    parse_error("invalid hex escape sequence in string");
                    oobject_decref(out);
                    return nullptr;
                }
                // Each digit shifts the earlier ones up by four bits: 0, 0, E, 9 build 0x00E9.
                code = (code << 4) | unsigned(v);
            }
            append_utf8(out, code);
            break;
        }
        default:
            parse_error("invalid escape sequence in string");
            oobject_decref(out);
            return nullptr;
        }
    }
    return out;
}

// Declared early because pairs and elements recurse into it. For lists from the streamer,
// JSON_MAX_NESTING bounds the depth.
OObject *parse_value(JsonParserContext &ctxt, size_t &pos);

// A pair stored into dict, or false.
bool parse_pair(JsonParserContext &ctxt, size_t &pos, ODict *dict)
{
    size_t p = pos;
    // The key goes through parse_value like any other value, so %s can supply one when arguments
    // are given. In {1: 2} the key parses as an integer and is then refused by the string test.
    OObject *key = parse_value(ctxt, p);
    OString *key_string = oobject_as_ostring(key);
    if (!key_string) {
        parse_error("key is not a string in object");
        oobject_decref(key);
        return false;
    }
    if (!token_is_operator(token_at(ctxt, p), ':')) {
        parse_error("missing : in object pair");
        oobject_decref(key);
        return false;
    }
    p++;
    OObject *value = parse_value(ctxt, p);
    if (!value) {
        parse_error("Missing value in dict");
        oobject_decref(key);
        return false;
    }
    // The dictionary takes over value, so it is not released here. key_string is key itself under
    // its string type, so key may go only after its text has been read.
    odict_store_obj(dict, ostring_cstr(key_string), value);
    oobject_decref(key);
    pos = p;
    return true;
}

// open, then either close at once, or elements separated by "," up to close. parse_elem
// consumes one element and prints its own message when it fails.
template <typename ParseElem>
bool parse_sequence(JsonParserContext &ctxt, size_t &pos, char open, char close,
                    const char *separator_error, ParseElem parse_elem)
{
    size_t p = pos;
    if (!token_is_operator(token_at(ctxt, p), open))
        return false;
    p++;
    if (!token_is_operator(token_at(ctxt, p), close)) {
        if (!parse_elem(p))
            return false;
        // At the end of the tokens neither operator test matches, so an unclosed sequence stops
        // with the separator error. After a comma an element is required, so [1,] fails.
        while (!token_is_operator(token_at(ctxt, p), close)) {
            if (!token_is_operator(token_at(ctxt, p), ',')) {
                parse_error("%s", separator_error);
                return false;
            }
            p++;
            if (!parse_elem(p))
                return false;
        }
    }
    pos = p + 1;
    return true;
}

OObject *parse_object(JsonParserContext &ctxt, size_t &pos)
{
    // Tested before anything is created, since parse_value tries this alternative first for
    // numbers and strings too.
    if (!token_is_operator(token_at(ctxt, pos), '{'))
        return nullptr;
    ODict *dict = odict_create();
    auto pair = [&](size_t &p) { return parse_pair(ctxt, p, dict); };
    if (parse_sequence(ctxt, pos, '{', '}', "expected separator in dict", pair))
        return oobject_of(dict);
    // Pairs stored before the failure go with the dictionary.
    oobject_decref(dict);
    return nullptr;
}

OObject *parse_array(JsonParserContext &ctxt, size_t &pos)
{
    if (!token_is_operator(token_at(ctxt, pos), '['))
        return nullptr;
    OList *list = olist_create();
    auto element = [&](size_t &p) {
        OObject *elem = parse_value(ctxt, p);
        if (!elem) {
            parse_error("expecting value");
            return false;
        }
        olist_append_obj(list, elem);
        return true;
    };
    if (parse_sequence(ctxt, pos, '[', ']', "expected separator in list", element))
        return oobject_of(list);
    oobject_decref(list);
    return nullptr;
}

OObject *parse_escape(JsonParserContext &ctxt, size_t &pos)
{
    ODict *token = token_at(ctxt, pos);
    // Without an argument list an escape token matches no alternative, so its message yields no
    // value.
    if (!ctxt.ap || !token || token_get_type(token) != JSON_ESCAPE)
        return nullptr;
    const char *text = token_get_text(token);
    // A reference and not a copy: each va_arg must advance the list for the escapes after it. The
    // types must match what the caller passed: int for %i and %d, long for %ld, long long for %lld
    // and %I64d.
    va_list &ap = *ctxt.ap;
    OObject *value;
    // No reference is added for %p: the caller's own one goes into the result.
    if (strcmp(text, "%p") == 0)
        value = va_arg(ap, OObject *);
    else if (strcmp(text, "%i") == 0)
        value = oobject_of(obool_create(va_arg(ap, int)));
    else if (strcmp(text, "%d") == 0)
        value = oobject_of(oint_create(va_arg(ap, int)));
    else if (strcmp(text, "%ld") == 0)
        value = oobject_of(oint_create(va_arg(ap, long)));
    else if (strcmp(text, "%lld") == 0 || strcmp(text, "%I64d") == 0)
        value = oobject_of(oint_create(va_arg(ap, long long)));
    else if (strcmp(text, "%s") == 0)
        value = oobject_of(ostring_create_from_cstr(va_arg(ap, const char *)));
    else if (strcmp(text, "%f") == 0)
        value = oobject_of(ofloat_create(va_arg(ap, double)));
    else
        return nullptr;
    // A null %p argument counts as no value, so it cannot be stored in a dictionary or list.
    if (value)
        pos++;
    return value;
}

// The lexer passes on any run of lower-case letters as a keyword; all but true and false are
// refused here, null among them.
OObject *parse_keyword(JsonParserContext &ctxt, size_t &pos)
{
    ODict *token = token_at(ctxt, pos);
    if (!token || token_get_type(token) != JSON_KEYWORD)
        return nullptr;
    OObject *value;
    if (token_is_keyword(token, "true")) {
        value = oobject_of(obool_create(1));
    } else if (token_is_keyword(token, "false")) {
        value = oobject_of(obool_create(0));
    } else {
        parse_error("invalid keyword `%s'", token_get_text(token));
        return nullptr;
    }
    pos++;
    return value;
}

OObject *parse_literal(JsonParserContext &ctxt, size_t &pos)
{
    ODict *token = token_at(ctxt, pos);
    if (!token)
        return nullptr;
    const char *text = token_get_text(token);
    OObject *value;
    switch (token_get_type(token)) {
    case JSON_STRING:
        value = oobject_of(parse_string(text));
        break;
    case JSON_INTEGER:
        // strtoll saturates at the 64-bit limits.
        value = oobject_of(oint_create(strtoll(text, nullptr, 10)));
        break;
    case JSON_FLOAT: {
        // Like integers, floats saturate: an infinity would be emitted as "inf", which no
        // JSON reader takes.
        double d = strtod(text, nullptr);
        // 1e999 is read as infinity and stored as DBL_MAX.
        value = oobject_of(ofloat_create(std::clamp(d, -DBL_MAX, DBL_MAX)));
        break;
    }
    default:
        return nullptr;
    }
    if (value)
        pos++;
    return value;
}

// Each alternative first tests the type of the token at pos, and no two accept the same one, so a
// failed object is not tried again as something else. A failure inside nested values prints a
// message at each level: [[1 2]] gives the separator error for the inner list, then "expecting
// value" for the outer one.
OObject *parse_value(JsonParserContext &ctxt, size_t &pos)
{
    OObject *value = parse_object(ctxt, pos);
    if (!value)
        value = parse_array(ctxt, pos);
    if (!value)
        value = parse_escape(ctxt, pos);
    if (!value)
        value = parse_keyword(ctxt, pos);
    if (!value)
        value = parse_literal(ctxt, pos);
    return value;
}

void collect_token(OObject *elem, void *opaque)
{
    ODict *token = oobject_as_odict(elem);
    ORVA_ASSERT(token != nullptr);
    static_cast<JsonParserContext *>(opaque)->tokens.push_back(token);
}

}  // namespace

// An empty list gives null. Strings are decoded into new objects, so the result does not refer to
// the tokens and the list may be released afterwards.
OObject *json_parse_tokens(const OList *tokens, va_list *ap)
{
    JsonParserContext ctxt{{}, 0, ap};
    olist_foreach(tokens, collect_token, &ctxt);
    size_t pos = 0;
    return parse_value(ctxt, pos);
}

// The step back from the member to its owner is valid only for a streamer that sits inside a
// JsonParseState.
void json_parse_callback(JsonStreamer *streamer, OList *tokens)
{
    JsonParseState *s = reinterpret_cast<JsonParseState *>(reinterpret_cast<char *>(streamer) -
                                                           offsetof(JsonParseState, streamer));
    // A later message replaces the earlier one: the text "1 2" gives 2, and a last message that
    // fails to parse gives null.
    oobject_decref(s->result);
    s->result = json_parse_tokens(tokens, s->ap);
}

OObject *oobject_from_jsonv(const char *text, va_list *ap)
{
    JsonParseState s;
    s.ap = ap;
    s.result = nullptr;
    json_streamer_init(&s.streamer, json_parse_callback);
    int ret = json_streamer_feed(&s.streamer, text, strlen(text));
    // The last token may still wait for the byte after it: without the flush, the text "42" would
    // give no value.
    if (ret == 0)
        ret = json_streamer_flush(&s.streamer);
    // An unfinished message at the end means the text is not one complete value.
    if (ret < 0 || !olist_is_empty(s.streamer.tokens)) {
        // A message completed before the error is dropped too, so a good start does not hide a bad
        // end.
        oobject_decref(s.result);
        s.result = nullptr;
    }
    // Must follow the test above, because it sets streamer.tokens to null.
    json_streamer_destroy(&s.streamer);
    return s.result;
}

OObject *oobject_from_json(const char *text)
{
    return oobject_from_jsonv(text, nullptr);
}

OObject *json_parse_formatted(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // ap is a local va_list, so &ap is a va_list * even where va_list is an array type, which as a
    // parameter would have decayed to a pointer.
    OObject *value = oobject_from_jsonv(format, &ap);
    va_end(ap);
    return value;
}
