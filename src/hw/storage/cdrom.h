// CD-ROM tables of contents for a single-track data disc, shared by the ATAPI drive and the
// SCSI CD-ROM, and the MSF form of a sector address.
#pragma once

#include <cstdint>

// cdrom.cpp. Capacities are in 2048-byte sectors; both write at most 48 bytes.
void msf_from_lba(uint8_t *buf, int lba);
// The formatted TOC from start_track (0, 1 or 0xAA); its length, or -1 for another track.
int cdrom_build_toc(int nb_sectors, uint8_t *buf, int msf, int start_track);
// The raw TOC (format 2) of session 1; the session argument is not used.
int cdrom_build_raw_toc(int nb_sectors, uint8_t *buf, int msf, int session);
