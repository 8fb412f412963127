// The dump back-end: a passive VLAN member writing every frame it sees into a classic pcap file,
// stamped with the guest's virtual clock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/error.h"
#include "core/option.h"
#include "core/osdep.h"
#include "core/timer.h"
#include "exec/log.h"
#include "monitor/monitor-io.h"
#include "net/net.h"

// Records VLAN traffic to a capture file. net_init_dump opens the file, writes its header and only
// then joins the VLAN; from there dump_receive appends one record header and the frame's bytes per
// frame, and dump_cleanup closes the file. The descriptor doubles as the state: once it is
// negative, frames are accepted and dropped. nc must stay the first member, because the callbacks
// cast the client pointer straight to this type.
struct NetDumpState {
    VLANClientState nc;
    int fd;            // -1 after a write error: the capture has stopped
    // Upper limit on the bytes stored per frame, from the len option.
    int pcap_caplen;
};

constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;

// Written to the file as it lies in memory, so the order and widths of the fields are the file
// format; the assertion on the size catches padding.
struct PcapFileHeader {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
static_assert(sizeof(PcapFileHeader) == 24);

struct PcapRecordHeader {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t caplen;
    uint32_t len;
};
static_assert(sizeof(PcapRecordHeader) == 16);

static ssize_t dump_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    auto *s = reinterpret_cast<NetDumpState *>(nc);
    // Reporting the full size tells the sender that the frame was taken, so a stopped capture does
    // not hold up traffic.
    if (s->fd < 0)
        return static_cast<ssize_t>(size);
    // A clock of 1500000000 ns gives 1500000 microseconds, stored as 1 second and 500000
    // microseconds.
    int64_t ts = clock_read(vm_clock) / 1000;   // microseconds
    // With a limit of 64, a frame of 100 bytes is stored as 64 bytes with caplen 64 and len 100.
    size_t caplen = size > static_cast<size_t>(s->pcap_caplen) ? static_cast<size_t>(s->pcap_caplen) : size;
    PcapRecordHeader hdr = {
        .ts_sec = static_cast<uint32_t>(ts / 1000000),
        .ts_usec = static_cast<uint32_t>(ts % 1000000),
        .caplen = static_cast<uint32_t>(caplen),
        .len = static_cast<uint32_t>(size),
    };
    // A short write counts as a failure too, since any record after it would be misplaced in the
    // file.
    if (write(s->fd, &hdr, sizeof hdr) != static_cast<ssize_t>(sizeof hdr) ||
        write(s->fd, buf, caplen) != static_cast<ssize_t>(caplen)) {
        if (log_file)
            fprintf(log_file, "-net dump write error - stop dump\n");
        close(s->fd);
        // Keeps dump_cleanup from closing the same descriptor number again.
        s->fd = -1;
    }
    return static_cast<ssize_t>(size);
}

static void dump_cleanup(VLANClientState *nc)
{
    auto *s = reinterpret_cast<NetDumpState *>(nc);
    if (s->fd >= 0)
        close(s->fd);
}

static NetClientKind net_dump_info = {
    .type = NET_CLIENT_TYPE_DUMP,
    .size = sizeof(NetDumpState),
    .receive = dump_receive,
    .cleanup = dump_cleanup,
};

int net_init_dump(OptionSet *opts, Monitor *, const char *name, NetVlan *vlan)
{
    ORVA_ASSERT(vlan);
    char def_file[128];
    const char *file = orva_opt_get(opts, "file");
    if (!file) {
        snprintf(def_file, sizeof def_file, "orva-vlan%d.pcap", vlan->id);
        file = def_file;
    }
    int len = static_cast<int>(orva_opt_get_size(opts, "len", 65536));

    // A capture replaces an older file whole (no tail of a longer old capture is left behind),
    // and holds the guest's traffic, so only its owner may read it.
    int fd = open_cloexec(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        orva_error("-net dump: can't open %s\n", file);
        return -1;
    }
    PcapFileHeader hdr = {
        .magic = PCAP_MAGIC,
        .version_major = 2,
        .version_minor = 4,
        .thiszone = 0,
        .sigfigs = 0,
        .snaplen = static_cast<uint32_t>(len),
        .linktype = 1,
    };
    ssize_t n = write(fd, &hdr, sizeof hdr);
    if (n != static_cast<ssize_t>(sizeof hdr)) {
        // A short write does not set errno, so EIO stands in for it.
        orva_error("-net dump write error: %s\n", strerror(n < 0 ? errno : EIO));
        close(fd);
        return -1;
    }
    VLANClientState *nc = orva_new_net_client(&net_dump_info, vlan, nullptr, "dump", name);
    snprintf(nc->info_str, sizeof nc->info_str, "dump to %s (len=%d)", file, len);
    auto *s = reinterpret_cast<NetDumpState *>(nc);
    s->fd = fd;
    s->pcap_caplen = len;
    return 0;
}
