// The WAV capture writer behind the monitor's wavcapture, and the WAV file helpers it shares with
// the "wav" driver: the 44-byte header, appending with its limits, and finishing the lengths.
#include <cerrno>
#include <cstring>

#include "audio/audio-int.h"
#include "monitor/monitor-io.h"
#include "state/state-stream.h"

namespace {

// Stores the low byte first: 44100 (0xAC44) in 4 bytes becomes 44 AC 00 00. At most 4 bytes make
// sense for a 32-bit value.
void put_le(uint8_t *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct WavCapture {
    StateStream *f;
    int64_t bytes;
    char *path;
    int freq;
    int bits;
    int nchannels;
    CaptureVoice *cap;
    int stopped;     // a failed write or the size limit: nothing more is written
};

void wav_notify(void *, int) {}

// Adds only what the append reports as written, so the count stays at the file's real data length
// after a stop.
void wav_capture(void *opaque, void *buf, int size)
{
    auto *wav = static_cast<WavCapture *>(opaque);
    wav->bytes += wav_file_append(wav->f, buf, size, wav->bytes, &wav->stopped, wav->path);
}

// Registered as the capture's destroy operation. It completes the header from the final count,
// then frees the path and the record, so wav must not be used afterwards.
void wav_destroy(void *opaque)
{
    auto *wav = static_cast<WavCapture *>(opaque);
    if (wav->f)
        wav_file_finish(wav->f, static_cast<uint32_t>(wav->bytes));
    mem_free(wav->path);
    mem_free(wav);
}

void wav_capture_info(void *opaque)
{
    auto *wav = static_cast<WavCapture *>(opaque);
    monitor_printf(audio_monitor(), "Capturing audio(%d,%d,%d) to %s: %lld bytes\n", wav->freq, wav->bits,
                   wav->nchannels, wav->path ? wav->path : "<not available>", static_cast<long long>(wav->bytes));
}

// Frees nothing itself; the release work is in wav_destroy, which was registered together with
// this same wav pointer.
void wav_capture_destroy(void *opaque)
{
    auto *wav = static_cast<WavCapture *>(opaque);
    AUD_remove_capture(wav->cap, wav);
}

}  // namespace

// Leaves both length fields at 0, because the data size is known only when wav_file_finish runs.
void wav_header_fill(uint8_t *hdr, int nchannels, int freq, int bits)
{
    static const uint8_t templ[WAV_HEADER_SIZE] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                                  16,  0,   0,   0,   1, 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,
                                                  0,   0,   0,   0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
    // Log2 of the bytes per frame. 16-bit stereo gives 2, so 44100 Hz yields 176400 bytes per
    // second and frames of 4 bytes; 8-bit mono gives 0. This holds only for 8 or 16 bits and 1 or
    // 2 channels.
    int shift = (bits == 16) + (nchannels == 2);
    memcpy(hdr, templ, WAV_HEADER_SIZE);
    put_le(hdr + 22, static_cast<uint32_t>(nchannels), 2);
    put_le(hdr + 24, static_cast<uint32_t>(freq), 4);
    put_le(hdr + 28, static_cast<uint32_t>(freq) << shift, 4);
    put_le(hdr + 32, 1u << shift, 2);
    put_le(hdr + 34, static_cast<uint32_t>(bits), 2);
}

// Patches the two lengths and closes the stream, so the caller must drop its pointer. For 1000
// data bytes it stores 1036 at offset 4 and 1000 at offset 40.
void wav_file_finish(StateStream *f, uint32_t data_bytes)
{
    uint8_t rlen[4], dlen[4];
    // The RIFF length leaves out its own 8-byte chunk header: 44 - 8 = 36 header bytes remain to
    // be counted.
    put_le(rlen, data_bytes + 36, 4);
    put_le(dlen, data_bytes, 4);
    stream_seek(f, 4, SEEK_SET);
    stream_put_bytes(f, rlen, 4);
    // The first length ends at offset 8, and 32 further on is 40, the data length.
    stream_seek(f, 32, SEEK_CUR);
    stream_put_bytes(f, dlen, 4);
    stream_close(f);
}

// Only bytes that reached the file are counted, a failure is logged once, and the data stops
// before its RIFF length (data + 36) would wrap past 32 bits.
int wav_file_append(StateStream *f, const void *buf, int bytes, int64_t written, int *stopped, const char *path)
{
    if (*stopped || bytes <= 0)
        return 0;
    // A buffer that would cross the limit is refused whole, so the file may end a little below
    // WAV_DATA_MAX.
    if (written + bytes > WAV_DATA_MAX) {
        AUD_log("wav", "Wave file `%s' is full: it can hold at most %lld bytes of data\n", path ? path : "",
                static_cast<long long>(WAV_DATA_MAX));
        *stopped = 1;
        return 0;
    }
    stream_put_bytes(f, static_cast<const uint8_t *>(buf), bytes);
    // Flushed on every call so that a write error shows up now, before these bytes are counted.
    stream_flush(f);
    if (stream_has_error(f)) {
        AUD_log("wav", "Failed to write %d bytes to wave file `%s'\n", bytes, path ? path : "");
        *stopped = 1;
        return 0;
    }
    return bytes;
}

// Returns 0 with s filled in, or -1 with s untouched. The format is checked before the file is
// opened, so a bad request leaves the path alone.
int wav_capture_start(CaptureState *s, const char *path, int freq, int bits, int nchannels)
{
    Monitor *mon = audio_monitor();
    if (bits != 8 && bits != 16) {
        monitor_printf(mon, "incorrect bit count %d, must be 8 or 16\n", bits);
        return -1;
    }
    if (nchannels != 1 && nchannels != 2) {
        monitor_printf(mon, "incorrect channel count %d, must be 1 or 2\n", nchannels);
        return -1;
    }
    // WAV holds 8-bit samples as unsigned and 16-bit ones as signed little-endian.
    AudioSettings as = {freq, nchannels, bits == 16 ? AUD_FMT_S16 : AUD_FMT_U8, 0};
    static const AudioCaptureOps ops = {wav_notify, wav_capture, wav_destroy};

    uint8_t hdr[WAV_HEADER_SIZE];
    wav_header_fill(hdr, nchannels, freq, bits);
    StateStream *f = orva_fopen(path, "wb");
    if (!f) {
        monitor_printf(mon, "Failed to open wave file `%s'\nReason: %s\n", path, strerror(errno));
        return -1;
    }
    // Zeroed memory starts the byte count and the stopped flag at 0.
    auto *wav = mem_new_zeroed<WavCapture>();
    wav->f = f;
    wav->path = str_dup(path);
    wav->bits = bits;
    wav->nchannels = nchannels;
    wav->freq = freq;
    // Written before the capture is added, so sample data can only follow the header. These 44
    // bytes are not part of wav->bytes.
    stream_put_bytes(f, hdr, WAV_HEADER_SIZE);

    CaptureVoice *cap = AUD_add_capture(&as, &ops, wav);
    // No capture holds wav yet, so it is released by hand. The file stays on disk with just its
    // header.
    if (!cap) {
        monitor_printf(mon, "Failed to add audio capture\n");
        mem_free(wav->path);
        stream_close(f);
        mem_free(wav);
        return -1;
    }
    wav->cap = cap;
    s->opaque = wav;
    s->info = wav_capture_info;
    s->destroy = wav_capture_destroy;
    return 0;
}
