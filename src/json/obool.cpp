// Boolean value objects.
#include "json/obool.h"

static void obool_destroy_obj(OObject *obj)
{
    oobject_free_plain(obj, OTYPE_OBOOL);
}

static const OType obool_type = {OTYPE_OBOOL, obool_destroy_obj};

OBool *obool_create(int value)
{
    OBool *ob = oobject_new<OBool>(&obool_type);
    ob->value = value;
    return ob;
}

// The flag as 0 or 1, whatever nonzero number the value was created with.
int obool_value(const OBool *ob)
{
    return ob->value != 0;
}

OBool *oobject_as_obool(OObject *obj)
{
    return oobject_downcast<OBool>(obj, OTYPE_OBOOL);
}
