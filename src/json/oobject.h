// Reference-counted value objects: the header every value starts with, the kind records and
// the generic operations (reference counting, kind tests). The kinds live in oint.h, ostring.h,
// odict.h, olist.h, ofloat.h, obool.h and oerror.h; values are not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/cutils.h"

// Kind codes; they are also what oobject_type() returns.
enum OTypeCode : int {
    OTYPE_NONE = 0,
    OTYPE_OINT = 1,
    OTYPE_OSTRING = 2,
    OTYPE_ODICT = 3,
    OTYPE_OLIST = 4,
    OTYPE_OFLOAT = 5,
    OTYPE_OBOOL = 6,
    OTYPE_OERROR = 7,
};

struct OObject;

// One static record per kind.
struct OType {
    int code;
    void (*destroy)(OObject *obj);
};

// The header, first member ("base") of every kind, so a kind pointer and its header pointer
// are interchangeable.
struct OObject {
    const OType *type;
    int refcount;
};

// oobject.cpp
void oobject_init(OObject *obj, const OType *type);
void oobject_incref(OObject *obj);
void oobject_decref(OObject *obj);
int oobject_type(const OObject *obj);

// Kind pointers convert to their header and back. A kind is any standard-layout record whose
// first member is "OObject base".
template <typename T>
inline OObject *oobject_of(T *value)
{
    static_assert(std::is_standard_layout_v<T>, "a value kind must be standard-layout");
    static_assert(offsetof(T, base) == 0, "a value kind must begin with its OObject header");
    return value ? &value->base : nullptr;
}
inline OObject *oobject_of(OObject *value) { return value; }

template <typename T>
concept OKind = !std::is_same_v<std::remove_cv_t<T>, OObject> && requires(T *v) { v->base; };

template <OKind T>
inline void oobject_incref(T *value) { oobject_incref(oobject_of(value)); }
template <OKind T>
inline void oobject_decref(T *value) { oobject_decref(oobject_of(value)); }
template <OKind T>
inline int oobject_type(T *value) { return oobject_type(oobject_of(value)); }

// A new value of a kind with one reference; the creator fills the fields after the header.
template <OKind T>
inline T *oobject_new(const OType *type)
{
    T *value = static_cast<T *>(mem_alloc(sizeof(T)));
    oobject_init(oobject_of(value), type);
    return value;
}

// The destroy operation of kinds that own nothing but their record.
void oobject_free_plain(OObject *obj, int code);

// Down-conversion of a header to its kind when the code matches (the oobject_as_* functions).
template <typename T>
inline T *oobject_downcast(OObject *obj, int code)
{
    if (!obj || oobject_type(obj) != code)
        return nullptr;
    return reinterpret_cast<T *>(obj);
}
