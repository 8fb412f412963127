// String value objects: an owned, always NUL-terminated byte buffer that grows by doubling.
#pragma once

#include "json/oobject.h"

struct OString {
    OObject base;
    char *string;    // capacity + 1 bytes, NUL after the last byte
    size_t length;   // bytes before the NUL
    size_t capacity;
};

// ostring.cpp
OString *ostring_create();
OString *ostring_create_from_cstr(const char *text);
OString *ostring_create_from_substr(const char *text, int start, int end);
void ostring_append(OString *os, const char *text);
void ostring_append_char(OString *os, int c);
void ostring_append_int(OString *os, int64_t value);
const char *ostring_cstr(const OString *os);
OString *oobject_as_ostring(OObject *obj);
