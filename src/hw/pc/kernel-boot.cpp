// Direct kernel boot: the Linux boot protocol (setup part, protected-mode part, command line and
// initial RAM disk with the patched setup header) and the multiboot loader (ELF or address
// header, modules with their command lines, the information buffer), all served to the boot ROM
// through firmware-configuration keys.
#include "hw/pc/kernel-boot.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/cutils.h"
#include "core/settings.h"
#include "hw/core/loader.h"
#include "hw/fw_cfg.h"

namespace {

// Reads a kernel image, chooses between the Linux and multiboot loaders, and publishes what the
// boot ROM needs as firmware-configuration keys. pc_kernel_load reads up to the first 8 KiB and
// picks the loader by the magic it finds there. The loader works out where the parts go in guest
// memory, checks that they fit, stores addresses, sizes and data, and adds the matching boot ROM
// last. A failure prints a message and returns false up the chain, but keys stored before it stay
// stored.
constexpr uint32_t LINUX_SETUP_MAGIC = 0x53726448;  // "HdrS"
constexpr uint32_t MULTIBOOT_MAGIC = 0x1badb002;
constexpr size_t KERNEL_HEADER_SIZE = 8192;
// The last offset tried is 8140, so the address fields, which end 32 bytes into a header, still
// lie inside the 8192-byte buffer.
constexpr size_t MULTIBOOT_SEARCH_END = 8144;

// Offsets into the multiboot information buffer.
constexpr uint32_t MB_MODS = 0x100;
// A record holds the start, the end, the command-line address and a zero word. The 0x100 bytes
// from MB_MODS to MB_CMDLINE take 16 of them.
constexpr uint32_t MB_MOD_RECORD = 16;
constexpr uint32_t MB_CMDLINE = 0x200;
constexpr uint32_t MB_CMDLINE_SIZE = 256;
constexpr uint32_t MB_MOD_CMDLINES = 0x300;

constexpr uint16_t MULTIBOOT_VIDEO_MODE = 1 << 2;
constexpr uint32_t MULTIBOOT_AOUT_KLUDGE = 1 << 16;
constexpr int ELF_MACHINE_I386 = 3;

// Setup-header fields are little-endian, like the host.
uint32_t get_le32(const uint8_t *p)
{
    uint32_t v;
    // A copy rather than a cast, because fields can be misaligned: the magic at 0x202 is not on a
    // 4-byte boundary.
    memcpy(&v, p, 4);
    return v;
}
uint16_t get_le16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
void put_le32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put_le16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

// Reports why the load failed; every step returns false after it, up to pc_kernel_load.
__attribute__((format(printf, 1, 2))) bool kernel_boot_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    return false;
}

bool kernel_open_fail(const char *file, int err)
{
    return kernel_boot_fail("orva: could not load kernel '%s': %s\n", file, strerror(err));
}

// A buffer of the loader's until a firmware-configuration key takes it over (release()).
struct FreeBuffer {
    void operator()(uint8_t *p) const { mem_free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeBuffer>;

// An open file with its size; closed when it goes out of scope.
struct ImageFile {
    int fd = -1;
    uint64_t size = 0;
    ImageFile() = default;
    // A copied object would close the same descriptor a second time.
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    ~ImageFile() { close_file(); }
    // 0, or the errno of the failure.
    int open_file(const char *name)
    {
        fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        off_t end = lseek(fd, 0, SEEK_END);
        // fd stays set on this failure, so the destructor still closes the file.
        if (end < 0)
            return errno;
        size = static_cast<uint64_t>(end);
        return 0;
    }
    bool read_at(uint64_t offset, void *buf, uint64_t len) const
    {
        // A short read counts as a failure too. It need not set errno, which is why callers fall
        // back to EIO.
        return image_pread(fd, offset, buf, len) == static_cast<int64_t>(len);
    }
    void close_file()
    {
        if (fd >= 0)
            close(fd);
        // Lets close_file run twice: multiboot_load_kernel closes early and the destructor calls
        // it again.
        fd = -1;
    }
};

// A whole file (an initial RAM disk or a multiboot module) read into a new buffer; null, naming
// the file, when it cannot be read.
Buffer kernel_read_whole(const char *what, const char *name, uint32_t *size_out)
{
    ImageFile f;
    int err = f.open_file(name);
    // The comma operator prints the message first, then yields the null buffer that callers test
    // for.
    if (err)
        return kernel_boot_fail("orva: could not load %s '%s': %s\n", what, name, strerror(err)), nullptr;
    if (f.size > UINT32_MAX)
        return kernel_boot_fail("orva: could not load %s '%s': %s\n", what, name, strerror(EFBIG)), nullptr;
    auto size = static_cast<uint32_t>(f.size);
    Buffer data(static_cast<uint8_t *>(mem_alloc(size)));
    if (!f.read_at(0, data.get(), size))
        return kernel_boot_fail("orva: could not load %s '%s': %s\n", what, name, strerror(errno ? errno : EIO)),
               nullptr;
    *size_out = size;
    return data;
}

// Size of a file, for the fit checks made before reading it.
bool kernel_file_size(const char *what, const char *name, uint64_t *size)
{
    // Opened for its size alone and closed on return; kernel_read_whole opens the file again.
    ImageFile f;
    int err = f.open_file(name);
    if (err)
        return kernel_boot_fail("orva: could not load %s '%s': %s\n", what, name, strerror(err));
    *size = f.size;
    return true;
}

bool kernel_boot_rom_append(const char *name)
{
    if (settings.nb_option_roms >= MAX_OPTION_ROMS)
        return kernel_boot_fail("Too many option ROMs\n");
    settings.option_rom[settings.nb_option_roms++] = name;
    return true;
}

// The video mode after "vga=": one of the three names, else a number in C notation.
uint16_t linux_vga_mode(const char *text)
{
    if (!strncmp(text, "normal", 6))
        return 0xffff;
    if (!strncmp(text, "ext", 3))
        return 0xfffe;
    if (!strncmp(text, "ask", 3))
        return 0xfffd;
    // Base 0 takes decimal and hexadecimal alike, so 791 and 0x317 give the same mode. Parsing
    // stops at the space before the next option.
    return static_cast<uint16_t>(strtol(text, nullptr, 0));
}

// Chooses addresses by protocol version, patches the setup header held in header, then publishes
// the parts. The patches must be finished before header is copied over the setup part, since that
// copy is what the boot ROM receives. protocol is 0 for an image without the setup magic.
bool load_linux(FirmwareConfigState *fw_cfg, const char *kernel_filename, ImageFile &file, uint8_t *header,
                int protocol, const char *initrd_filename, const char *kernel_cmdline, uint64_t ram_limit)
{
    size_t cmdline_len = strlen(kernel_cmdline);
    // Length plus terminator, rounded up to 16: 15 characters take 16 bytes, 16 characters take
    // 32.
    uint64_t cmdline_size = (cmdline_len + 16) & ~uint64_t(15);

    uint32_t real_addr, prot_addr;
    int64_t cmdline_addr;
    // Bit 0 of the load flags says that the protected-mode part belongs at 1 MiB. The field exists
    // only from protocol 2.00 (0x200).
    bool loaded_high = protocol >= 0x200 && (header[0x211] & 1);
    // From 2.02 the header holds a full 32-bit command-line address, so the command line can sit
    // at 0x20000. Older kernels find it by a 16-bit offset from the setup part, so it is placed to
    // end at 0x9a000, close above 0x90000.
    if (loaded_high && protocol >= 0x202) {
        real_addr = 0x10000;
        cmdline_addr = 0x20000;
        prot_addr = 0x100000;
    } else {
        real_addr = 0x90000;
        cmdline_addr = 0x9a000 - static_cast<int64_t>(cmdline_size);
        prot_addr = loaded_high ? 0x100000 : 0x10000;
    }

    // By the boot protocol a count of 0 means 4. The boot sector comes on top, so that case gives
    // (4 + 1) * 512 = 2560 bytes.
    int setup_sects = header[0x1f1] ? header[0x1f1] : 4;
    uint32_t setup_size = static_cast<uint32_t>(setup_sects + 1) * 512;
    // Must come before the subtraction below, which would wrap for a file shorter than its setup
    // part.
    if (file.size < setup_size)
        return kernel_open_fail(kernel_filename, ENOEXEC);
    if (file.size > UINT32_MAX)
        return kernel_open_fail(kernel_filename, EFBIG);
    uint32_t kernel_size = static_cast<uint32_t>(file.size) - setup_size;

    // The setup part and the command line must not overlap: the boot ROM copies both.
    if (real_addr == 0x90000 && cmdline_addr < static_cast<int64_t>(real_addr + setup_size))
        return kernel_boot_fail("orva: the command line (%zu bytes) and the setup part of '%s' (%u bytes) "
                         "overlap: there are %u bytes between 0x90000 and 0x9a000\n",
                         cmdline_len, kernel_filename, setup_size, 0xa000u);
    // A header count of 127 gives exactly 0x10000 bytes and still fits; the largest count, 255,
    // gives 0x20000.
    if (real_addr == 0x10000 && setup_size > 0x10000)
        return kernel_boot_fail("orva: the setup part of '%s' (%u bytes) reaches the command line at 0x20000: "
                         "there are %u bytes between 0x10000 and 0x20000\n",
                         kernel_filename, setup_size, 0x10000u);

    // The highest address the RAM disk may use, taken from the header since 2.03. It is lowered to
    // keep the top 64 KiB of RAM free: with 128 MiB the cap is 0x7feffff. The test for very small
    // RAM keeps ram_limit - 0x10001 from wrapping.
    uint64_t initrd_max = protocol >= 0x203 ? get_le32(header + 0x22c) : 0x37ffffff;
    if (ram_limit < 0x10001)
        initrd_max = 0;
    else if (initrd_max >= ram_limit - 0x10000)
        initrd_max = ram_limit - 0x10001;

    auto cmdline_addr32 = static_cast<uint32_t>(cmdline_addr);
    fw_cfg_store_u32(fw_cfg, FW_CFG_CMDLINE_ADDR, cmdline_addr32);
    fw_cfg_store_u32(fw_cfg, FW_CFG_CMDLINE_SIZE, static_cast<uint32_t>(cmdline_len + 1));
    // The key takes over the buffer it is given, so it gets a duplicate of the caller's string.
    fw_cfg_store_bytes(fw_cfg, FW_CFG_CMDLINE_DATA, reinterpret_cast<uint8_t *>(str_dup(kernel_cmdline)),
                       static_cast<uint32_t>(cmdline_len + 1));

    if (protocol >= 0x202) {
        put_le32(header + 0x228, cmdline_addr32);
    } else {
        // Before 2.02 the kernel checks for this magic at 0x20, then reads the command line's
        // offset from the setup part at 0x22.
        put_le16(header + 0x20, 0xa33f);
        put_le16(header + 0x22, static_cast<uint16_t>(cmdline_addr32 - real_addr));
    }
    // Without the option, the video mode already in the image is kept.
    if (const char *vga = strstr(kernel_cmdline, "vga="))
        put_le16(header + 0x1fa, linux_vga_mode(vga + 4));
    if (protocol >= 0x200)
        header[0x210] = 0xb0;  // loader type: undefined loader
    if (protocol >= 0x201) {
        header[0x211] |= 0x80;  // CAN_USE_HEAP
        // The heap end is an offset from the setup part, less 0x200. With addresses 0x10000 and
        // 0x20000 it is 0xfe00, which stops short of the command line.
        put_le16(header + 0x224, static_cast<uint16_t>(cmdline_addr32 - real_addr - 0x200));
    }

    if (initrd_filename) {
        if (protocol < 0x200)
            return kernel_boot_fail("orva: linux kernel too old to load a ram disk\n");
        // The RAM disk goes as high as allowed, and must stay clear of the kernel below it.
        uint64_t initrd_size;
        if (!kernel_file_size("initial ram disk", initrd_filename, &initrd_size))
            return false;
        uint64_t kernel_end = uint64_t(prot_addr) + kernel_size;
        // The first test keeps the subtraction in the second from wrapping. The page rounding is
        // included because it can move the start down into the kernel.
        if (initrd_size > initrd_max || ((initrd_max - initrd_size) & ~uint64_t(4095)) < kernel_end)
            return kernel_boot_fail("orva: initial ram disk '%s' (%" PRIu64 " bytes) does not fit between the kernel's "
                             "end at 0x%" PRIx64 " and the highest ram disk address 0x%" PRIx64 "\n",
                             initrd_filename, initrd_size, kernel_end, initrd_max);
        uint32_t size;
        Buffer initrd = kernel_read_whole("initial ram disk", initrd_filename, &size);
        if (!initrd)
            return false;
        // With a limit of 0x37ffffff and a size of 0x500000 the address is 0x37aff000.
        auto initrd_addr = static_cast<uint32_t>((initrd_max - size) & ~uint64_t(4095));
        fw_cfg_store_u32(fw_cfg, FW_CFG_INITRD_ADDR, initrd_addr);
        fw_cfg_store_u32(fw_cfg, FW_CFG_INITRD_SIZE, size);
        fw_cfg_store_bytes(fw_cfg, FW_CFG_INITRD_DATA, initrd.release(), size);
        // The keys tell the boot ROM where to put the RAM disk; these two header fields tell the
        // kernel where to find it.
        put_le32(header + 0x218, initrd_addr);
        put_le32(header + 0x21c, size);
    }

    Buffer setup(static_cast<uint8_t *>(mem_alloc(setup_size)));
    Buffer kernel(static_cast<uint8_t *>(mem_alloc(kernel_size)));
    if (!file.read_at(0, setup.get(), setup_size) || !file.read_at(setup_size, kernel.get(), kernel_size))
        return kernel_open_fail(kernel_filename, errno ? errno : EIO);
    // Puts the patched header over the file's own bytes. A setup part longer than the header
    // buffer keeps the rest as read from the file.
    memcpy(setup.get(), header, setup_size < KERNEL_HEADER_SIZE ? setup_size : KERNEL_HEADER_SIZE);

    fw_cfg_store_u32(fw_cfg, FW_CFG_KERNEL_ADDR, prot_addr);
    fw_cfg_store_u32(fw_cfg, FW_CFG_KERNEL_SIZE, kernel_size);
    fw_cfg_store_bytes(fw_cfg, FW_CFG_KERNEL_DATA, kernel.release(), kernel_size);
    fw_cfg_store_u32(fw_cfg, FW_CFG_SETUP_ADDR, real_addr);
    fw_cfg_store_u32(fw_cfg, FW_CFG_SETUP_SIZE, setup_size);
    fw_cfg_store_bytes(fw_cfg, FW_CFG_SETUP_DATA, setup.release(), setup_size);
    return kernel_boot_rom_append("linuxboot.bin");
}

// Offset of the multiboot header in the bytes read, or -1.
int64_t multiboot_find_header(const uint8_t *header, size_t header_len)
{
    // Headers are 4-byte aligned, hence the step. The second test keeps the three words inside the
    // bytes really read from a short file.
    for (size_t off = 0; off < MULTIBOOT_SEARCH_END && off + 12 <= header_len; off += 4) {
        const uint8_t *h = header + off;
        // Magic, flags and checksum must add up to 0 modulo 2^32, which unsigned wraparound
        // provides: flags of 3 need the checksum 0xe4524ffb.
        if (get_le32(h) == MULTIBOOT_MAGIC && get_le32(h) + get_le32(h + 4) + get_le32(h + 8) == 0)
            return static_cast<int64_t>(off);
    }
    return -1;
}

// The kernel and its modules as one blob from the load address up.
struct MultibootBlob {
    Buffer data;
    uint32_t size = 0;
};

// Fills blob, load_addr and entry in one of two ways. With flag bit 16 clear, the ELF loader
// supplies the addresses; with it set, the multiboot header gives them and the file's bytes are
// taken as they are.
bool multiboot_load_kernel(const char *kernel_filename, ImageFile &file, const uint8_t *mh, int64_t mh_offset,
                           uint64_t ram_limit, MultibootBlob *blob, uint32_t *load_addr, uint32_t *entry)
{
    uint32_t flags = get_le32(mh + 4);
    if (flags & MULTIBOOT_VIDEO_MODE)
        fprintf(stderr, "orva: multiboot knows VBE. we don't.\n");

    if (!(flags & MULTIBOOT_AOUT_KLUDGE)) {
        // The ELF loader is given the file's name, so this descriptor is no longer needed.
        file.close_file();
        uint64_t elf_entry, low, high;
        if (elf_load_below(kernel_filename, 0, &elf_entry, &low, &high, 0, ELF_MACHINE_I386, 0, ram_limit) < 0)
            return kernel_boot_fail("Error while loading elf kernel\n");
        // Rejecting low > high here keeps the size computed below from wrapping.
        if (high > ram_limit || low > high)
            return kernel_boot_fail("orva: multiboot kernel '%s' (0x%" PRIx64 "-0x%" PRIx64 ") does not fit in %" PRIu64
                             " bytes of RAM\n",
                             kernel_filename, low, high, ram_limit);
        blob->size = static_cast<uint32_t>(high - low);
        blob->data.reset(static_cast<uint8_t *>(mem_alloc_zeroed(blob->size)));
        // The loaded segments are fetched back as one flat block, because the boot ROM receives
        // the kernel as a single key. Fewer bytes than asked for is a failure.
        if (rom_copy_range(blob->data.get(), low, blob->size) != blob->size)
            return kernel_boot_fail("Error while fetching elf kernel from rom\n");
        *load_addr = static_cast<uint32_t>(low);
        *entry = static_cast<uint32_t>(elf_entry);
        return true;
    }

    uint32_t header_addr = get_le32(mh + 12);
    *load_addr = get_le32(mh + 16);
    *entry = get_le32(mh + 28);
    // The header addresses place the file's text; they must keep it inside the file.
    int64_t text_offset = mh_offset - (int64_t(header_addr) - int64_t(*load_addr));
    // A header at file offset 0x1010 with header address 0x100010 and load address 0x100000 puts
    // the text at 0x1000. The result is negative when the header claims to lie deeper in the text
    // than it does in the file.
    if (text_offset < 0)
        return kernel_boot_fail("orva: multiboot header of '%s' puts the kernel text at file offset %" PRId64
                         ", before the file's start\n",
                         kernel_filename, text_offset);
    if (static_cast<uint64_t>(text_offset) > file.size)
        return kernel_boot_fail("orva: multiboot header of '%s' puts the kernel text at file offset %" PRId64
                         ", past the file's end (%" PRIu64 " bytes)\n",
                         kernel_filename, text_offset, file.size);
    uint64_t size = file.size - static_cast<uint64_t>(text_offset);
    // Added in 64 bits, so a load address near 4 GiB cannot wrap past the check.
    if (uint64_t(*load_addr) + size > ram_limit)
        return kernel_boot_fail("orva: multiboot kernel '%s' (%" PRIu64 " bytes at 0x%x) does not fit in %" PRIu64
                         " bytes of RAM\n",
                         kernel_filename, size, *load_addr, ram_limit);
    blob->size = static_cast<uint32_t>(size);
    blob->data.reset(static_cast<uint8_t *>(mem_alloc(blob->size)));
    if (!file.read_at(static_cast<uint64_t>(text_offset), blob->data.get(), size))
        return kernel_open_fail(kernel_filename, errno ? errno : EIO);
    return true;
}

// Loads the modules of the comma-separated list after the kernel and counts them in *count.
bool multiboot_load_modules(const char *list, uint64_t ram_limit, uint32_t load_addr, MultibootBlob *blob,
                            uint8_t *info, uint32_t *loaded)
{
    // Counts only modules that are completely loaded, so a record left half filled by a break is
    // not reported to the kernel.
    uint32_t count = 0;
    uint32_t cmdline_off = MB_MOD_CMDLINES;
    const char *next = list;
    while (next) {
        const char *comma = strchr(next, ',');
        size_t len = comma ? static_cast<size_t>(comma - next) : strlen(next);
        uint8_t *record = info + MB_MODS + count * MB_MOD_RECORD;

        // The whole list item, file name and arguments, becomes the module's command line. With 10
        // bytes of room, 9 characters and the terminator fit exactly. An item of 10 is cut to 9,
        // cmdline_off then passes the end of the buffer, and the module is dropped below.
        size_t room = MULTIBOOT_INFO_SIZE - cmdline_off;
        if (room) {
            size_t copied = len < room ? len : room - 1;
            memcpy(info + cmdline_off, next, copied);
            info[cmdline_off + copied] = 0;
        }
        put_le32(record + 8, MULTIBOOT_INFO_ADDR + cmdline_off);
        cmdline_off += static_cast<uint32_t>(len + 1);
        if (cmdline_off > MULTIBOOT_INFO_SIZE) {
            printf("WARNING: Too many module cmdlines loaded, aborting.\n");
            break;
        }

        // The file name ends at the first space; what follows is only for the module.
        const char *space = static_cast<const char *>(memchr(next, ' ', len));
        std::string name(next, space ? static_cast<size_t>(space - next) : len);
        // Modules start on page boundaries: load address 0x100000 with 0x1234 bytes so far gives
        // 0x102000, which is offset 0x2000 in the blob.
        uint64_t start = (uint64_t(load_addr) + blob->size + 4095) & ~uint64_t(4095);
        uint64_t file_size;
        if (!kernel_file_size("multiboot module", name.c_str(), &file_size))
            return false;
        if (start + file_size > ram_limit)
            return kernel_boot_fail("orva: multiboot module '%s' (%" PRIu64 " bytes at 0x%" PRIx64
                                    ") does not fit in %" PRIu64 " bytes of RAM\n",
                                    name.c_str(), file_size, start, ram_limit);
        uint32_t size;
        Buffer module = kernel_read_whole("multiboot module", name.c_str(), &size);
        if (!module)
            return false;
        auto offset = static_cast<uint32_t>(start - load_addr);
        // The pointer is released first because reallocating may free the old block, which the
        // buffer must not free again.
        blob->data.reset(static_cast<uint8_t *>(mem_realloc(blob->data.release(), offset + size)));
        // The bytes added by the reallocation are not initialised, so the gap before the module is
        // cleared.
        memset(blob->data.get() + blob->size, 0, offset - blob->size);
        memcpy(blob->data.get() + offset, module.get(), size);
        blob->size = offset + size;

        put_le32(record + 0, static_cast<uint32_t>(start));
        // The end address is one past the module's last byte.
        put_le32(record + 4, static_cast<uint32_t>(start) + size);
        put_le32(record + 12, 0);
        count++;

        next = comma ? comma + 1 : nullptr;
        // Stops before a 17th record could overwrite the kernel command line: after 16 modules the
        // sum is 0x100 + 17 * 16 = 0x210. The modules loaded so far are kept and the boot goes on.
        if (next && MB_MODS + (count + 1) * MB_MOD_RECORD > MB_CMDLINE) {
            printf("WARNING: Too many modules loaded, aborting.\n");
            break;
        }
    }
    *loaded = count;
    return true;
}

// Builds the kernel and module blob, fills the information buffer, then publishes both.
// initrd_filename is the comma-separated module list here, and header + mh_offset is the multiboot
// header that was found.
bool load_multiboot(FirmwareConfigState *fw_cfg, const char *kernel_filename, ImageFile &file,
                    const uint8_t *header, int64_t mh_offset, const char *initrd_filename, const char *kernel_cmdline,
                    uint64_t ram_limit)
{
    MultibootBlob blob;
    uint32_t load_addr = 0, entry = 0;
    if (!multiboot_load_kernel(kernel_filename, file, header + mh_offset, mh_offset, ram_limit, &blob, &load_addr,
                               &entry))
        return false;

    Buffer info_buffer(static_cast<uint8_t *>(mem_alloc_zeroed(MULTIBOOT_INFO_SIZE)));
    uint8_t *info = info_buffer.get();
    uint32_t mods = 0;
    if (initrd_filename && !multiboot_load_modules(initrd_filename, ram_limit, load_addr, &blob, info, &mods))
        return false;

    put_le32(info + 0, 0x4f);  // memory, boot device, command line, modules, memory map
    put_le32(info + 4, 640);
    // Upper memory is counted in KiB from 1 MiB up: 128 MiB gives 131072 - 1024 = 130048.
    put_le32(info + 8, static_cast<uint32_t>(ram_limit / 1024 - 1024));
    put_le32(info + 12, 0x8001ffff);
    put_le32(info + 16, MULTIBOOT_INFO_ADDR + MB_CMDLINE);
    put_le32(info + 20, mods);
    put_le32(info + 24, initrd_filename ? MULTIBOOT_INFO_ADDR + MB_MODS : 0);
    put_le32(info + 48, 0x9000);  // the boot ROM writes the memory map there
    // Cut to 255 characters and a terminator, so it cannot run into the module command lines at
    // 0x300.
    snprintf(reinterpret_cast<char *>(info + MB_CMDLINE), MB_CMDLINE_SIZE, "%s %s", kernel_filename,
             kernel_cmdline);

    fw_cfg_store_u32(fw_cfg, FW_CFG_KERNEL_ENTRY, entry);
    fw_cfg_store_u32(fw_cfg, FW_CFG_KERNEL_ADDR, load_addr);
    fw_cfg_store_u32(fw_cfg, FW_CFG_KERNEL_SIZE, blob.size);
    fw_cfg_store_bytes(fw_cfg, FW_CFG_KERNEL_DATA, blob.data.release(), blob.size);
    // The RAM disk keys carry the information buffer; the modules themselves travel inside the
    // kernel blob.
    fw_cfg_store_u32(fw_cfg, FW_CFG_INITRD_ADDR, MULTIBOOT_INFO_ADDR);
    fw_cfg_store_u32(fw_cfg, FW_CFG_INITRD_SIZE, MULTIBOOT_INFO_SIZE);
    fw_cfg_store_bytes(fw_cfg, FW_CFG_INITRD_DATA, info_buffer.release(), MULTIBOOT_INFO_SIZE);
    return kernel_boot_rom_append("multiboot.bin");
}

}  // namespace

int pc_kernel_load(FirmwareConfigState *fw_cfg, const char *kernel_filename, const char *initrd_filename,
                   const char *kernel_cmdline, uint64_t ram_limit)
{
    if (!kernel_cmdline)
        kernel_cmdline = "";
    ImageFile file;
    int err = file.open_file(kernel_filename);
    if (!err && file.size == 0)
        err = ENOEXEC;
    // The header buffer stays zero past the bytes read, so a short image reads as no header.
    static uint8_t header[KERNEL_HEADER_SIZE];
    // The buffer is static and load_linux patches it, so the contents left by an earlier call have
    // to be cleared.
    memset(header, 0, sizeof(header));
    size_t header_len = file.size < KERNEL_HEADER_SIZE ? static_cast<size_t>(file.size) : KERNEL_HEADER_SIZE;
    if (!err && !file.read_at(0, header, header_len))
        err = errno ? errno : EIO;
    if (err) {
        kernel_open_fail(kernel_filename, err);
        return -1;
    }

    bool loaded;
    int64_t mh = -1;
    int protocol = 0;
    // Linux is tested first, so an image with both headers boots as Linux. One with neither goes
    // to load_linux with protocol 0, as a kernel older than 2.00.
    if (get_le32(header + 0x202) == LINUX_SETUP_MAGIC)
        protocol = get_le16(header + 0x206);
    else
        mh = multiboot_find_header(header, header_len);
    if (mh >= 0)
        loaded = load_multiboot(fw_cfg, kernel_filename, file, header, mh, initrd_filename, kernel_cmdline, ram_limit);
    else
        loaded = load_linux(fw_cfg, kernel_filename, file, header, protocol, initrd_filename, kernel_cmdline, ram_limit);
    return loaded ? 0 : -1;
}
