// String value objects.
#include "json/ostring.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/cutils.h"

// Stores text in a separately allocated buffer that the string record owns. Creation sizes the
// buffer exactly, the append functions all pass through one routine that grows it when needed, and
// the buffer ends in a NUL after each operation. A pointer from the accessor is borrowed and may
// go stale at the next append.
static void ostring_destroy_obj(OObject *obj);

static const OType ostring_type = {OTYPE_OSTRING, ostring_destroy_obj};

static OString *ostring_alloc(size_t capacity)
{
    OString *os = oobject_new<OString>(&ostring_type);
    // The extra byte holds the NUL, which capacity does not count.
    os->string = static_cast<char *>(mem_alloc(capacity + 1));
    os->length = 0;
    os->capacity = capacity;
    os->string[0] = '\0';
    return os;
}

OString *ostring_create()
{
    return ostring_alloc(0);
}

static OString *ostring_from_bytes(const char *bytes, size_t n)
{
    OString *os = ostring_alloc(n);
    memcpy(os->string, bytes, n);
    os->string[n] = '\0';
    os->length = n;
    return os;
}

OString *ostring_create_from_cstr(const char *text)
{
    return ostring_from_bytes(text, strlen(text));
}

// The characters from index start to index end, both included.
OString *ostring_create_from_substr(const char *text, int start, int end)
{
    // An end one below start is allowed and gives an empty string.
    ORVA_ASSERT(start >= 0 && end >= start - 1);
    return ostring_from_bytes(text + start, size_t(end - start + 1));
}

static void ostring_append_bytes(OString *os, const char *bytes, size_t n)
{
    if (os->capacity < os->length + n) {
        // Doubling the sum leaves room for later appends: adding 3 bytes to an empty string gives
        // capacity 6, and 4 more then give 2 * (6 + 4) = 20. The source bytes must not lie in this
        // buffer, since growing may move it.
        os->capacity = 2 * (os->capacity + n);
        os->string = static_cast<char *>(mem_realloc(os->string, os->capacity + 1));
    }
    memcpy(os->string + os->length, bytes, n);
    os->length += n;
    os->string[os->length] = '\0';
}

void ostring_append(OString *os, const char *text)
{
    ostring_append_bytes(os, text, strlen(text));
}

void ostring_append_char(OString *os, int c)
{
    char ch = char(c);
    ostring_append_bytes(os, &ch, 1);
}

void ostring_append_int(OString *os, int64_t value)
{
    // The longest 64-bit value takes 20 characters with its sign, so 32 bytes suffice.
    char num[32];
    snprintf(num, sizeof(num), "%" PRId64, value);
    ostring_append(os, num);
}

const char *ostring_cstr(const OString *os)
{
    return os->string;
}

OString *oobject_as_ostring(OObject *obj)
{
    return oobject_downcast<OString>(obj, OTYPE_OSTRING);
}

static void ostring_destroy_obj(OObject *obj)
{
    ORVA_ASSERT(obj != nullptr);
    OString *os = oobject_as_ostring(obj);
    ORVA_ASSERT(os != nullptr);
    mem_free(os->string);
    mem_free(os);
}
