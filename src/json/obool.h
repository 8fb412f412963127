// Boolean value objects: an int, 0 false and nonzero true.
#pragma once

#include "json/oobject.h"

struct OBool {
    OObject base;
    int value;
};

// obool.cpp
OBool *obool_create(int value);
int obool_value(const OBool *ob);
OBool *oobject_as_obool(OObject *obj);
