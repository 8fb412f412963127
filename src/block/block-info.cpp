// The block device listings of the monitor: the device and statistics lists as value objects and
// their human-readable printers.
#include <cinttypes>
#include <string>

#include "block/block.h"
#include "core/cutils.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "json/olist.h"
#include "json/oobject.h"
#include "json/ostring.h"
#include "monitor/monitor-io.h"

namespace {

// The word returned here becomes the 'type' value in the device list and is printed unchanged by
// print_device. A kind outside the three cases still yields a string, so the %s it is formatted
// with has text to take.
const char *kind_text(int kind)
{
    switch (kind) {
    case BDRV_KIND_DISK:
        return "hd";
    case BDRV_KIND_CDROM:
        return "cdrom";
    case BDRV_KIND_FLOPPY:
        return "floppy";
    default:
        return "unknown";
    }
}

// The length of the well-formed UTF-8 sequence at p (shortest form, no surrogates, at most
// U+10FFFF), or 0.
int utf8_sequence_length(const unsigned char *p)
{
    if (p[0] < 0x80)
        return 1;
    // A continuation byte has the form 10xxxxxx. The terminating NUL does not, and the && chains
    // below test the bytes in order, so a sequence cut off by the end of the string yields 0
    // without a read past the terminator.
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 are left out because they could only spell values below 0x80, which
    // have a one-byte form. C3 A9 gives 2, C0 80 gives 0.
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        return cont(p[1]) ? 2 : 0;
    if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        // After E0 a second byte below A0 would be a longer spelling of a value under U+0800.
        // After ED one from A0 up would be a surrogate: ED A0 80 stands for U+D800 and is refused.
        bool second_ok = p[0] == 0xE0 ? p[1] >= 0xA0 : p[0] == 0xED ? p[1] < 0xA0 : true;
        return cont(p[1]) && second_ok && cont(p[2]) ? 3 : 0;
    }
    if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        // The same for four bytes: F0 needs 90 or more to reach U+10000, and F4 must stay below
        // 90, since F4 90 80 80 would be U+110000.
        bool second_ok = p[0] == 0xF0 ? p[1] >= 0x90 : p[0] == 0xF4 ? p[1] < 0x90 : true;
        return cont(p[1]) && second_ok && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// File names come from the user and, for backing files, from the image: a byte that is not part
// of valid UTF-8 is listed as the character of its value (U+0080..U+00FF), so that the control
// protocol's replies stay valid UTF-8.
std::string name_as_utf8(const char *name)
{
    std::string out;
    for (auto *p = reinterpret_cast<const unsigned char *>(name); *p;) {
        if (int n = utf8_sequence_length(p)) {
            out.append(reinterpret_cast<const char *>(p), size_t(n));
            p += n;
        } else {
            // Only bytes from 0x80 up get here, so two output bytes always suffice: E9 becomes
            // C0|03 = C3 and 80|29 = A9. One input byte is consumed, so the next is tried as the
            // start of a sequence of its own.
            out += char(0xC0 | (*p >> 6));
            out += char(0x80 | (*p & 0x3F));
            p++;
        }
    }
    return out;
}

// Called once per device with the list from bdrv_info as opaque. The 'inserted' key exists only
// when the device has a driver, and print_device relies on its absence to report an empty drive.
void add_device_info(void *opaque, BlockDeviceState *bs)
{
    OObject *bs_obj = json_parse_formatted("{ 'device': %s, 'type': %s, 'removable': %i, 'locked': %i }",
                                           bs->device_name, kind_text(bs->kind), bs->removable, bs->locked);
    ORVA_ASSERT(bs_obj != nullptr);
    if (bs->driver) {
        // The temporary strings from name_as_utf8 live until the end of the whole call expression,
        // which is long enough for the formatter to read their c_str().
        OObject *obj = json_parse_formatted("{ 'file': %s, 'ro': %i, 'drv': %s, 'encrypted': %i }",
                                            name_as_utf8(bs->file_name).c_str(), bs->read_only,
                                            bs->driver->format_name, bdrv_is_encrypted(bs));
        ORVA_ASSERT(obj != nullptr);
        // An empty name means no backing file; the key is then left out rather than stored empty.
        if (bs->backing_file[0])
            odict_store_obj(oobject_as_odict(obj), "backing_file",
                            ostring_create_from_cstr(name_as_utf8(bs->backing_file).c_str()));
        odict_store_obj(oobject_as_odict(bs_obj), "inserted", obj);
    }
    olist_append_obj(static_cast<OList *>(opaque), bs_obj);
}

// The casts give each counter the type that %lld expects. print_stats looks the values up by these
// same key names.
void add_device_stats(void *opaque, BlockDeviceState *bs)
{
    OObject *obj = json_parse_formatted("{ 'device': %s, 'stats': {"
                                        "'rd_bytes': %lld,"
                                        "'wr_bytes': %lld,"
                                        "'rd_operations': %lld,"
                                        "'wr_operations': %lld"
                                        "} }",
                                        bs->device_name, (long long)bs->rd_bytes, (long long)bs->wr_bytes,
                                        (long long)bs->rd_operations, (long long)bs->wr_operations);
    ORVA_ASSERT(obj != nullptr);
    olist_append_obj(static_cast<OList *>(opaque), obj);
}

// Carries the monitor through the opaque pointer of olist_foreach. It lives on the stack of the
// print functions, so it is valid just for the duration of the walk.
struct PrintContext {
    Monitor *mon;
};

// Prints one line per device from the dictionary built by add_device_info, for example "cd0:
// type=cdrom removable=1 locked=0 [not inserted]". The lock state is in the dictionary for fixed
// devices too but is shown for removable ones alone.
void print_device(OObject *obj, void *opaque)
{
    Monitor *mon = static_cast<PrintContext *>(opaque)->mon;
    ODict *bs_dict = oobject_as_odict(obj);
    int removable = odict_get_boolean(bs_dict, "removable");
    monitor_printf(mon, "%s: type=%s removable=%d", odict_get_string(bs_dict, "device"),
                   odict_get_string(bs_dict, "type"), removable);
    if (removable)
        monitor_printf(mon, " locked=%d", odict_get_boolean(bs_dict, "locked"));
    if (odict_has_key(bs_dict, "inserted")) {
        ODict *inserted = oobject_as_odict(odict_lookup(bs_dict, "inserted"));
        monitor_printf(mon, " file=");
        monitor_print_escaped_name(mon, odict_get_string(inserted, "file"));
        if (odict_has_key(inserted, "backing_file")) {
            monitor_printf(mon, " backing_file=");
            monitor_print_escaped_name(mon, odict_get_string(inserted, "backing_file"));
        }
        monitor_printf(mon, " ro=%d drv=%s encrypted=%d", odict_get_boolean(inserted, "ro"),
                       odict_get_string(inserted, "drv"), odict_get_boolean(inserted, "encrypted"));
    } else {
        monitor_printf(mon, " [not inserted]");
    }
    monitor_printf(mon, "\n");
}

void print_stats(OObject *obj, void *opaque)
{
    Monitor *mon = static_cast<PrintContext *>(opaque)->mon;
    ODict *dict = oobject_as_odict(obj);
    ODict *stats = oobject_as_odict(odict_lookup(dict, "stats"));
    monitor_printf(mon, "%s:", odict_get_string(dict, "device"));
    monitor_printf(mon, " rd_bytes=%" PRId64 " wr_bytes=%" PRId64 " rd_operations=%" PRId64 " wr_operations=%" PRId64 "\n",
                   odict_get_int64(stats, "rd_bytes"), odict_get_int64(stats, "wr_bytes"),
                   odict_get_int64(stats, "rd_operations"), odict_get_int64(stats, "wr_operations"));
}

} // namespace

void bdrv_info(Monitor *, OObject **ret_data)
{
    OList *list = olist_create();
    bdrv_foreach_device(add_device_info, list);
    *ret_data = oobject_of(list);
}

void bdrv_info_print(Monitor *mon, const OObject *data)
{
    // The cast drops const because the list accessor takes a plain pointer; print_device only
    // looks values up.
    PrintContext ctx{mon};
    olist_foreach(oobject_as_olist(const_cast<OObject *>(data)), print_device, &ctx);
}

void bdrv_info_stats(Monitor *, OObject **ret_data)
{
    OList *list = olist_create();
    bdrv_foreach_device(add_device_stats, list);
    *ret_data = oobject_of(list);
}

void bdrv_stats_print(Monitor *mon, const OObject *data)
{
    PrintContext ctx{mon};
    olist_foreach(oobject_as_olist(const_cast<OObject *>(data)), print_stats, &ctx);
}
