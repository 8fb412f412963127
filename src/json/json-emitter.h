// JSON emitter: writes a value as JSON text with dictionary members in bucket order, ", " and
// ": " as the only white space, and no trailing newline.
#pragma once

#include "json/ostring.h"

// json-emitter.cpp
void oobject_to_json(const OObject *obj, OString *out);
OString *oobject_render_json(const OObject *obj);

template <OKind T>
inline void oobject_to_json(const T *value, OString *out)
{
    oobject_to_json(value ? &value->base : nullptr, out);
}
template <OKind T>
inline OString *oobject_render_json(const T *value)
{
    return oobject_render_json(value ? &value->base : nullptr);
}
