// Dictionary value objects: the bucket hash, storing, lookups and iteration.
#include "json/odict.h"

#include <cstring>

#include "core/cutils.h"
#include "json/obool.h"
#include "json/oint.h"
#include "json/olist.h"
#include "json/ostring.h"

// Implements a string-keyed map as 512 chains of doubly linked entries. Storing, lookup and
// deletion hash the key to a bucket and search its chain through one shared helper, and the typed
// getters are built on the plain lookup plus the downcast of the wanted kind. An entry owns a copy
// of its key and one reference to its value. Lookups lend the value without adding a reference, so
// a caller who keeps it past a replacement or deletion must take its own.
static void odict_destroy_obj(OObject *obj);

static const OType odict_type = {OTYPE_ODICT, odict_destroy_obj};

// The bucket of a key. The hash is part of the wire behaviour (member order of written
// objects), so it must not change.
unsigned odict_bucket(const char *key)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
    // Unsigned 32-bit arithmetic wraps by design. For "a" the sum is 0x238F13AF + 97, and after
    // the multiply and add below the remainder is bucket 233.
    uint32_t h = uint32_t(strlen(key)) * 0x238F13AFu;
    // The shift cycles through 0, 5, 10, 15, 20, 1, 6 and so on, so the order of the characters
    // matters.
    for (unsigned i = 0; p[i]; i++)
        h += uint32_t(p[i]) << ((5 * i) % 24);
    return (h * 1103515243u + 12345u) % ODICT_BUCKET_COUNT;
}

ODict *odict_create()
{
    ODict *dict = oobject_new<ODict>(&odict_type);
    dict->size = 0;
    for (ODictEntry *&head : dict->table)
        head = nullptr;
    return dict;
}

size_t odict_count(const ODict *dict)
{
    return dict->size;
}

static ODictEntry *odict_find(const ODict *dict, const char *key, unsigned bucket)
{
    for (ODictEntry *e = dict->table[bucket]; e; e = e->next)
        if (strcmp(e->key, key) == 0)
            return e;
    return nullptr;
}

void odict_store_obj(ODict *dict, const char *key, OObject *value)
{
    unsigned bucket = odict_bucket(key);
    ODictEntry *e = odict_find(dict, key, bucket);
    if (e) {
        // Replacing keeps the entry's place in the iteration order.
        OObject *old = e->value;
        // The new value is in place before the old reference goes, so a destroy run by that
        // release cannot meet a stale pointer in the entry.
        e->value = value;
        oobject_decref(old);
        return;
    }
    e = static_cast<ODictEntry *>(mem_alloc(sizeof(ODictEntry)));
    // The key is copied, so the caller keeps its own text.
    e->key = str_dup(key);
    e->value = value;
    e->prev = nullptr;
    // New entries go to the front of the chain, which makes iteration newest first within a
    // bucket.
    e->next = dict->table[bucket];
    if (e->next)
        e->next->prev = e;
    dict->table[bucket] = e;
    dict->size++;
}

OObject *odict_lookup(const ODict *dict, const char *key)
{
    ODictEntry *e = odict_find(dict, key, odict_bucket(key));
    return e ? e->value : nullptr;
}

// A key stored with a null value counts as absent, since only the looked-up pointer is tested.
int odict_has_key(const ODict *dict, const char *key)
{
    return odict_lookup(dict, key) != nullptr;
}

// For keys that must exist with a known kind: a missing key or another kind fails an assertion.
// The optional getters further down return a fallback instead.
OObject *odict_get_obj(const ODict *dict, const char *key, int code)
{
    OObject *obj = odict_lookup(dict, key);
    ORVA_ASSERT(obj != nullptr);
    ORVA_ASSERT(oobject_type(obj) == code);
    return obj;
}

const char *odict_get_string(const ODict *dict, const char *key)
{
    return ostring_cstr(oobject_as_ostring(odict_get_obj(dict, key, OTYPE_OSTRING)));
}

int64_t odict_get_int64(const ODict *dict, const char *key)
{
    return oint_value(oobject_as_oint(odict_get_obj(dict, key, OTYPE_OINT)));
}

OList *odict_get_list(const ODict *dict, const char *key)
{
    return oobject_as_olist(odict_get_obj(dict, key, OTYPE_OLIST));
}

int odict_get_boolean(const ODict *dict, const char *key)
{
    return obool_value(oobject_as_obool(odict_get_obj(dict, key, OTYPE_OBOOL)));
}

// The downcast passes null through, so a missing key and a value of another kind both give null.
const char *odict_try_get_string(const ODict *dict, const char *key)
{
    OString *os = oobject_as_ostring(odict_lookup(dict, key));
    return os ? ostring_cstr(os) : nullptr;
}

int64_t odict_get_int64_default(const ODict *dict, const char *key, int64_t def)
{
    OInt *oi = oobject_as_oint(odict_lookup(dict, key));
    return oi ? oint_value(oi) : def;
}

static void odict_entry_free(ODictEntry *e)
{
    oobject_decref(e->value);
    mem_free(e->key);
    mem_free(e);
}

void odict_delete(ODict *dict, const char *key)
{
    unsigned bucket = odict_bucket(key);
    ODictEntry *e = odict_find(dict, key, bucket);
    if (!e)
        return;
    // An entry without a predecessor is the head of its bucket, so the table slot has to move on
    // instead.
    if (e->prev)
        e->prev->next = e->next;
    else
        dict->table[bucket] = e->next;
    if (e->next)
        e->next->prev = e->prev;
    odict_entry_free(e);
    dict->size--;
}

// Buckets 0 to 511, each from its newest entry to its oldest. The next entry is taken before
// the callback runs, so the callback may delete the entry it was given.
void odict_foreach(const ODict *dict, void (*fn)(const char *key, OObject *value, void *opaque),
                   void *opaque)
{
    for (unsigned b = 0; b < ODICT_BUCKET_COUNT; b++) {
        for (ODictEntry *e = dict->table[b], *next; e; e = next) {
            next = e->next;
            fn(e->key, e->value, opaque);
        }
    }
}

ODict *oobject_as_odict(OObject *obj)
{
    return oobject_downcast<ODict>(obj, OTYPE_ODICT);
}

// Runs when the last reference is dropped; values that others still reference outlive the
// dictionary.
static void odict_destroy_obj(OObject *obj)
{
    ORVA_ASSERT(obj != nullptr);
    ODict *dict = oobject_as_odict(obj);
    ORVA_ASSERT(dict != nullptr);
    for (unsigned b = 0; b < ODICT_BUCKET_COUNT; b++) {
        for (ODictEntry *e = dict->table[b], *next; e; e = next) {
            next = e->next;
            odict_entry_free(e);
        }
    }
    mem_free(dict);
}
