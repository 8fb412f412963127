// The user-mode network stack's entry points into the network core. The stack is not built
// yet: "-net user", the legacy "channel," form, -smb and -redir are refused with a message.
#include <cstdio>
#include <cstring>

#include "monitor/monitor.h"
#include "net/net.h"

const char *usernet_tftp_root;
const char *usernet_bootp_file;

int usernet_init(OptionSet *, Monitor *, const char *, NetVlan *)
{
    orva_error("orva: the user-mode network stack (-net user) is not built yet\n");
    return -1;
}

int usernet_parse_legacy_channel(OptionList *, const char *text, int *result)
{
    if (strncmp(text, "channel,", 8))
        return 0;
    orva_error("orva: -net channel needs the user-mode network stack, which is not built yet\n");
    *result = -1;
    return 1;
}

int usernet_legacy_smb_option(const char *)
{
    fprintf(stderr, "orva: -smb needs the user-mode network stack, which is not built in\n");
    return -1;
}

int usernet_legacy_redir_option(const char *)
{
    fprintf(stderr, "orva: -redir needs the user-mode network stack, which is not built in\n");
    return -1;
}

void usernet_hostfwd_add(Monitor *mon, const ODict *)
{
    monitor_printf(mon, "hostfwd_add: the user-mode network stack is not built yet\n");
}

void usernet_hostfwd_remove(Monitor *mon, const ODict *)
{
    monitor_printf(mon, "hostfwd_remove: the user-mode network stack is not built yet\n");
}

void usernet_do_info(Monitor *mon) { monitor_printf(mon, "info usernet: the user-mode network stack is not built yet\n"); }
