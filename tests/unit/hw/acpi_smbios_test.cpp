// -acpitable and -smbios: the blobs the options build for the firmware, byte for byte, and their
// refusals. The blobs belong to the process, so every case runs in a child.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/registry.h"
#include "core/settings.h"
#include "hw/pc/acpi.h"
#include "hw/pc/smbios.h"

namespace {

// A file of size bytes, byte i = first + i.
std::string write_file(size_t size, uint8_t first = 0)
{
    // mkstemp replaces the X's in place, so this has to be a writable array, and the returned
    // string names the file really created. The caller unlinks it.
    char path[] = "/tmp/orva-table-XXXXXX";
    int fd = mkstemp(path);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = uint8_t(first + i);
    // An EXPECT, because a fatal ASSERT returns without a value and does not compile in a function
    // that returns a string.
    EXPECT_EQ(write(fd, data.data(), size), ssize_t(size));
    close(fd);
    return path;
}

// Copies the blob: a 2-byte table count, then for each table a 2-byte length and the table itself.
std::vector<uint8_t> acpi_blob() { return {acpi_tables, acpi_tables + acpi_tables_len}; }

// Reads a little-endian number of up to 4 bytes: 0x88, 0x00 gives 136. at() throws when the blob
// is shorter than expected, so the case fails instead of reading past the end.
uint32_t le(const std::vector<uint8_t> &b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint32_t(b.at(at + size_t(i))) << (8 * i);
    return v;
}

// The parent sees only the exit code and stderr, so the cases gather their checks in one bool.
// _exit skips the exit handlers and static destructors the child inherited, and does not flush
// stdio, hence the fflush.
[[noreturn]] void child_result(bool ok)
{
    if (!ok)
        fprintf(stderr, "check failed\n");
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

TEST(AcpiTable, SsdtWithADataFileGetsItsHeaderAndAZeroChecksum)
{
    std::string data = write_file(100, 0x40);
    std::string opt = "sig=SSDT,data=" + data;
    auto child = [&] {
        bool ok = acpi_table_option_parse(opt.c_str()) == 0;
        std::vector<uint8_t> b = acpi_blob();
        // Count, length, then 36 header bytes and 100 data bytes: 140 in all. The && chain also
        // keeps the fixed indexes below from being used on a blob of another size.
        ok = ok && b.size() == 2 + 2 + 136 && le(b, 0, 2) == 1 && le(b, 2, 2) == 136;
        uint8_t sum = 0;
        // The sum starts at 4 because the checksum covers the table alone, not the blob's count
        // and length.
        for (size_t i = 4; i < b.size(); i++)
            sum = uint8_t(sum + b[i]);
        // A header field sits in the blob at its ACPI offset plus 4: the table length at 4 + 4 =
        // 8, the revision at 12, the data at 40. Fields the option leaves out are expected to hold
        // defaults.
        ok = ok && sum == 0 && memcmp(&b[4], "SSDT", 4) == 0 && le(b, 8, 4) == 136 && b[12] == 1;
        ok = ok && memcmp(&b[14], "ORVAOR", 6) == 0 && memcmp(&b[20], "ORVAORVA", 8) == 0;
        ok = ok && le(b, 28, 4) == 1 && memcmp(&b[32], "ORVA", 4) == 0 && le(b, 36, 4) == 1;
        ok = ok && b[40] == 0x40 && b[139] == 0x40 + 99;
        child_result(ok);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    unlink(data.c_str());
}

TEST(AcpiTable, FieldsFilesAndSeveralTables)
{
    std::string a = write_file(3, 'a'), b = write_file(2, 'x');
    // Long strings are cut to their field (TEST, ABCDEF), short ones padded with zeros. 255 is the
    // largest revision a byte holds, and 4000000000 fits only an unsigned 32-bit number.
    std::string opt = "sig=TESTLONG,rev=255,oem_id=ABCDEFGH,oem_table_id=T,oem_rev=4000000000,"
                      "asl_compiler_id=AS,asl_compiler_rev=9,data=" + a + ":" + b;
    auto child = [&] {
        bool ok = acpi_table_option_parse(opt.c_str()) == 0 && acpi_table_option_parse("sig=SECD") == 0;
        std::vector<uint8_t> t = acpi_blob();
        // The two data files are joined in the order given: 36 + 3 + 2 = 41.
        ok = ok && le(t, 0, 2) == 2 && le(t, 2, 2) == 41;
        const uint8_t head[] = {'T', 'E', 'S', 'T', 41, 0, 0, 0, 255};
        ok = ok && memcmp(&t[4], head, sizeof(head)) == 0;
        ok = ok && memcmp(&t[14], "ABCDEF", 6) == 0 && memcmp(&t[20], "T\0\0\0\0\0\0\0", 8) == 0;
        ok = ok && le(t, 28, 4) == 4000000000u && memcmp(&t[32], "AS\0\0", 4) == 0 && le(t, 36, 4) == 9;
        ok = ok && memcmp(&t[40], "abcxy", 5) == 0;
        // The second table: header only, right after the first.
        ok = ok && le(t, 45, 2) == 36 && memcmp(&t[47], "SECD", 4) == 0 && t.size() == 45 + 2 + 36;
        child_result(ok);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    unlink(a.c_str());
    unlink(b.c_str());
}

TEST(AcpiTable, RefusalsDropEveryTable)
{
    // The limit counts the header too, so the two files lie on either side of it: 65535 bytes with
    // the header fits, 65536 does not.
    std::string big = write_file(ACPI_TABLE_MAX - 36 + 1), fits = write_file(ACPI_TABLE_MAX - 36);
    // An empty message matches any stderr: for malformed numbers only the refusal is checked.
    const struct {
        std::string option;
        std::string message;
    } cases[] = {
        {"rev=256", ""},
        {"rev=1x", ""},
        {"oem_rev=abc", ""},
        {"asl_compiler_rev=-1x", ""},
        {"data=/nonexistent/table", "Can't stat file '/nonexistent/table': No such file or directory\n"},
        {"data=" + big, "ACPI table with file '" + big + "' would be 65536 bytes"},
    };
    for (const auto &c : cases) {
        auto child = [&] {
            // A good table goes in first, so the null pointer afterwards shows that a refusal also
            // discards what earlier options built.
            bool ok = acpi_table_option_parse("sig=GOOD") == 0;
            ok = ok && acpi_table_option_parse(c.option.c_str()) == -1 && acpi_tables == nullptr;
            child_result(ok);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), c.message)
            << c.option;
    }
    std::string opt = "data=" + fits;
    auto child2 = [&] {
        bool ok = acpi_table_option_parse(opt.c_str()) == 0 && le(acpi_blob(), 2, 2) == ACPI_TABLE_MAX;
        child_result(ok);
    };
    EXPECT_EXIT(child2(), ::testing::ExitedWithCode(0), "");
    unlink(big.c_str());
    unlink(fits.c_str());
}

// A null table gives an empty vector, which then fails the size and content checks of the callers.
std::vector<uint8_t> smbios_blob_bytes()
{
    size_t len = 0;
    uint8_t *p = smbios_table_get(&len);
    return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
}

TEST(Smbios, FieldEntriesOfTypes0And1)
{
    auto child = [&] {
        bool ok = smbios_option_parse("type=0,vendor=XY,release=2.5") == 0;
        std::vector<uint8_t> b = smbios_blob_bytes();
        // A field entry is a 2-byte length that counts itself, a 0 byte for a field, the SMBIOS
        // type, a 2-byte offset and the value. "XY" with its terminator gives 6 + 3 = 9. The
        // release is split at the dot into two one-byte entries.
        const uint8_t want[] = {3, 0,                                 // count
                                9, 0, 0, 0, 4, 0, 'X', 'Y', 0,        // vendor
                                7, 0, 0, 0, 20, 0, 2,                 // release major
                                7, 0, 0, 0, 21, 0, 5};                // minor
        ok = ok && b == std::vector<uint8_t>(want, want + sizeof(want));
        child_result(ok);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    auto child2 = [&] {
        bool ok = smbios_option_parse("type=0x1,manufacturer=M,product=P,version=V,serial=S,"
                                      "uuid=00112233-4455-6677-8899-aabbccddeeff,sku=K,family=F") == 0;
        std::vector<uint8_t> b = smbios_blob_bytes();
        // Entries in the order given by the option: offsets 4, 5, 6, 7, 8 (UUID), 25, 26.
        const int offsets[] = {4, 5, 6, 7, 8, 25, 26};
        // Starts after the count and steps by each entry's own length, so ending exactly at
        // b.size() proves that nothing follows. One-letter strings take 6 + 2 = 8 bytes, the UUID
        // 6 + 16 = 22.
        size_t pos = 2;
        for (int off : offsets) {
            size_t len = le(b, pos, 2);
            ok = ok && b[pos + 2] == 0 && b[pos + 3] == 1 && le(b, pos + 4, 2) == uint32_t(off);
            ok = ok && len == (off == 8 ? 22u : 8u);
            pos += len;
        }
        ok = ok && le(b, 0, 2) == 7 && pos == b.size() && orva_uuid[0] == 0x00 && orva_uuid[15] == 0xff;
        // The first UUID byte: past the count, four string entries of 8 bytes and the UUID entry's
        // own 6-byte header. The bytes stay in the order they are written in the option.
        ok = ok && memcmp(&b[2 + 4 * 8 + 6], "\x00\x11\x22\x33", 4) == 0;
        child_result(ok);
    };
    EXPECT_EXIT(child2(), ::testing::ExitedWithCode(0), "");
}

TEST(Smbios, TableFilesComeBackByteForByte)
{
    // The first byte of a table file is its SMBIOS type, so these are tables of types 1 and 2.
    std::string t1 = write_file(6, 1), t2 = write_file(SMBIOS_FILE_MAX, 2);
    std::string o1 = "file=" + t1, o2 = "file=" + t2;
    auto child = [&] {
        bool ok = smbios_option_parse(o1.c_str()) == 0 && smbios_option_parse(o2.c_str()) == 0;
        ok = ok && smbios_option_parse("type=0,vendor=V") == 0;  // another type: no collision
        std::vector<uint8_t> b = smbios_blob_bytes();
        // A file entry has a 3-byte header, the length and a 1 for a table, so 6 file bytes make
        // an entry of 9.
        const uint8_t first[] = {3, 0, 9, 0, 1, 1, 2, 3, 4, 5, 6};
        ok = ok && memcmp(b.data(), first, sizeof(first)) == 0;
        // 3 + 65532 = 65535 is the most a 2-byte length can express, which bounds the file size.
        // The second entry starts at 2 + 9 = 11.
        ok = ok && le(b, 11, 2) == 65535 && b[13] == 1 && b[14] == 2 && b[11 + 65534] == uint8_t(2 + 65531);
        ok = ok && b.size() == 11 + 65535 + 8;
        child_result(ok);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    unlink(t1.c_str());
    unlink(t2.c_str());
}

TEST(Smbios, Refusals)
{
    std::string type1 = write_file(4, 1), short_file = write_file(3, 1), too_big = write_file(SMBIOS_FILE_MAX + 1, 4);
    std::string type4 = write_file(4, 4);
    // Options are parsed in order; the word "get" asks for the finished blob instead, since the
    // type 4 count is checked only there.
    const struct {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{"type=1,serial=1", "file=" + type1}, "^SMBIOS type 1 field already defined, cannot add table\n$"},
        {{"file=" + type1, "type=1,serial=1"}, "^SMBIOS type 1 table already defined, cannot add field\n$"},
        {{"file=" + short_file}, "^Cannot read smbios file " + short_file + "\n$"},
        {{"file=/nonexistent/smbios"}, "^Cannot read smbios file /nonexistent/smbios\n$"},
        {{"file=" + too_big}, "^SMBIOS file " + too_big + " is 65533 bytes, more than 65532\n$"},
        {{"type=2"}, "^Don't know how to build fields for SMBIOS type 2\n$"},
        {{"type=1,uuid=0011"}, "^Invalid SMBIOS UUID string\n$"},
        {{"file=" + type4, "file=" + type4, "get"}, "^Number of SMBIOS Type 4 tables must match cpu count.\n$"},
    };
    for (const auto &c : cases) {
        auto child = [&] {
            settings.smp_cpus = 1;
            for (const std::string &o : c.options) {
                if (o == "get")
                    smbios_blob_bytes();
                else
                    smbios_option_parse(o.c_str());
            }
            // Reached only if no option ended the process. It also exits with 1, but its extra
            // "check failed" line breaks the match with the $ at the end of each message.
            child_result(false);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), c.message)
            << c.options[0];
    }
    auto child2 = [&] {
        settings.smp_cpus = 2;
        bool ok = smbios_option_parse(("file=" + type4).c_str()) == 0;
        // With two CPUs the same two type 4 tables are accepted: 2 + 2 * (3 + 4) bytes.
        ok = ok && smbios_option_parse(("file=" + type4).c_str()) == 0 && smbios_blob_bytes().size() == 2 + 14;
        // This refusal returns -1 instead of exiting, so the child goes on to report success and
        // its message is the only stderr output.
        ok = ok && smbios_option_parse("vendor=X") == -1;
        child_result(ok);
    };
    EXPECT_EXIT(child2(), ::testing::ExitedWithCode(0), "^smbios: must specify type= or file=\n$");
    for (const std::string &f : {type1, short_file, too_big, type4})
        unlink(f.c_str());
}

}  // namespace
