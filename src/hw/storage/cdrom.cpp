// CD-ROM tables of contents: the formatted and the raw form of a disc with one data track.
#include "hw/storage/cdrom.h"

namespace {

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// An address as four bytes: 0, minutes, seconds, frames with msf, else a 32-bit number.
uint8_t *put_address(uint8_t *q, int lba, int msf)
{
    if (msf) {
        *q++ = 0;
        msf_from_lba(q, lba);
        return q + 3;
    }
    put_be32(q, uint32_t(lba));
    return q + 4;
}

} // namespace

void msf_from_lba(uint8_t *buf, int lba)
{
    int v = lba + 150;
    buf[0] = uint8_t(v / 4500);
    buf[1] = uint8_t((v / 75) % 60);
    buf[2] = uint8_t(v % 75);
}

int cdrom_build_toc(int nb_sectors, uint8_t *buf, int msf, int start_track)
{
    if (start_track > 1 && start_track != 0xAA)
        return -1;
    uint8_t *q = buf + 2;
    *q++ = 1;  // first track
    *q++ = 1;  // last track
    if (start_track <= 1) {
        *q++ = 0;
        *q++ = 0x14;  // ADR 1, data track
        *q++ = 1;
        *q++ = 0;
        q = put_address(q, 0, msf);
    }
    *q++ = 0;  // lead-out
    *q++ = 0x16;
    *q++ = 0xAA;
    *q++ = 0;
    q = put_address(q, nb_sectors, msf);
    int len = int(q - buf);
    buf[0] = uint8_t((len - 2) >> 8);
    buf[1] = uint8_t(len - 2);
    return len;
}

int cdrom_build_raw_toc(int nb_sectors, uint8_t *buf, int msf, int)
{
    uint8_t *q = buf + 2;
    *q++ = 1;  // first session
    *q++ = 1;  // last session
    // Points A0 (first track), A1 (last track), A2 (lead-out) and track 1.
    const uint8_t points[4] = {0xA0, 0xA1, 0xA2, 0x01};
    for (uint8_t point : points) {
        *q++ = 1;     // session
        *q++ = 0x14;  // ADR 1, data track
        *q++ = 0;     // track number
        *q++ = point;
        *q++ = 0;  // minutes, seconds, frames
        *q++ = 0;
        *q++ = 0;
        switch (point) {
        case 0xA0:
        case 0xA1:
            *q++ = 0;
            *q++ = 1;  // the first or last track
            *q++ = 0;  // disc type
            *q++ = 0;
            break;
        case 0xA2: q = put_address(q, nb_sectors, msf); break;
        default: q = put_address(q, 0, msf); break;
        }
    }
    int len = int(q - buf);
    buf[0] = uint8_t((len - 2) >> 8);
    buf[1] = uint8_t(len - 2);
    return len;
}
