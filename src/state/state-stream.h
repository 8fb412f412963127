// State streams: the buffered, big-endian byte channel that machine state is saved to and loaded
// from (snapshot files, migration sockets, pipes to commands, inherited descriptors).
#pragma once

#include <cstdint>
#include <cstdio>

struct StateStream;

// Transport operations. put-buffer returns the bytes taken (<= 0 is a failure); get-buffer returns
// the bytes read, 0 at the end, or a negative errno (-EAGAIN: nothing available yet, not an error).
using StreamPutBufferFn = int (*)(void *opaque, const uint8_t *data, int64_t pos, int size);
using StreamGetBufferFn = int (*)(void *opaque, uint8_t *data, int64_t pos, int size);
using StreamCloseFn = int (*)(void *opaque);
using StreamRateLimitFn = int (*)(void *opaque);
using StreamSetRateLimitFn = int64_t (*)(void *opaque, int64_t new_rate);
using StreamGetRateLimitFn = int64_t (*)(void *opaque);
// The bytes the transport has sent on so far (one that keeps what it cannot send yet counts
// only what left).
using StreamBytesSentFn = uint64_t (*)(void *opaque);

constexpr int STREAM_BUFFER_SIZE = 32768;

struct StateStream {
    StreamPutBufferFn put_buffer;
    StreamGetBufferFn get_buffer;
    StreamCloseFn close;
    StreamRateLimitFn rate_limit;
    StreamSetRateLimitFn set_rate_limit;
    StreamGetRateLimitFn get_rate_limit;
    StreamBytesSentFn bytes_sent;   // optional (stream_set_bytes_sent)
    void *opaque;
    int is_write;
    int64_t buf_offset;   // stream position of buf[0] when writing; position after the last fetched byte when reading
    int buf_index;        // next byte to write, or next byte to read
    int buf_size;         // bytes fetched into the buffer (reading only)
    uint8_t buf[STREAM_BUFFER_SIZE];
    int has_error;        // sticky
};

// Creation (state-stream.cpp)
StateStream *stream_open_ops(void *opaque, StreamPutBufferFn put_buffer, StreamGetBufferFn get_buffer,
                             StreamCloseFn close, StreamRateLimitFn rate_limit,
                             StreamSetRateLimitFn set_rate_limit, StreamGetRateLimitFn get_rate_limit);
StateStream *orva_fopen(const char *filename, const char *mode);
StateStream *orva_fdopen(int fd, const char *mode);
StateStream *orva_popen(FILE *pipe, const char *mode);
StateStream *stream_open_command(const char *command, const char *mode);
StateStream *stream_open_socket(int fd);
int stream_fd(StateStream *s);

// Byte and integer access, big-endian (state-stream.cpp)
void stream_put_u8(StateStream *s, int v);
void stream_put_be16(StateStream *s, unsigned v);
void stream_put_be32(StateStream *s, unsigned v);
void stream_put_be64(StateStream *s, uint64_t v);
void stream_put_bytes(StateStream *s, const uint8_t *data, int size);
int stream_get_u8(StateStream *s);
unsigned stream_get_be16(StateStream *s);
unsigned stream_get_be32(StateStream *s);
uint64_t stream_get_be64(StateStream *s);
int stream_get_bytes(StateStream *s, uint8_t *data, int size);
// Reads and drops up to size bytes; stops at the end of the stream. Returns the bytes dropped.
uint64_t stream_skip(StateStream *s, uint64_t size);

int stream_has_error(StateStream *s);
void stream_set_error(StateStream *s);
int64_t stream_tell(StateStream *s);
int64_t stream_seek(StateStream *s, int64_t pos, int whence);
void stream_flush(StateStream *s);
int stream_close(StateStream *s);
int stream_rate_limited(StateStream *s);
int64_t stream_get_rate_limit(StateStream *s);
int64_t stream_set_rate_limit(StateStream *s, int64_t new_rate);
// What the transport has sent: its own count when it keeps one, else the bytes handed to it.
void stream_set_bytes_sent(StateStream *s, StreamBytesSentFn bytes_sent);
uint64_t stream_bytes_sent(StateStream *s);
void stream_put_notify(StateStream *s);
