// Device properties: the parsers and printers of the sixteen property types, lookup and setting
// by name, defaults, and the global default list (compatibility rows, then "-global").
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block/drive.h"
#include "chardev/chardev.h"
#include "core/cutils.h"
#include "hw/core/odev.h"
#include "net/net.h"

void *odev_prop_field(DeviceState *dev, const DeviceProperty *prop)
{
    return reinterpret_cast<uint8_t *>(dev) + prop->offset;
}

template <typename T> static T &prop_ref(DeviceState *dev, const DeviceProperty *prop)
{
    return *static_cast<T *>(odev_prop_field(dev, prop));
}

static bool has_hex_prefix(const char *text)
{
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// "0x..." is hexadecimal, anything else unsigned decimal; the low bits of T are kept.
template <typename T> static int prop_parse_unsigned(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    unsigned int v;
    if (sscanf(text, has_hex_prefix(text) ? "%x" : "%u", &v) != 1)
        return -1;
    prop_ref<T>(dev, prop) = static_cast<T>(v);
    return 0;
}

int prop_parse_uint8(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    return prop_parse_unsigned<uint8_t>(dev, prop, text);
}

int prop_parse_uint16(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    return prop_parse_unsigned<uint16_t>(dev, prop, text);
}

int prop_parse_uint32(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    return prop_parse_unsigned<uint32_t>(dev, prop, text);
}

int prop_parse_int32(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    int v;
    if (sscanf(text, "%d", &v) != 1)
        return -1;
    prop_ref<int32_t>(dev, prop) = v;
    return 0;
}

int prop_parse_hex32(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    unsigned int v;
    if (sscanf(text, "%x", &v) != 1)
        return -1;
    prop_ref<uint32_t>(dev, prop) = v;
    return 0;
}

int prop_parse_uint64(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    unsigned long long v;
    if (sscanf(text, has_hex_prefix(text) ? "%llx" : "%llu", &v) != 1)
        return -1;
    prop_ref<uint64_t>(dev, prop) = v;
    return 0;
}

int prop_parse_hex64(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    unsigned long long v;
    if (sscanf(text, "%llx", &v) != 1)
        return -1;
    prop_ref<uint64_t>(dev, prop) = v;
    return 0;
}

int prop_parse_string(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    char *&field = prop_ref<char *>(dev, prop);
    mem_free(field);
    field = str_dup(text);
    return 0;
}

// The reference types store the lookup result even when it is none.
int prop_parse_drive(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    DriveConfig *d = drive_lookup_by_id(text);
    prop_ref<DriveConfig *>(dev, prop) = d;
    return d ? 0 : -1;
}

int prop_parse_chr(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    CharDevice *c = chardev_find(text);
    prop_ref<CharDevice *>(dev, prop) = c;
    return c ? 0 : -1;
}

int prop_parse_netdev(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    VLANClientState *nc = net_find_netdev_by_id(text);
    prop_ref<VLANClientState *>(dev, prop) = nc;
    return nc ? 0 : -1;
}

int prop_parse_vlan(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    int id;
    if (sscanf(text, "%d", &id) != 1)
        return -1;
    NetVlan *vlan = net_find_or_create_vlan(id, 1);
    prop_ref<NetVlan *>(dev, prop) = vlan;
    return vlan ? 0 : -1;
}

// Six groups of two hex digits separated by ':' or '-', each group stored as soon as it is read.
int prop_parse_macaddr(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    MACAddr &mac = prop_ref<MACAddr>(dev, prop);
    for (int i = 0; i < 6; i++) {
        int hi = hex_digit_value(text[3 * i]);
        int lo = hi < 0 ? -1 : hex_digit_value(text[3 * i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        mac.a[i] = static_cast<uint8_t>(hi << 4 | lo);
        if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-')
            return -1;
    }
    return text[17] == '\0' ? 0 : -1;
}

constexpr uint32_t PCI_DEVFN_UNSET = 0xffffffffu;
constexpr unsigned PCI_SLOT_MAX = 31;

// "slot.function" or "slot", both hexadecimal. A slot past the bus's 32 is refused here so the
// value can never be taken for a position outside the bus.
int prop_parse_pci_devfn(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    unsigned int slot, fn;
    int n = 0;
    if (sscanf(text, "%x.%x%n", &slot, &fn, &n) != 2) {
        fn = 0;
        if (sscanf(text, "%x%n", &slot, &n) != 1)
            return -1;
    }
    if (text[n] != '\0' || fn > 7 || slot > PCI_SLOT_MAX)
        return -1;
    prop_ref<uint32_t>(dev, prop) = slot << 3 | fn;
    return 0;
}

int prop_parse_taddr(DeviceState *dev, const DeviceProperty *prop, const char *text)
{
    prop_ref<uint64_t>(dev, prop) = strtoull(text, nullptr, 16);
    return 0;
}

int prop_print_uint8(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "%u", prop_ref<uint8_t>(dev, prop));
}

int prop_print_uint16(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "%u", prop_ref<uint16_t>(dev, prop));
}

int prop_print_uint32(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "%u", prop_ref<uint32_t>(dev, prop));
}

int prop_print_int32(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "%d", prop_ref<int32_t>(dev, prop));
}

int prop_print_hex32(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "0x%x", prop_ref<uint32_t>(dev, prop));
}

int prop_print_uint64(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "%" PRIu64, prop_ref<uint64_t>(dev, prop));
}

int prop_print_hex64(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "0x%" PRIx64, prop_ref<uint64_t>(dev, prop));
}

int prop_print_string(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    const char *s = prop_ref<char *>(dev, prop);
    return s ? snprintf(buf, len, "\"%s\"", s) : snprintf(buf, len, "<null>");
}

static int print_name_or_null(char *buf, size_t len, const char *name)
{
    return snprintf(buf, len, "%s", name ? name : "<null>");
}

int prop_print_drive(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    DriveConfig *d = prop_ref<DriveConfig *>(dev, prop);
    return print_name_or_null(buf, len, d ? d->id : nullptr);
}

int prop_print_chr(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    CharDevice *c = prop_ref<CharDevice *>(dev, prop);
    return print_name_or_null(buf, len, c ? c->label : nullptr);
}

int prop_print_netdev(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    VLANClientState *nc = prop_ref<VLANClientState *>(dev, prop);
    return print_name_or_null(buf, len, nc ? nc->name : nullptr);
}

int prop_print_vlan(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    NetVlan *vlan = prop_ref<NetVlan *>(dev, prop);
    return vlan ? snprintf(buf, len, "%d", vlan->id) : snprintf(buf, len, "<null>");
}

int prop_print_ptr(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "<%p>", prop_ref<void *>(dev, prop));
}

int prop_print_macaddr(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    const uint8_t *m = prop_ref<MACAddr>(dev, prop).a;
    return snprintf(buf, len, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

int prop_print_pci_devfn(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    uint32_t v = prop_ref<uint32_t>(dev, prop);
    if (v == PCI_DEVFN_UNSET)
        return snprintf(buf, len, "<unset>");
    return snprintf(buf, len, "%02x.%x", v >> 3, v & 7);
}

int prop_print_taddr(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len)
{
    return snprintf(buf, len, "0x%016" PRIx64, prop_ref<uint64_t>(dev, prop));
}

static const DeviceProperty *prop_find_in(const DeviceProperty *props, const char *name)
{
    for (const DeviceProperty *p = props; p && p->name; p++)
        if (!strcmp(p->name, name))
            return p;
    return nullptr;
}

const DeviceProperty *odev_prop_find(DeviceState *dev, const char *name)
{
    const DeviceProperty *p = prop_find_in(dev->info->props, name);
    if (!p && dev->parent_bus)
        p = prop_find_in(dev->parent_bus->info->props, name);
    return p;
}

int odev_prop_exists(DeviceState *dev, const char *name)
{
    return odev_prop_find(dev, name) ? 1 : 0;
}

void odev_prop_set_defaults(DeviceState *dev, const DeviceProperty *props)
{
    for (const DeviceProperty *p = props; p && p->name; p++) {
        if (!p->defval)
            continue;
        if (p->info->type == PROP_TYPE_STRING) {
            // A string field owns its text, so later parses and the device's end may free it.
            const char *text = *static_cast<const char *const *>(p->defval);
            prop_ref<char *>(dev, p) = text ? str_dup(text) : nullptr;
        } else {
            memcpy(odev_prop_field(dev, p), p->defval, p->info->size);
        }
    }
}

// Shared by odev_prop_parse and the global defaults: 0, or -1 after printing what failed.
static int prop_parse_reporting(DeviceState *dev, const DeviceProperty *prop, const char *name, const char *text)
{
    const char *kind = dev->info->name;
    if (!prop) {
        fprintf(stderr, "property \"%s.%s\" not found\n", kind, name);
        return -1;
    }
    if (!prop->info->parse) {
        fprintf(stderr, "property \"%s.%s\" has no parser\n", kind, name);
        return -1;
    }
    if (prop->info->parse(dev, prop, text) != 0) {
        fprintf(stderr, "property \"%s.%s\": failed to parse \"%s\"\n", kind, name, text);
        return -1;
    }
    return 0;
}

int odev_prop_parse(DeviceState *dev, const char *name, const char *text)
{
    return prop_parse_reporting(dev, odev_prop_find(dev, name), name, text);
}

void odev_prop_set(DeviceState *dev, const char *name, const void *value, int code)
{
    const DeviceProperty *prop = odev_prop_find(dev, name);
    if (!prop) {
        fprintf(stderr, "%s: property \"%s.%s\" not found\n", "odev_prop_set", dev->info->name, name);
        abort();
    }
    if (prop->info->type != code) {
        fprintf(stderr, "%s: property \"%s.%s\" type mismatch\n", "odev_prop_set", dev->info->name, name);
        abort();
    }
    memcpy(odev_prop_field(dev, prop), value, prop->info->size);
}

void odev_prop_set_uint8(DeviceState *dev, const char *name, uint8_t value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_UINT8);
}

void odev_prop_set_uint16(DeviceState *dev, const char *name, uint16_t value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_UINT16);
}

void odev_prop_set_uint32(DeviceState *dev, const char *name, uint32_t value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_UINT32);
}

void odev_prop_set_int32(DeviceState *dev, const char *name, int32_t value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_INT32);
}

void odev_prop_set_uint64(DeviceState *dev, const char *name, uint64_t value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_UINT64);
}

void odev_prop_set_taddr(DeviceState *dev, const char *name, uint64_t value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_TADDR);
}

void odev_prop_set_macaddr(DeviceState *dev, const char *name, const uint8_t *value)
{
    odev_prop_set(dev, name, value, PROP_TYPE_MACADDR);
}

void odev_prop_set_drive(DeviceState *dev, const char *name, DriveConfig *value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_DRIVE);
}

void odev_prop_set_chr(DeviceState *dev, const char *name, CharDevice *value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_CHR);
}

void odev_prop_set_netdev(DeviceState *dev, const char *name, VLANClientState *value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_NETDEV);
}

void odev_prop_set_vlan(DeviceState *dev, const char *name, NetVlan *value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_VLAN);
}

void odev_prop_set_ptr(DeviceState *dev, const char *name, void *value)
{
    odev_prop_set(dev, name, &value, PROP_TYPE_PTR);
}

void odev_prop_free_strings(DeviceState *dev)
{
    const DeviceProperty *lists[] = {dev->info->props, dev->parent_bus ? dev->parent_bus->info->props : nullptr};
    for (const DeviceProperty *props : lists) {
        for (const DeviceProperty *p = props; p && p->name; p++) {
            if (p->info->type == PROP_TYPE_STRING) {
                mem_free(prop_ref<char *>(dev, p));
                prop_ref<char *>(dev, p) = nullptr;
            }
        }
    }
}

static GlobalPropertyDefault *global_props;  // in order of addition
static GlobalPropertyDefault **global_props_tail = &global_props;

void odev_global_prop_add(GlobalPropertyDefault *entry)
{
    entry->next = nullptr;
    *global_props_tail = entry;
    global_props_tail = &entry->next;
}

void odev_global_prop_add_list(GlobalPropertyDefault *rows)
{
    for (GlobalPropertyDefault *row = rows; row && row->driver; row++)
        odev_global_prop_add(row);
}

void odev_prop_apply_globals(DeviceState *dev)
{
    const char *kind = dev->info->name;
    const char *bus_kind = dev->info->bus_info ? dev->info->bus_info->name : nullptr;
    for (GlobalPropertyDefault *g = global_props; g; g = g->next) {
        if (strcmp(g->driver, kind) != 0 && !(bus_kind && !strcmp(g->driver, bus_kind)))
            continue;
        if (prop_parse_reporting(dev, odev_prop_find(dev, g->property), g->property, g->value) != 0)
            exit(1);
    }
}
