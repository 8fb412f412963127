/* Reading the firmware-configuration channel: items, little-endian values and the file directory
   (a big-endian count, then 64-byte entries of size, key, two reserved bytes and a 56-byte name). */
#include "fw_cfg.h"

#include "io.h"

/* 0 not asked yet, 1 present, 2 absent (POST work memory: only POST uses the channel). */
static int fw_cfg_state;

void fw_cfg_select(uint16_t key) { outw(FW_CFG_PORT_SEL, key); }

void fw_cfg_read(void *buf, uint32_t len) { insb(FW_CFG_PORT_DATA, buf, len); }

void fw_cfg_skip(uint32_t len)
{
    while (len--)
        inb(FW_CFG_PORT_DATA);
}

int fw_cfg_present(void)
{
    if (!fw_cfg_state) {
        char sig[4];
        fw_cfg_select(FW_CFG_SIGNATURE);
        fw_cfg_read(sig, 4);
        fw_cfg_state = memcmp(sig, "ORVA", 4) ? 2 : 1;
    }
    return fw_cfg_state == 1;
}

static uint64_t fw_cfg_get(uint16_t key, uint32_t len)
{
    uint8_t b[8] = {0};
    if (!fw_cfg_present())
        return 0;
    fw_cfg_select(key);
    fw_cfg_read(b, len);
    uint64_t v = 0;
    for (int i = (int)len - 1; i >= 0; i--)
        v = v << 8 | b[i];
    return v;
}

uint16_t fw_cfg_get_u16(uint16_t key) { return (uint16_t)fw_cfg_get(key, 2); }
uint32_t fw_cfg_get_u32(uint16_t key) { return (uint32_t)fw_cfg_get(key, 4); }
uint64_t fw_cfg_get_u64(uint16_t key) { return fw_cfg_get(key, 8); }

static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void fw_cfg_for_each_file(void (*fn)(const char *name, uint16_t key, uint32_t size, void *opaque),
                          void *opaque)
{
    if (!fw_cfg_present())
        return;
    uint8_t count[4];
    fw_cfg_select(FW_CFG_FILE_DIR);
    fw_cfg_read(count, 4);
    uint32_t n = be32(count);
    if (n > 4096)
        n = 4096;
    /* The callback may use the channel itself, so each entry is read afresh. */
    for (uint32_t i = 0; i < n; i++) {
        uint8_t e[64];
        fw_cfg_select(FW_CFG_FILE_DIR);
        fw_cfg_skip(4 + 64 * i);
        fw_cfg_read(e, 64);
        e[63] = 0;
        fn((const char *)e + 8, (uint16_t)(e[4] << 8 | e[5]), be32(e), opaque);
    }
}

struct file_query {
    const char *name;
    uint16_t key;
    uint32_t size;
};

static void match_file(const char *name, uint16_t key, uint32_t size, void *opaque)
{
    struct file_query *q = opaque;
    if (!q->key && !strcmp(name, q->name)) {
        q->key = key;
        q->size = size;
    }
}

uint16_t fw_cfg_find_file(const char *name, uint32_t *size)
{
    struct file_query q = {name, 0, 0};
    fw_cfg_for_each_file(match_file, &q);
    if (size)
        *size = q.size;
    return q.key;
}
