// List value objects: a doubly linked list of elements in order, each owning one reference.
#pragma once

#include "json/oobject.h"

struct OListEntry {
    OObject *value;
    OListEntry *prev;
    OListEntry *next;
};

struct OList {
    OObject base;
    OListEntry *head;
    OListEntry *tail;
};

// olist.cpp
OList *olist_create();
void olist_append_obj(OList *list, OObject *value);
void olist_foreach(const OList *list, void (*fn)(OObject *elem, void *opaque), void *opaque);
int olist_is_empty(const OList *list);
OObject *olist_peek(const OList *list);
OObject *olist_pop(OList *list);
OList *olist_copy(const OList *list);
void olist_copy_elem(OObject *elem, void *opaque);
OList *oobject_as_olist(OObject *obj);

// Appends any kind, handing its reference over like olist_append_obj.
template <OKind T>
inline void olist_append_obj(OList *list, T *value)
{
    olist_append_obj(list, oobject_of(value));
}
