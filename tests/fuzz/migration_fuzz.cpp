// An incoming migration stream as -incoming takes it: read from a descriptor (the "fd:" and
// "exec:" transports' buffered file) or a socket (the "tcp:" and "unix:" transports), through
// the stream format's framing (magic, version, start, part, end and full records with their
// section names, instances and versions) into the live "ram" and "block" sections and a plain
// one. The block section's records name three drives: a writable disk, a read-only disk and a
// CD-ROM, each a small raw image.
//
// The first byte: bit 0 the socket transport (for inputs its buffer holds), else the
// descriptor. The rest is the stream.
//
// With ORVA_FUZZ_WRITE_SEEDS=DIR the harness writes its seeds into DIR and exits: migrations
// saved by the sections' own code, with and without the disks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "block/aio.h"
#include "block/block.h"
#include "exec/memory.h"
#include "exec/ram-section.h"
#include "migration/block-migration.h"
#include "migration/migration.h"
#include "seed_files.h"
#include "state/savevm.h"
#include "state/state-stream.h"

namespace {

constexpr uint32_t RAM_SIZE = 16 * 4096;
constexpr size_t DISK_SIZE = 64 * 1024;
// A socket pair's buffer holds this much at once; larger inputs go through the descriptor.
constexpr size_t SOCKET_INPUT_LIMIT = 96 * 1024;

uint32_t plain_value;

void plain_save(StateStream *s, void *) { stream_put_be32(s, plain_value); }

int plain_load(StateStream *s, void *, int version_id)
{
    if (version_id != 1)
        return -EINVAL;
    plain_value = stream_get_be32(s);
    return 0;
}

BlockDeviceState *open_drive(const std::string &path, const char *name, int kind, int flags)
{
    BlockDeviceState *bs = bdrv_new(name);
    if (bdrv_open(bs, path.c_str(), flags) < 0)
        abort();
    bdrv_set_type_hint(bs, kind);
    return bs;
}

struct VectorStream {
    std::vector<uint8_t> bytes;
    static int put(void *o, const uint8_t *buf, int64_t, int len)
    {
        if (buf)
            static_cast<VectorStream *>(o)->bytes.insert(static_cast<VectorStream *>(o)->bytes.end(), buf, buf + len);
        return len;
    }
    // The bandwidth a migration is given: enough for the whole machine in one pass.
    static int64_t rate(void *) { return 64 << 20; }
};

// A whole migration as the source's sections write it, block migration on or off.
std::vector<uint8_t> migrate(int blk)
{
    VectorStream out;
    StateStream *s = stream_open_ops(&out, VectorStream::put, nullptr, nullptr, nullptr, nullptr, VectorStream::rate);
    if (savevm_begin(nullptr, s, blk, 0) < 0)
        abort();
    for (int ret = 0; ret == 0;) {
        aio_drain_all();
        ret = savevm_iterate(nullptr, s);
        if (ret < 0)
            abort();
    }
    aio_drain_all();
    if (savevm_complete(nullptr, s) < 0)
        abort();
    stream_close(s);
    return out.bytes;
}

void write_seeds(const std::string &dir)
{
    for (uint32_t a = 0; a < RAM_SIZE; a += 4)
        if (a / 4096 % 3 == 1)   // some pages of data, the rest of one byte value each
            memcpy(ram_offset_to_host(a), &a, 4);
    plain_value = 0x12345678;
    std::vector<uint8_t> ram_only = migrate(0);
    ram_only.insert(ram_only.begin(), 0);
    write_seed(dir, "ram-and-plain-section", ram_only);
    std::vector<uint8_t> by_socket = ram_only;
    by_socket[0] = 1;
    write_seed(dir, "ram-and-plain-section-socket", by_socket);
    std::vector<uint8_t> with_disk = migrate(1);
    with_disk.insert(with_disk.begin(), 0);
    write_seed(dir, "with-block-migration", with_disk);
    exit(0);
}

StateStream *open_descriptor(const uint8_t *data, size_t size)
{
    int fd = memfd_create("migration", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0)
        abort();
    return orva_fdopen(fd, "rb");
}

// The socket stays the caller's, as the incoming connection's does (closed after the stream).
StateStream *open_socket(const uint8_t *data, size_t size, int *sock)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    for (size_t at = 0; at < size;) {   // what the buffer does not hold is cut off
        ssize_t n = send(fds[1], data + at, size - at, MSG_DONTWAIT);
        if (n <= 0)
            break;
        at += size_t(n);
    }
    close(fds[1]);   // the source is done: the stream ends there
    *sock = fds[0];
    return stream_open_socket(fds[0]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static std::string dir = make_scratch_dir("orva-migration-fuzz");
    bdrv_init();
    std::string disk = dir + "/disk.img", ro = dir + "/ro.img", cd = dir + "/cd.img";
    for (const std::string &p : {disk, ro, cd})
        write_seed(dir, p.substr(dir.size() + 1), std::vector<uint8_t>(DISK_SIZE, 0x33));
    // The seeds' source has the writable disk alone: the destination's read-only one would
    // refuse its records.
    const char *seeds = getenv("ORVA_FUZZ_WRITE_SEEDS");
    open_drive(disk, "hd0", BDRV_KIND_DISK, BDRV_OPEN_RDWR);
    if (!seeds)
        open_drive(ro, "hd1", BDRV_KIND_DISK, 0);
    open_drive(cd, "cd0", BDRV_KIND_CDROM, BDRV_OPEN_RDWR);
    // The images are open; their names can go now, and the directory with them.
    for (const std::string &p : {disk, ro, cd})
        unlink(p.c_str());
    rmdir(dir.c_str());
    uint32_t ram = ram_block_alloc(RAM_SIZE);
    phys_mem_register_range(0, RAM_SIZE, ram, 0);
    ram_section_register();
    block_migration_register();
    savevm_register_section("plain", 0, 1, plain_save, plain_load, nullptr);
    if (seeds)
        write_seeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool by_socket = (data[0] & 1) && size - 1 <= SOCKET_INPUT_LIMIT;
    int sock = -1;
    StateStream *f = by_socket ? open_socket(data + 1, size - 1, &sock) : open_descriptor(data + 1, size - 1);
    if (!f)
        abort();
    migration_incoming_load(f);
    stream_close(f);
    if (sock >= 0)
        close(sock);
    return 0;
}
