// Dictionary value objects: string keys in a fixed 512-bucket hash. The bucket order is the
// iteration order and so the member order of every JSON object the system writes.
#pragma once

#include "json/oobject.h"

struct OList;

constexpr unsigned ODICT_BUCKET_COUNT = 512;

struct ODictEntry {
    char *key;           // owned copy
    OObject *value;      // one reference owned by the entry
    ODictEntry *prev;    // links within the bucket, newest first
    ODictEntry *next;
};

struct ODict {
    OObject base;
    size_t size;
    ODictEntry *table[ODICT_BUCKET_COUNT];
};

// odict.cpp
unsigned odict_bucket(const char *key);
ODict *odict_create();
size_t odict_count(const ODict *dict);
void odict_store_obj(ODict *dict, const char *key, OObject *value);
OObject *odict_lookup(const ODict *dict, const char *key);
int odict_has_key(const ODict *dict, const char *key);
OObject *odict_get_obj(const ODict *dict, const char *key, int code);
const char *odict_get_string(const ODict *dict, const char *key);
int64_t odict_get_int64(const ODict *dict, const char *key);
OList *odict_get_list(const ODict *dict, const char *key);
int odict_get_boolean(const ODict *dict, const char *key);
const char *odict_try_get_string(const ODict *dict, const char *key);
int64_t odict_get_int64_default(const ODict *dict, const char *key, int64_t def);
void odict_delete(ODict *dict, const char *key);
void odict_foreach(const ODict *dict, void (*fn)(const char *key, OObject *value, void *opaque),
                   void *opaque);
ODict *oobject_as_odict(OObject *obj);

// Stores any kind, handing its reference over like odict_store_obj.
template <OKind T>
inline void odict_store_obj(ODict *dict, const char *key, T *value)
{
    odict_store_obj(dict, key, oobject_of(value));
}
