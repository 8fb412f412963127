// Integer value objects.
#include "json/oint.h"

// Wraps a signed 64-bit integer in a reference-counted record without further allocations, so
// destroying it means checking its kind and freeing it.
static void oint_destroy_obj(OObject *obj)
{
    oobject_free_plain(obj, OTYPE_OINT);
}

static const OType oint_type = {OTYPE_OINT, oint_destroy_obj};

OInt *oint_create(int64_t value)
{
    OInt *oi = oobject_new<OInt>(&oint_type);
    oi->value = value;
    return oi;
}

int64_t oint_value(const OInt *oi)
{
    return oi->value;
}

OInt *oobject_as_oint(OObject *obj)
{
    return oobject_downcast<OInt>(obj, OTYPE_OINT);
}
