// JSON emitter.
#include "json/json-emitter.h"

#include <cstdio>
#include <cstring>

#include "json/obool.h"
#include "json/odict.h"
#include "json/ofloat.h"
#include "json/oint.h"
#include "json/olist.h"

namespace {

bool is_continuation(unsigned char b)
{
    return (b & 0x80) != 0;
}

void append_ucode(OString *out, unsigned code)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "\\u%04X", code & 0xFFFF);
    ostring_append(out, buf);
}

// Two- and three-byte sequences become \u escapes. A four-byte sequence (a code beyond 16
// bits, which one \u escape cannot hold) is copied as it is, which any JSON reader and our own
// parser take as the same UTF-8 bytes. Control characters without a short escape are written
// as \u escapes so that strict readers accept the text.
void to_json_string(const char *text, OString *out)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    ostring_append_char(out, '"');
    while (*p) {
        unsigned char b0 = p[0];
        if (b0 >= 0xF0 && is_continuation(p[1]) && is_continuation(p[2]) && is_continuation(p[3])) {
            for (int i = 0; i < 4; i++)
                ostring_append_char(out, p[i]);
            p += 4;
        } else if (b0 >= 0xE0 && is_continuation(p[1]) && is_continuation(p[2])) {
            append_ucode(out, ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else if (b0 >= 0xC0 && b0 <= 0xDF && is_continuation(p[1])) {
            append_ucode(out, ((b0 & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else {
            switch (b0) {
            case '"': ostring_append(out, "\\\""); break;
            case '\\': ostring_append(out, "\\\\"); break;
            case '\b': ostring_append(out, "\\b"); break;
            case '\n': ostring_append(out, "\\n"); break;
            case '\r': ostring_append(out, "\\r"); break;
            case '\t': ostring_append(out, "\\t"); break;
            default:
                if (b0 < 0x20)
                    append_ucode(out, b0);
                else
                    ostring_append_char(out, b0);
                break;
            }
            p++;
        }
    }
    ostring_append_char(out, '"');
}

struct ToJsonState {
    OString *out;
    bool first;
};

// The separator before every member or element but the first.
ToJsonState *to_json_next(void *opaque)
{
    ToJsonState *s = static_cast<ToJsonState *>(opaque);
    if (!s->first)
        ostring_append(s->out, ", ");
    s->first = false;
    return s;
}

void to_json_dict_entry(const char *key, OObject *value, void *opaque)
{
    ToJsonState *s = to_json_next(opaque);
    to_json_string(key, s->out);
    ostring_append(s->out, ": ");
    oobject_to_json(value, s->out);
}

void to_json_list_elem(OObject *elem, void *opaque)
{
    oobject_to_json(elem, to_json_next(opaque)->out);
}

// "%f" with the trailing zeros of the fraction removed, and its point when nothing is left.
void to_json_float(double value, OString *out)
{
    char buf[512];
    int n = snprintf(buf, sizeof(buf), "%f", value);
    if (n < 0 || size_t(n) >= sizeof(buf))
        n = int(strlen(buf));
    if (strchr(buf, '.')) {
        while (n > 0 && buf[n - 1] == '0')
            n--;
        if (n > 0 && buf[n - 1] == '.')
            n--;
        buf[n] = '\0';
    }
    ostring_append(out, buf);
}

}  // namespace

void oobject_to_json(const OObject *obj, OString *out)
{
    if (!obj)
        return;
    OObject *o = const_cast<OObject *>(obj);
    switch (oobject_type(obj)) {
    case OTYPE_OINT:
        ostring_append_int(out, oint_value(oobject_as_oint(o)));
        break;
    case OTYPE_OSTRING:
        to_json_string(ostring_cstr(oobject_as_ostring(o)), out);
        break;
    case OTYPE_ODICT: {
        ToJsonState s{out, true};
        ostring_append_char(out, '{');
        odict_foreach(oobject_as_odict(o), to_json_dict_entry, &s);
        ostring_append_char(out, '}');
        break;
    }
    case OTYPE_OLIST: {
        ToJsonState s{out, true};
        ostring_append_char(out, '[');
        olist_foreach(oobject_as_olist(o), to_json_list_elem, &s);
        ostring_append_char(out, ']');
        break;
    }
    case OTYPE_OFLOAT:
        to_json_float(ofloat_value(oobject_as_ofloat(o)), out);
        break;
    case OTYPE_OBOOL:
        ostring_append(out, obool_value(oobject_as_obool(o)) ? "true" : "false");
        break;
    default:
        // Errors and values without a kind write nothing.
        break;
    }
}

OString *oobject_render_json(const OObject *obj)
{
    OString *out = ostring_create();
    oobject_to_json(obj, out);
    return out;
}
