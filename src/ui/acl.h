// Access-control lists: named, ordered allow and deny rules with shell-style wildcard patterns
// and a default policy, in one process-wide registry; lists are never deleted.
#pragma once

struct AccessListEntry {
    char *match;              // the pattern (owned copy)
    int deny;                 // 1 refuse, 0 allow
    AccessListEntry *next;
    AccessListEntry **prev_next;
};

struct AccessList {
    char *aclname;            // owned copy
    unsigned nentries;
    AccessListEntry *first;
    AccessListEntry **last_next;   // the link of the last rule, for appending
    int defaultDeny;          // 1: a party that matches no rule is refused
};

// acl.cpp. Rule positions are 1-based.
AccessList *acl_find(const char *aclname);
AccessList *acl_create(const char *aclname);
int acl_party_is_allowed(AccessList *acl, const char *party);
void acl_clear(AccessList *acl);
int acl_append_entry(AccessList *acl, int deny, const char *match);
int acl_insert_entry(AccessList *acl, int deny, const char *match, int index);
int acl_remove_match(AccessList *acl, const char *match);
