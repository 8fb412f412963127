// The tap back-end. Not built yet: "-net tap" is refused with a message.
#include "core/cutils.h"
#include "monitor/monitor.h"
#include "net/net.h"

int net_init_tap(OptionSet *, Monitor *, const char *, NetVlan *)
{
    orva_error("orva: the tap network back-end is not built yet\n");
    return -1;
}

int tap_has_vnet_hdr(VLANClientState *nc)
{
    ORVA_ASSERT(nc->info->type == NET_CLIENT_TYPE_TAP);
    return 0;
}

int tap_has_ufo(VLANClientState *nc)
{
    ORVA_ASSERT(nc->info->type == NET_CLIENT_TYPE_TAP);
    return 0;
}

void tap_using_vnet_hdr(VLANClientState *nc, int)
{
    ORVA_ASSERT(nc->info->type == NET_CLIENT_TYPE_TAP);
}

void tap_set_offload(VLANClientState *nc, int, int, int, int, int)
{
    ORVA_ASSERT(nc->info->type == NET_CLIENT_TYPE_TAP);
}
