// The network options. The option sets are kept as parsed; no client kind is built yet, so
// creating clients from them refuses every set, and the legacy user-mode settings have no stack
// to go to.
#include "net/net.h"

#include <cstdio>
#include <cstring>

#include "core/option.h"

const char *usernet_tftp_root;
const char *usernet_bootp_file;

int net_parse_client_option(OptionList *list, const char *arg)
{
    return orva_opts_parse(list, arg, "type") ? 0 : -1;
}

static int refuse_client(OptionSet *opts, void *)
{
    const char *type = orva_opt_get(opts, "type");
    // "-net none" asks for no network at all.
    if (type && !strcmp(type, "none"))
        return 0;
    fprintf(stderr, "orva: network client type '%s' is not built in\n", type ? type : "");
    return -1;
}

int net_init_clients_from_options()
{
    if (orva_opts_foreach(&orva_netdev_opts, refuse_client, nullptr, 1) != 0)
        return -1;
    return orva_opts_foreach(&orva_net_opts, refuse_client, nullptr, 1) != 0 ? -1 : 0;
}

void net_warn_unconnected_clients() {}

void net_delete_all_clients() {}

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
