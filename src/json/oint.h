// Integer value objects: a signed 64-bit number.
#pragma once

#include "json/oobject.h"

struct OInt {
    OObject base;
    int64_t value;
};

// oint.cpp
OInt *oint_create(int64_t value);
int64_t oint_value(const OInt *oi);
OInt *oobject_as_oint(OObject *obj);
