// The image loaders: ELF files from the host toolchain (32- and 64-bit, with symbols), U-Boot
// legacy images and a.out images made here, raw images, and malformed files of every format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "hw/core/loader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that can't be opened gives an empty vector and no error, so a test that edits the result
// has to check for that first.
Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file under /tmp holding the bytes, removed with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const Bytes &bytes)
    {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/orva-loader-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
    const char *c_str() const { return path.c_str(); }
};

// The newest entry with that name (loaders name entries after the file or the segment).
RomEntry *find_rom(const std::string &name, uint64_t addr)
{
    RomEntry *found = nullptr;
    // The walk goes on after a match, so the last one in the list wins. The same name and address
    // can occur twice: sample32 is loaded at offset 0 for two machines.
    for (RomEntry *r = rom_list(); r; r = r->next)
        if (name == r->name && r->addr == addr)
            found = r;
    return found;
}

// Taken before and after a load that must fail; equal counts show that the refused file left no
// entry behind.
size_t count_roms() {
    size_t n = 0;
    for (RomEntry *r = rom_list(); r; r = r->next)
        n++;
    return n;
}

const std::string sample32 = ORVA_HW_TEST_DIR "/sample32.elf";
const std::string sample64 = ORVA_HW_TEST_DIR "/sample64.elf";

TEST(ElfLoader, HostToolchainFilesLoadAtTheirAddressesWithSymbols)
{
    // Machine 3 is EM_386 and 0x3e is EM_X86_64. The third case shows that a 32-bit x86 file is
    // also accepted for the 64-bit machine; the reverse is refused in MalformedFilesAreRefused.
    struct {
        const std::string &file;
        int machine;
    } cases[] = {{sample32, 3}, {sample64, 0x3e}, {sample32, 0x3e}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.file + " as machine " + std::to_string(c.machine));
        DisasSymbolTable *before = disas_symbol_tables;
        uint64_t entry = 0, low = 0, high = 0;
        int n = elf_load(c.file.c_str(), 0, &entry, &low, &high, 0, c.machine, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(entry, 0x100000u);
        // The data segment starts at 0x200000 and takes 0x108 bytes in memory, 8 of table and
        // 0x100 of zeros, so the image ends at 0x200108.
        EXPECT_EQ(high, 0x200108u);
        // Only an upper bound is checked, because a segment below the code may hold the file's
        // headers, depending on how the sample was linked.
        EXPECT_LE(low, 0x100000u);
        ASSERT_NE(disas_symbol_tables, before);  // a new table at the head
        EXPECT_EQ(disas_symbol_tables->count, 2u);  // _start and helper; not the object or the labels
        EXPECT_STREQ(disas_symbol_lookup(0x100000), "_start");
        // Lookup goes by range, not by exact start: _start covers 0x100000 to 0x100005 and helper
        // begins at 0x100006. An address in no function, such as 0x200000 below, gives an empty
        // string and not null.
        EXPECT_STREQ(disas_symbol_lookup(0x100005), "_start");
        EXPECT_STREQ(disas_symbol_lookup(0x100006), "helper");
        EXPECT_STREQ(disas_symbol_lookup(0x100008), "helper");
        EXPECT_STREQ(disas_symbol_lookup(0x200000), "");

        Bytes file = read_file(c.file);
        int text_index = -1, data_index = -1;
        // Entry names carry the program header's index, which depends on the linker's layout. The
        // loop therefore tries the first four indices and tells code from data by the load
        // address.
        for (int i = 0; i < 4; i++) {
            if (find_rom("phdr #" + std::to_string(i) + ": " + c.file, 0x100000))
                text_index = i;
            if (find_rom("phdr #" + std::to_string(i) + ": " + c.file, 0x200000))
                data_index = i;
        }
        ASSERT_GE(text_index, 0);
        ASSERT_GE(data_index, 0);
        RomEntry *text = find_rom("phdr #" + std::to_string(text_index) + ": " + c.file, 0x100000);
        EXPECT_EQ(text->data[0], 0xe8);  // call helper
        RomEntry *data = find_rom("phdr #" + std::to_string(data_index) + ": " + c.file, 0x200000);
        ASSERT_EQ(data->romsize, 0x108u);  // .data and the zero-filled .bss behind it
        const uint8_t table[8] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
        EXPECT_EQ(memcmp(data->data, table, 8), 0);
        EXPECT_EQ(std::count(data->data + 8, data->data + 0x108, 0), 0x100);
    }
}

TEST(ElfLoader, FileWithoutSymbolTableLoadsAndRegistersNone)
{
    DisasSymbolTable *before = disas_symbol_tables;
    const std::string stripped = ORVA_HW_TEST_DIR "/sample32-stripped.elf";
    // The entry, low and high pointers may be null when the caller doesn't need them.
    EXPECT_GT(elf_load(stripped.c_str(), 0x20000000, nullptr, nullptr, nullptr, 0, 3, 0), 0);
    // An unchanged head means that not even an empty table was added.
    EXPECT_EQ(disas_symbol_tables, before);
}

// Rewrites a little-endian 32-bit sample in the other byte order, field by field.
template <typename T> void swap_field(T &v)
{
    // Reversing in place works for a field of any width; here it is used on 2-byte and 4-byte
    // fields.
    uint8_t *p = reinterpret_cast<uint8_t *>(&v);
    std::reverse(p, p + sizeof(T));
}

// The argument is a copy, so the caller's bytes stay as they are. Code and data bytes are not
// swapped, which is why the text segment still begins with 0xe8 after the load. Headers are
// swapped after their last use, since their offsets and counts are needed in host order to find
// the rest.
std::vector<uint8_t> to_big_endian32(std::vector<uint8_t> b)
{
    auto *eh = reinterpret_cast<Elf32_Ehdr *>(b.data());
    Elf32_Ehdr h = *eh;
    eh->e_ident[EI_DATA] = ELFDATA2MSB;
    for (unsigned i = 0; i < h.e_phnum; i++) {
        auto *p = reinterpret_cast<Elf32_Phdr *>(&b[h.e_phoff + i * sizeof(Elf32_Phdr)]);
        for (Elf32_Word *w : {&p->p_type, &p->p_offset, &p->p_vaddr, &p->p_paddr, &p->p_filesz, &p->p_memsz,
                              &p->p_flags, &p->p_align})
            swap_field(*w);
    }
    for (unsigned i = 0; i < h.e_shnum; i++) {
        auto *sh = reinterpret_cast<Elf32_Shdr *>(&b[h.e_shoff + i * sizeof(Elf32_Shdr)]);
        // The symbols are swapped before their section header, because sh_offset and sh_size must
        // still be readable to find them.
        if (sh->sh_type == SHT_SYMTAB) {
            for (uint32_t off = sh->sh_offset; off < sh->sh_offset + sh->sh_size; off += sizeof(Elf32_Sym)) {
                auto *sym = reinterpret_cast<Elf32_Sym *>(&b[off]);
                // These four are the multi-byte fields of a symbol; st_info and st_other are
                // single bytes and have no byte order.
                swap_field(sym->st_name);
                swap_field(sym->st_value);
                swap_field(sym->st_size);
                swap_field(sym->st_shndx);
            }
        }
        for (Elf32_Word *w : {&sh->sh_name, &sh->sh_type, &sh->sh_flags, &sh->sh_addr, &sh->sh_offset, &sh->sh_size,
                              &sh->sh_link, &sh->sh_info, &sh->sh_addralign, &sh->sh_entsize})
            swap_field(*w);
    }
    // The file header comes last. Its e_ident part is an array of bytes, where the change of
    // EI_DATA above is enough.
    swap_field(eh->e_type);
    swap_field(eh->e_machine);
    swap_field(eh->e_version);
    swap_field(eh->e_entry);
    swap_field(eh->e_phoff);
    swap_field(eh->e_shoff);
    swap_field(eh->e_flags);
    swap_field(eh->e_ehsize);
    swap_field(eh->e_phentsize);
    swap_field(eh->e_phnum);
    swap_field(eh->e_shentsize);
    swap_field(eh->e_shnum);
    swap_field(eh->e_shstrndx);
    return b;
}

TEST(ElfLoader, BigEndianFileLoadsWhenBigEndianIsAsked)
{
    TempFile f(to_big_endian32(read_file(sample32)));
    uint64_t entry = 0;
    EXPECT_EQ(elf_load(f.c_str(), 0x30000000, &entry, nullptr, nullptr, 0, 3, 0), -1);  // not the order asked
    DisasSymbolTable *before = disas_symbol_tables;
    ASSERT_GT(elf_load(f.c_str(), 0x30000000, &entry, nullptr, nullptr, 1, 3, 1), 0);
    // The offset moves where segments are placed but not the reported entry: it stays 0x100000
    // while the code goes to 0x30100000.
    EXPECT_EQ(entry, 0x100000u);
    ASSERT_NE(disas_symbol_tables, before);
    EXPECT_EQ(disas_symbol_tables->count, 2u);
    // The newest table is asked directly, since tables registered by earlier loads can cover the
    // same addresses and would answer disas_symbol_lookup as well.
    EXPECT_STREQ(disas_symbol_tables->lookup(disas_symbol_tables, 0x100007), "helper");
    bool text_found = false;
    // The segment's index isn't known here, so the entry is found by its moved address, 0x30000000
    // + 0x100000, and by the path inside its name.
    for (RomEntry *r = rom_list(); r; r = r->next)
        if (r->addr == 0x30100000 && std::string(r->name).find(f.path) != std::string::npos)
            text_found = r->data[0] == 0xe8;
    EXPECT_TRUE(text_found);
}

TEST(ElfLoader, OffsetMovesEverySegment)
{
    uint64_t low = 0;
    ASSERT_GT(elf_load(sample32.c_str(), 0x10000000, nullptr, &low, nullptr, 0, 3, 0), 0);
    bool found = false;
    // The code segment linked at 0x100000 must appear at 0x10000000 + 0x100000 = 0x10100000.
    for (RomEntry *r = rom_list(); r; r = r->next)
        found |= r->addr == 0x10100000 && std::string(r->name).find(sample32) != std::string::npos;
    EXPECT_TRUE(found);
}

// Little-endian field writers for building malformed variants of a sample.
void put16(Bytes &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
void put32(Bytes &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void put64(Bytes &b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }
// memcpy reads in host byte order and works at any offset, aligned or not.
uint32_t get32(const Bytes &b, size_t at)
{
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}
uint64_t get64(const Bytes &b, size_t at)
{
    uint64_t v;
    memcpy(&v, &b[at], 8);
    return v;
}

// The first PT_LOAD program header with file bytes of a 32-bit sample.
size_t first_load_phdr32(const Bytes &b)
{
    // Byte 28 of a 32-bit ELF header is e_phoff, and each program header takes 32 bytes, with
    // p_type at 0 and p_filesz at 16. The loop ends only on a match, so the file must have a
    // loadable segment with bytes in it.
    uint32_t phoff = get32(b, 28);
    for (size_t i = 0;; i++) {
        size_t at = phoff + 32 * i;
        if (get32(b, at) == 1 && get32(b, at + 16) != 0)
            return at;
    }
}

size_t first_load_phdr64(const Bytes &b)
{
    // In the 64-bit layout e_phoff is 8 bytes at offset 32 and a program header takes 56 bytes.
    // Unlike the 32-bit helper, this one accepts a segment without file bytes.
    uint64_t phoff = get64(b, 32);
    for (size_t i = 0;; i++)
        if (get32(b, phoff + 56 * i) == 1)
            return phoff + 56 * i;
}

// The string-table offset of the first function symbol of a 32-bit sample.
size_t first_func_symbol32(const Bytes &b)
{
    // e_shoff is at 32, e_shnum at 48, and a section header takes 40 bytes. Type 2 is SHT_SYMTAB;
    // its symbols take 16 bytes each, and the low four bits of st_info at byte 12 are 2 for a
    // function. The value returned is where the symbol's entry starts in the file; its first word
    // is st_name.
    uint32_t shoff = get32(b, 32);
    uint16_t shnum;
    memcpy(&shnum, &b[48], 2);
    for (size_t i = 0; i < shnum; i++) {
        size_t sh = shoff + 40 * i;
        if (get32(b, sh + 4) != 2)
            continue;
        uint32_t off = get32(b, sh + 16), size = get32(b, sh + 20);
        for (size_t s = off; s < off + size; s += 16)
            if ((b[s + 12] & 0xf) == 2)
                return s;
    }
    // 0 means that no function symbol was found; the file header lies there, so no symbol entry
    // can.
    return 0;
}

TEST(ElfLoader, MalformedFilesAreRefused)
{
    const Bytes good32 = read_file(sample32), good64 = read_file(sample64);
    ASSERT_FALSE(good32.empty());
    struct Case {
        const char *what;
        Bytes bytes;
        int big_endian;
        int machine;
    };
    // The callback edits a fresh copy, so changes don't add up from case to case and good32 stays
    // intact.
    auto edit32 = [&](auto fn) {
        Bytes b = good32;
        fn(b);
        return b;
    };
    auto edit64 = [&](auto fn) {
        Bytes b = good64;
        fn(b);
        return b;
    };
    // The numeric offsets are ELF fields. In the 32-bit header 28 is e_phoff, 42 is e_phentsize
    // (31 where 32 is right) and 44 is e_phnum. In a 32-bit program header 4 is p_offset, 16
    // p_filesz and 20 p_memsz, so one case makes the memory size one less than the file size. In a
    // 64-bit program header 40 is p_memsz, set to 1 TiB.
    std::vector<Case> cases = {
        {"empty file", {}, 0, 3},
        {"short identification", Bytes(good32.begin(), good32.begin() + 10), 0, 3},
        {"bad magic", edit32([](Bytes &b) { b[1] = 'X'; }), 0, 3},
        {"byte order not the one asked", good32, 1, 3},
        {"wrong machine", good32, 0, 40},
        {"64-bit file for a 32-bit machine", good64, 0, 3},
        {"truncated header", Bytes(good32.begin(), good32.begin() + 40), 0, 3},
        {"program header size", edit32([](Bytes &b) { put16(b, 42, 31); }), 0, 3},
        {"program headers past the end", edit32([](Bytes &b) { put32(b, 28, static_cast<uint32_t>(b.size() - 8)); }),
         0, 3},
        {"huge program header count", edit32([](Bytes &b) { put16(b, 44, 0xffff); }), 0, 3},
        {"file size above memory size",
         edit32([](Bytes &b) { put32(b, first_load_phdr32(b) + 20, get32(b, first_load_phdr32(b) + 16) - 1); }), 0,
         3},
        {"segment bytes past the end",
         edit32([](Bytes &b) { put32(b, first_load_phdr32(b) + 4, static_cast<uint32_t>(b.size())); }), 0, 3},
        {"64-bit memory size beyond the host", edit64([](Bytes &b) { put64(b, first_load_phdr64(b) + 40, 1ull << 40); }),
         0, 0x3e},
        {"symbol name outside the string table",
         edit32([](Bytes &b) { put32(b, first_func_symbol32(b), 0x7fffffff); }), 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.bytes);
        size_t before = count_roms();
        EXPECT_EQ(elf_load(f.c_str(), 0, nullptr, nullptr, nullptr, c.big_endian, c.machine, 0), -1);
        EXPECT_EQ(count_roms(), before) << "every segment is checked before any is added";
    }
    // A segment that would end past the guest's memory refuses the file before anything is read.
    {
        TempFile f(good32);
        size_t phdr = first_load_phdr32(good32);
        // The end is p_paddr plus p_memsz, added in 64 bits so that it can't wrap. A limit of end
        // - 1 is one byte too low for this segment.
        uint64_t end = uint64_t(get32(good32, phdr + 12)) + get32(good32, phdr + 20);
        size_t before = count_roms();
        EXPECT_EQ(elf_load_below(f.c_str(), 0, nullptr, nullptr, nullptr, 0, 3, 0, end - 1), -1);
        EXPECT_EQ(count_roms(), before);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(elf_load("/nonexistent/kernel.elf", 0, nullptr, nullptr, nullptr, 0, 3, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/nonexistent/kernel.elf: No such file or directory\n");
}

// ---- U-Boot legacy images ----

void put_be32(Bytes &b, size_t at, uint32_t v)
{
    // The header words of a U-Boot image are big-endian; shifting gives that order whatever the
    // host's own is.
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

Bytes uimage(const Bytes &payload, uint8_t type, uint8_t comp, uint8_t os, uint32_t load = 0x8000,
             uint32_t ep = 0x8040)
{
    // Starting from zeros leaves the time and data CRC words at 0 and ends the name, which is
    // copied without its terminator. The size word at 12 counts the payload as stored, so for a
    // gzip kernel it is the compressed size.
    Bytes b(UIMAGE_HEADER_SIZE + payload.size(), 0);
    put_be32(b, 0, UIMAGE_MAGIC);
    put_be32(b, 4, 0xdeadbeef);  // a wrong header CRC: not checked
    put_be32(b, 12, static_cast<uint32_t>(payload.size()));
    put_be32(b, 16, load);
    put_be32(b, 20, ep);
    b[28] = os;
    b[29] = 3;
    b[30] = type;
    b[31] = comp;
    memcpy(&b[32], "test kernel", 11);
    std::copy(payload.begin(), payload.end(), b.begin() + UIMAGE_HEADER_SIZE);
    return b;
}

Bytes gzip(const Bytes &data)
{
    z_stream s{};
    // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer in place of its
    // own.
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // compressBound allows for the zlib wrapper; the 64 spare bytes cover the longer gzip one. The
    // single deflate call with Z_FINISH reaches Z_STREAM_END only if all the output fits.
    Bytes out(compressBound(static_cast<uLong>(data.size())) + 64);
    s.next_in = const_cast<Bytef *>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST(UImageLoader, PlainAndGzipKernelsLoad)
{
    // The bytes i * 7 modulo 256 repeat only after 256 positions, so data loaded a few bytes off
    // would not compare equal.
    Bytes kernel(5000);
    for (size_t i = 0; i < kernel.size(); i++)
        kernel[i] = static_cast<uint8_t>(i * 7);
    // Type 2 is a kernel; compression 0 is none and 1 is gzip. Operating system 5 is Linux and
    // must set is_linux to 1, while 17 must set it to 0.
    struct {
        Bytes file;
        int linux_expected;
    } cases[] = {{uimage(kernel, 2, 0, 5), 1}, {uimage(gzip(kernel), 2, 1, 17), 0}};
    for (auto &c : cases) {
        TempFile f(c.file);
        uint64_t entry = 0, load = 0;
        int is_linux = -1;
        // The result is the size placed in memory, 5000 for both files, not the compressed size of
        // the second.
        ASSERT_EQ(uimage_load(f.c_str(), &entry, &load, &is_linux), 5000);
        EXPECT_EQ(entry, 0x8040u);
        EXPECT_EQ(load, 0x8000u);
        EXPECT_EQ(is_linux, c.linux_expected);
        RomEntry *r = find_rom(f.path, 0x8000);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->romsize, 5000u);
        EXPECT_EQ(memcmp(r->data, kernel.data(), 5000), 0);
    }
}

TEST(UImageLoader, RefusedImagesSayWhy)
{
    // This is 4096 bytes more than the loader inflates. The output space runs out first, which
    // zlib reports as -5, Z_BUF_ERROR.
    Bytes big(UIMAGE_GUNZIP_MAX + 4096, 0x5a);
    Bytes bad_method = gzip(Bytes(100, 1));
    // Byte 2 of a gzip header is the compression method, and 8, deflate, is the only one in use.
    bad_method[2] = 7;
    // The flag 0x08 announces a file name that ends with a zero byte. The ten fixed bytes are
    // followed by four letters and no zero, so the header runs out while the name is being
    // skipped.
    Bytes truncated_header = {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'n', 'a', 'm', 'e'};
    Bytes short_payload = uimage(Bytes(100, 1), 2, 0, 5);
    put_be32(short_payload, 12, 0xfffffff0);  // more data than the file holds
    Bytes bad_magic = uimage(Bytes(10), 2, 0, 5);
    bad_magic[0] = 0;
    // The two streams are checked apart: messages from unpacking go to stdout, the loader's own to
    // stderr. A wrong magic and a file shorter than the header are refused without a message.
    struct {
        const char *what;
        Bytes file;
        const char *out;
        const char *err;
    } cases[] = {
        {"bad magic", bad_magic, "", ""},
        {"not a kernel", uimage(Bytes(10), 5, 0, 5), "", "Can only load u-boot image type \"kernel\"\n"},
        {"bzip2", uimage(Bytes(10), 2, 2, 5), "", "Unable to load u-boot images with compression type 2\n"},
        {"data past the end", short_payload, "", "Error reading file\n"},
        {"inflates past 8 MiB", uimage(gzip(big), 2, 1, 5), "Error: inflate() returned -5\n",
         "Unable to decompress gzipped image!\n"},
        {"bad gzip method", uimage(bad_method, 2, 1, 5), "Error: Bad gzipped data\n",
         "Unable to decompress gzipped image!\n"},
        {"gzip header runs out", uimage(truncated_header, 2, 1, 5), "Error: gunzip out of data in header\n",
         "Unable to decompress gzipped image!\n"},
        {"header cut short", Bytes(40, 0x27), "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.file);
        size_t before = count_roms();
        uint64_t entry;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = uimage_load(f.c_str(), &entry, nullptr, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(count_roms(), before);
    }
}

// ---- a.out ----

Bytes aout(uint32_t magic, uint32_t text, uint32_t data, size_t text_offset, size_t file_size)
{
    // The header is eight words in host order: magic, text size, data size and five zeros.
    // file_size doesn't depend on the sizes claimed, so a file can be made shorter than its header
    // says.
    Bytes b(file_size, 0);
    const uint32_t header[8] = {magic, text, data, 0, 0, 0, 0, 0};
    memcpy(b.data(), header, sizeof(header));
    // With text_offset 0 the header is itself part of the text, so the fill starts at byte 32 and
    // leaves the header alone.
    for (size_t i = std::max<size_t>(text_offset, sizeof(header)); i < file_size; i++)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

TEST(AoutLoader, EveryMagicPlacesTextAndData)
{
    // The first three kinds load text and data as one block, so text_bytes is the sum (0x40 + 0x20
    // = 0x60 for OMAGIC) and data_bytes is 0. NMAGIC makes two entries: its 0x30 bytes of text are
    // rounded up to the 0x1000 page, which puts the data at 0x331000. For QMAGIC the block starts
    // at file offset 0 and includes the header.
    struct {
        const char *what;
        Bytes file;
        int swap;
        uint64_t text_addr, data_addr;
        size_t text_bytes, data_bytes, file_offset;
    } cases[] = {
        {"OMAGIC", aout(0x107, 0x40, 0x20, 32, 32 + 0x60), 0, 0x300000, 0, 0x60, 0, 32},
        {"ZMAGIC", aout(0x10b, 0x100, 0x10, 1024, 1024 + 0x110), 0, 0x310000, 0, 0x110, 0, 1024},
        {"QMAGIC", aout(0xcc, 0x80, 0x10, 0, 0x90), 0, 0x320000, 0, 0x90, 0, 0},
        {"NMAGIC", aout(0x108, 0x30, 0x20, 32, 32 + 0x50), 0, 0x330000, 0x330000 + 0x1000, 0x30, 0x20, 32},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.file);
        int n = aout_load(f.c_str(), c.text_addr, 0x100000, c.swap, 0x1000);
        ASSERT_EQ(n, static_cast<int>(c.text_bytes + c.data_bytes));
        // These entries are named "read" and not after the file, so the cases need different load
        // addresses to be told apart.
        RomEntry *t = find_rom("read", c.text_addr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->romsize, c.text_bytes);
        EXPECT_EQ(memcmp(t->data, c.file.data() + c.file_offset, c.text_bytes), 0);
        if (c.data_bytes) {
            RomEntry *d = find_rom("read", c.data_addr);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->romsize, c.data_bytes);
            EXPECT_EQ(memcmp(d->data, c.file.data() + c.file_offset + c.text_bytes, c.data_bytes), 0);
        }
    }
    // Swapped header words, and a short file: what is there is loaded.
    Bytes swapped = aout(0x107, 0x40, 0x20, 32, 32 + 0x50);
    // Only the 32 header bytes are reversed, word by word; text and data stay as they are.
    for (size_t w = 0; w < 8; w++)
        std::reverse(swapped.begin() + 4 * w, swapped.begin() + 4 * w + 4);
    TempFile s(swapped);
    // The header claims 0x40 + 0x20 = 0x60 bytes, but 0x50 follow it in the file, and that is the
    // count returned.
    EXPECT_EQ(aout_load(s.c_str(), 0x340000, 0x1000, 1, 0x1000), 0x50);
}

TEST(AoutLoader, OversizedAndUnknownFilesAreRefusedBeforeLoading)
{
    // The first case needs 0x1000 bytes, one more than allowed. In the second, 0xffffff00 + 0x200
    // would wrap to 0x100 in 32 bits and seem to fit. In the third, text rounded up to 0x1000 plus
    // 0x10 of data gives 0x1010, above 0x1008, though the unrounded 0x20 would fit. A page size of
    // 0 leaves nothing to round to.
    struct {
        const char *what;
        Bytes file;
        int64_t max_size;
        uint64_t page_size;
    } cases[] = {
        {"ZMAGIC beyond max_size", aout(0x10b, 0x800, 0x800, 1024, 1024 + 0x1000), 0xfff, 0x1000},
        {"sizes that wrap in 32 bits", aout(0x107, 0xffffff00, 0x200, 32, 64), 0x100000, 0x1000},
        {"NMAGIC rounded beyond max_size", aout(0x108, 0x10, 0x10, 32, 64), 0x1008, 0x1000},
        {"NMAGIC without a page size", aout(0x108, 0x10, 0x10, 32, 64), 0x100000, 0},
        {"unknown magic", aout(0x1234, 0x10, 0x10, 32, 64), 0x100000, 0x1000},
        {"header cut short", Bytes(20, 1), 0x100000, 0x1000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.file);
        size_t before = count_roms();
        EXPECT_EQ(aout_load(f.c_str(), 0x350000, c.max_size, 0, c.page_size), -1);
        EXPECT_EQ(count_roms(), before);
    }
}

TEST(RawImages, WholeFileReadsStayInTheBuffer)
{
    Bytes content(100, 0x42);
    TempFile f(content);
    uint8_t buf[128];
    // The buffer is longer than the file and zeroed, so buf[100] shows that nothing was written
    // behind the 100 bytes read.
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(image_file_size(f.c_str()), 100);
    EXPECT_EQ(image_read_whole(f.c_str(), buf, 100), 100);
    EXPECT_EQ(buf[99], 0x42);
    EXPECT_EQ(buf[100], 0);
    EXPECT_EQ(image_read_whole(f.c_str(), buf, 99), -1);  // the buffer is too small: nothing read
    EXPECT_EQ(image_read_whole("/nonexistent/image", buf, sizeof(buf)), -1);
    EXPECT_EQ(image_file_size("/nonexistent/image"), -1);
    EXPECT_EQ(image_load_at(f.c_str(), 0x360000), 100);
    RomEntry *r = find_rom(f.path, 0x360000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->romsize, 100u);
    // An image loaded at a fixed address has no firmware file name attached to its entry.
    EXPECT_EQ(r->fw_file, nullptr);
}

}  // namespace
