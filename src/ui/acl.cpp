// Access-control lists and their registry.
#include "ui/acl.h"

#include <cstring>
#include <fnmatch.h>

#include "core/cutils.h"

namespace {

// Decides whether a party may proceed by testing it against an ordered list of patterns, where the
// first match wins and the default applies if none matches. Lists are found or created by name in
// a growing array; each is allocated on its own, so its pointer stays valid when the array moves.
// Every rule holds the address of the link that points to it, and the list holds the address of
// its final null link, so linking and unlinking treat the head like any other place.
AccessList **acl_registry;
int acl_count;

AccessListEntry *acl_entry_new(int deny, const char *match)
{
    auto *entry = mem_new_zeroed<AccessListEntry>();
    entry->match = str_dup(match);
    entry->deny = deny;
    return entry;
}

void acl_unlink(AccessList *acl, AccessListEntry *entry)
{
    *entry->prev_next = entry->next;
    // Removing the last rule moves last_next back to the link before it, so an emptied list ends
    // with &acl->first and can take an append at once.
    if (entry->next)
        entry->next->prev_next = entry->prev_next;
    else
        acl->last_next = entry->prev_next;
    mem_free(entry->match);
    mem_free(entry);
    acl->nentries--;
}

} // namespace

AccessList *acl_find(const char *aclname)
{
    for (int i = 0; i < acl_count; i++)
        if (!strcmp(acl_registry[i]->aclname, aclname))
            return acl_registry[i];
    return nullptr;
}

AccessList *acl_create(const char *aclname)
{
    if (AccessList *acl = acl_find(aclname))
        return acl;
    auto *acl = mem_new_zeroed<AccessList>();
    acl->aclname = str_dup(aclname);
    acl->last_next = &acl->first;
    acl->defaultDeny = 1;
    acl_registry = static_cast<AccessList **>(mem_realloc(acl_registry, sizeof(AccessList *) * (acl_count + 1)));
    acl_registry[acl_count++] = acl;
    return acl;
}

int acl_party_is_allowed(AccessList *acl, const char *party)
{
    // With a deny rule for bob* ahead of an allow rule for *, bobby gets 0 and alice gets 1; with
    // the two swapped, both get 1.
    for (AccessListEntry *e = acl->first; e; e = e->next)
        if (fnmatch(e->match, party, 0) == 0)
            return e->deny ? 0 : 1;
    return acl->defaultDeny ? 0 : 1;
}

void acl_clear(AccessList *acl)
{
    while (acl->first)
        acl_unlink(acl, acl->first);
    acl->defaultDeny = 1;
}

int acl_append_entry(AccessList *acl, int deny, const char *match)
{
    AccessListEntry *entry = acl_entry_new(deny, match);
    entry->prev_next = acl->last_next;
    *acl->last_next = entry;
    acl->last_next = &entry->next;
    return (int)++acl->nentries;
}

int acl_insert_entry(AccessList *acl, int deny, const char *match, int index)
{
    if (index <= 0)
        return -1;
    // A position at or past the count appends.
    if ((unsigned)index >= acl->nentries)
        return acl_append_entry(acl, deny, match);
    AccessListEntry *at = acl->first;
    // Here index is below nentries, so index - 1 steps end on an existing rule and at is not null.
    for (int i = 1; i < index; i++)
        at = at->next;
    AccessListEntry *entry = acl_entry_new(deny, match);
    entry->next = at;
    entry->prev_next = at->prev_next;
    *at->prev_next = entry;
    at->prev_next = &entry->next;
    acl->nentries++;
    return index;
}

int acl_remove_match(AccessList *acl, const char *match)
{
    int position = 1;
    for (AccessListEntry *e = acl->first; e; e = e->next, position++) {
        if (!strcmp(e->match, match)) {
            // The rule is freed here, so the loop must not go on to read e->next; later duplicates
            // stay in the list.
            acl_unlink(acl, e);
            return position;
        }
    }
    return -1;
}
