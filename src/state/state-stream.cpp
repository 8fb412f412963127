// State streams over files, descriptors, command pipes, sockets and caller-supplied transports.
#include "state/state-stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both wrappers hold the host resource and a back pointer to the stream they serve.
struct StreamFileWrapper {
    // Owned by the wrapper from stream_wrap_file on; the close callback chosen there must match
    // how the file was opened, pclose for a popen pipe and fclose for the rest.
    FILE *file;
    StateStream *stream;
};

struct StreamSocketWrapper {
    int fd;
    StateStream *stream;
};

// A write that the file took only in part is a failure: reporting the requested size would make
// a truncated snapshot look complete.
int stream_file_put_buffer(void *opaque, const uint8_t *buf, int64_t pos, int size)
{
    auto *w = static_cast<StreamFileWrapper *>(opaque);
    // The position comes from the stream's buf_offset, so a stream_seek takes effect at the next
    // transfer, here and in stream_file_get_buffer.
    if (fseeko(w->file, pos, SEEK_SET) != 0)
        return -errno;
    size_t n = fwrite(buf, 1, size, w->file);
    return n == static_cast<size_t>(size) ? size : -EIO;
}

int stream_file_get_buffer(void *opaque, uint8_t *buf, int64_t pos, int size)
{
    auto *w = static_cast<StreamFileWrapper *>(opaque);
    if (fseeko(w->file, pos, SEEK_SET) != 0)
        return -errno;
    size_t n = fread(buf, 1, size, w->file);
    // A short read is passed on as it is; only zero bytes need ferror to tell a failure from the
    // end of the file.
    if (n == 0 && ferror(w->file))
        return -EIO;
    return static_cast<int>(n);
}

int stream_stdio_put_buffer(void *opaque, const uint8_t *buf, int64_t, int size)
{
    auto *w = static_cast<StreamFileWrapper *>(opaque);
    size_t n = fwrite(buf, 1, size, w->file);
    return n == static_cast<size_t>(size) ? size : -EIO;
}

int stream_stdio_get_buffer(void *opaque, uint8_t *buf, int64_t, int size)
{
    auto *w = static_cast<StreamFileWrapper *>(opaque);
    size_t n;
    do {
        // The error flag of a FILE is sticky: without clearing it, an interruption already retried
        // would still count as a failure in the tests below.
        clearerr(w->file);
        n = fread(buf, 1, size, w->file);
    } while (n == 0 && ferror(w->file) && errno == EINTR);
    if (n == 0 && ferror(w->file))
        return -EIO;
    return static_cast<int>(n);
}

int stream_stdio_close(void *opaque)
{
    auto *w = static_cast<StreamFileWrapper *>(opaque);
    // fclose writes out what stdio still buffers, so a late write failure can first show here.
    int ret = fclose(w->file) == 0 ? 0 : -errno;
    delete w;
    return ret;
}

int stream_pipe_close(void *opaque)
{
    auto *w = static_cast<StreamFileWrapper *>(opaque);
    // pclose also waits for the command to end, which fclose would not do.
    pclose(w->file);
    delete w;
    return 0;
}

int stream_socket_get_buffer(void *opaque, uint8_t *buf, int64_t, int size)
{
    auto *w = static_cast<StreamSocketWrapper *>(opaque);
    for (;;) {
        ssize_t n = recv(w->fd, buf, size, 0);
        // Zero means the peer has closed its side, and goes up as the end of the stream.
        if (n >= 0)
            return static_cast<int>(n);
        // Only an interrupted call is retried. On a non-blocking socket -EAGAIN is returned, which
        // stream_refill does not record as an error.
        if (errno != EINTR)
            return -errno;
    }
}

// The descriptor belongs to the caller (the migration listener), so it stays open.
int stream_socket_close(void *opaque)
{
    delete static_cast<StreamSocketWrapper *>(opaque);
    return 0;
}

// Gives the stream just one of put and get, so a wrapped file goes one way only. The wrapper is
// made first because its address becomes the stream's opaque pointer.
StateStream *stream_wrap_file(FILE *f, bool write, StreamPutBufferFn put, StreamGetBufferFn get,
                              StreamCloseFn close)
{
    auto *w = new StreamFileWrapper{f, nullptr};
    w->stream = write ? stream_open_ops(w, put, nullptr, close, nullptr, nullptr, nullptr)
                      : stream_open_ops(w, nullptr, get, close, nullptr, nullptr, nullptr);
    return w->stream;
}

// Once the transport has reported its end or a failure, nothing more is asked of it: a loader
// that goes on reading (a count from a hostile stream) gets zeros at once instead of a transport
// call per byte.
bool stream_refill(StateStream *s)
{
    if (!s->get_buffer || s->has_error)
        return false;
    int len = s->get_buffer(s->opaque, s->buf, s->buf_offset, STREAM_BUFFER_SIZE);
    if (len > 0) {
        // buf_offset moves past the fetched bytes, so the next fetch asks for what follows them.
        // When nothing arrives the indexes stay as they are and the buffer still counts as used
        // up.
        s->buf_index = 0;
        s->buf_size = len;
        s->buf_offset += len;
        return true;
    }
    // The end of the stream (0) sets the error too; after -EAGAIN a later read may try again.
    if (len != -EAGAIN)
        s->has_error = 1;
    return false;
}

void stream_check_writable(StateStream *s)
{
    if (!s->has_error && !s->is_write && s->buf_index > 0) {
        fprintf(stderr, "Attempted to write to buffer while read buffer is not empty\n");
        abort();
    }
}

} // namespace

StateStream *stream_open_ops(void *opaque, StreamPutBufferFn put_buffer, StreamGetBufferFn get_buffer,
                             StreamCloseFn close, StreamRateLimitFn rate_limit,
                             StreamSetRateLimitFn set_rate_limit, StreamGetRateLimitFn get_rate_limit)
{
    // Zeroed memory is a valid empty stream: no error, nothing buffered, no bytes_sent callback,
    // and not writing until the first put. It is released with free in stream_close.
    auto *s = static_cast<StateStream *>(calloc(1, sizeof(StateStream)));
    if (!s)
        abort();
    s->opaque = opaque;
    s->put_buffer = put_buffer;
    s->get_buffer = get_buffer;
    s->close = close;
    s->rate_limit = rate_limit;
    s->set_rate_limit = set_rate_limit;
    s->get_rate_limit = get_rate_limit;
    return s;
}

StateStream *orva_fopen(const char *filename, const char *mode)
{
    bool write = mode && !strcmp(mode, "wb");
    if (!mode || (!write && strcmp(mode, "rb"))) {
        fprintf(stderr, "orva_fdopen: Argument validity check failed\n");
        return nullptr;
    }
    // The added "e" sets close-on-exec, so child programs do not inherit the descriptor.
    FILE *f = fopen(filename, write ? "wbe" : "rbe");
    if (!f)
        return nullptr;
    return stream_wrap_file(f, write, stream_file_put_buffer, stream_file_get_buffer, stream_stdio_close);
}

// For descriptors that may not be seekable: the callbacks ignore the position. After success,
// closing the stream closes fd; when null is returned, fd is still open and the caller's.
StateStream *orva_fdopen(int fd, const char *mode)
{
    bool write = mode && !strcmp(mode, "wb");
    if (!mode || (!write && strcmp(mode, "rb"))) {
        fprintf(stderr, "orva_fdopen: Argument validity check failed\n");
        return nullptr;
    }
    FILE *f = fdopen(fd, mode);
    if (!f)
        return nullptr;
    return stream_wrap_file(f, write, stream_stdio_put_buffer, stream_stdio_get_buffer, stream_stdio_close);
}

StateStream *orva_popen(FILE *pipe, const char *mode)
{
    bool write = mode && !strcmp(mode, "w");
    if (!pipe || !mode || (!write && strcmp(mode, "r"))) {
        fprintf(stderr, "orva_popen: Argument validity check failed\n");
        return nullptr;
    }
    return stream_wrap_file(pipe, write, stream_stdio_put_buffer, stream_stdio_get_buffer, stream_pipe_close);
}

StateStream *stream_open_command(const char *command, const char *mode)
{
    FILE *pipe = popen(command, mode);
    if (!pipe)
        return nullptr;
    StateStream *s = orva_popen(pipe, mode);
    // popen may accept a mode that orva_popen refuses; the pipe has no owner then and is closed
    // here.
    if (!s)
        pclose(pipe);
    return s;
}

StateStream *stream_open_socket(int fd)
{
    auto *w = new StreamSocketWrapper{fd, nullptr};
    w->stream = stream_open_ops(w, nullptr, stream_socket_get_buffer, stream_socket_close, nullptr, nullptr,
                                nullptr);
    return w->stream;
}

// Only the openers above know their wrapper; a stream made by stream_open_ops has no descriptor.
int stream_fd(StateStream *s)
{
    // The close callback serves as the type tag of opaque, so an opener that reuses one of these
    // callbacks must use the same wrapper type.
    if (s->close == stream_socket_close)
        return static_cast<StreamSocketWrapper *>(s->opaque)->fd;
    if (s->close == stream_stdio_close || s->close == stream_pipe_close)
        return fileno(static_cast<StreamFileWrapper *>(s->opaque)->file);
    return -1;
}

void stream_flush(StateStream *s)
{
    if (!s->put_buffer || !s->is_write || s->buf_index <= 0)
        return;
    int len = s->put_buffer(s->opaque, s->buf, s->buf_offset, s->buf_index);
    if (len > 0)
        s->buf_offset += s->buf_index;
    else
        s->has_error = 1;
    // Emptied after a failure too, which drops the bytes but leaves room for stream_put_u8 to go
    // on storing.
    s->buf_index = 0;
}

void stream_put_bytes(StateStream *s, const uint8_t *data, int size)
{
    stream_check_writable(s);
    while (!s->has_error && size > 0) {
        int n = STREAM_BUFFER_SIZE - s->buf_index;
        if (n > size)
            n = size;
        memcpy(s->buf + s->buf_index, data, n);
        s->is_write = 1;
        s->buf_index += n;
        data += n;
        size -= n;
        // Flushing as soon as the buffer is full keeps buf_index below STREAM_BUFFER_SIZE between
        // calls, so there is room for at least one byte. For example, 40000 bytes into an empty
        // buffer go as 32768, a flush, then 7232 left buffered.
        if (s->buf_index == STREAM_BUFFER_SIZE)
            stream_flush(s);
    }
}

// A single byte is stored even after an error: the flush still empties the buffer.
void stream_put_u8(StateStream *s, int v)
{
    stream_check_writable(s);
    s->buf[s->buf_index++] = static_cast<uint8_t>(v);
    s->is_write = 1;
    if (s->buf_index == STREAM_BUFFER_SIZE)
        stream_flush(s);
}

void stream_put_be16(StateStream *s, unsigned v)
{
    // stream_put_u8 keeps the low eight bits, so no masking is needed: 0x1234 goes out as 0x12,
    // 0x34.
    stream_put_u8(s, v >> 8);
    stream_put_u8(s, v);
}

void stream_put_be32(StateStream *s, unsigned v)
{
    stream_put_u8(s, v >> 24);
    stream_put_u8(s, v >> 16);
    stream_put_u8(s, v >> 8);
    stream_put_u8(s, v);
}

void stream_put_be64(StateStream *s, uint64_t v)
{
    stream_put_be32(s, static_cast<unsigned>(v >> 32));
    stream_put_be32(s, static_cast<unsigned>(v));
}

// Returns fewer bytes than asked when the transport ends, fails or has nothing yet; the rest of
// data is left untouched. Reading a stream that has been written to aborts.
int stream_get_bytes(StateStream *s, uint8_t *data, int size)
{
    if (s->is_write)
        abort();
    int done = 0;
    while (size > 0) {
        if (s->buf_index >= s->buf_size && !stream_refill(s))
            break;
        int n = s->buf_size - s->buf_index;
        if (n > size)
            n = size;
        memcpy(data + done, s->buf + s->buf_index, n);
        s->buf_index += n;
        done += n;
        size -= n;
    }
    return done;
}

uint64_t stream_skip(StateStream *s, uint64_t size)
{
    uint8_t chunk[1024];
    uint64_t done = 0;
    while (done < size) {
        // Compared in 64 bits before narrowing, so a huge size cannot overflow the int. A size of
        // 2500 is read as 1024, 1024 and 452.
        int want = size - done < sizeof(chunk) ? int(size - done) : int(sizeof(chunk));
        int got = stream_get_bytes(s, chunk, want);
        done += uint64_t(got);
        if (got < want)
            break;
    }
    return done;
}

int stream_get_u8(StateStream *s)
{
    if (s->is_write)
        abort();
    // The 0 for a failed read looks like a real zero byte; stream_has_error tells them apart,
    // except after -EAGAIN.
    if (s->buf_index >= s->buf_size && !stream_refill(s))
        return 0;
    return s->buf[s->buf_index++];
}

unsigned stream_get_be16(StateStream *s)
{
    // Two statements fix the order: within one expression the compiler could read the low byte
    // first. The wider reads do the same.
    unsigned v = stream_get_u8(s) << 8;
    return v | stream_get_u8(s);
}

unsigned stream_get_be32(StateStream *s)
{
    unsigned v = stream_get_be16(s) << 16;
    return v | stream_get_be16(s);
}

uint64_t stream_get_be64(StateStream *s)
{
    uint64_t v = static_cast<uint64_t>(stream_get_be32(s)) << 32;
    return v | stream_get_be32(s);
}

int stream_has_error(StateStream *s)
{
    return s->has_error;
}

void stream_set_error(StateStream *s)
{
    s->has_error = 1;
}

int64_t stream_tell(StateStream *s)
{
    // When writing, buf_size is 0 and the unflushed bytes are added. When reading, the unread ones
    // are taken off: 32768 fetched and 100 used gives 32768 + 100 - 32768 = 100.
    return s->buf_offset + s->buf_index - s->buf_size;
}

int64_t stream_seek(StateStream *s, int64_t pos, int whence)
{
    if (whence == SEEK_CUR)
        pos += stream_tell(s);
    else if (whence != SEEK_SET)
        return -1;
    if (s->put_buffer) {
        // Must come before buf_offset changes, or the pending bytes would be written at the new
        // position.
        stream_flush(s);
        s->buf_offset = pos;
    } else {
        // Dropping the fetched bytes makes the next read fetch from pos, even if pos lay inside
        // the buffer.
        s->buf_offset = pos;
        s->buf_index = 0;
        s->buf_size = 0;
    }
    return pos;
}

int stream_close(StateStream *s)
{
    // Comes first because the close callback frees the wrapper that put_buffer uses. The result is
    // the callback's alone; to learn how the last flush went, call stream_flush and
    // stream_has_error beforehand, as s is gone afterwards.
    stream_flush(s);
    int ret = s->close ? s->close(s->opaque) : 0;
    free(s);
    return ret;
}

int stream_rate_limited(StateStream *s)
{
    // Without a callback the stream counts as unlimited.
    return s->rate_limit ? s->rate_limit(s->opaque) : 0;
}

int64_t stream_get_rate_limit(StateStream *s)
{
    return s->get_rate_limit ? s->get_rate_limit(s->opaque) : 0;
}

int64_t stream_set_rate_limit(StateStream *s, int64_t new_rate)
{
    // Accepts a null stream, unlike the getter, and returns 0 when there is no limit to set.
    if (s && s->set_rate_limit)
        return s->set_rate_limit(s->opaque, new_rate);
    return 0;
}

void stream_set_bytes_sent(StateStream *s, StreamBytesSentFn bytes_sent)
{
    s->bytes_sent = bytes_sent;
}

uint64_t stream_bytes_sent(StateStream *s)
{
    // The fallback leaves out bytes still in the buffer, since buf_offset moves only at a flush.
    return s->bytes_sent ? s->bytes_sent(s->opaque) : static_cast<uint64_t>(s->buf_offset);
}

void stream_put_notify(StateStream *s)
{
    // An empty write that only wakes the transport, whose put function must accept null data with
    // size 0. The result is ignored, as the 0 that stream_flush takes for a failure is normal
    // here.
    if (s->put_buffer)
        s->put_buffer(s->opaque, nullptr, 0, 0);
}
