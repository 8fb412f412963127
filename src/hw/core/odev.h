// The device model: device kinds, devices, bus kinds and buses, the tree they form under the
// main system bus, device properties with their sixteen types and the global defaults, and the
// creation of devices from "device" option sets. Specialised device and bus records embed the
// generic record as their first member (checked with static_asserts on offset 0), so a
// property is a plain field offset into the whole record. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hw/core/irq.h"

struct BusKind;
struct CharDevice;
struct DeviceBus;
struct DeviceKind;
struct DeviceProperty;
struct DeviceState;
struct DriveConfig;
struct LegacyNicSlot;
struct Monitor;
struct NetVlan;
struct ODict;
struct OptionSet;
struct StateDescription;
struct VLANClientState;
struct BlockDeviceState;

// ---- records (odev.cpp) ----

struct DeviceKind {
    const char *name;
    const char *alias;
    const char *desc;
    size_t size;                   // instance record; at least sizeof(DeviceState)
    const DeviceProperty *props;   // ended by a row without name, or null
    int no_user;                   // not creatable from "-device" / "device_add"
    void (*reset)(DeviceState *dev);
    const StateDescription *vmsd;
    int (*init)(DeviceState *dev, DeviceKind *kind);  // the bus's generic init for bus kinds
    int (*unplug)(DeviceState *dev);
    int (*exit)(DeviceState *dev);
    BusKind *bus_info;
    DeviceKind *next;              // kind list link; must be null at registration
};

enum DeviceStateValue : int {
    DEV_STATE_CREATED = 1,
    DEV_STATE_READY = 2,
};

struct DeviceState {
    const char *id;        // the user-given id (the option set's id for devices made from options)
    int state;
    OptionSet *opts;       // the "device" option set; deleted with the device
    int hotplugged;
    DeviceKind *info;
    DeviceBus *parent_bus;
    int num_gpio_out;
    IrqLine **gpio_out;    // slots in the device's own record
    int num_gpio_in;
    IrqLine **gpio_in;
    DeviceBus *child_bus;  // newest first
    int num_child_bus;
    DeviceState *sibling;  // link in the parent bus's device list
};

struct BusKind {
    const char *name;
    size_t size;  // bus record
    void (*print_dev)(Monitor *mon, DeviceState *dev, int indent);
    const DeviceProperty *props;  // properties every device on such a bus has, or null
};

struct DeviceBus {
    DeviceState *parent;  // null only for the main system bus
    BusKind *info;
    char *name;
    int allow_hotplug;
    int framework_allocated;
    DeviceState *children;  // newest first
    DeviceBus *sibling;     // link in the parent device's child-bus list
};

// A specialised record Outer embeds its generic record Inner as member `first`, at offset 0, so
// the two references are interchangeable.
#define ODEV_CHECK_EMBEDDED(Outer, first) \
    static_assert(std::is_standard_layout_v<Outer> && offsetof(Outer, first) == 0, \
                  #Outer " must begin with its generic record")

// The specialised record around a generic one (a device, bus or kind record at offset 0).
template <typename Outer, typename Inner> inline Outer *odev_outer(Inner *inner)
{
    return reinterpret_cast<Outer *>(inner);
}

// Device kind list, newest first.
void odev_register(DeviceKind *kind);
DeviceKind *odev_kind_list();
// Kind of that name (then alias) on any bus kind; null when none.
DeviceKind *odev_find_kind(const char *name);

// The main system bus, created on first use; the _if_created form never creates it.
DeviceBus *odev_main_system_bus();
DeviceBus *odev_main_system_bus_if_created();
DeviceState *odev_create(DeviceBus *bus, const char *name);
int odev_init(DeviceState *dev);
void odev_init_or_exit(DeviceState *dev);
void odev_destroy(DeviceState *dev);
int odev_unplug(DeviceState *dev);
int odev_unplug_free(DeviceState *dev);
void odev_reset_handler(void *opaque);
void odev_mark_machine_created();
int odev_machine_created();

DeviceBus *odev_parent_bus(DeviceState *dev);
DeviceBus *odev_find_child_bus(DeviceState *dev, const char *name);

using GpioHandler = IrqHandler;  // handler(dev, line number, level)
void odev_init_gpio_in(DeviceState *dev, GpioHandler handler, int n);
void odev_init_gpio_out(DeviceState *dev, IrqLine **slots, int n);
IrqLine *odev_get_gpio_in(DeviceState *dev, int n);
void odev_connect_gpio_out(DeviceState *dev, int n, IrqLine *line);

void odev_bus_init_inplace(DeviceBus *bus, BusKind *kind, DeviceState *parent, const char *name);
DeviceBus *odev_bus_create(BusKind *kind, DeviceState *parent, const char *name);
void odev_bus_free(DeviceBus *bus);

// Ends the program after a broken invariant of the device model (a programming error).
[[noreturn]] void odev_internal_failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- properties and global defaults (odev-props.cpp) ----

enum PropertyTypeCode : int {
    PROP_TYPE_UINT8 = 1,
    PROP_TYPE_UINT16 = 2,
    PROP_TYPE_UINT32 = 3,
    PROP_TYPE_INT32 = 4,
    PROP_TYPE_UINT64 = 5,
    PROP_TYPE_TADDR = 6,
    PROP_TYPE_MACADDR = 7,
    PROP_TYPE_DRIVE = 8,
    PROP_TYPE_CHR = 9,
    PROP_TYPE_STRING = 10,
    PROP_TYPE_NETDEV = 11,
    PROP_TYPE_VLAN = 12,
    PROP_TYPE_PTR = 13,
};

struct PropertyType {
    const char *name;
    size_t size;
    int type;
    int (*parse)(DeviceState *dev, const DeviceProperty *prop, const char *text);  // 0 or -1; may be null
    // Writes at most len bytes including the NUL; returns the length of the full text.
    int (*print)(DeviceState *dev, const DeviceProperty *prop, char *buf, size_t len);
};

struct DeviceProperty {
    const char *name;
    const PropertyType *info;
    size_t offset;       // of the value field in the device record
    const void *defval;  // `size` bytes, or null: the field keeps the record's zero
};

// Six MAC address bytes, the value of a "macaddr" property.
struct MACAddr {
    uint8_t a[6];
};

// Parsers and printers of the property types (odev-props.cpp).
int prop_parse_uint8(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_uint16(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_uint32(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_int32(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_hex32(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_uint64(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_hex64(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_string(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_drive(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_chr(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_netdev(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_vlan(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_macaddr(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_pci_devfn(DeviceState *, const DeviceProperty *, const char *);
int prop_parse_taddr(DeviceState *, const DeviceProperty *, const char *);
int prop_print_uint8(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_uint16(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_uint32(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_int32(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_hex32(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_uint64(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_hex64(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_string(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_drive(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_chr(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_netdev(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_vlan(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_ptr(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_macaddr(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_pci_devfn(DeviceState *, const DeviceProperty *, char *, size_t);
int prop_print_taddr(DeviceState *, const DeviceProperty *, char *, size_t);

// The sixteen property types. Defined here so each row's field width is checked at compile time.
inline constexpr PropertyType prop_type_uint8 = {"uint8", 1, PROP_TYPE_UINT8, prop_parse_uint8, prop_print_uint8};
inline constexpr PropertyType prop_type_uint16 = {"uint16", 2, PROP_TYPE_UINT16, prop_parse_uint16, prop_print_uint16};
inline constexpr PropertyType prop_type_uint32 = {"uint32", 4, PROP_TYPE_UINT32, prop_parse_uint32, prop_print_uint32};
inline constexpr PropertyType prop_type_int32 = {"int32", 4, PROP_TYPE_INT32, prop_parse_int32, prop_print_int32};
inline constexpr PropertyType prop_type_hex32 = {"hex32", 4, PROP_TYPE_UINT32, prop_parse_hex32, prop_print_hex32};
inline constexpr PropertyType prop_type_uint64 = {"uint64", 8, PROP_TYPE_UINT64, prop_parse_uint64, prop_print_uint64};
inline constexpr PropertyType prop_type_hex64 = {"hex64", 8, PROP_TYPE_UINT64, prop_parse_hex64, prop_print_hex64};
inline constexpr PropertyType prop_type_string = {"string", sizeof(char *), PROP_TYPE_STRING, prop_parse_string,
                                                  prop_print_string};
inline constexpr PropertyType prop_type_drive = {"drive", sizeof(void *), PROP_TYPE_DRIVE, prop_parse_drive,
                                                 prop_print_drive};
inline constexpr PropertyType prop_type_chr = {"chr", sizeof(void *), PROP_TYPE_CHR, prop_parse_chr, prop_print_chr};
inline constexpr PropertyType prop_type_netdev = {"netdev", sizeof(void *), PROP_TYPE_NETDEV, prop_parse_netdev,
                                                  prop_print_netdev};
inline constexpr PropertyType prop_type_vlan = {"vlan", sizeof(void *), PROP_TYPE_VLAN, prop_parse_vlan,
                                                prop_print_vlan};
inline constexpr PropertyType prop_type_ptr = {"ptr", sizeof(void *), PROP_TYPE_PTR, nullptr, prop_print_ptr};
inline constexpr PropertyType prop_type_macaddr = {"macaddr", 6, PROP_TYPE_MACADDR, prop_parse_macaddr,
                                                   prop_print_macaddr};
inline constexpr PropertyType prop_type_pci_devfn = {"pci-devfn", 4, PROP_TYPE_UINT32, prop_parse_pci_devfn,
                                                     prop_print_pci_devfn};
inline constexpr PropertyType prop_type_taddr = {"taddr", 8, PROP_TYPE_TADDR, prop_parse_taddr, prop_print_taddr};

// A default value with static storage for a property row: &odev_default<uint32_t, 5>.
template <typename T, T V> inline constexpr T odev_default = V;

template <size_t FieldSize, size_t TypeSize> constexpr size_t odev_prop_offset_checked(size_t offset)
{
    static_assert(FieldSize == TypeSize, "property field does not have the size of its type");
    return offset;
}

// One property row: ODEV_PROP("iobase", prop_type_hex32, MyDevice, iobase, &odev_default<uint32_t, 0x3f8>).
// The field's size is checked against the type's at compile time; the last argument is the
// default's address or nullptr.
#define ODEV_PROP(pname, ptype, Rec, field, ...) \
    DeviceProperty { (pname), &(ptype), \
        odev_prop_offset_checked<sizeof(static_cast<Rec *>(nullptr)->field), (ptype).size>( \
            offsetof(Rec, field)), (__VA_ARGS__) }
#define ODEV_PROP_END DeviceProperty { nullptr, nullptr, 0, nullptr }

void *odev_prop_field(DeviceState *dev, const DeviceProperty *prop);
// The property of that name, the kind's first, then the bus kind's; null when none.
const DeviceProperty *odev_prop_find(DeviceState *dev, const char *name);
void odev_prop_set_defaults(DeviceState *dev, const DeviceProperty *props);
void odev_prop_apply_globals(DeviceState *dev);
int odev_prop_parse(DeviceState *dev, const char *name, const char *text);
int odev_prop_exists(DeviceState *dev, const char *name);
void odev_prop_set(DeviceState *dev, const char *name, const void *value, int code);

void odev_prop_set_uint8(DeviceState *dev, const char *name, uint8_t value);
void odev_prop_set_uint16(DeviceState *dev, const char *name, uint16_t value);
void odev_prop_set_uint32(DeviceState *dev, const char *name, uint32_t value);
void odev_prop_set_int32(DeviceState *dev, const char *name, int32_t value);
void odev_prop_set_uint64(DeviceState *dev, const char *name, uint64_t value);
void odev_prop_set_taddr(DeviceState *dev, const char *name, uint64_t value);
void odev_prop_set_macaddr(DeviceState *dev, const char *name, const uint8_t *value);
void odev_prop_set_drive(DeviceState *dev, const char *name, DriveConfig *value);
void odev_prop_set_chr(DeviceState *dev, const char *name, CharDevice *value);
void odev_prop_set_netdev(DeviceState *dev, const char *name, VLANClientState *value);
void odev_prop_set_vlan(DeviceState *dev, const char *name, NetVlan *value);
void odev_prop_set_ptr(DeviceState *dev, const char *name, void *value);
// Frees the texts the device's "string" properties own (at its destruction).
void odev_prop_free_strings(DeviceState *dev);

struct GlobalPropertyDefault {
    const char *driver;    // device kind name or bus kind name
    const char *property;
    const char *value;
    GlobalPropertyDefault *next;
};
// A machine type's compatibility row has the same layout; a list ends with a row without driver.
using CompatDefault = GlobalPropertyDefault;

void odev_global_prop_add(GlobalPropertyDefault *entry);
void odev_global_prop_add_list(GlobalPropertyDefault *rows);

// ---- creation from options and the device tree (odev-monitor.cpp) ----

DeviceState *odev_device_add(OptionSet *opts);
DeviceBus *odev_bus_find(DeviceBus *bus, const char *name, const BusKind *kind);
DeviceState *odev_find_by_id(DeviceBus *bus, const char *id);
// Formats the kind's listing line into buf (cut at len bytes, which is at most 256).
void odev_kind_describe(const DeviceKind *kind, char *buf, size_t len);

void odev_apply_nic_config(DeviceState *dev, LegacyNicSlot *slot);
BlockDeviceState *odev_next_interface_drive(DeviceState *dev, int type);
CharDevice *odev_take_next_chardev(DeviceState *dev);
// Hands the start-up back-end tables and each interface's drives out from their first entries
// again, for a process that builds one board after another (the unit tests).
void odev_legacy_tables_rewind();

// Monitor handlers: "device_add" (argument "config"), "device_del" (argument "id"), and the
// "info" items "otree" and "odm".
void odev_device_add_command(Monitor *mon, const ODict *args);
void odev_device_del_command(Monitor *mon, const ODict *args);
void odev_info_tree(Monitor *mon);
void odev_info_models(Monitor *mon);
