// Floating-point value objects: a double.
#pragma once

#include "json/oobject.h"

struct OFloat {
    OObject base;
    double value;
};

// ofloat.cpp
OFloat *ofloat_create(double value);
double ofloat_value(const OFloat *of);
OFloat *oobject_as_ofloat(OObject *obj);
