// The "oss" host driver: plays and records through the Open Sound System device interface, one
// descriptor per host voice, by write() from a private buffer or into the mapped DMA buffer,
// run by the audio timer or, in poll mode, by a main-loop handler whenever the device is ready.
#include "audio/ossaudio.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/soundcard.h>
#include <unistd.h>

#include "audio/audio-int.h"
#include "core/event-loop.h"

namespace {

// Host voices are opened by negotiating format, rate and fragments with the device, and whatever
// it grants, not what was asked, fixes the voice's pcm info and ring size. Each playback run asks
// the device how far it has got, converts that many mixed frames into pcm_buf and, unless the
// buffer is mapped, writes them out, carrying unwritten frames over to the next run. Each capture
// run reads into the free part of the ring and converts it at the same offsets into conv_buf. The
// settings in oss_conf and the call table behind host are shared by all voices. The run and
// control routines need a voice whose init routine succeeded.
int sys_open(const char *path, int flags)
{
    return open(path, flags);
}

// ioctl and open are variadic, so thin wrappers give them the fixed signatures the call table
// needs.
int sys_ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}

const OssHostCalls system_calls = {sys_open, close, sys_ioctl, read, write, mmap, munmap};
// Device calls below go through this pointer, which lets oss_host_calls_set replace them all at
// once.
const OssHostCalls *host = &system_calls;

struct OssVoiceOut {
    // Must stay the first member: the driver routines receive a HostVoiceOut pointer and cast it
    // to OssVoiceOut.
    HostVoiceOut hw;
    void *pcm_buf;     // private, or the mapped DMA buffer
    int fd;
    // Where the next write() starts in pcm_buf; it advances only by frames the device accepted,
    // and wraps at hw->samples.
    int wpos;          // frames, for write()
    int nfrags;
    int fragsize;
    // Decides how pcm_buf is released, and whether a run writes or leaves the device to play
    // straight from the buffer.
    int mmapped;
    int pending;       // frames converted into pcm_buf, not yet written
};

struct OssVoiceIn {
    // First for the same reason as in OssVoiceOut: the capture routines cast the HostVoiceIn
    // pointer.
    HostVoiceIn hw;
    void *pcm_buf;
    int fd;
    int nfrags;
    int fragsize;
};

struct OssConfig {
    int fragsize;
    int nfrags;
    int try_mmap;
    const char *devpath_out;
    const char *devpath_in;
    int exclusive;
    int debug;
};

// The default ring is 4 * 4096 = 16384 bytes, or 4096 frames of 16-bit stereo, if the device
// grants it.
OssConfig oss_conf = {4096, 4, 0, "/dev/dsp", "/dev/dsp", 0, 0};

// The entries point into oss_conf, which oss_open reads afresh for each voice. The null name ends
// the table.
AudioOption oss_options[] = {
    {"FRAGSIZE", AUD_OPT_INT, &oss_conf.fragsize, "Fragment size in bytes"},
    {"NFRAGS", AUD_OPT_INT, &oss_conf.nfrags, "Number of fragments"},
    {"MMAP", AUD_OPT_BOOL, &oss_conf.try_mmap, "Try using memory mapped access"},
    {"DAC_DEV", AUD_OPT_STR, &oss_conf.devpath_out, "Path to DAC device"},
    {"ADC_DEV", AUD_OPT_STR, &oss_conf.devpath_in, "Path to ADC device"},
    {"EXCLUSIVE", AUD_OPT_BOOL, &oss_conf.exclusive, "Open device in exclusive mode (vmix wont work)"},
    {"DEBUG", AUD_OPT_BOOL, &oss_conf.debug, "Turn on some debugging messages"},
    {nullptr, 0, nullptr, nullptr},
};

// Used for both the request and the device's answer. fmt is an AFMT_ value here, not an
// AudioFormat.
struct OssParams {
    int freq;
    int fmt;
    int nchannels;
    int nfrags;
    int fragsize;
};

// The caller passes errno as an argument, so its value is fixed before the logging calls can
// overwrite it.
void oss_logerr(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void oss_logerr(int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog("oss", fmt, ap);
    va_end(ap);
    AUD_log(nullptr, "Reason: %s\n", strerror(err));
}

void oss_logerr2(int err, const char *typ, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void oss_logerr2(int err, const char *typ, const char *fmt, ...)
{
    AUD_log("oss", "Could not initialize %s\n", typ);
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog("oss", fmt, ap);
    va_end(ap);
    AUD_log(nullptr, "Reason: %s\n", strerror(err));
}

// The handler is removed before the close, because the number may be reused at once for another
// descriptor. *fdp becomes -1 even if close reports an error, so a second call does nothing.
void oss_close_fd(int *fdp)
{
    if (*fdp < 0)
        return;
    fd_handler_set(*fdp, nullptr, nullptr, nullptr);
    if (host->close(*fdp))
        oss_logerr(errno, "Failed to close file(fd=%d)\n", *fdp);
    *fdp = -1;
}

// Readiness of one device runs the audio code as a whole through audio_run; the handler carries no
// voice of its own.
void oss_helper_poll_out(void *)
{
    audio_run("oss_poll_out");
}

void oss_helper_poll_in(void *)
{
    audio_run("oss_poll_in");
}

// 16-bit formats are requested as little endian whatever the settings say; the byte order the
// device answers with is picked up later by oss_to_audfmt. The 32-bit formats have no case and end
// in the logged U8 fallback.
int aud_to_ossfmt(int fmt)
{
    switch (fmt) {
    case AUD_FMT_S8: return AFMT_S8;
    case AUD_FMT_U8: return AFMT_U8;
    case AUD_FMT_S16: return AFMT_S16_LE;
    case AUD_FMT_U16: return AFMT_U16_LE;
    default: AUD_log("oss", "Internal logic error: Bad audio format %d\n", fmt); return AFMT_U8;
    }
}

// On an unknown format both outputs are left untouched and -1 tells the caller to give up the
// device.
int oss_to_audfmt(int ossfmt, int *fmt, int *endianness)
{
    switch (ossfmt) {
    case AFMT_S8: *endianness = 0; *fmt = AUD_FMT_S8; break;
    case AFMT_U8: *endianness = 0; *fmt = AUD_FMT_U8; break;
    case AFMT_S16_LE: *endianness = 0; *fmt = AUD_FMT_S16; break;
    case AFMT_U16_LE: *endianness = 0; *fmt = AUD_FMT_U16; break;
    case AFMT_S16_BE: *endianness = 1; *fmt = AUD_FMT_S16; break;
    case AFMT_U16_BE: *endianness = 1; *fmt = AUD_FMT_U16; break;
    default: AUD_log("oss", "Unrecognized audio format %d\n", ossfmt); return -1;
    }
    return 0;
}

// On success the caller owns the descriptor in *pfd and *obt holds what the device granted. On
// failure the descriptor is closed, both outputs are unchanged and the result is -1.
int oss_open(int in, const OssParams *req, OssParams *obt, int *pfd)
{
    const char *dspname = in ? oss_conf.devpath_in : oss_conf.devpath_out;
    const char *typ = in ? "ADC" : "DAC";
    // Mapping asks for read and write access to the buffer, so the descriptor must be opened for
    // both.
    int oflags = oss_conf.try_mmap ? O_RDWR : (in ? O_RDONLY : O_WRONLY);
    if (oss_conf.exclusive)
        oflags |= O_EXCL;
    // Non-blocking, so that a busy device does not stall the caller.
    int fd = host->open(dspname, oflags | O_NONBLOCK);
    if (fd == -1) {
        oss_logerr2(errno, typ, "Failed to open `%s'\n", dspname);
        return -1;
    }
    // The ioctls overwrite their argument with the value actually set, so copies are passed and
    // req stays intact for messages. In the fragment request built next, the default 4 fragments
    // of 4096 bytes become 0x4000c: 4 in the upper half, 12 for 2^12 in the lower.
    int fmt = req->fmt, nchannels = req->nchannels, freq = req->freq;
    // The fragment size is given as its count of trailing zero bits.
    int mmmmssss = (req->nfrags << 16) | (req->fragsize ? __builtin_ctz(static_cast<unsigned>(req->fragsize)) : 32);
    audio_buf_info abinfo = {};
    // The chain stops at the first step that fails, logs it and falls through to the common close
    // at the end.
    if (host->ioctl(fd, SNDCTL_DSP_SETFMT, &fmt)) {
        oss_logerr2(errno, typ, "Failed to set sample size %d\n", req->fmt);
    } else if (host->ioctl(fd, SNDCTL_DSP_CHANNELS, &nchannels)) {
        oss_logerr2(errno, typ, "Failed to set number of channels %d\n", req->nchannels);
    } else if (host->ioctl(fd, SNDCTL_DSP_SPEED, &freq)) {
        oss_logerr2(errno, typ, "Failed to set frequency %d\n", req->freq);
    } else if (host->ioctl(fd, SNDCTL_DSP_NONBLOCK, nullptr)) {
        oss_logerr2(errno, typ, "Failed to set non-blocking mode\n");
    } else if (host->ioctl(fd, SNDCTL_DSP_SETFRAGMENT, &mmmmssss)) {
        oss_logerr2(errno, typ, "Failed to set buffer length (%d, %d)\n", req->nfrags, req->fragsize);
    } else if (host->ioctl(fd, in ? SNDCTL_DSP_GETISPACE : SNDCTL_DSP_GETOSPACE, &abinfo)) {
        oss_logerr2(errno, typ, "Failed to get buffer length\n");
    } else if (!abinfo.fragstotal || !abinfo.fragsize) {
        // A zero here would give a ring of no frames, and positions are later taken modulo its
        // size.
        AUD_log("oss", "Returned bogus buffer information(%d, %d) for %s\n", abinfo.fragstotal, abinfo.fragsize, typ);
    } else {
        *obt = {freq, fmt, nchannels, abinfo.fragstotal, abinfo.fragsize};
        *pfd = fd;
        return 0;
    }
    oss_close_fd(&fd);
    return -1;
}

// The obtained parameters as pcm info, with the device's rate and channel count checked like a
// card's (the requested ones stand in for bad values). -1 for a format we cannot use.
int oss_obtained_info(AudioPcmInfo *info, OssParams *obt, const OssParams *req, const char *typ)
{
    AudioSettings obt_as = {obt->freq, obt->nchannels, 0, 0};
    if (oss_to_audfmt(obt->fmt, &obt_as.fmt, &obt_as.endianness))
        return -1;
    // Runs before the pcm info is built, so that the byte rate and frame size derive from the
    // checked values.
    audio_check_host_settings("oss", typ, &obt_as.freq, &obt_as.nchannels, req->freq, req->nchannels);
    audio_pcm_init_info(info, &obt_as);
    return 0;
}

// Ring size in whole frames. The product is formed in 64 bits because the device supplies both
// factors: 4 * 4096 bytes at shift 2 gives 4096 frames. align is a mask, one less than the frame
// size; a remainder is reported and then dropped by the shift.
int oss_buffer_samples(const OssParams &obt, const AudioPcmInfo &info, const char *typ)
{
    int64_t size = static_cast<int64_t>(obt.nfrags) * obt.fragsize;
    if (size & info.align)
        AUD_log("oss", "warning: Misaligned %s buffer, size %lld, alignment %d\n", typ, static_cast<long long>(size),
                info.align + 1);
    size >>= info.shift;
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

int oss_init_out(HostVoiceOut *hw, const AudioSettings *as)
{
    auto *oss = reinterpret_cast<OssVoiceOut *>(hw);
    // Marks the voice as having no device until everything has succeeded; oss_close_fd ignores a
    // negative descriptor.
    oss->fd = -1;
    OssParams req = {as->freq, aud_to_ossfmt(as->fmt), as->nchannels, oss_conf.nfrags, oss_conf.fragsize}, obt;
    int fd;
    if (oss_open(0, &req, &obt, &fd))
        return -1;
    if (oss_obtained_info(&hw->info, &obt, &req, "DAC")) {
        oss_close_fd(&fd);
        return -1;
    }
    oss->nfrags = obt.nfrags;
    oss->fragsize = obt.fragsize;
    hw->samples = oss_buffer_samples(obt, hw->info, "DAC");
    size_t bytes = static_cast<size_t>(hw->samples) << hw->info.shift;

    oss->mmapped = 0;
    // Mapping is optional. If the map or either trigger call fails, the voice carries on with a
    // private buffer and write().
    if (oss_conf.try_mmap) {
        oss->pcm_buf = host->mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (oss->pcm_buf == MAP_FAILED) {
            oss_logerr(errno, "Failed to map %zu bytes of DAC\n", bytes);
        } else {
            // Output is switched off and then on, since a mapped device starts on the change of
            // the trigger bit, not on a write.
            int trig = 0;
            if (host->ioctl(fd, SNDCTL_DSP_SETTRIGGER, &trig) < 0) {
                oss_logerr(errno, "SNDCTL_DSP_SETTRIGGER 0 failed\n");
            } else {
                trig = PCM_ENABLE_OUTPUT;
                if (host->ioctl(fd, SNDCTL_DSP_SETTRIGGER, &trig) < 0)
                    oss_logerr(errno, "SNDCTL_DSP_SETTRIGGER PCM_ENABLE_OUTPUT failed\n");
                else
                    oss->mmapped = 1;
            }
            // Undoes a mapping whose trigger failed, before pcm_buf is overwritten with the
            // private buffer below.
            if (!oss->mmapped && host->munmap(oss->pcm_buf, bytes))
                oss_logerr(errno, "Failed to unmap buffer %p size %zu\n", oss->pcm_buf, bytes);
        }
    }
    if (!oss->mmapped) {
        oss->pcm_buf = audio_calloc("oss_init_out", hw->samples, size_t(1) << hw->info.shift);
        if (!oss->pcm_buf) {
            AUD_log("oss", "Could not allocate DAC buffer (%d samples, each %d bytes)\n", hw->samples,
                    1 << hw->info.shift);
            oss_close_fd(&fd);
            return -1;
        }
    }
    // Stored last: until here the local fd owns the device, and each error path closes it itself.
    oss->fd = fd;
    return 0;
}

// The mapping outlives its descriptor, so closing first is fine. munmap needs the length used at
// init, so hw->samples and the shift must not have changed since.
void oss_fini_out(HostVoiceOut *hw)
{
    auto *oss = reinterpret_cast<OssVoiceOut *>(hw);
    oss_close_fd(&oss->fd);
    if (oss->pcm_buf) {
        if (oss->mmapped) {
            size_t bytes = static_cast<size_t>(hw->samples) << hw->info.shift;
            if (host->munmap(oss->pcm_buf, bytes))
                oss_logerr(errno, "Failed to unmap buffer %p, size %zu\n", oss->pcm_buf, bytes);
        } else {
            mem_free(oss->pcm_buf);
        }
        oss->pcm_buf = nullptr;
    }
}

// live is the number of mixed frames ready to play; the result is how many of them were taken from
// the mix. In write mode these may still be waiting in pcm_buf.
int oss_run_out(HostVoiceOut *hw, int live)
{
    auto *oss = reinterpret_cast<OssVoiceOut *>(hw);
    int bufsize = hw->samples << hw->info.shift;
    int decr;
    if (oss->mmapped) {
        count_info cntinfo;
        if (host->ioctl(oss->fd, SNDCTL_DSP_GETOPTR, &cntinfo) < 0) {
            oss_logerr(errno, "SNDCTL_DSP_GETOPTR failed\n");
            return 0;
        }
        int pos = hw->rpos << hw->info.shift;
        // Bytes the device has played since rpos, allowing for wrap. With a 16384-byte ring, pos
        // 12288 and ptr 4096 this is 16384 - 12288 + 4096 = 8192, or 2048 frames of 4 bytes.
        int bytes = cntinfo.ptr >= pos ? cntinfo.ptr - pos : bufsize - pos + cntinfo.ptr;
        decr = (bytes >> hw->info.shift) < live ? bytes >> hw->info.shift : live;
    } else {
        audio_buf_info abinfo;
        if (host->ioctl(oss->fd, SNDCTL_DSP_GETOSPACE, &abinfo) < 0) {
            oss_logerr(errno, "SNDCTL_DSP_GETOSPACE failed\n");
            return 0;
        }
        // The device may claim more room than the ring holds; the claim is cut to the ring size so
        // no more than one ring is converted.
        if (abinfo.bytes > bufsize) {
            if (oss_conf.debug)
                AUD_log("oss",
                        "warning: Invalid available size, size=%d bufsize=%d\n"
                        "please report your OS/audio hw to orva-audio@lists.orva.invalid\n",
                        abinfo.bytes, bufsize);
            abinfo.bytes = bufsize;
        }
        if (abinfo.bytes < 0) {
            if (oss_conf.debug)
                AUD_log("oss", "warning: Invalid available size, size=%d bufsize=%d\n", abinfo.bytes, bufsize);
            return 0;
        }
        // Room is rounded down to whole frames, then limited to what has been mixed.
        decr = (abinfo.bytes >> hw->info.shift) < live ? abinfo.bytes >> hw->info.shift : live;
        if (!decr)
            return 0;
    }
    decr = audio_pcm_hw_clip_out(hw, oss->pcm_buf, decr, oss->pending);
    // The device plays directly from the mapped buffer, so converting was all there was to do.
    if (oss->mmapped)
        return decr;

    oss->pending += decr;
    // A write cannot run past the end of the ring, so pending data may take two. With 4096 frames,
    // wpos 3072 and 2048 pending, 1024 frames go out from 3072, wpos wraps to 0 and the other 1024
    // follow.
    while (oss->pending > 0) {
        int till_end = hw->samples - oss->wpos;
        int to_write = oss->pending < till_end ? oss->pending : till_end;
        int bytes_to_write = to_write << hw->info.shift;
        void *pcm = static_cast<uint8_t *>(oss->pcm_buf) + (oss->wpos << hw->info.shift);
        ssize_t written = host->write(oss->fd, pcm, bytes_to_write);
        if (written < 0) {
            // The device is full: the pending frames go out next time.
            if (errno != EAGAIN)
                oss_logerr(errno, "failed to write %d bytes\n", bytes_to_write);
            break;
        }
        if (written & hw->info.align) {
            AUD_log("oss", "misaligned write asked for %d, but got %zd\n", bytes_to_write, written);
            break;
        }
        int frames = static_cast<int>(written >> hw->info.shift);
        oss->pending -= frames;
        oss->wpos = (oss->wpos + frames) % hw->samples;
        // A short write means the device has no more room for now; the rest stays pending.
        if (written != bytes_to_write)
            break;
    }
    return decr;
}

int oss_ctl_out(HostVoiceOut *hw, int cmd, int try_poll)
{
    auto *oss = reinterpret_cast<OssVoiceOut *>(hw);
    int trig;
    switch (cmd) {
    case VOICE_ENABLE:
        // fd_handler_set returns 0 on success, so poll_mode is set only if polling was asked for
        // and the handler was installed. This comes before the mmapped test because both kinds of
        // voice can be polled.
        hw->poll_mode = try_poll && !fd_handler_set(oss->fd, nullptr, oss_helper_poll_out, nullptr);
        // In write mode the device starts with the first write and needs no trigger.
        if (!oss->mmapped)
            return 0;
        // The device starts playing the mapped ring at once, so what an earlier run left there
        // must be silenced first.
        audio_pcm_info_clear_buf(&hw->info, oss->pcm_buf, hw->samples);
        trig = PCM_ENABLE_OUTPUT;
        if (host->ioctl(oss->fd, SNDCTL_DSP_SETTRIGGER, &trig) < 0) {
            oss_logerr(errno, "SNDCTL_DSP_SETTRIGGER PCM_ENABLE_OUTPUT failed\n");
            return -1;
        }
        break;
    case VOICE_DISABLE:
        if (hw->poll_mode) {
            fd_handler_set(oss->fd, nullptr, nullptr, nullptr);
            hw->poll_mode = 0;
        }
        if (!oss->mmapped)
            return 0;
        // A mapped device would go on looping over the ring, so its output has to be stopped
        // explicitly.
        trig = 0;
        if (host->ioctl(oss->fd, SNDCTL_DSP_SETTRIGGER, &trig) < 0) {
            oss_logerr(errno, "SNDCTL_DSP_SETTRIGGER 0 failed\n");
            return -1;
        }
        break;
    }
    return 0;
}

// Follows oss_init_out without the mapping: capture reads into a private buffer even when MMAP is
// set, which here changes only the open mode.
int oss_init_in(HostVoiceIn *hw, const AudioSettings *as)
{
    auto *oss = reinterpret_cast<OssVoiceIn *>(hw);
    oss->fd = -1;
    OssParams req = {as->freq, aud_to_ossfmt(as->fmt), as->nchannels, oss_conf.nfrags, oss_conf.fragsize}, obt;
    int fd;
    if (oss_open(1, &req, &obt, &fd))
        return -1;
    if (oss_obtained_info(&hw->info, &obt, &req, "ADC")) {
        oss_close_fd(&fd);
        return -1;
    }
    oss->nfrags = obt.nfrags;
    oss->fragsize = obt.fragsize;
    hw->samples = oss_buffer_samples(obt, hw->info, "ADC");
    oss->pcm_buf = audio_calloc("oss_init_in", hw->samples, size_t(1) << hw->info.shift);
    if (!oss->pcm_buf) {
        AUD_log("oss", "Could not allocate ADC buffer (%d samples, each %d bytes)\n", hw->samples,
                1 << hw->info.shift);
        oss_close_fd(&fd);
        return -1;
    }
    oss->fd = fd;
    return 0;
}

// pcm_buf came from audio_calloc in each case, so no mapped test is needed.
void oss_fini_in(HostVoiceIn *hw)
{
    auto *oss = reinterpret_cast<OssVoiceIn *>(hw);
    oss_close_fd(&oss->fd);
    mem_free(oss->pcm_buf);
    oss->pcm_buf = nullptr;
}

int oss_run_in(HostVoiceIn *hw)
{
    auto *oss = reinterpret_cast<OssVoiceIn *>(hw);
    int shift = hw->info.shift;
    int live = audio_pcm_hw_get_live_in(hw);
    // Room left in the ring; reading more would overwrite frames that have not been consumed.
    int dead = hw->samples - live;
    if (!dead)
        return 0;
    // The free space as one or two pieces, add in frames and len in bytes. With 4096 frames, wpos
    // 3072 and 2048 free, the pieces are 1024 frames at 3072 and 1024 at 0.
    struct {
        int add;
        int len;
    } bufs[2] = {{hw->wpos, 0}, {0, 0}};
    if (hw->wpos + dead > hw->samples) {
        bufs[0].len = (hw->samples - hw->wpos) << shift;
        bufs[1].len = (dead - (hw->samples - hw->wpos)) << shift;
    } else {
        bufs[0].len = dead << shift;
    }
    int read_samples = 0;
    for (auto &chunk : bufs) {
        if (!chunk.len)
            continue;
        void *p = static_cast<uint8_t *>(oss->pcm_buf) + (chunk.add << shift);
        ssize_t nread = host->read(oss->fd, p, chunk.len);
        if (nread > 0) {
            if (nread & hw->info.align)
                AUD_log("oss", "warning: Misaligned read %zd (requested %d), alignment %d\n", nread, chunk.len,
                        hw->info.align + 1);
            int frames = static_cast<int>(nread >> shift);
            // pcm_buf and conv_buf are indexed alike, so each frame is converted at the offset
            // where it was read.
            hw->conv(hw->conv_buf + chunk.add, p, frames, &nominal_volume);
            read_samples += frames;
        }
        // Stops after a short or failed read: filling the second piece after a partial first would
        // leave a gap in the ring. EAGAIN only means that no data is waiting, and like EINTR it is
        // not logged.
        if (nread != chunk.len) {
            if (nread == -1 && errno != EINTR && errno != EAGAIN)
                oss_logerr(errno, "Failed to read %d bytes of audio (to %p)\n", chunk.len, p);
            break;
        }
    }
    // wpos moves by the frames actually read; the same count goes back to the caller.
    hw->wpos = (hw->wpos + read_samples) % hw->samples;
    return read_samples;
}

// Only the poll handler changes here; no trigger is used, and recording is driven by the reads in
// oss_run_in.
int oss_ctl_in(HostVoiceIn *hw, int cmd, int try_poll)
{
    auto *oss = reinterpret_cast<OssVoiceIn *>(hw);
    switch (cmd) {
    case VOICE_ENABLE: hw->poll_mode = try_poll && !fd_handler_set(oss->fd, oss_helper_poll_in, nullptr, nullptr); break;
    case VOICE_DISABLE:
        if (hw->poll_mode) {
            hw->poll_mode = 0;
            fd_handler_set(oss->fd, nullptr, nullptr, nullptr);
        }
        break;
    }
    return 0;
}

// Opens nothing, so a missing or busy device shows up only when the first voice is initialised.
void *oss_audio_init()
{
    return &oss_conf;
}

void oss_audio_fini(void *) {}

// Moving data between soft voices and the mix needs nothing from OSS, so .write and .read are the
// shared routines.
const AudioPcmOps oss_pcm_ops = {
    .init_out = oss_init_out,
    .fini_out = oss_fini_out,
    .run_out = oss_run_out,
    .write = audio_pcm_sw_write,
    .ctl_out = oss_ctl_out,
    .init_in = oss_init_in,
    .fini_in = oss_fini_in,
    .run_in = oss_run_in,
    .read = audio_pcm_sw_read,
    .ctl_in = oss_ctl_in,
};

}  // namespace

// Null restores the system calls. Only the pointer is kept, so the table must outlive its use, and
// it should change while no voice is open: a descriptor or mapping has to be released through the
// table that made it.
void oss_host_calls_set(const OssHostCalls *calls)
{
    host = calls ? calls : &system_calls;
}

// The voice sizes are those of the full OSS structs, which the casts from the embedded host voice
// rely on. INT_MAX sets no practical limit on voices; the device itself decides at open.
const AudioDriver oss_audio_driver = {
    .name = "oss",
    .descr = "OSS http://www.opensound.com",
    .options = oss_options,
    .init = oss_audio_init,
    .fini = oss_audio_fini,
    .pcm_ops = &oss_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_size_out = sizeof(OssVoiceOut),
    .voice_size_in = sizeof(OssVoiceIn),
};
