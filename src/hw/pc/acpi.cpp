// -acpitable: the header built from the option's fields, the data files appended after it, the
// checksum, and the blob the board hands to the firmware.
#include "hw/pc/acpi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/cutils.h"
#include "core/option.h"

// Builds one table per -acpitable option and appends it to a growing blob. acpi_table_option_parse
// fills the header on the stack, sizes the data files, enlarges the blob, copies in header and
// contents, then sets the checksum and raises the count. The blob pointer and length persist
// between calls, so tables pile up in option order, and an error in one option discards the
// earlier ones too.
uint8_t *acpi_tables;
size_t acpi_tables_len;

namespace {

// put_fixed cuts this to the field's width: oem_id gets ORVAOR, asl_compiler_id gets ORVA, and
// oem_table_id takes all eight bytes.
constexpr char ACPI_DEFAULT_ID[] = "ORVAORVA";

void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// A decimal number with nothing after it, at most max.
bool parse_decimal(const char *text, unsigned long max, uint32_t *out)
{
    char *end;
    // strtoul reports overflow through errno, which it does not clear on success, so an old error
    // must be wiped first. The test below also refuses an empty string (end == text) and trailing
    // text such as 12x.
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || *end || end == text || v > max)
        return false;
    *out = uint32_t(v);
    return true;
}

// Up to width bytes of src, zero-padded: the header's fixed-width identifiers have no terminator.
void put_fixed(uint8_t *field, size_t width, const char *src)
{
    size_t n = strnlen(src, width);
    memcpy(field, src, n);
    memset(field + n, 0, width - n);
}

// The field's text, or the default's first width bytes.
void put_id(uint8_t *field, size_t width, const char *tag, const char *text)
{
    char buf[1024];
    put_fixed(field, width, param_value_extract(buf, sizeof(buf), tag, text) ? buf : ACPI_DEFAULT_ID);
}

// An absent tag leaves v at 1, which is then stored. A one-byte field accepts at most 255, so
// rev=256 fails instead of being cut to 0.
bool put_number(uint8_t *field, int bytes, const char *tag, const char *text)
{
    char buf[1024];
    uint32_t v = 1;
    if (param_value_extract(buf, sizeof(buf), tag, text) && !parse_decimal(buf, bytes == 1 ? 255 : 0xffffffffu, &v))
        return false;
    if (bytes == 1)
        field[0] = uint8_t(v);
    else
        put_le32(field, v);
    return true;
}

// Succeeds if exactly size bytes arrive. A short read continues from done and an interrupted one
// is retried; end of file or another error ends the loop early.
bool read_whole(const char *name, uint8_t *dst, size_t size)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, dst + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    return done == size;
}

// The colon-separated names of "data".
std::vector<std::string> data_files(const char *text)
{
    char buf[1024];
    std::vector<std::string> files;
    if (!param_value_extract(buf, sizeof(buf), "data", text))
        return files;
    std::string list = buf;
    for (size_t start = 0;;) {
        size_t colon = list.find(':', start);
        // For a:b the passes yield a, then b. On the last name colon is npos, and substr clamps
        // the oversized count to the string's end.
        files.push_back(list.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return files;
}

int fail()
{
    mem_free(acpi_tables);
    acpi_tables = nullptr;
    acpi_tables_len = 0;
    return -1;
}

}  // namespace

int acpi_table_option_parse(const char *text)
{
    uint8_t hdr[ACPI_TABLE_HEADER_SIZE] = {};
    char buf[1024];
    put_fixed(hdr, 4, param_value_extract(buf, sizeof(buf), "sig", text) ? buf : "ORVA");
    put_id(hdr + 10, 6, "oem_id", text);
    put_id(hdr + 16, 8, "oem_table_id", text);
    put_id(hdr + 28, 4, "asl_compiler_id", text);
    if (!put_number(hdr + 8, 1, "rev", text) || !put_number(hdr + 24, 4, "oem_rev", text) ||
        !put_number(hdr + 32, 4, "asl_compiler_rev", text))
        return fail();

    std::vector<std::string> files = data_files(text);
    size_t length = ACPI_TABLE_HEADER_SIZE;
    for (const std::string &f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) < 0) {
            fprintf(stderr, "Can't stat file '%s': %s\n", f.c_str(), strerror(errno));
            return fail();
        }
        length += size_t(st.st_size);
        // The blob keeps each table's length in 16 bits.
        if (length > ACPI_TABLE_MAX) {
            fprintf(stderr, "ACPI table with file '%s' would be %zu bytes, more than %zu\n", f.c_str(), length,
                    ACPI_TABLE_MAX);
            return fail();
        }
    }
    put_le32(hdr + 4, uint32_t(length));

    // The first table starts the blob with a zero 16-bit count. A bare header then has its length
    // at offset 2 and its bytes at offset 4, 40 bytes in total.
    if (!acpi_tables) {
        acpi_tables_len = 2;
        acpi_tables = static_cast<uint8_t *>(mem_alloc_zeroed(2));
    }
    size_t start = acpi_tables_len;
    acpi_tables = static_cast<uint8_t *>(mem_realloc(acpi_tables, start + 2 + length));
    uint8_t *table = acpi_tables + start + 2;
    put_le16(acpi_tables + start, uint32_t(length));
    memcpy(table, hdr, sizeof(hdr));
    size_t at = ACPI_TABLE_HEADER_SIZE;
    for (const std::string &f : files) {
        struct stat st;
        // Each file is sized again because it may have changed since the first pass; one that grew
        // must not run past the bytes reserved for this table.
        if (stat(f.c_str(), &st) < 0 || at + size_t(st.st_size) > length ||
            !read_whole(f.c_str(), table + at, size_t(st.st_size))) {
            fprintf(stderr, "Can't read file '%s'\n", f.c_str());
            return fail();
        }
        at += size_t(st.st_size);
    }
    acpi_tables_len = start + 2 + length;

    // Byte 9 is still zero here, so storing the negated sum makes the whole table add up to 0
    // modulo 256: a sum of 0xf0 stores 0x10. Any later change to the table's bytes would break
    // this.
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++)
        sum = uint8_t(sum + table[i]);
    table[9] = uint8_t(-sum);
    put_le16(acpi_tables, uint32_t(acpi_tables[0] | acpi_tables[1] << 8) + 1);
    return 0;
}
