// The raw, U-Boot legacy (plain and gzip) and a.out loaders. Each loaded piece becomes a ROM
// entry; sizes read from a file are checked against the file before anything is allocated.
#include "hw/core/loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/cutils.h"

namespace {

// An open descriptor closed on every path.
struct FileHandle {
    int fd;
    explicit FileHandle(const char *file) : fd(open(file, O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle()
    {
        if (fd >= 0)
            close(fd);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    int64_t size() const
    {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    int64_t read_at(uint64_t offset, void *buf, uint64_t len) const { return image_pread(fd, offset, buf, len); }
};

uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

int64_t image_pread(int fd, uint64_t offset, void *buf, uint64_t len)
{
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<uint8_t *>(buf) + done, static_cast<size_t>(len - done),
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done ? static_cast<int64_t>(done) : -1;
        if (n == 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int image_file_size(const char *file)
{
    FileHandle f(file);
    if (f.fd < 0)
        return -1;
    off_t size = lseek(f.fd, 0, SEEK_END);
    if (size < 0 || size > INT32_MAX)
        return -1;
    return static_cast<int>(size);
}

int image_read_whole(const char *file, uint8_t *buf, size_t buf_size)
{
    FileHandle f(file);
    if (f.fd < 0)
        return -1;
    off_t size = lseek(f.fd, 0, SEEK_END);
    if (size < 0 || size > INT32_MAX || static_cast<uint64_t>(size) > buf_size)
        return -1;
    if (f.read_at(0, buf, static_cast<uint64_t>(size)) != size)
        return -1;
    return static_cast<int>(size);
}

int image_load_at(const char *file, uint64_t addr)
{
    int size = image_file_size(file);
    if (size > 0)
        rom_add_from_file(file, nullptr, addr);
    return size;
}

// ---- U-Boot legacy images ----

namespace {

constexpr uint8_t IH_TYPE_KERNEL = 2;
constexpr uint8_t IH_COMP_NONE = 0;
constexpr uint8_t IH_COMP_GZIP = 1;
constexpr uint8_t IH_OS_LINUX = 5;

struct UImageHeader {
    uint32_t magic, hcrc, time, size, load, ep, dcrc;
    uint8_t os, arch, type, comp;
    uint8_t name[32];
};

void *zalloc(void *, unsigned items, unsigned size)
{
    uint64_t bytes = (static_cast<uint64_t>(items) * size + 15) & ~uint64_t(15);
    return bytes > SIZE_MAX ? nullptr : malloc(static_cast<size_t>(bytes));
}

void zfree(void *, void *ptr) { free(ptr); }

constexpr int GZ_HEAD_CRC = 0x02;
constexpr int GZ_EXTRA_FIELD = 0x04;
constexpr int GZ_ORIG_NAME = 0x08;
constexpr int GZ_COMMENT = 0x10;
constexpr int GZ_RESERVED = 0xe0;

// Inflates a gzip stream into dst; the bytes produced, or -1 after printing why.
int64_t gunzip(uint8_t *dst, size_t dstlen, const uint8_t *src, size_t srclen)
{
    if (srclen < 10 || src[2] != Z_DEFLATED || (src[3] & GZ_RESERVED)) {
        printf("Error: Bad gzipped data\n");
        return -1;
    }
    int flags = src[3];
    size_t i = 10;
    if (flags & GZ_EXTRA_FIELD) {
        if (srclen < 12) {
            printf("Error: gunzip out of data in header\n");
            return -1;
        }
        i = 12 + (src[10] | src[11] << 8);
    }
    if (flags & GZ_ORIG_NAME)
        while (i < srclen && src[i++] != 0) {
        }
    if (flags & GZ_COMMENT)
        while (i < srclen && src[i++] != 0) {
        }
    if (flags & GZ_HEAD_CRC)
        i += 2;
    if (i >= srclen) {
        printf("Error: gunzip out of data in header\n");
        return -1;
    }
    z_stream s{};
    s.zalloc = zalloc;
    s.zfree = zfree;
    int r = inflateInit2(&s, -MAX_WBITS);
    if (r != Z_OK) {
        printf("Error: inflateInit2() returned %d\n", r);
        return -1;
    }
    s.next_in = const_cast<Bytef *>(src + i);
    s.avail_in = static_cast<uInt>(srclen - i);
    s.next_out = dst;
    s.avail_out = static_cast<uInt>(dstlen);
    r = inflate(&s, Z_FINISH);
    if (r != Z_OK && r != Z_STREAM_END) {
        printf("Error: inflate() returned %d\n", r);
        inflateEnd(&s);
        return -1;
    }
    int64_t produced = static_cast<int64_t>(s.next_out - dst);
    inflateEnd(&s);
    return produced;
}

}  // namespace

int uimage_load(const char *file, uint64_t *entry, uint64_t *load_address, int *is_linux)
{
    FileHandle f(file);
    if (f.fd < 0)
        return -1;
    uint8_t raw[UIMAGE_HEADER_SIZE];
    if (f.read_at(0, raw, sizeof(raw)) != static_cast<int64_t>(sizeof(raw)))
        return -1;
    UImageHeader h;
    h.magic = be32(raw);
    h.hcrc = be32(raw + 4);
    h.time = be32(raw + 8);
    h.size = be32(raw + 12);
    h.load = be32(raw + 16);
    h.ep = be32(raw + 20);
    h.dcrc = be32(raw + 24);
    h.os = raw[28];
    h.arch = raw[29];
    h.type = raw[30];
    h.comp = raw[31];
    memcpy(h.name, raw + 32, sizeof(h.name));

    if (h.magic != UIMAGE_MAGIC)
        return -1;
    if (h.type != IH_TYPE_KERNEL) {
        fprintf(stderr, "Can only load u-boot image type \"kernel\"\n");
        return -1;
    }
    if (h.comp > IH_COMP_GZIP) {
        fprintf(stderr, "Unable to load u-boot images with compression type %d\n", h.comp);
        return -1;
    }
    if (is_linux)
        *is_linux = h.os == IH_OS_LINUX ? 1 : 0;
    *entry = h.ep;

    // The header's size is believed only as far as the file backs it.
    int64_t file_size = f.size();
    if (file_size < UIMAGE_HEADER_SIZE || h.size > static_cast<uint64_t>(file_size - UIMAGE_HEADER_SIZE)) {
        fprintf(stderr, "Error reading file\n");
        return -1;
    }
    auto *data = static_cast<uint8_t *>(mem_alloc(h.size));
    if (f.read_at(UIMAGE_HEADER_SIZE, data, h.size) != static_cast<int64_t>(h.size)) {
        fprintf(stderr, "Error reading file\n");
        mem_free(data);
        return -1;
    }
    uint32_t size = h.size;
    if (h.comp == IH_COMP_GZIP) {
        auto *out = static_cast<uint8_t *>(mem_alloc(UIMAGE_GUNZIP_MAX));
        int64_t n = gunzip(out, UIMAGE_GUNZIP_MAX, data, h.size);
        mem_free(data);
        if (n < 0) {
            fprintf(stderr, "Unable to decompress gzipped image!\n");
            mem_free(out);
            return -1;
        }
        data = out;
        size = static_cast<uint32_t>(n);
    }
    rom_add_blob(file, data, size, h.load);
    mem_free(data);
    if (load_address)
        *load_address = h.load;
    return static_cast<int>(size);
}

// ---- a.out ----

namespace {

constexpr uint32_t OMAGIC = 0x107;
constexpr uint32_t NMAGIC = 0x108;
constexpr uint32_t ZMAGIC = 0x10b;
constexpr uint32_t QMAGIC = 0xcc;

struct AoutHeader {
    uint32_t a_info, a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize;
};

// Adds up to count bytes at offset as an entry at addr; the bytes read, or -1.
int64_t aout_read_segment(const FileHandle &f, uint64_t offset, uint64_t addr, uint64_t count)
{
    int64_t file_size = f.size();
    if (file_size < 0)
        return -1;
    // A short file is not an error: only what is there is allocated and added.
    uint64_t avail = offset < static_cast<uint64_t>(file_size) ? static_cast<uint64_t>(file_size) - offset : 0;
    if (count > avail)
        count = avail;
    if (count == 0)
        return 0;
    auto *buf = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(count)));
    int64_t n = f.read_at(offset, buf, count);
    if (n > 0)
        rom_add_blob("read", buf, static_cast<size_t>(n), addr);
    mem_free(buf);
    return n;
}

}  // namespace

int aout_load(const char *file, uint64_t addr, int64_t max_size, int swap, uint64_t page_size)
{
    FileHandle f(file);
    if (f.fd < 0)
        return -1;
    uint8_t raw[sizeof(AoutHeader)];
    if (f.read_at(0, raw, sizeof(raw)) != static_cast<int64_t>(sizeof(raw)))
        return -1;
    AoutHeader e;
    memcpy(&e, raw, sizeof(e));
    if (swap) {
        for (uint32_t *w : {&e.a_info, &e.a_text, &e.a_data, &e.a_bss, &e.a_syms, &e.a_entry, &e.a_trsize,
                            &e.a_drsize})
            *w = __builtin_bswap32(*w);
    }
    // Sizes are summed in 64 bits, so text and data that wrap in 32 bits cannot pass the limit.
    uint64_t text = e.a_text, data = e.a_data;
    uint64_t limit = max_size < 0 ? 0 : static_cast<uint64_t>(max_size);
    int64_t size;
    switch (e.a_info & 0xffff) {
    case OMAGIC:
    case ZMAGIC:
    case QMAGIC: {
        if (text + data > limit)
            return -1;
        uint64_t start = (e.a_info & 0xffff) == ZMAGIC ? 1024 : (e.a_info & 0xffff) == QMAGIC ? 0 : 32;
        size = aout_read_segment(f, start, addr, text + data);
        break;
    }
    case NMAGIC: {
        if (page_size == 0)
            return -1;
        uint64_t text_rounded = (text + page_size - 1) / page_size * page_size;
        uint64_t data_addr = addr + text_rounded;
        if (text_rounded + data > limit)
            return -1;
        size = aout_read_segment(f, 32, addr, text);
        if (size < 0)
            return -1;
        int64_t more = aout_read_segment(f, 32 + text, data_addr, data);
        if (more < 0)
            return -1;
        size += more;
        break;
    }
    default:
        return -1;
    }
    if (size < 0 || size > INT32_MAX)
        return -1;
    return static_cast<int>(size);
}
