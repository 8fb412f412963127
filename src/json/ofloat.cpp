// Floating-point value objects.
#include "json/ofloat.h"

// Wraps a double in a reference-counted record that owns no other memory, so creation fills one
// field and destruction frees the record alone.
static void ofloat_destroy_obj(OObject *obj)
{
    oobject_free_plain(obj, OTYPE_OFLOAT);
}

static const OType ofloat_type = {OTYPE_OFLOAT, ofloat_destroy_obj};

OFloat *ofloat_create(double value)
{
    OFloat *of = oobject_new<OFloat>(&ofloat_type);
    of->value = value;
    return of;
}

double ofloat_value(const OFloat *of)
{
    return of->value;
}

OFloat *oobject_as_ofloat(OObject *obj)
{
    return oobject_downcast<OFloat>(obj, OTYPE_OFLOAT);
}
