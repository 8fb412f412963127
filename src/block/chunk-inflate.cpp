// One zlib stream inflating an image's compressed chunks one at a time.
#include "block/chunk-inflate.h"

#include <cstring>

#include "block/image-file.h"

// Keeps one zlib stream for many chunks: opening sets it up and records that in ready, each chunk
// rewinds it, and closing ends it only if ready is set. Opening must succeed before the first
// chunk is inflated.
bool chunk_inflater_open(ChunkInflater *z)
{
    memset(&z->stream, 0, sizeof z->stream);
    z->ready = inflateInit(&z->stream) == Z_OK;
    return z->ready;
}

void chunk_inflater_close(ChunkInflater *z)
{
    if (z->ready)
        inflateEnd(&z->stream);
    z->ready = false;
}

int chunk_inflate(ChunkInflater *z, int fd, uint64_t offset, uint8_t *packed, size_t packed_size, uint8_t *out,
                  size_t out_size)
{
    if (!image_pread_full(fd, packed, packed_size, offset))
        return -1;
    if (inflateReset(&z->stream) != Z_OK)
        return -1;
    z->stream.next_in = packed;
    z->stream.avail_in = uInt(packed_size);
    z->stream.next_out = out;
    z->stream.avail_out = uInt(out_size);
    // A short stream leaves total_out below out_size, and a longer one cannot reach its end in the
    // space given, so both fail.
    if (inflate(&z->stream, Z_FINISH) != Z_STREAM_END || z->stream.total_out != out_size)
        return -1;
    return 0;
}
