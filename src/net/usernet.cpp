// The "user" network client: the glue between the network core and the user-mode IP stack.
// Its options and address checks, host- and guest-forward rules (waiting for their stack when
// given by legacy options), the legacy -redir, -smb and "-net channel," forms, and the monitor's
// hostfwd_add, hostfwd_remove and "info usernet".
#include "net/usernet.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/option.h"
#include "json/odict.h"
#include "monitor/monitor-io.h"
#include "net/net.h"
#include "pluvo/pluvo.h"

// Ties user-mode IP stacks to clients on a VLAN: frames from the VLAN enter the stack through
// usernet_receive, and the stack's own frames leave through the owner hooks. Address options are
// checked before a client exists; then the rules on the pending list are applied, so rules given
// with the client and rules saved from legacy options take one path. The stacks, pending rules and
// guest forwards are file-wide lists shared by setup, teardown and the later commands. Teardown
// has a fixed order: handlers off, stack gone, devices closed.
const char *legacy_tftp_root;
const char *legacy_bootp_filename;
// Holds the option's own pointer, not a copy. A stack made without an smb option of its own falls
// back to it.
const char *usernet_legacy_smb_dir;
int usernet_smb_instance;

static UsernetState *usernet_stacks;
// Points at the null link that ends the list: usernet_stacks itself when empty, else the last
// stack's next. Appending needs no walk, but usernet_cleanup must move this back when the last
// stack goes, or the next append would write into a dead record.
static UsernetState **usernet_stacks_tail = &usernet_stacks;

// A rule given before the stack it applies to exists.
enum : int { PLUVO_CFG_HOSTFWD = 1, PLUVO_CFG_LEGACY = 2 };
struct PluvoConfigEntry {
    PluvoConfigEntry *next;
    // 0 is a guestfwd option, 1 a hostfwd option, 2 a rule from "-net channel," and 3 (1 | 2) one
    // from -redir.
    int flags;
    char text[1024];
};
static PluvoConfigEntry *usernet_pending_rules;

// One guest-forward rule bound to its character device; both go with the rule's stack, so a
// stack deleted and added again can take the same rules (and the devices' labels).
struct GuestForward {
    CharDevice *chardev;
    struct in_addr server_addr;
    int port;
    PluvoInstance *pluvo;   // the rule's stack
    GuestForward *next;     // usernet_forwards
};
static GuestForward *usernet_forwards;

// Copies the text, cut to 1023 characters, and puts the rule at the head, so usernet_init_stack
// applies the newest first: A, B, C are set up as C, B, A.
static void usernet_push_rule(const char *text, int flags)
{
    PluvoConfigEntry *e = static_cast<PluvoConfigEntry *>(calloc(1, sizeof(PluvoConfigEntry)));
    if (!e)
        abort();
    e->flags = flags;
    snprintf(e->text, sizeof e->text, "%s", text);
    e->next = usernet_pending_rules;
    usernet_pending_rules = e;
}

static void usernet_free_pending_rules()
{
    while (PluvoConfigEntry *e = usernet_pending_rules) {
        usernet_pending_rules = e->next;
        free(e);
    }
}

// ---- the client ----

static ssize_t usernet_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    UsernetState *s = reinterpret_cast<UsernetState *>(nc);
    pluvo_input(s->pluvo, buf, int(size));
    return ssize_t(size);
}

// The device a guest-forward rule opened, with the option set its opening made under its label.
static void guestfwd_close_device(CharDevice *chr)
{
    // Looked up before the close, because the label is read from the device itself.
    OptionSet *opts = chr->label ? orva_opts_find(&orva_chardev_opts, chr->label) : nullptr;
    chardev_close(chr);
    if (opts)
        orva_opts_del(opts);
}

// Copes with a stack that is only partly set up: a null pluvo, a null prev_next and an empty
// smb_dir each skip their own step.
static void usernet_cleanup(VLANClientState *nc)
{
    UsernetState *s = reinterpret_cast<UsernetState *>(nc);
    GuestForward *mine = nullptr;
    for (GuestForward **pp = &usernet_forwards; *pp;) {
        GuestForward *fwd = *pp;
        if (s->pluvo && fwd->pluvo == s->pluvo) {
            // Without this, input on the device could still call guestfwd_can_read or
            // guestfwd_read on a stack that is about to go.
            chardev_set_handlers(fwd->chardev, nullptr, nullptr, nullptr, nullptr);
            *pp = fwd->next;
            // Parked on a private list, because the device has to outlive pluvo_cleanup and cannot
            // be closed in this loop.
            fwd->next = mine;
            mine = fwd;
        } else {
            pp = &fwd->next;
        }
    }
    if (s->pluvo)
        pluvo_cleanup(s->pluvo);
    s->pluvo = nullptr;
    // After the stack, whose forward sockets write to the devices until they go.
    while (GuestForward *fwd = mine) {
        mine = fwd->next;
        guestfwd_close_device(fwd->chardev);
        free(fwd);
    }
    usernet_smb_cleanup(s);
    if (s->prev_next) {
        *s->prev_next = s->next;
        if (s->next)
            s->next->prev_next = s->prev_next;
        else
            usernet_stacks_tail = s->prev_next;
        s->prev_next = nullptr;
    }
}

// The size must cover the whole UsernetState, not just its client part: usernet_init_stack casts
// the new client to that type, which works because nc is the first member.
static NetClientKind usernet_kind = {
    .type = NET_CLIENT_TYPE_USER,
    .size = sizeof(UsernetState),
    .receive = usernet_receive,
    .receive_raw = nullptr,
    .receive_iov = nullptr,
    .can_receive = nullptr,
    .cleanup = usernet_cleanup,
    .link_status_changed = nullptr,
};

// The opaque pointer is the UsernetState that usernet_init_stack passes as the last argument of
// pluvo_init.
void usernet_output(void *opaque, const uint8_t *frame, int length)
{
    net_send_packet(&static_cast<UsernetState *>(opaque)->nc, frame, length);
}

int usernet_can_output(void *opaque)
{
    return net_can_send_packet(&static_cast<UsernetState *>(opaque)->nc);
}

static const PluvoOwnerHooks usernet_owner_hooks = {usernet_output, usernet_can_output};

// Runs before main, so the hooks are in place before an option can create a stack.
__attribute__((constructor)) static void usernet_owner_hooks_install() { pluvo_owner_hooks = &usernet_owner_hooks; }

UsernetState *usernet_first_stack() { return usernet_stacks; }

// The mask a network address implies when none is given.
static uint32_t usernet_classful_mask(uint32_t a)
{
    if (!(a & 0x80000000u))
        return 0xff000000u;
    if ((a & 0xfff00000u) == 0xac100000u)
        return 0xfff00000u;
    if ((a & 0xc0000000u) == 0x80000000u)
        return 0xffff0000u;
    if ((a & 0xffff0000u) == 0xc0a80000u)
        return 0xffff0000u;
    if ((a & 0xfffe0000u) == 0xc6120000u)
        return 0xfffe0000u;
    if ((a & 0xe0000000u) == 0xc0000000u)
        return 0xffffff00u;
    return 0xfffffff0u;
}

// "address[/prefix|/netmask]": 0 with the network and mask, -1 when it does not parse.
int usernet_parse_network(const char *text, struct in_addr *net, struct in_addr *mask)
{
    struct in_addr addr;
    if (const char *slash = strchr(text, '/')) {
        char buf[20];
        // Cuts the address at 19 characters to fit buf with its terminator; a dotted quad needs at
        // most 15.
        size_t n = size_t(slash - text) < sizeof buf - 1 ? size_t(slash - text) : sizeof buf - 1;
        memcpy(buf, text, n);
        buf[n] = 0;
        if (!inet_aton(buf, &addr))
            return -1;
        char *end;
        long shift = strtol(slash + 1, &end, 10);
        if (*end || end == slash + 1) {
            if (!inet_aton(slash + 1, mask))
                return -1;
        } else {
            if (shift < 4 || shift > 32)
                return -1;
            // The shift is done in 64 bits and then cut to 32: /24 shifts by 8 and leaves
            // 0xffffff00, /4 shifts by 28 and leaves 0xf0000000.
            mask->s_addr = htonl(uint32_t(0xffffffffull << (32 - shift)));
        }
    } else {
        if (!inet_aton(text, &addr))
            return -1;
        mask->s_addr = htonl(usernet_classful_mask(ntohl(addr.s_addr)));
    }
    net->s_addr = addr.s_addr & mask->s_addr;
    return 0;
}

static int usernet_collect_rule(const char *name, const char *value, void *)
{
    if (!strcmp(name, "hostfwd"))
        usernet_push_rule(value, PLUVO_CFG_HOSTFWD);
    else if (!strcmp(name, "guestfwd"))
        usernet_push_rule(value, 0);
    return 0;
}

static bool in_net(struct in_addr a, struct in_addr net, struct in_addr mask)
{
    return (a.s_addr & mask.s_addr) == net.s_addr;
}

// Returns -1 on failure. Up to the creation of the client there is nothing to undo; after it, each
// failure goes through net_delete_client.
static int usernet_init_stack(OptionSet *opts, const char *name, NetVlan *vlan, const char *vnetwork)
{
    const char *vhost = orva_opt_get(opts, "host");
    const char *vhostname = orva_opt_get(opts, "hostname");
    const char *vdhcp = orva_opt_get(opts, "dhcpstart");
    const char *vdns = orva_opt_get(opts, "dns");
    const char *tftp = orva_opt_get(opts, "tftp");
    const char *bootfile = orva_opt_get(opts, "bootfile");
    const char *smb = orva_opt_get(opts, "smb");
    const char *vsmbserver = orva_opt_get(opts, "smbserver");
    const char *restrict_opt = orva_opt_get(opts, "restrict");
    int restricted = restrict_opt && restrict_opt[0] == 'y';

    struct in_addr net, mask, host, dhcp, dns, smbsrv{};
    net.s_addr = htonl(0x0a000200);
    mask.s_addr = htonl(0xffffff00);
    host.s_addr = htonl(0x0a000202);
    dhcp.s_addr = htonl(0x0a00020f);
    dns.s_addr = htonl(0x0a000203);
    if (!tftp)
        tftp = legacy_tftp_root;
    if (!bootfile)
        bootfile = legacy_bootp_filename;

    if (vnetwork) {
        if (usernet_parse_network(vnetwork, &net, &mask) < 0)
            return -1;
        host.s_addr = net.s_addr | (htonl(0x0202) & ~mask.s_addr);
        dhcp.s_addr = net.s_addr | (htonl(0x020f) & ~mask.s_addr);
        dns.s_addr = net.s_addr | (htonl(0x0203) & ~mask.s_addr);
    }
    if (vhost && (!inet_aton(vhost, &host) || !in_net(host, net, mask)))
        return -1;
    if (vdhcp && !inet_aton(vdhcp, &dhcp))
        return -1;
    // Checked even when dhcpstart is absent, since a given host address may collide with the
    // default lease start.
    if (!in_net(dhcp, net, mask) || dhcp.s_addr == host.s_addr || dhcp.s_addr == dns.s_addr)
        return -1;
    if (vdns && !inet_aton(vdns, &dns))
        return -1;
    if (!in_net(dns, net, mask) || dns.s_addr == host.s_addr)
        return -1;
    if (vsmbserver && !inet_aton(vsmbserver, &smbsrv))
        return -1;

    VLANClientState *nc = orva_new_net_client(&usernet_kind, vlan, nullptr, "user", name);
    UsernetState *s = reinterpret_cast<UsernetState *>(nc);
    char nettext[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, nettext, sizeof nettext);
    snprintf(nc->info_str, sizeof nc->info_str, "net=%s, restricted=%c", nettext, restricted ? 'y' : 'n');
    s->pluvo = pluvo_init(restricted, net, mask, host, vhostname, tftp, bootfile, dhcp, dns, s);
    s->next = nullptr;
    // Linked in before the rules are applied, so that usernet_cleanup finds a complete link to
    // undo if one of them fails.
    s->prev_next = usernet_stacks_tail;
    *usernet_stacks_tail = s;
    usernet_stacks_tail = &s->next;

    for (PluvoConfigEntry *e = usernet_pending_rules; e; e = e->next) {
        int legacy = !!(e->flags & PLUVO_CFG_LEGACY);
        int ret = (e->flags & PLUVO_CFG_HOSTFWD) ? usernet_hostfwd(s, e->text, legacy)
                                                  : usernet_guestfwd(s, e->text, legacy);
        // One bad rule gives up the whole client, including the rules already set up on it.
        if (ret < 0) {
            net_delete_client(nc);
            return -1;
        }
    }
    if (!smb)
        smb = usernet_legacy_smb_dir;
    if (smb && usernet_smb_setup(s, smb, smbsrv) < 0) {
        net_delete_client(nc);
        return -1;
    }
    return 0;
}

int usernet_init(OptionSet *opts, Monitor *, const char *name, NetVlan *vlan)
{
    char *vnetwork = nullptr;
    if (const char *ip = orva_opt_get(opts, "ip")) {
        // Four extra bytes hold "/24" and the terminator. The ip option is thus a network of 256
        // addresses, and a net option replaces it.
        vnetwork = static_cast<char *>(malloc(strlen(ip) + 4));
        if (!vnetwork)
            abort();
        sprintf(vnetwork, "%s/24", ip);
    }
    if (const char *net = orva_opt_get(opts, "net")) {
        free(vnetwork);
        vnetwork = str_dup(net);
    }
    // Adds this client's own rules on top of those left by legacy options; usernet_init_stack then
    // sees a single list.
    orva_opt_foreach(opts, usernet_collect_rule, nullptr, 0);
    int ret = usernet_init_stack(opts, name, vlan, vnetwork);
    // Rules kept by legacy options are consumed by the first stack made, whatever its fate.
    usernet_free_pending_rules();
    free(vnetwork);
    return ret;
}

// ---- rules ----

// Copies the text up to sep (at most size - 1 characters) and moves past the separator; -1 when
// there is no separator.
static int rule_field(char *buf, size_t size, const char **p, char sep)
{
    // On failure *p stays where it was. On success it moves past the separator even if the field
    // was cut to fit buf.
    const char *q = strchr(*p, sep);
    if (!q)
        return -1;
    size_t n = size_t(q - *p) < size - 1 ? size_t(q - *p) : size - 1;
    memcpy(buf, *p, n);
    buf[n] = 0;
    *p = q + 1;
    return 0;
}

// Accepts 1 to 65535 with nothing after the number. Base 0 also takes "0x50" as 80 and "010" as 8;
// in base 10 "010" is 10.
static int rule_port(const char *text, int base)
{
    char *end;
    long v = strtol(text, &end, base);
    if (*end || end == text || v < 1 || v > 65535)
        return -1;
    return int(v);
}

// The "[tcp|udp]:[hostaddr]:" a host-forward rule begins with (no address field in the legacy
// syntax): 1 for UDP, 0 for TCP, with the address (0.0.0.0 when empty); -1 when it does not parse.
static int rule_protocol_and_host(const char **p, int legacy, struct in_addr *host)
{
    char buf[256];
    int is_udp;
    // A null rule is turned down here, before rule_field would pass it to strchr. An empty
    // protocol field counts as TCP.
    if (!*p || rule_field(buf, sizeof buf, p, ':') < 0)
        return -1;
    if (!strcmp(buf, "tcp") || !buf[0])
        is_udp = 0;
    else if (!strcmp(buf, "udp"))
        is_udp = 1;
    else
        return -1;
    host->s_addr = INADDR_ANY;
    if (!legacy && (rule_field(buf, sizeof buf, p, ':') < 0 || (buf[0] && !inet_aton(buf, host))))
        return -1;
    return is_udp;
}

int usernet_hostfwd(UsernetState *s, const char *rule, int legacy)
{
    char buf[256];
    const char *p = rule;
    int host_port, guest_port;
    struct in_addr host_addr{}, guest_addr{};
    int is_udp = rule_protocol_and_host(&p, legacy, &host_addr);
    if (is_udp < 0)
        goto fail;
    if (rule_field(buf, sizeof buf, &p, legacy ? ':' : '-') < 0 || (host_port = rule_port(buf, 0)) < 0)
        goto fail;
    if (rule_field(buf, sizeof buf, &p, ':') < 0)
        goto fail;
    if (buf[0] && !inet_aton(buf, &guest_addr))
        goto fail;
    snprintf(buf, sizeof buf, "%s", p);
    if ((guest_port = rule_port(buf, 0)) < 0)
        goto fail;
    if (pluvo_add_hostfwd(s->pluvo, is_udp, host_addr, host_port, guest_addr, guest_port) < 0) {
        orva_error("could not set up host forwarding rule '%s'\n", rule);
        return -1;
    }
    return 0;
fail:
    orva_error("invalid host forwarding rule '%s'\n", rule);
    return -1;
}

static int guestfwd_can_read(void *opaque)
{
    GuestForward *fwd = static_cast<GuestForward *>(opaque);
    return int(pluvo_socket_can_recv(fwd->pluvo, fwd->server_addr, fwd->port));
}

static void guestfwd_read(void *opaque, const uint8_t *buf, int size)
{
    GuestForward *fwd = static_cast<GuestForward *>(opaque);
    pluvo_socket_recv(fwd->pluvo, fwd->server_addr, fwd->port, buf, size);
}

int usernet_guestfwd(UsernetState *s, const char *rule, int legacy)
{
    char buf[128];
    const char *p = rule;
    struct in_addr server{};
    int port;
    if (!legacy) {
        if (rule_field(buf, sizeof buf, &p, ':') < 0 || (strcmp(buf, "tcp") && buf[0]))
            goto fail;
        if (rule_field(buf, sizeof buf, &p, ':') < 0)
            goto fail;
        if (buf[0] && !inet_aton(buf, &server))
            goto fail;
        if (rule_field(buf, sizeof buf, &p, '-') < 0)
            goto fail;
    } else if (rule_field(buf, sizeof buf, &p, ':') < 0) {
        goto fail;
    }
    if ((port = rule_port(buf, 10)) < 0)
        goto fail;
    {
        // The enclosing block keeps this initialised variable out of the scope of the fail label,
        // since C++ does not let a goto jump past it.
        GuestForward *fwd = static_cast<GuestForward *>(calloc(1, sizeof(GuestForward)));
        if (!fwd)
            abort();
        snprintf(buf, sizeof buf, "guestfwd.tcp:%d", port);
        fwd->chardev = chardev_open(buf, p, nullptr);
        if (!fwd->chardev) {
            orva_error("could not open guest forwarding device '%s'\n", buf);
            free(fwd);
            return -1;
        }
        if (pluvo_add_exec(s->pluvo, 3, fwd->chardev, &server, port) < 0) {
            orva_error("conflicting/invalid host:port in guest forwarding rule '%s'\n", rule);
            // The forward is not on usernet_forwards yet, so usernet_cleanup would not find it:
            // device and record must be released here.
            guestfwd_close_device(fwd->chardev);
            free(fwd);
            return -1;
        }
        // Stored after pluvo_add_exec, which was given the address of server, so the forward keeps
        // whatever value that call left there.
        fwd->server_addr = server;
        fwd->port = port;
        fwd->pluvo = s->pluvo;
        fwd->next = usernet_forwards;
        usernet_forwards = fwd;
        // Comes last, because the callbacks read the address, port and stack from fwd as soon as
        // the device has input.
        chardev_set_handlers(fwd->chardev, guestfwd_can_read, guestfwd_read, nullptr, fwd);
    }
    return 0;
fail:
    orva_error("invalid guest forwarding rule '%s'\n", rule);
    return -1;
}

// ---- legacy options ----

int usernet_legacy_smb_option(const char *dir)
{
    if (usernet_legacy_smb_dir) {
        fprintf(stderr, "-smb given twice\n");
        return -1;
    }
    usernet_legacy_smb_dir = dir;
    // With a stack already running, the share is set up at once on the oldest one; otherwise
    // usernet_init_stack picks the directory up later.
    if (usernet_stacks)
        return usernet_smb_setup(usernet_stacks, dir, in_addr{});
    return 0;
}

int usernet_legacy_redir_option(const char *rule)
{
    if (usernet_stacks)
        return usernet_hostfwd(usernet_stacks, rule, 1);
    usernet_push_rule(rule, PLUVO_CFG_HOSTFWD | PLUVO_CFG_LEGACY);
    return 0;
}

// Returns 1 when the text was a channel rule, with its outcome in *result, and 0 when it was not,
// with *result untouched.
int usernet_parse_legacy_channel(OptionList *list, const char *text, int *result)
{
    if (strcmp(list->name, "net") || strncmp(text, "channel,", 8))
        return 0;
    const char *rule = text + 8;
    if (usernet_stacks) {
        *result = usernet_guestfwd(usernet_stacks, rule, 1);
    } else {
        usernet_push_rule(rule, PLUVO_CFG_LEGACY);
        *result = 0;
    }
    return 1;
}

// ---- monitor ----

// The stack named by "vlan_id name" when two words precede the rule, else the first one; the
// rule through *rule. Null after the message.
static UsernetState *usernet_lookup(Monitor *mon, const ODict *args, const char **rule)
{
    const char *arg1 = odict_get_string(args, "arg1");
    const char *arg2 = odict_has_key(args, "arg2") ? odict_get_string(args, "arg2") : nullptr;
    if (arg2) {
        *rule = odict_has_key(args, "arg3") ? odict_get_string(args, "arg3") : nullptr;
        VLANClientState *nc = net_find_vlan_client_by_name(mon, int(strtol(arg1, nullptr, 0)), arg2);
        if (!nc)
            return nullptr;
        // The name may belong to another kind of client, and the cast below is valid only for
        // records created with usernet_kind.
        if (strcmp(nc->model, "user")) {
            monitor_printf(mon, "invalid device specified\n");
            return nullptr;
        }
        return reinterpret_cast<UsernetState *>(nc);
    }
    *rule = arg1;
    if (!usernet_stacks) {
        monitor_printf(mon, "user mode network stack not in use\n");
        return nullptr;
    }
    return usernet_stacks;
}

void usernet_hostfwd_add(Monitor *mon, const ODict *args)
{
    const char *rule;
    if (UsernetState *s = usernet_lookup(mon, args, &rule))
        usernet_hostfwd(s, rule, 0);
}

void usernet_hostfwd_remove(Monitor *mon, const ODict *args)
{
    const char *rule;
    UsernetState *s = usernet_lookup(mon, args, &rule);
    if (!s)
        return;
    const char *p = rule;
    struct in_addr host_addr{};
    // Removal names just the host side: "tcp::2222" gives TCP, any address, and leaves p at
    // "2222".
    int is_udp = rule && *rule ? rule_protocol_and_host(&p, 0, &host_addr) : -1;
    if (is_udp < 0) {
        monitor_printf(mon, "invalid format\n");
        return;
    }
    // The removal itself happens while the arguments of this message are evaluated.
    monitor_printf(mon, "host forwarding rule for %s %s\n", rule,
                   pluvo_remove_hostfwd(s->pluvo, is_udp, host_addr, atoi(p)) == 0 ? "removed" : "not found");
}

void usernet_do_info(Monitor *mon)
{
    for (UsernetState *s = usernet_stacks; s; s = s->next) {
        monitor_printf(mon, "VLAN %d (%s):\n", s->nc.vlan ? s->nc.vlan->id : -1, s->nc.name);
        pluvo_connection_info(s->pluvo, mon);
    }
}
