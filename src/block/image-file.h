// What the image-format drivers share beyond the block core: full positioned reads on a host
// descriptor, the refusal of a malformed image with a message naming the field, and the limit on
// what an image's tables may ask this 32-bit process to hold in memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Tables and buffers an image header sizes stay below this; a larger request is refused at open
// with -EFBIG instead of exhausting the address space.
constexpr uint64_t IMAGE_MAX_TABLE_BYTES = 64u << 20;

// image-file.cpp
// Reads count bytes at offset, retrying interrupted and partial reads; false on an error or
// when the file ends first.
bool image_pread_full(int fd, void *buf, size_t count, uint64_t offset);
// Prints "<format>: <file>: <what>" and answers err (a negative errno).
int image_refuse(const char *format, const char *filename, int err, const char *what);
// Opens an image file close-on-exec, read-write when asked and possible, else read-only;
// answers the descriptor or -errno.
int image_open_host_file(const char *filename, bool try_write);
