/* The board's firmware-configuration channel: a 16-bit key written to the selector port, then
   the item's bytes read one at a time from the data port. Files are found through the
   directory item. */
#pragma once

#include <stdint.h>

#include "fw_cfg-keys.h"

/* fw_cfg.c */
/* True when the channel answers with its signature "ORVA". */
int fw_cfg_present(void);
void fw_cfg_select(uint16_t key);
/* Reads the next len bytes of the selected item (zeros past its end). */
void fw_cfg_read(void *buf, uint32_t len);
void fw_cfg_skip(uint32_t len);
/* Selects the key and reads its little-endian value (0 when the channel is absent). */
uint16_t fw_cfg_get_u16(uint16_t key);
uint32_t fw_cfg_get_u32(uint16_t key);
uint64_t fw_cfg_get_u64(uint16_t key);
/* Looks a file up by its full name ("genroms/linuxboot.bin"): its key, or 0 with no such file;
   *size gets its length. */
uint16_t fw_cfg_find_file(const char *name, uint32_t *size);
/* Calls fn for each file of the directory: name, key, size. */
void fw_cfg_for_each_file(void (*fn)(const char *name, uint16_t key, uint32_t size, void *opaque),
                          void *opaque);
