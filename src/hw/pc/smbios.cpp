// The SMBIOS blob: field entries from -smbios type=0/1 and -uuid, table entries from
// -smbios file=, their collision checks, and the type 4 count checked against the CPUs.
#include "hw/pc/smbios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/option.h"
#include "core/registry.h"
#include "core/settings.h"
#include "hw/core/loader.h"

namespace {

uint8_t *smbios_blob;
size_t smbios_len;
int smbios_type4_count;

enum : uint8_t { SMBIOS_FIELD_ENTRY = 0, SMBIOS_TABLE_ENTRY = 1 };
constexpr size_t SMBIOS_FIELD_HEADER = 6;
constexpr size_t SMBIOS_TABLE_HEADER = 3;

void put_le16(uint8_t *p, size_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Whether an entry of that form describes structure type. The walk stops at the blob's end and
// at a length too short to hold an entry header with its type byte.
bool smbios_entry_exists(uint8_t form, int type)
{
    if (!smbios_blob)
        return false;
    for (size_t pos = 2; pos + 4 <= smbios_len;) {
        size_t len = size_t(smbios_blob[pos] | smbios_blob[pos + 1] << 8);
        if (len < 4 || len > smbios_len - pos)
            break;
        if (smbios_blob[pos + 2] == form && smbios_blob[pos + 3] == type)
            return true;
        pos += len;
    }
    return false;
}

// Room for an entry of size bytes at the blob's end, counted.
uint8_t *smbios_entry_append(size_t size)
{
    if (!smbios_blob) {
        smbios_len = 2;
        smbios_blob = static_cast<uint8_t *>(mem_alloc_zeroed(2));
    }
    smbios_blob = static_cast<uint8_t *>(mem_realloc(smbios_blob, smbios_len + size));
    uint8_t *p = smbios_blob + smbios_len;
    smbios_len += size;
    put_le16(smbios_blob, size_t(smbios_blob[0] | smbios_blob[1] << 8) + 1);
    put_le16(p, size);
    return p;
}

void smbios_table_load(const char *name)
{
    int size = image_file_size(name);
    if (size < 4) {  // not even a structure header
        fprintf(stderr, "Cannot read smbios file %s\n", name);
        exit(1);
    }
    if (size_t(size) > SMBIOS_FILE_MAX) {
        fprintf(stderr, "SMBIOS file %s is %d bytes, more than %zu\n", name, size, SMBIOS_FILE_MAX);
        exit(1);
    }
    auto *data = static_cast<uint8_t *>(mem_alloc(size_t(size)));
    if (image_read_whole(name, data, size_t(size)) != size) {
        fprintf(stderr, "Failed to load smbios file %s", name);
        exit(1);
    }
    int type = data[0];
    if (smbios_entry_exists(SMBIOS_FIELD_ENTRY, type)) {
        fprintf(stderr, "SMBIOS type %d field already defined, cannot add table\n", type);
        exit(1);
    }
    uint8_t *p = smbios_entry_append(SMBIOS_TABLE_HEADER + size_t(size));
    p[2] = SMBIOS_TABLE_ENTRY;
    memcpy(p + 3, data, size_t(size));
    mem_free(data);
    if (type == 4)
        smbios_type4_count++;
}

// Text fields carry their terminating zero.
void smbios_text_field(const char *text, const char *tag, int type, int offset)
{
    char buf[1024];
    if (param_value_extract(buf, sizeof(buf), tag, text))
        smbios_field_add(type, offset, int(strlen(buf) + 1), buf);
}

void smbios_type0_fields(const char *text)
{
    char buf[1024];
    smbios_text_field(text, "vendor", 0, 4);
    smbios_text_field(text, "version", 0, 5);
    smbios_text_field(text, "date", 0, 8);
    if (param_value_extract(buf, sizeof(buf), "release", text)) {
        int major = 0, minor = 0;
        sscanf(buf, "%d.%d", &major, &minor);
        uint8_t b = uint8_t(major);
        smbios_field_add(0, 20, 1, &b);
        b = uint8_t(minor);
        smbios_field_add(0, 21, 1, &b);
    }
}

void smbios_type1_fields(const char *text)
{
    char buf[1024];
    smbios_text_field(text, "manufacturer", 1, 4);
    smbios_text_field(text, "product", 1, 5);
    smbios_text_field(text, "version", 1, 6);
    smbios_text_field(text, "serial", 1, 7);
    if (param_value_extract(buf, sizeof(buf), "uuid", text) && smbios_uuid_set(buf) != 0) {
        fprintf(stderr, "Invalid SMBIOS UUID string\n");
        exit(1);
    }
    smbios_text_field(text, "sku", 1, 25);
    smbios_text_field(text, "family", 1, 26);
}

}  // namespace

int smbios_uuid_set(const char *text)
{
    if (uuid_text_parse(text, orva_uuid) != 0)
        return -1;
    smbios_field_add(1, 8, 16, orva_uuid);
    return 0;
}

int smbios_option_parse(const char *text)
{
    char buf[1024];
    if (param_value_extract(buf, sizeof(buf), "file", text)) {
        smbios_table_load(buf);
        return 0;
    }
    if (param_value_extract(buf, sizeof(buf), "type", text)) {
        long type = strtol(buf, nullptr, 0);
        switch (type) {
        case 0:
            smbios_type0_fields(text);
            return 0;
        case 1:
            smbios_type1_fields(text);
            return 0;
        default:
            fprintf(stderr, "Don't know how to build fields for SMBIOS type %ld\n", type);
            exit(1);
        }
    }
    fprintf(stderr, "smbios: must specify type= or file=\n");
    return -1;
}

void smbios_field_add(int type, int offset, int len, const void *data)
{
    if (smbios_entry_exists(SMBIOS_TABLE_ENTRY, type)) {
        fprintf(stderr, "SMBIOS type %d table already defined, cannot add field\n", type);
        exit(1);
    }
    uint8_t *p = smbios_entry_append(SMBIOS_FIELD_HEADER + size_t(len));
    p[2] = SMBIOS_FIELD_ENTRY;
    p[3] = uint8_t(type);
    put_le16(p + 4, size_t(offset));
    memcpy(p + 6, data, size_t(len));
}

uint8_t *smbios_table_get(size_t *length)
{
    if (smbios_type4_count && smbios_type4_count != settings.smp_cpus) {
        fprintf(stderr, "Number of SMBIOS Type 4 tables must match cpu count.\n");
        exit(1);
    }
    *length = smbios_blob ? smbios_len : 0;
    return smbios_blob;
}
