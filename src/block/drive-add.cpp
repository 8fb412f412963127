// drive_add: the "drive" option sets of -drive, -hda, -cdrom and the other shorthand options and
// of the default drives; drive set-up: checking a set's options, placing the drive on its
// interface, creating and opening its block device; and the start-up pass over every set.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/machine.h"
#include "core/option.h"
#include "core/settings.h"

namespace {

// Turns textual drive options into configured drives. drive_add formats and parses a parameter
// string into an option set; later drive_init_from_opts hands each set to drive_setup. That
// function validates the options against the interface's rule, settles bus and unit, links a new
// DriveConfig into the shared drive list and opens the image. The list doubles as the record of
// occupied places, so sets processed earlier decide where later ones without a unit land. A null
// result counts as a failure only while *fatal_error is 1.
struct InterfaceRule {
    const char *name;
    DriveInterfaceType type;
    int units_per_bus; // 0: no buses
    bool werror, rerror;
};

// These are the names the "if" option accepts. Both ide and virtio take werror and rerror, scsi
// takes werror only, and the other interfaces refuse both options.
constexpr InterfaceRule INTERFACES[] = {
    {"ide", IF_IDE, 2, true, true},         {"scsi", IF_SCSI, 7, true, false},
    {"floppy", IF_FLOPPY, 0, false, false}, {"pflash", IF_PFLASH, 0, false, false},
    {"mtd", IF_MTD, 0, false, false},       {"sd", IF_SD, 0, false, false},
    {"virtio", IF_VIRTIO, 0, true, true},   {"xen", IF_XEN, 0, false, false},
    {"none", IF_NONE, 0, false, false},
};

const InterfaceRule *find_interface(const char *name)
{
    for (const InterfaceRule &rule : INTERFACES)
        if (!strcmp(rule.name, name))
            return &rule;
    return nullptr;
}

// Returns a DriveErrorAction, or -1 after a message. The actions are all non-negative, so callers
// test for a value below 0. "enospc" is accepted for writes only; for reads it falls through to
// the error.
int parse_error_action(const char *buf, int is_read)
{
    if (!strcmp(buf, "ignore"))
        return DRIVE_ERROR_IGNORE;
    if (!is_read && !strcmp(buf, "enospc"))
        return DRIVE_ERROR_STOP_ENOSPC;
    if (!strcmp(buf, "stop"))
        return DRIVE_ERROR_STOP;
    if (!strcmp(buf, "report"))
        return DRIVE_ERROR_REPORT;
    orva_error("orva: '%s' invalid %s error action\n", buf, is_read ? "read" : "write");
    return -1;
}

// The "werror" or "rerror" option: dflt when it is absent, refused where the interface has no
// such choice; -1 once an error is reported.
int error_action_option(OptionSet *opts, const char *name, bool allowed, int is_read, int dflt)
{
    const char *buf = orva_opt_get(opts, name);
    if (!buf)
        return dflt;
    if (!allowed) {
        orva_error("%s is no supported by this format\n", name);
        return -1;
    }
    return parse_error_action(buf, is_read);
}

// Callback for bdrv_foreach_format: each name is appended, after a space, to the line drive_setup
// has begun, and drive_setup ends that line.
void format_name_print(void *, const char *name)
{
    orva_error(" %s", name);
}

} // namespace

OptionSet *drive_add(const char *file, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the full string needs, not what it stored: 1023 characters
    // still fit with the terminator, while a result of 1024 or more means the text was cut.
    int len = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // A cut parameter string would describe another drive: refuse it instead.
    if (len < 0 || len >= static_cast<int>(sizeof text)) {
        orva_error("drive_add: drive parameters longer than %d characters\n", int(sizeof text) - 1);
        return nullptr;
    }
    OptionSet *opts = orva_opts_parse(&orva_drive_opts, text, nullptr);
    if (!opts) {
        orva_error("%s: huh? duplicate? (%s)\n", "drive_add", text);
        return nullptr;
    }
    // The file name is set separately rather than formatted into the text, so it is neither parsed
    // as option syntax nor counted against the buffer's limit.
    if (file)
        orva_opt_set(opts, "file", file);
    return opts;
}

DriveConfig *drive_setup(OptionSet *opts, MachineType *machine, int *fatal_error)
{
    *fatal_error = 1;

    // Without an "if" option the machine decides between scsi and ide; a null machine gives ide.
    // Both names are in the table, so rule is not null here.
    const InterfaceRule *rule = find_interface(machine && machine->use_scsi ? "scsi" : "ide");
    char devname[128];
    str_copy_bounded(devname, sizeof devname, rule->name);

    int bus_id = int(orva_opt_get_number(opts, "bus", 0));
    // For unit and index, -1 stands for "not given", because 0 is a valid value for both. The bus
    // defaults to 0, so an explicit bus=0 looks the same as none.
    int unit_id = int(orva_opt_get_number(opts, "unit", uint64_t(-1)));
    int index = int(orva_opt_get_number(opts, "index", uint64_t(-1)));
    int cyls = int(orva_opt_get_number(opts, "cyls", 0));
    int heads = int(orva_opt_get_number(opts, "heads", 0));
    int secs = int(orva_opt_get_number(opts, "secs", 0));
    int snapshot = orva_opt_get_bool(opts, "snapshot", 0);
    int ro = orva_opt_get_bool(opts, "readonly", 0);
    const char *file = orva_opt_get(opts, "file");
    const char *serial = orva_opt_get(opts, "serial");
    const char *buf;

    // An explicit interface replaces the default. devname must follow it, since later messages and
    // the generated id use that name.
    if ((buf = orva_opt_get(opts, "if"))) {
        str_copy_bounded(devname, sizeof devname, buf);
        rule = find_interface(devname);
        if (!rule) {
            orva_error("orva: unsupported bus type '%s'\n", buf);
            return nullptr;
        }
    }
    DriveInterfaceType type = rule->type;
    int max_devs = rule->units_per_bus;

    // One non-zero value makes all three mandatory: cyls=100 alone passes the first check and
    // fails on heads, which is still 0. The upper limits apply to ide only.
    if (cyls || heads || secs) {
        if (cyls < 1 || (type == IF_IDE && cyls > 16383)) {
            orva_error("orva: '%s' invalid physical cyls number\n", devname);
            return nullptr;
        }
        if (heads < 1 || (type == IF_IDE && heads > 16)) {
            orva_error("orva: '%s' invalid physical heads number\n", devname);
            return nullptr;
        }
        if (secs < 1 || (type == IF_IDE && secs > 63)) {
            orva_error("orva: '%s' invalid physical secs number\n", devname);
            return nullptr;
        }
    }

    int translation = BIOS_TRANSLATION_AUTO;
    if ((buf = orva_opt_get(opts, "trans"))) {
        // After the geometry checks a non-zero cyls implies valid heads and secs too, so testing
        // cyls alone is enough.
        if (!cyls) {
            orva_error("orva: '%s' trans must be used with cyls,heads and secs\n", buf);
            return nullptr;
        }
        if (!strcmp(buf, "none")) {
            translation = BIOS_TRANSLATION_NONE;
        } else if (!strcmp(buf, "lba")) {
            translation = BIOS_TRANSLATION_LBA;
        } else if (!strcmp(buf, "auto")) {
            translation = BIOS_TRANSLATION_AUTO;
        } else {
            orva_error("orva: '%s' invalid translation type\n", buf);
            return nullptr;
        }
    }

    bool cdrom = false;
    if ((buf = orva_opt_get(opts, "media"))) {
        if (!strcmp(buf, "disk")) {
            cdrom = false;
        } else if (!strcmp(buf, "cdrom")) {
            if (cyls || secs || heads) {
                orva_error("orva: '%s' invalid physical CHS format\n", buf);
                return nullptr;
            }
            cdrom = true;
        } else {
            orva_error("orva: '%s' invalid media\n", buf);
            return nullptr;
        }
    }

    int cache = 1; // 0 no host cache, 1 write-through, 2 write-back
    if ((buf = orva_opt_get(opts, "cache"))) {
        if (!strcmp(buf, "off") || !strcmp(buf, "none")) {
            cache = 0;
        } else if (!strcmp(buf, "writethrough")) {
            cache = 1;
        } else if (!strcmp(buf, "writeback")) {
            cache = 2;
        } else {
            orva_error("orva: invalid cache option\n");
            return nullptr;
        }
    }

    // Stays null when no format is named, and is passed to bdrv_open_fmt that way.
    BlockDriver *drv = nullptr;
    if ((buf = orva_opt_get(opts, "format"))) {
        // Asking for the list also ends set-up: *fatal_error is still 1, so drive_init_from_opts
        // reports a stop after the names are printed.
        if (!strcmp(buf, "?")) {
            orva_error("orva: Supported formats:");
            bdrv_foreach_format(format_name_print, nullptr);
            orva_error("\n");
            return nullptr;
        }
        drv = bdrv_find_allowed_format(buf);
        if (!drv) {
            orva_error("orva: '%s' invalid format\n", buf);
            return nullptr;
        }
    }

    // With the option absent the default applies even on interfaces that refuse it. Both defaults
    // match those drive_error_action_of gives for a device without a drive.
    int on_write_error = error_action_option(opts, "werror", rule->werror, 0, DRIVE_ERROR_STOP_ENOSPC);
    if (on_write_error < 0)
        return nullptr;
    int on_read_error = error_action_option(opts, "rerror", rule->rerror, 1, DRIVE_ERROR_REPORT);
    if (on_read_error < 0)
        return nullptr;

    const char *devaddr = orva_opt_get(opts, "addr");
    if (devaddr && type != IF_VIRTIO) {
        orva_error("addr is not supported\n");
        return nullptr;
    }

    // index numbers the places across buses. With 2 units per bus, index 3 becomes bus 1, unit 1;
    // with 7 units, index 9 becomes bus 1, unit 2. Without buses the index is the unit itself.
    if (index != -1) {
        if (bus_id != 0 || unit_id != -1) {
            orva_error("orva: index cannot be used with bus and unit\n");
            return nullptr;
        }
        if (max_devs == 0) {
            unit_id = index;
            bus_id = 0;
        } else {
            unit_id = index % max_devs;
            bus_id = index / max_devs;
        }
    }

    // No unit given: take the first free place, starting at the requested bus. If ide units 0 and
    // 1 of bus 0 are taken, unit reaches 2, wraps to 0 and the search goes on at bus 1. Interfaces
    // without buses just count units upwards.
    if (unit_id == -1) {
        unit_id = 0;
        while (drive_lookup(type, bus_id, unit_id)) {
            unit_id++;
            if (max_devs && unit_id >= max_devs) {
                unit_id -= max_devs;
                bus_id++;
            }
        }
    }

    // Only an explicit unit can be too big, as the index split and the search both keep it below
    // max_devs. For ide, unit=2 is refused with a maximum of 1.
    if (max_devs && unit_id >= max_devs) {
        orva_error("orva: unit %d too big (max is %d)\n", unit_id, max_devs - 1);
        return nullptr;
    }

    // A place already taken: the definition is ignored, which is not an error.
    if (drive_lookup(type, bus_id, unit_id)) {
        *fatal_error = 0;
        return nullptr;
    }

    // A generated id keeps at most 31 characters, like a device name.
    char id[32], generated[192];
    if (orva_opts_id(opts)) {
        str_copy_bounded(id, sizeof id, orva_opts_id(opts));
    } else {
        // Examples are "ide0-hd1", "scsi1-cd0" and, for interfaces without buses, "floppy0" or
        // "virtio0".
        if (type == IF_IDE || type == IF_SCSI)
            snprintf(generated, sizeof generated, "%s%i%s%i", devname, bus_id, cdrom ? "-cd" : "-hd", unit_id);
        else
            snprintf(generated, sizeof generated, "%s%s%i", devname, "", unit_id);
        str_copy_bounded(id, sizeof id, generated);
    }

    // Zeroed memory leaves serial an empty string when no serial option is given.
    auto *dinfo = static_cast<DriveConfig *>(mem_alloc_zeroed(sizeof(DriveConfig)));
    // An explicit id is duplicated in full from the option set, not from the 31-character copy.
    dinfo->id = str_dup(orva_opts_id(opts) ? orva_opts_id(opts) : id);
    dinfo->bdrv = bdrv_new(dinfo->id);
    dinfo->devaddr = devaddr ? str_dup(devaddr) : nullptr;
    dinfo->type = type;
    dinfo->bus = bus_id;
    dinfo->unit = unit_id;
    dinfo->on_read_error = on_read_error;
    dinfo->on_write_error = on_write_error;
    // The drive keeps the option set from here on, and drive_release deletes it.
    dinfo->opts = opts;
    if (serial)
        str_copy_bounded(dinfo->serial, sizeof dinfo->serial, serial);
    // Listed before any image is opened, so a drive with an empty medium also occupies its place
    // and can be looked up.
    drive_list_append(dinfo);

    switch (type) {
    case IF_IDE:
    case IF_SCSI:
    case IF_XEN:
    case IF_NONE:
        // A cdrom never has a geometry, as the media check refused that pair. The hints are set
        // before the image is opened.
        if (cdrom) {
            bdrv_set_type_hint(dinfo->bdrv, BDRV_KIND_CDROM);
        } else if (cyls) {
            bdrv_set_geometry_hint(dinfo->bdrv, cyls, heads, secs);
            bdrv_set_translation_hint(dinfo->bdrv, translation);
        }
        break;
    case IF_SD:
    case IF_FLOPPY:
        bdrv_set_type_hint(dinfo->bdrv, BDRV_KIND_FLOPPY);
        break;
    case IF_PFLASH:
    case IF_MTD:
        break;
    case IF_VIRTIO: {
        // The virtio block device is created with the other devices.
        OptionSet *dev = orva_opts_create(&orva_device_opts, nullptr, 0);
        orva_opt_set(dev, "driver", "virtio-blk-pci");
        // The device refers to its drive by id, whether that was given or generated.
        orva_opt_set(dev, "drive", dinfo->id);
        if (devaddr)
            orva_opt_set(dev, "addr", devaddr);
        break;
    }
    }

    // No file: the drive exists with an empty medium.
    if (!file || !*file) {
        *fatal_error = 0;
        return nullptr;
    }

    int bdrv_flags;
    // snapshot takes precedence and the cache choice is then not consulted. Otherwise
    // write-through, the default, adds no flag.
    if (snapshot)
        bdrv_flags = BDRV_OPEN_SNAPSHOT | BDRV_OPEN_WRITEBACK;
    else
        bdrv_flags = cache == 0 ? BDRV_OPEN_NOCACHE : cache == 2 ? BDRV_OPEN_WRITEBACK : 0;

    if (ro) {
        if (type == IF_IDE) {
            orva_error("orva: readonly flag not supported for drive with ide interface\n");
            return nullptr;
        }
        bdrv_set_read_only(dinfo->bdrv, 1);
    }

    int ret = bdrv_open_fmt(dinfo->bdrv, file, bdrv_flags, drv);
    if (ret < 0) {
        // bdrv_open_fmt returns a negative errno, hence the sign change for strerror.
        orva_error("orva: could not open disk image %s: %s\n", file, strerror(-ret));
        return nullptr;
    }

    // An encrypted image waits for its password before the machine starts.
    if (bdrv_key_required(dinfo->bdrv))
        settings.autostart = 0;
    *fatal_error = 0;
    return dinfo;
}

// Folds the three outcomes of drive_setup into a callback result. A null drive with fatal_error 0,
// meaning a taken place or no medium, lets the pass continue.
int drive_init_from_opts(OptionSet *opts, void *machine)
{
    int fatal_error;
    if (!drive_setup(opts, static_cast<MachineType *>(machine), &fatal_error) && fatal_error)
        return 1;
    return 0;
}
