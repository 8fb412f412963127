// The chunk decompression the read-only compressed formats (cloop, dmg) share: one zlib stream
// kept for the image's life, reset for every chunk, which must inflate to exactly its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zlib.h>

struct ChunkInflater {
    z_stream stream;
    bool ready;
};

// Starts the stream; false when zlib cannot.
bool chunk_inflater_open(ChunkInflater *z);
// Ends the stream; also for one never opened (zeroed) or already closed.
void chunk_inflater_close(ChunkInflater *z);
// Reads packed_size bytes at offset of fd into packed and inflates them into out: 0 when they
// are one whole zlib stream of exactly out_size bytes, -1 otherwise.
int chunk_inflate(ChunkInflater *z, int fd, uint64_t offset, uint8_t *packed, size_t packed_size, uint8_t *out,
                  size_t out_size);
