// The SMBIOS blob: a 16-bit entry count, then field entries {length, 0, type, offset, data}.
// Structures loaded from files (-smbios file=) are not built yet; -smbios is refused.
#include "hw/pc/smbios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"

static uint8_t *smbios_blob;
static size_t smbios_len;

int smbios_option_parse(const char *)
{
    fprintf(stderr, "orva: SMBIOS tables from the command line are not built yet\n");
    return -1;
}

void smbios_field_add(int type, int offset, int len, const void *data)
{
    if (!smbios_blob) {
        smbios_len = 2;
        smbios_blob = static_cast<uint8_t *>(mem_alloc_zeroed(smbios_len));
    }
    size_t entry = 6 + size_t(len);
    smbios_blob = static_cast<uint8_t *>(mem_realloc(smbios_blob, smbios_len + entry));
    uint8_t *p = smbios_blob + smbios_len;
    p[0] = uint8_t(entry);
    p[1] = uint8_t(entry >> 8);
    p[2] = 0; // a field entry
    p[3] = uint8_t(type);
    p[4] = uint8_t(offset);
    p[5] = uint8_t(offset >> 8);
    memcpy(p + 6, data, len);
    smbios_len += entry;
    unsigned count = smbios_blob[0] | (smbios_blob[1] << 8);
    count++;
    smbios_blob[0] = uint8_t(count);
    smbios_blob[1] = uint8_t(count >> 8);
}

uint8_t *smbios_table_get(size_t *length)
{
    *length = smbios_blob ? smbios_len : 0;
    return smbios_blob;
}
