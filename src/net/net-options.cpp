// Network configuration: the table of client types with their options, -net and -netdev, the
// legacy NIC slots and model checks, descriptor parameters, MAC addresses, and the monitor's
// set_link, host_net_add, host_net_remove and network listing.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/error.h"
#include "core/option.h"
#include "core/settings.h"
#include "json/odict.h"
#include "monitor/monitor-io.h"
#include "net/net.h"

// Turns network options into clients and guest card slots, and serves the monitor commands that
// change them. Start-up options and host_net_add both end in net_init_client_from_opts, which
// checks the options against the row for their type, settles the VLAN and calls that row's init
// function. For a NIC this only fills a slot in nd_table; the helpers below then resolve its
// model. The link and listing commands walk both the VLANs and the clients that belong to none.
LegacyNicSlot nd_table[MAX_NICS];
// Number of slots in nd_table marked used, raised by net_init_nic.
int nb_nics;

// ---- the client types ----

using NetClientInit = int (*)(OptionSet *opts, Monitor *mon, const char *name, NetVlan *vlan);

// A null init marks a type that is accepted and validated but creates no client.
struct NetClientTypeEntry {
    const char *name;
    NetClientInit init;
    OptionDesc desc[21];   // up to 20 options, ended by an empty row
};

#define NET_COMMON_PARAMS_DESC                                                                                       \
    {"type", ORVA_OPT_STRING, "net client type (nic, tap etc.)"}, {"vlan", ORVA_OPT_NUMBER, "vlan number"},          \
        {"name", ORVA_OPT_STRING, "identifier for monitor commands"}

// The rows decide both which types exist and which options each accepts. A new back-end that
// should also work with -netdev has to be added to the check in net_init_client_from_opts, and to
// net_host_check_device for the monitor.
static const NetClientTypeEntry net_client_types[] = {
    {"none", nullptr, {NET_COMMON_PARAMS_DESC, {}}},
    {"nic",
     net_init_nic,
     {NET_COMMON_PARAMS_DESC,
      {"netdev", ORVA_OPT_STRING, "id of -netdev to connect to"},
      {"macaddr", ORVA_OPT_STRING, "MAC address"},
      {"model", ORVA_OPT_STRING, "device model (e1000, rtl8139, virtio etc.)"},
      {"addr", ORVA_OPT_STRING, "PCI device address"},
      {"vectors", ORVA_OPT_NUMBER, "number of MSI-x vectors, 0 to disable MSI-X"},
      {}}},
    {"user",
     usernet_init,
     {NET_COMMON_PARAMS_DESC,
      {"hostname", ORVA_OPT_STRING, "client hostname reported by the builtin DHCP server"},
      {"restrict", ORVA_OPT_STRING, "isolate the guest from the host (y|yes|n|no)"},
      {"ip", ORVA_OPT_STRING, "legacy parameter, use net= instead"},
      {"net", ORVA_OPT_STRING, "IP address and optional netmask"},
      {"host", ORVA_OPT_STRING, "guest-visible address of the host"},
      {"tftp", ORVA_OPT_STRING, "root directory of the built-in TFTP server"},
      {"bootfile", ORVA_OPT_STRING, "BOOTP filename, for use with tftp="},
      {"dhcpstart", ORVA_OPT_STRING, "the first of the 16 IPs the built-in DHCP server can assign"},
      {"dns", ORVA_OPT_STRING, "guest-visible address of the virtual nameserver"},
      {"smb", ORVA_OPT_STRING, "root directory of the built-in SMB server"},
      {"smbserver", ORVA_OPT_STRING, "IP address of the built-in SMB server"},
      {"hostfwd", ORVA_OPT_STRING, "guest port number to forward incoming TCP or UDP connections"},
      {"guestfwd", ORVA_OPT_STRING, "IP address and port to forward guest TCP connections"},
      {}}},
    {"tap",
     net_init_tap,
     {NET_COMMON_PARAMS_DESC,
      {"ifname", ORVA_OPT_STRING, "interface name"},
      {"fd", ORVA_OPT_STRING, "file descriptor of an already opened tap"},
      {"script", ORVA_OPT_STRING, "script to initialize the interface"},
      {"downscript", ORVA_OPT_STRING, "script to shut down the interface"},
      {"sndbuf", ORVA_OPT_SIZE, "send buffer limit"},
      {"vnet_hdr", ORVA_OPT_BOOL, "enable the IFF_VNET_HDR flag on the tap interface"},
      {}}},
    {"socket",
     net_init_socket,
     {NET_COMMON_PARAMS_DESC,
      {"fd", ORVA_OPT_STRING, "file descriptor of an already opened socket"},
      {"listen", ORVA_OPT_STRING, "port number, and optional hostname, to listen on"},
      {"connect", ORVA_OPT_STRING, "port number, and optional hostname, to connect to"},
      {"mcast", ORVA_OPT_STRING, "UDP multicast address and port number"},
      {}}},
    {"dump",
     net_init_dump,
     {NET_COMMON_PARAMS_DESC,
      {"len", ORVA_OPT_SIZE, "per-packet size limit (64k default)"},
      {"file", ORVA_OPT_STRING, "dump file path (default is orva-vlan0.pcap)"},
      {}}},
};
#undef NET_COMMON_PARAMS_DESC

static const NetClientTypeEntry *net_client_type_find(const char *type)
{
    for (const NetClientTypeEntry &entry : net_client_types)
        if (!strcmp(entry.name, type))
            return &entry;
    return nullptr;
}

// ---- -net and -netdev ----

int net_parse_client_option(OptionList *list, const char *arg)
{
    int result;
    // A legacy channel option is handled entirely by that call, which supplies the result; the
    // default network then stays enabled.
    if (usernet_parse_legacy_channel(list, arg, &result))
        return result;
    // A leading word without a key is taken as the type, so "tap,ifname=t0" means type=tap.
    if (!orva_opts_parse(list, arg, "type"))
        return -1;
    settings.device_defaults.net = 0;   // the first network option replaces the default network
    return 0;
}

// Returns a negative value on failure and otherwise whatever the init function returned. For a NIC
// that is its slot index, so callers must test for less than 0, not for nonzero.
int net_init_client_from_opts(Monitor *mon, OptionSet *opts, int is_netdev)
{
    const char *type = orva_opt_get(opts, "type");
    if (is_netdev) {
        if (!type) {
            orva_error("No type specified for -netdev\n");
            return -1;
        }
        if (strcmp(type, "tap") && strcmp(type, "user") && strcmp(type, "socket")) {
            orva_error("The '%s' network backend type is not valid with -netdev\n", type);
            return -1;
        }
        if (orva_opt_get(opts, "vlan")) {
            orva_error("The 'vlan' parameter is not valid with -netdev\n");
            return -1;
        }
        if (orva_opt_get(opts, "name")) {
            orva_error("The 'name' parameter is not valid with -netdev\n");
            return -1;
        }
        if (!orva_opts_id(opts)) {
            orva_error("The id= parameter is required with -netdev\n");
            return -1;
        }
    } else if (!type) {
        orva_error("No type specified for -net\n");
        return -1;
    }

    // An id wins over name=, which is consulted only when there is no id.
    const char *name = orva_opts_id(opts) ? orva_opts_id(opts) : orva_opt_get(opts, "name");
    const NetClientTypeEntry *entry = net_client_type_find(type);
    if (!entry) {
        orva_error("Invalid -net type '%s'\n", type);
        return -1;
    }
    // Checks against the options of this one type, so ifname= passes for tap but is refused for
    // user.
    if (orva_opts_validate(opts, entry->desc) < 0)
        return -1;

    NetVlan *vlan = nullptr;
    // A -netdev client, and a NIC given netdev=, belong to no VLAN and get null. Every other
    // client joins the numbered VLAN, 0 by default, which is created if needed; net_init_nic and
    // net_init_dump assert that they received one. This also runs for "none", so that type still
    // brings its VLAN into being.
    if (!is_netdev && !(!strcmp(type, "nic") && orva_opt_get(opts, "netdev")))
        vlan = net_find_or_create_vlan(static_cast<int>(orva_opt_get_number(opts, "vlan", 0)), 1);
    if (!entry->init)
        return 0;
    return entry->init(opts, mon, name, vlan);
}

static int net_init_netdev_group(OptionSet *opts, void *)
{
    return net_init_client_from_opts(nullptr, opts, 1);
}

static int net_init_net_group(OptionSet *opts, void *)
{
    // Folds the slot index of a NIC into 0, so the second card's index 1 does not reach the loop
    // over the options as a nonzero result.
    return net_init_client_from_opts(nullptr, opts, 0) < 0 ? -1 : 0;
}

int net_init_clients_from_options()
{
    // With no -net or -netdev option the machine gets one NIC on VLAN 0 joined to a user-mode
    // stack. The groups are added once, so a second call does not double them.
    if (settings.device_defaults.net) {
        orva_opts_parse(&orva_net_opts, "nic", "type");
        orva_opts_parse(&orva_net_opts, "user", "type");
        settings.device_defaults.net = 0;
    }
    net_reset_lists();
    // The -netdev group has to come first: a NIC with netdev= looks its back-end up by id in
    // net_init_nic and fails if it does not exist yet.
    if (orva_opts_foreach(&orva_netdev_opts, net_init_netdev_group, nullptr, 1) < 0)
        return -1;
    if (orva_opts_foreach(&orva_net_opts, net_init_net_group, nullptr, 1) < 0)
        return -1;
    return 0;
}

// ---- NIC slots and models ----

int net_init_nic(OptionSet *opts, Monitor *, const char *name, NetVlan *vlan)
{
    // Takes the lowest free slot, and the index found here also determines the default MAC
    // address.
    int idx = 0;
    while (idx < MAX_NICS && nd_table[idx].used)
        idx++;
    if (idx == MAX_NICS || nb_nics >= MAX_NICS) {
        orva_error("Too Many NICs\n");
        return -1;
    }
    // The slot is reset before it is filled, so nothing from an earlier attempt or use shows
    // through.
    LegacyNicSlot *nd = &nd_table[idx];
    *nd = LegacyNicSlot{};
    if (const char *netdev = orva_opt_get(opts, "netdev")) {
        nd->netdev = net_find_netdev_by_id(netdev);
        if (!nd->netdev) {
            orva_error("netdev '%s' not found\n", netdev);
            return -1;
        }
    } else {
        ORVA_ASSERT(vlan);
        nd->vlan = vlan;
    }
    if (name)
        nd->name = str_dup(name);
    if (const char *model = orva_opt_get(opts, "model"))
        nd->model = str_dup(model);
    if (const char *addr = orva_opt_get(opts, "addr"))
        nd->devaddr = str_dup(addr);

    // The last byte follows the slot, so cards without macaddr= differ: slot 0 gets
    // 52:54:00:12:34:56 and slot 2 gets 52:54:00:12:34:58.
    const uint8_t base[6] = {0x52, 0x54, 0x00, 0x12, 0x34, static_cast<uint8_t>(0x56 + idx)};
    memcpy(nd->macaddr, base, sizeof base);
    // The default address must already be in place, because a plain number replaces only its last
    // three bytes: macaddr=0x10 in any slot gives 52:54:00:00:00:10.
    if (const char *mac = orva_opt_get(opts, "macaddr")) {
        if (net_parse_macaddr(nd->macaddr, mac) < 0) {
            orva_error("invalid syntax for ethernet address\n");
            return -1;
        }
    }
    // -1 means that the option was not given, which is distinct from 0, the value that disables
    // MSI-X.
    int vectors = static_cast<int>(orva_opt_get_number(opts, "vectors", static_cast<uint64_t>(-1)));
    if (vectors < -1 || vectors > 0x7ffffff) {
        orva_error("invalid # of vectors: %d\n", vectors);
        return -1;
    }
    nd->nvectors = vectors;
    // Marked used only after every check has passed, so a failed call leaves the slot to be picked
    // again by the next one.
    nd->used = 1;
    nb_nics++;
    return idx;
}

// Fills in the default model when none was asked for, so slot->model is set after the call
// whatever the result. The models array must end with a null pointer; the index returned refers to
// it, and -1 means that the model is not in it.
int net_find_nic_model_index(LegacyNicSlot *slot, const char *const *models, const char *default_model)
{
    if (!slot->model)
        slot->model = str_dup(default_model);
    for (int i = 0; models[i]; i++)
        if (!strcmp(slot->model, models[i]))
            return i;
    orva_error("orva: Unsupported NIC model: %s\n", slot->model);
    return -1;
}

int net_print_nic_models_if_help(const char *model, const char *const *models)
{
    // Only the exact text "?" asks for the list; a missing model does not. The return of 1 tells
    // the caller that the list was printed and no card should be created.
    if (!model || strcmp(model, "?"))
        return 0;
    fprintf(stderr, "orva: Supported NIC models: ");
    for (int i = 0; models[i]; i++)
        fprintf(stderr, "%s%c", models[i], models[i + 1] ? ',' : '\n');
    return 1;
}

// For cards that exist in one model only. It ends the process itself, with 0 after printing help
// and 1 for an unsupported model, so on return the slot's model is the given one.
void net_check_single_nic_model(LegacyNicSlot *slot, const char *model)
{
    if (!slot->model)
        slot->model = str_dup(model);
    const char *const models[] = {model, nullptr};
    // Help must be tested first, or "?" would be reported as an unsupported model.
    if (net_print_nic_models_if_help(slot->model, models))
        exit(0);
    if (net_find_nic_model_index(slot, models, model) < 0)
        exit(1);
}

// ---- utilities for the back-ends ----

int net_handle_fd_param(Monitor *mon, const char *param)
{
    // A leading digit means a descriptor number, read with C prefixes, so "0x10" is 16. Anything
    // else is the name of a descriptor passed to the monitor, which cannot be resolved when mon is
    // null, as it is for start-up options.
    if (isdigit(static_cast<unsigned char>(param[0])))
        return static_cast<int>(strtol(param, nullptr, 0));
    int fd = mon ? monitor_take_passed_fd(mon, param) : -1;
    if (fd == -1)
        orva_error("No file descriptor named %s found\n", param);
    return fd;
}

int net_parse_macaddr(uint8_t macaddr[6], const char *text)
{
    // A plain number sets the last three bytes under the default prefix.
    char *end;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 0);
    // The whole text must be a number that fits in 24 bits: 0x123456 sets the last bytes to 12, 34
    // and 56. For "52:54:00:12:34:56" the conversion stops at the first colon, so the text goes on
    // to the group parser below.
    if (errno == 0 && end != text && *end == '\0' && n <= 0xffffff) {
        macaddr[3] = static_cast<uint8_t>(n >> 16);
        macaddr[4] = static_cast<uint8_t>(n >> 8);
        macaddr[5] = static_cast<uint8_t>(n);
        return 0;
    }
    // Reads six groups of hex digits separated by ':' or '-'. Bytes are stored as they are read,
    // so after a return of -1 the array may be partly overwritten and should not be used.
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        int digits = 0;
        unsigned value = 0;
        for (; hex_digit_value(*p) >= 0; p++, digits++)
            value = value << 4 | static_cast<unsigned>(hex_digit_value(*p));
        // An empty group, as in "52::00", is refused.
        if (!digits)
            return -1;
        macaddr[i] = static_cast<uint8_t>(value);
        // After the sixth group the text must end, so trailing characters make the address
        // invalid.
        if (i == 5)
            return *p ? -1 : 0;
        if (*p != ':' && *p != '-')
            return -1;
        p++;
    }
    return -1;
}

// ---- monitor commands ----

// Back-ends the monitor may add and remove: a prefix comparison, so "tap0" passes as a tap.
static int net_host_check_device(const char *device)
{
    static const char *const valid[] = {"tap", "socket", "dump", "user"};
    for (const char *name : valid)
        if (!strncmp(name, device, strlen(name)))
            return 1;
    return 0;
}

// Looks only, since the 0 keeps a missing VLAN from being created. Both failures are reported
// here, so a caller that gets null can simply return.
VLANClientState *net_find_vlan_client_by_name(Monitor *mon, int vlan_id, const char *name)
{
    NetVlan *vlan = net_find_or_create_vlan(vlan_id, 0);
    if (!vlan) {
        monitor_printf(mon, "unknown VLAN %d\n", vlan_id);
        return nullptr;
    }
    for (VLANClientState *nc = vlan->clients_head; nc; nc = nc->next)
        if (!strcmp(nc->name, name))
            return nc;
    monitor_printf(mon, "can't find device %s on VLAN %d\n", name, vlan_id);
    return nullptr;
}

void net_do_set_link(Monitor *mon, const ODict *args)
{
    const char *name = odict_get_string(args, "name");
    const char *up_or_down = odict_get_string(args, "up_or_down");
    VLANClientState *found = nullptr;
    // VLAN clients are searched before the standalone ones and the first match wins, so of two
    // clients with the same name only the earlier is affected.
    for (NetVlan *vlan = net_first_vlan(); vlan && !found; vlan = vlan->next)
        for (VLANClientState *nc = vlan->clients_head; nc && !found; nc = nc->next)
            if (!strcmp(nc->name, name))
                found = nc;
    for (VLANClientState *nc = net_first_standalone_client(); nc && !found; nc = nc->next)
        if (!strcmp(nc->name, name))
            found = nc;
    if (!found) {
        monitor_printf(mon, "could not find network device '%s'\n", name);
        return;
    }
    if (!strcmp(up_or_down, "up"))
        found->link_down = 0;
    else if (!strcmp(up_or_down, "down"))
        found->link_down = 1;
    else
        monitor_printf(mon, "invalid link status '%s'; only 'up' or 'down' valid\n", up_or_down);
    // The hook is optional; for a client without one, only the link_down flag changes.
    if (found->info->link_status_changed)
        found->info->link_status_changed(found);
}

void net_do_info_network(Monitor *mon)
{
    for (NetVlan *vlan = net_first_vlan(); vlan; vlan = vlan->next) {
        monitor_printf(mon, "VLAN %d devices:\n", vlan->id);
        for (VLANClientState *nc = vlan->clients_head; nc; nc = nc->next)
            monitor_printf(mon, "  %s: %s\n", nc->name, nc->info_str);
    }
    monitor_printf(mon, "Devices not on any VLAN:\n");
    for (VLANClientState *nc = net_first_standalone_client(); nc; nc = nc->next) {
        monitor_printf(mon, "  %s: %s", nc->name, nc->info_str);
        // Standalone clients are linked in pairs rather than through a VLAN, and one whose other
        // end is not attached has no peer to name.
        if (nc->peer)
            monitor_printf(mon, " peer=%s", nc->peer->name);
        monitor_printf(mon, "\n");
    }
}

void net_host_net_add(Monitor *mon, const ODict *args)
{
    const char *device = odict_get_string(args, "device");
    const char *text = odict_try_get_string(args, "opts");
    if (!net_host_check_device(device)) {
        monitor_printf(mon, "invalid host network device %s\n", device);
        return;
    }
    // Unlike the command line, no key is implied for a leading word here, because the type comes
    // from the separate device argument.
    OptionSet *opts = orva_opts_parse(&orva_net_opts, text ? text : "", nullptr);
    if (!opts) {
        monitor_printf(mon, "parsing network options '%s' failed\n", text ? text : "");
        return;
    }
    // The prefix check above lets "tap0" through, but the type lookup compares whole names, so
    // such a device fails in net_init_client_from_opts.
    orva_opt_set(opts, "type", device);
    if (net_init_client_from_opts(mon, opts, 0) < 0) {
        monitor_printf(mon, "adding host network device %s failed\n", device);
        orva_opts_del(opts);   // the same id may be tried again
    }
}

void net_host_net_remove(Monitor *mon, const ODict *args)
{
    int vlan_id = static_cast<int>(odict_get_int64(args, "vlan_id"));
    const char *device = odict_get_string(args, "device");
    VLANClientState *nc = net_find_vlan_client_by_name(mon, vlan_id, device);
    if (!nc)
        return;
    // The test is on the client's model, not on the name the operator typed, so a back-end with a
    // name of its own can still be removed, while a client whose model does not start with one of
    // the listed types is refused.
    if (!net_host_check_device(nc->model)) {
        monitor_printf(mon, "invalid host network device %s\n", device);
        return;
    }
    net_delete_client(nc);
}
