// Generic value-object operations: reference counting.
#include "json/oobject.h"

// Keeps the reference count in the common header: a value starts at one, and the release that
// reaches zero calls the destroy function of its kind. Counting is plain, not atomic, and
// tolerates null.
void oobject_init(OObject *obj, const OType *type)
{
    obj->type = type;
    obj->refcount = 1;
}

void oobject_incref(OObject *obj)
{
    if (obj)
        obj->refcount++;
}

void oobject_decref(OObject *obj)
{
    if (!obj)
        return;
    ORVA_ASSERT(obj->type != nullptr && obj->type->destroy != nullptr);
    ORVA_ASSERT(obj->refcount > 0);
    if (--obj->refcount == 0)
        obj->type->destroy(obj);
}

int oobject_type(const OObject *obj)
{
    ORVA_ASSERT(obj != nullptr && obj->type != nullptr);
    return obj->type->code;
}

// Checks the kind before freeing, so a destroy function wired to the wrong kind stops at the
// assertion.
void oobject_free_plain(OObject *obj, int code)
{
    ORVA_ASSERT(obj != nullptr);
    ORVA_ASSERT(oobject_type(obj) == code);
    mem_free(obj);
}
