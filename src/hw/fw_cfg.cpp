// The firmware configuration interface: its two item tables, the file directory, the selector
// and data registers on ports or in memory, write callbacks, reset and saved state.
#include "hw/fw_cfg.h"

#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "state/savevm.h"

static FwCfgEntry *fw_cfg_entry(FirmwareConfigState *s, uint16_t key)
{
    int arch = !!(key & FW_CFG_ARCH_LOCAL);
    unsigned index = key & FW_CFG_ENTRY_MASK;
    if (index >= FW_CFG_MAX_ENTRY)
        return nullptr;
    return &s->entries[arch][index];
}

void fw_cfg_select(FirmwareConfigState *s, uint16_t key)
{
    s->cur_offset = 0;
    s->cur_entry = (key & FW_CFG_ENTRY_MASK) < FW_CFG_MAX_ENTRY ? key : FW_CFG_INVALID;
}

// The selected item while it has bytes left to read, else null (reads then give zeros).
static FwCfgEntry *fw_cfg_readable_entry(FirmwareConfigState *s)
{
    if (s->cur_entry == FW_CFG_INVALID)
        return nullptr;
    FwCfgEntry *e = fw_cfg_entry(s, s->cur_entry);
    return e && e->data && s->cur_offset < e->len ? e : nullptr;
}

uint8_t fw_cfg_read(FirmwareConfigState *s)
{
    FwCfgEntry *e = fw_cfg_readable_entry(s);
    return e ? e->data[s->cur_offset++] : 0;
}

void fw_cfg_write(FirmwareConfigState *s, uint8_t value)
{
    if (s->cur_entry == FW_CFG_INVALID || !(s->cur_entry & FW_CFG_WRITE_CHANNEL))
        return;
    FwCfgEntry *e = fw_cfg_entry(s, s->cur_entry);
    if (!e || !e->callback)
        return;
    if (s->cur_offset < e->len) {
        e->data[s->cur_offset++] = value;
        if (s->cur_offset == e->len) {
            e->callback(e->callback_opaque, e->data);
            s->cur_offset = 0;
        }
    }
}

static void fw_cfg_port_select(void *opaque, uint32_t, uint32_t value)
{
    fw_cfg_select(static_cast<FirmwareConfigState *>(opaque), static_cast<uint16_t>(value));
}

static uint32_t fw_cfg_port_read(void *opaque, uint32_t) { return fw_cfg_read(static_cast<FirmwareConfigState *>(opaque)); }

// count data-port reads at once (a REP INSB of the firmware): the item's next bytes, then zeros
// past its end, exactly as fw_cfg_read gives them one by one. Only a byte handler is registered on
// the data port, so the accesses are always bytes here.
static uint32_t fw_cfg_port_read_block(void *opaque, uint32_t, uint32_t, uint8_t *dst, uint32_t count)
{
    auto *s = static_cast<FirmwareConfigState *>(opaque);
    uint32_t n = 0;
    if (FwCfgEntry *e = fw_cfg_readable_entry(s)) {
        n = e->len - s->cur_offset < count ? e->len - s->cur_offset : count;
        memcpy(dst, e->data + s->cur_offset, n);
        s->cur_offset += n;
    }
    memset(dst + n, 0, count - n);
    return count;
}

static void fw_cfg_port_write(void *opaque, uint32_t, uint32_t value)
{
    fw_cfg_write(static_cast<FirmwareConfigState *>(opaque), static_cast<uint8_t>(value));
}

static void fw_cfg_mem_select(void *opaque, uint64_t, uint32_t value)
{
    fw_cfg_select(static_cast<FirmwareConfigState *>(opaque), static_cast<uint16_t>(value));
}

static uint32_t fw_cfg_mem_read(void *opaque, uint64_t) { return fw_cfg_read(static_cast<FirmwareConfigState *>(opaque)); }

static void fw_cfg_mem_write(void *opaque, uint64_t, uint32_t value)
{
    fw_cfg_write(static_cast<FirmwareConfigState *>(opaque), static_cast<uint8_t>(value));
}

int fw_cfg_store_bytes(FirmwareConfigState *s, uint16_t key, uint8_t *data, uint32_t len)
{
    FwCfgEntry *e = fw_cfg_entry(s, key);
    if (!e)
        return 0;
    e->data = data;
    e->len = len;
    return 1;
}

template <typename T> static int fw_cfg_store_le(FirmwareConfigState *s, uint16_t key, T value)
{
    if (!fw_cfg_entry(s, key))
        return 0;
    auto *copy = static_cast<uint8_t *>(mem_alloc(sizeof(T)));
    for (size_t i = 0; i < sizeof(T); i++)
        copy[i] = static_cast<uint8_t>(value >> (8 * i));
    return fw_cfg_store_bytes(s, key, copy, sizeof(T));
}

int fw_cfg_store_u16(FirmwareConfigState *s, uint16_t key, uint16_t value) { return fw_cfg_store_le(s, key, value); }
int fw_cfg_store_u32(FirmwareConfigState *s, uint16_t key, uint32_t value) { return fw_cfg_store_le(s, key, value); }
int fw_cfg_store_u64(FirmwareConfigState *s, uint16_t key, uint64_t value) { return fw_cfg_store_le(s, key, value); }

int fw_cfg_store_callback(FirmwareConfigState *s, uint16_t key, FwCfgCallback callback, void *opaque,
                          uint8_t *data, uint32_t len)
{
    if (!(key & FW_CFG_WRITE_CHANNEL) || len > 0xffff)
        return 0;
    FwCfgEntry *e = fw_cfg_entry(s, key);
    if (!e)
        return 0;
    e->data = data;
    e->len = len;
    e->callback_opaque = opaque;
    e->callback = callback;
    return 1;
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

int fw_cfg_add_file(FirmwareConfigState *s, const char *dir, const char *filename, uint8_t *data, uint32_t len)
{
    if (!s->files) {
        s->files = static_cast<uint8_t *>(mem_alloc_zeroed(FW_CFG_DIR_SIZE));
        fw_cfg_store_bytes(s, FW_CFG_FILE_DIR, s->files, FW_CFG_DIR_SIZE);
    }
    uint32_t count = static_cast<uint32_t>(s->files[0]) << 24 | s->files[1] << 16 | s->files[2] << 8 | s->files[3];
    if (count >= FW_CFG_FILE_SLOTS) {
        fprintf(stderr, "fw_cfg: out of file slots\n");
        return 0;
    }
    int index = static_cast<int>(count);
    fw_cfg_store_bytes(s, static_cast<uint16_t>(FW_CFG_FILE_FIRST + index), data, len);

    const char *base = strrchr(filename, '/');
    base = base ? base + 1 : filename;
    uint8_t *slot = s->files + 4 + 64 * index;
    char *name = reinterpret_cast<char *>(slot + 8);
    snprintf(name, FW_CFG_FILE_NAME_SIZE, "%s/%s", dir, base);
    for (int i = 0; i < index; i++) {
        // The same name again: the item is replaced but the directory keeps one entry.
        if (!strcmp(reinterpret_cast<char *>(s->files + 4 + 64 * i + 8), name))
            return 1;
    }
    put_be32(slot, len);
    uint16_t key = static_cast<uint16_t>(FW_CFG_FILE_FIRST + index);
    slot[4] = static_cast<uint8_t>(key >> 8);
    slot[5] = static_cast<uint8_t>(key);
    put_be32(s->files, count + 1);
    return 1;
}

void fw_cfg_reset(void *opaque)
{
    fw_cfg_select(static_cast<FirmwareConfigState *>(opaque), FW_CFG_SIGNATURE);
}

// Version 1 streams carry the offset as a big-endian 16-bit value.
static int get_uint32_as_uint16(StateStream *f, void *element, size_t)
{
    *static_cast<uint32_t *>(element) = stream_get_be16(f);
    return 0;
}

static void put_unused(StateStream *, void *, size_t)
{
    fprintf(stderr, "uint32_as_uint16 is only used for backward compatibility.\n");
    fprintf(stderr, "This functions shouldn't be called.\n");
}

static const StateFieldType vmstate_hack_uint32_as_uint16 = {
    .name = "int32_as_uint16",
    .get = get_uint32_as_uint16,
    .put = put_unused,
};

static bool fw_cfg_is_v1(void *, int version_id) { return version_id == 1; }
static bool fw_cfg_is_v2(void *, int version_id) { return version_id == 2; }

// A stream may select any key; one past the tables must select nothing rather than index them.
static int fw_cfg_post_load(void *opaque, int)
{
    auto *s = static_cast<FirmwareConfigState *>(opaque);
    if (s->cur_entry != FW_CFG_INVALID && !fw_cfg_entry(s, s->cur_entry))
        s->cur_entry = FW_CFG_INVALID;
    return 0;
}

static const StateField fw_cfg_fields[] = {
    {.name = "cur_entry", .offset = offsetof(FirmwareConfigState, cur_entry), .size = sizeof(uint16_t),
     .type = &vmstate_info_uint16, .flags = FIELD_SINGLE},
    {.name = "cur_offset", .offset = offsetof(FirmwareConfigState, cur_offset), .size = sizeof(uint32_t),
     .type = &vmstate_hack_uint32_as_uint16, .flags = FIELD_SINGLE, .exists = fw_cfg_is_v1},
    {.name = "cur_offset", .offset = offsetof(FirmwareConfigState, cur_offset), .size = sizeof(uint32_t),
     .type = &vmstate_info_uint32, .flags = FIELD_SINGLE, .exists = fw_cfg_is_v2},
    {},
};

const StateDescription vmstate_fw_cfg = {
    .name = "fw_cfg",
    .version_id = 2,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .post_load = fw_cfg_post_load,
    .fields = fw_cfg_fields,
};

static uint8_t fw_cfg_signature[4] = {'O', 'R', 'V', 'A'};

FirmwareConfigState *fw_cfg_create(uint32_t select_port, uint32_t data_port, uint64_t select_addr,
                                   uint64_t data_addr)
{
    auto *s = static_cast<FirmwareConfigState *>(mem_alloc_zeroed(sizeof(FirmwareConfigState)));
    if (select_port)
        register_ioport_write(select_port, 2, 2, fw_cfg_port_select, s);
    if (data_port) {
        register_ioport_read(data_port, 1, 1, fw_cfg_port_read, s);
        register_ioport_read_block(data_port, fw_cfg_port_read_block, s);
        register_ioport_write(data_port, 1, 1, fw_cfg_port_write, s);
    }
    if (select_addr) {
        const IoMemReadFn reads[3] = {nullptr, nullptr, nullptr};
        const IoMemWriteFn writes[3] = {nullptr, fw_cfg_mem_select, nullptr};
        int slot = io_mem_register(reads, writes, s);
        if (slot >= 0)
            phys_mem_register_range(select_addr, 2, static_cast<uint32_t>(slot), 0);
    }
    if (data_addr) {
        const IoMemReadFn reads[3] = {fw_cfg_mem_read, nullptr, nullptr};
        const IoMemWriteFn writes[3] = {fw_cfg_mem_write, nullptr, nullptr};
        int slot = io_mem_register(reads, writes, s);
        if (slot >= 0)
            phys_mem_register_range(data_addr, 2, static_cast<uint32_t>(slot), 0);
    }
    fw_cfg_store_bytes(s, FW_CFG_SIGNATURE, fw_cfg_signature, sizeof(fw_cfg_signature));
    fw_cfg_store_bytes(s, FW_CFG_UUID, orva_uuid, 16);
    fw_cfg_store_u16(s, FW_CFG_NOGRAPHIC, settings.display_type == DT_NOGRAPHIC ? 1 : 0);
    fw_cfg_store_u16(s, FW_CFG_NB_CPUS, static_cast<uint16_t>(settings.smp_cpus));
    fw_cfg_store_u16(s, FW_CFG_BOOT_MENU, settings.boot_menu ? 1 : 0);
    fw_cfg_store_u16(s, FW_CFG_MAX_CPUS, static_cast<uint16_t>(settings.max_cpus));
    vmstate_register_description(-1, &vmstate_fw_cfg, s);
    reset_handler_add(fw_cfg_reset, s);
    return s;
}
