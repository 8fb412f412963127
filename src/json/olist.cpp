// List value objects.
#include "json/olist.h"

#include "core/cutils.h"

// Keeps values in a doubly linked chain with head and tail pointers, appending at the tail and
// popping at the head, so it also works as a queue. Appending takes over the caller's reference,
// popping hands it back, and peeking merely lends the value. Head and tail are both null when the
// list is empty.
static void olist_destroy_obj(OObject *obj);

static const OType olist_type = {OTYPE_OLIST, olist_destroy_obj};

OList *olist_create()
{
    OList *list = oobject_new<OList>(&olist_type);
    list->head = nullptr;
    list->tail = nullptr;
    return list;
}

void olist_append_obj(OList *list, OObject *value)
{
    OListEntry *e = static_cast<OListEntry *>(mem_alloc(sizeof(OListEntry)));
    e->value = value;
    e->next = nullptr;
    e->prev = list->tail;
    if (list->tail)
        list->tail->next = e;
    else
        list->head = e;
    list->tail = e;
}

// The next element is taken before the callback runs, so the callback may pop the element.
void olist_foreach(const OList *list, void (*fn)(OObject *elem, void *opaque), void *opaque)
{
    for (OListEntry *e = list->head, *next; e; e = next) {
        next = e->next;
        fn(e->value, opaque);
    }
}

int olist_is_empty(const OList *list)
{
    return list->head == nullptr;
}

OObject *olist_peek(const OList *list)
{
    if (!list || !list->head)
        return nullptr;
    return list->head->value;
}

OObject *olist_pop(OList *list)
{
    if (!list || !list->head)
        return nullptr;
    OListEntry *e = list->head;
    list->head = e->next;
    // Once the last element is gone the tail must be cleared as well, or the next append would
    // link to freed memory.
    if (list->head)
        list->head->prev = nullptr;
    else
        list->tail = nullptr;
    // The entry's reference passes to the caller, so the count stays as it is.
    OObject *value = e->value;
    mem_free(e);
    return value;
}

// Appends elem to the list given as opaque with a new reference.
void olist_copy_elem(OObject *elem, void *opaque)
{
    oobject_incref(elem);
    olist_append_obj(static_cast<OList *>(opaque), elem);
}

// The copy is shallow: it has its own entries but shares the values, each with one more reference.
OList *olist_copy(const OList *list)
{
    OList *copy = olist_create();
    olist_foreach(list, olist_copy_elem, copy);
    return copy;
}

OList *oobject_as_olist(OObject *obj)
{
    return oobject_downcast<OList>(obj, OTYPE_OLIST);
}

static void olist_destroy_obj(OObject *obj)
{
    ORVA_ASSERT(obj != nullptr);
    OList *list = oobject_as_olist(obj);
    ORVA_ASSERT(list != nullptr);
    // Reads the link before the entry holding it is freed.
    for (OListEntry *e = list->head, *next; e; e = next) {
        next = e->next;
        oobject_decref(e->value);
        mem_free(e);
    }
    mem_free(list);
}
