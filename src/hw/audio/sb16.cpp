// The Sound Blaster 16: DSP command table, mixer, DMA playback, silence timer and saved state.
#include "hw/audio/sb16.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/module.h"
#include "core/settings.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "hw/core/irq.h"
#include "hw/pc/dma.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

namespace {

// The 0xe3 command pushes these 45 bytes from the last to the first, so the guest reads the text
// forwards and gets the terminating zero last. They fit the 50-byte reply stack only while at most
// five other bytes wait there, because dsp_out_data drops what does not fit.
constexpr const char SB16_COPYRIGHT[] = "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.";
static_assert(sizeof(SB16_COPYRIGHT) == 45);  // with its terminating zero

enum : int { DMA8_AUTO = 1, DMA8_HIGH = 2 };

// The format attribute lets the compiler check each call's arguments against its format string, as
// it would for printf.
__attribute__((format(printf, 1, 2))) void sb_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog("sb16", fmt, ap);
    va_end(ap);
}

int magic_of_irq(int irq)
{
    switch (irq) {
    case 5: return 2;
    case 7: return 4;
    case 9: return 1;
    case 10: return 8;
    default:
        sb_log("bad irq %d\n", irq);
        return 2;
    }
}

int irq_of_magic(int magic)
{
    switch (magic) {
    case 1: return 9;
    case 2: return 5;
    case 4: return 7;
    case 8: return 10;
    default:
        sb_log("bad irq magic %d\n", magic);
        return -1;
    }
}

// Index of the lowest set bit, used to turn a channel mask into a channel number: 0x20 gives 5.
// With no bit set the result is 32, which equals no valid channel.
int lsbindex(int n)
{
    for (int i = 0; i < 32; i++)
        if (n & (1 << i))
            return i;
    return 32;
}

void speaker(SB16State *s, int on) { s->speaker = on; }

// Starts or pauses playback by switching the DMA request and the voice together. The channel
// follows use_hdma, so a command must set that field before it calls here. left_till_irq is not
// touched, which lets 0xd4 or 0xd6 resume a block where 0xd0 paused it.
void control(SB16State *s, int hold)
{
    int dma = static_cast<int>(s->use_hdma ? s->hdma : s->dma);
    // This test needs the old dma_running, so it comes before the assignment. Restarting the clock
    // only on a real start keeps the paused time from counting as data due, and a repeated start
    // does not disturb the pacing.
    if (hold && !s->dma_running)
        frame_clock_restart(&s->pace);
    s->dma_running = hold;
    if (hold) {
        isa_dma_hold_dreq(dma);
        AUD_activate_out(s->voice, 1);
    } else {
        isa_dma_release_dreq(dma);
        AUD_activate_out(s->voice, 0);
    }
}

// Opens the voice for the current freq and fmt, so callers set those first. The existing voice is
// passed along and the result replaces it; sb16_read_dma has a branch for a null voice. The clock
// restarts because a new rate or frame size makes the earlier count meaningless.
void open_voice(SB16State *s, int nchannels)
{
    AudioSettings as = {s->freq, nchannels, static_cast<int>(s->fmt), 0};
    s->voice = AUD_open_out(&s->card, s->voice, "sb16", s, sb16_audio_callback, &as);
    frame_clock_restart(&s->pace);
}

// Ends the pause armed by silence(): the guest learns from the interrupt that the requested time
// has passed.
void aux_timer(void *opaque)
{
    auto *s = static_cast<SB16State *>(opaque);
    s->can_write = 1;
    irq_raise(s->pic);
}

// align is a mask, the frame size minus one, so a nonzero AND means the block ends inside a frame.
// With 16-bit stereo the mask is 3, and a block of 4098 bytes leaves 2. The block is only logged,
// not refused.
void check_alignment(SB16State *s)
{
    if (s->block_size & s->align)
        sb_log("warning: misaligned block size %d, alignment %d\n", s->block_size, s->align + 1);
}

// Rate in Hz for a time constant, rounded to the nearest integer: 211 gives 256 - 211 = 45 and
// (1000000 + 22) / 45 = 22222. The argument must lie in 0 to 255, which keeps the divisor between
// 1 and 256; sb16_post_load enforces this for loaded values.
int time_const_freq(int time_const)
{
    int tmp = 256 - time_const;
    return (1000000 + tmp / 2) / tmp;
}

// Shared by the 8-bit start commands and by 0xd4, which resumes. With no positive rate, as after
// 0x40 has set freq to -1, the voice keeps its settings and only the DMA request is raised.
// audio_free is cleared because the room reported for the old settings does not apply to the
// reopened voice.
void continue_dma8(SB16State *s)
{
    if (s->freq > 0) {
        s->audio_free = 0;
        open_voice(s, 1 << s->fmt_stereo);
    }
    control(s, 1);
}

// 8-bit DMA: length -1 keeps the block size set by command 0x48.
void dma_cmd8(SB16State *s, int mask, int dma_len)
{
    s->fmt = AUD_FMT_U8;
    s->use_hdma = 0;
    s->fmt_bits = 8;
    s->fmt_signed = 0;
    s->fmt_stereo = (s->mixer_regs[0x0e] & 2) != 0;
    if (s->time_const == -1) {
        if (s->freq <= 0)
            s->freq = 11025;
    } else {
        // For stereo the constant covers both channels, so the shift further down halves the rate.
        // Constant 211 gives 22222, then 11111 frames per second, and bytes_per_second comes back
        // to 22222.
        s->freq = time_const_freq(s->time_const);
    }
    if (dma_len != -1)
        s->block_size = dma_len << s->fmt_stereo;
    else
        s->block_size &= ~s->fmt_stereo;  // 0x48 may give an odd byte count for stereo
    s->freq >>= s->fmt_stereo;
    s->left_till_irq = s->block_size;
    s->bytes_per_second = s->freq << s->fmt_stereo;
    s->dma_auto = (mask & DMA8_AUTO) != 0;
    s->align = (1 << s->fmt_stereo) - 1;
    check_alignment(s);
    continue_dma8(s);
    speaker(s, 1);
}

// Handles 0xb0 to 0xcf. The command byte selects the sample width, the channel and auto-init; d0
// bit 4 selects signed samples and bit 5 stereo. Unlike dma_cmd8, it uses up a pending time
// constant, so later commands of this group keep the resulting freq until a new rate is set.
void dma_cmd(SB16State *s, uint8_t cmd, uint8_t d0, int dma_len)
{
    s->use_hdma = cmd < 0xc0;
    s->fifo = (cmd >> 1) & 1;
    s->dma_auto = (cmd >> 2) & 1;
    s->fmt_signed = (d0 >> 4) & 1;
    s->fmt_stereo = (d0 >> 5) & 1;
    if ((cmd >> 4) == 0xb)
        s->fmt_bits = 16;
    else if ((cmd >> 4) == 0xc)
        s->fmt_bits = 8;
    if (s->time_const != -1) {
        s->freq = time_const_freq(s->time_const);
        s->time_const = -1;
    }
    int wide = s->fmt_bits == 16;
    // dma_len is one less than the number of samples. For 16-bit stereo with dma_len 1023, this
    // gives 1024 << 1 = 2048 bytes. A single transfer then doubles it to 4096 for the second
    // channel, while an auto-init one keeps 2048.
    s->block_size = (dma_len + 1) << wide;
    if (!s->dma_auto)
        s->block_size <<= s->fmt_stereo;
    if (wide)
        s->fmt = s->fmt_signed ? AUD_FMT_S16 : AUD_FMT_U16;
    else
        s->fmt = s->fmt_signed ? AUD_FMT_S8 : AUD_FMT_U8;
    s->left_till_irq = s->block_size;
    s->bytes_per_second = (s->freq << s->fmt_stereo) << wide;
    s->highspeed = 0;
    // For 16-bit stereo the mask is (1 << 2) - 1 = 3, a four-byte frame; for 8-bit mono it is 0.
    // sb16_read_dma uses it to cut transfers to whole frames.
    s->align = (1 << (s->fmt_stereo + wide)) - 1;
    check_alignment(s);
    // A negative rate can only come from a crafted saved state; the voice keeps its settings.
    if (s->freq > 0) {
        s->audio_free = 0;
        open_voice(s, 1 << s->fmt_stereo);
    }
    control(s, 1);
    speaker(s, 1);
}

// Replies form a stack that dsp_read empties from the top, so a reply of several bytes must be
// pushed in reverse order. A byte that finds the stack full is dropped silently.
void dsp_out_data(SB16State *s, uint8_t val)
{
    if (s->out_data_len < static_cast<int>(sizeof s->out_data))
        s->out_data[s->out_data_len++] = val;
}

// Takes the parameter written last first, which is why complete() reads its arguments backwards.
// An empty stack yields 0 and a log line, so in_index does not go negative here.
uint8_t dsp_get_data(SB16State *s)
{
    if (s->in_index)
        return s->in2_data[--s->in_index];
    sb_log("buffer underflow\n");
    return 0;
}

// Two-byte parameters are written low byte first: the high one is popped first.
int dsp_get_lohi(SB16State *s)
{
    uint8_t hi = dsp_get_data(s);
    uint8_t lo = dsp_get_data(s);
    return hi << 8 | lo;
}

// For parameters written high byte first, as 0x41 sends its rate: bytes 0xac, 0x44 are popped as
// 0x44, 0xac and give 0xac44, or 44100 Hz.
int dsp_get_hilo(SB16State *s)
{
    uint8_t lo = dsp_get_data(s);
    uint8_t hi = dsp_get_data(s);
    return hi << 8 | lo;
}

// Runs a command without parameters at once. For the others it sets needed_bytes and stores cmd,
// and dsp_write calls complete() when the last parameter arrives. A new command with parameters
// therefore needs a case in both functions.
void command(SB16State *s, uint8_t cmd)
{
    bool warn = false;
    s->needed_bytes = 0;
    if (cmd > 0xaf && cmd < 0xd0) {
        if (cmd & 8)
            sb_log("ADC not yet supported (command %#x)\n", cmd);
        if ((cmd >> 4) != 0xb && (cmd >> 4) != 0xc)
            sb_log("%#x wrong bits\n", cmd);
        // Three parameters follow: the mode byte, then the low and high bytes of the length.
        s->needed_bytes = 3;
    } else {
        switch (cmd) {
        case 0x03: dsp_out_data(s, 0x10); warn = true; break;
        case 0x04: s->needed_bytes = 1; warn = true; break;
        case 0x05: s->needed_bytes = 2; warn = true; break;
        case 0x08: warn = true; break;
        case 0x09: dsp_out_data(s, 0xf8); warn = true; break;
        case 0x0e: s->needed_bytes = 2; warn = true; break;
        case 0x0f: s->needed_bytes = 1; warn = true; break;
        case 0x10: s->needed_bytes = 1; warn = true; break;
        case 0x14:
            s->needed_bytes = 2;
            // A zero block size makes sb16_read_dma return without moving data, so a transfer
            // already running stands still until both length bytes have arrived.
            s->block_size = 0;
            break;
        case 0x1c: dma_cmd8(s, DMA8_AUTO, -1); break;
        case 0x20: dsp_out_data(s, 0xff); warn = true; break;
        case 0x35: sb_log("0x35 - MIDI command not implemented\n"); break;
        case 0x40:
            // Clearing both fields lets the newest rate command win. After 0x41 time_const stays
            // -1 and freq is used; after 0x40 freq stays -1 until a DMA command computes it from
            // the constant.
            s->freq = -1;
            s->time_const = -1;
            s->needed_bytes = 1;
            break;
        case 0x41:
        case 0x42:
            s->freq = -1;
            s->time_const = -1;
            s->needed_bytes = 2;
            warn = cmd == 0x42;
            break;
        case 0x45: dsp_out_data(s, 0xaa); warn = true; break;
        case 0x47: break;
        case 0x48: s->needed_bytes = 2; break;
        case 0x74:
        case 0x75:
        case 0x76:
        case 0x77:
            s->needed_bytes = 2;
            sb_log("%#x - DMA DAC, %s-bit ADPCM%s not implemented\n", cmd, cmd < 0x76 ? "4" : "2.6",
                   (cmd & 1) ? " Reference" : "");
            break;
        case 0x7d:
            sb_log("0x7d - Autio-Initialize DMA DAC, 4-bit ADPCM Reference\n");
            sb_log("not implemented\n");
            break;
        case 0x7f:
            sb_log("0x7f - Autio-Initialize DMA DAC, 2.6-bit ADPCM Reference\n");
            sb_log("not implemented\n");
            break;
        case 0x80: s->needed_bytes = 2; break;
        case 0x90:
        // The even command, 0x90, sets the auto-init bit and 0x91 leaves it clear. The length of
        // -1 selects the block size from 0x48.
        case 0x91: dma_cmd8(s, ((cmd & 1) == 0) | DMA8_HIGH, -1); break;
        case 0xd0:
        case 0xd5: control(s, 0); break;
        case 0xd1: speaker(s, 1); break;
        case 0xd3: speaker(s, 0); break;
        case 0xd4: continue_dma8(s); break;
        case 0xd6: control(s, 1); break;
        case 0xd9:
        // Playback is not cut off here. With dma_auto clear, sb16_read_dma limits its copy to
        // left_till_irq and stops at the end of the current block.
        case 0xda: s->dma_auto = 0; break;
        case 0xe0: s->needed_bytes = 1; break;
        case 0xe1:
            // The low byte goes in first so that the high one is read first: the default 0x405 is
            // read as 4, then 5.
            dsp_out_data(s, s->ver & 0xff);
            dsp_out_data(s, (s->ver >> 8) & 0xff);
            break;
        case 0xe2: s->needed_bytes = 1; warn = true; break;
        case 0xe3:
            for (int i = sizeof SB16_COPYRIGHT - 1; i >= 0; i--)
                dsp_out_data(s, static_cast<uint8_t>(SB16_COPYRIGHT[i]));
            break;
        case 0xe4: s->needed_bytes = 1; break;
        case 0xe7: sb_log("Attempt to probe for ESS (0xe7)?\n"); break;
        case 0xe8: dsp_out_data(s, s->test_reg); break;
        case 0xf2:
        case 0xf3:
            dsp_out_data(s, 0xaa);
            // The status bit tells the guest which kind of interrupt is pending: bit 0 for 0xf2,
            // bit 1 for 0xf3. It is set before the line is raised so that a handler finds it.
            s->mixer_regs[0x82] |= cmd == 0xf2 ? 1 : 2;
            irq_raise(s->pic);
            break;
        case 0xf9: s->needed_bytes = 1; warn = true; break;
        case 0xfa:
        case 0xfc: dsp_out_data(s, 0); warn = true; break;
        default: sb_log("Unrecognized command %#x\n", cmd); break;
        }
    }
    if (warn)
        sb_log("warning: command %#x,%d is not truly understood yet\n", cmd, s->needed_bytes);
    // Leaves -1 when nothing more is expected, which also keeps dsp_read from logging an empty
    // reply buffer.
    s->cmd = s->needed_bytes ? cmd : -1;
}

// Handles 0x80 by timing the pause instead of playing zeros. At 11025 Hz in 8-bit mono, 10 samples
// last 907029 ticks, below the limit of 976562, so the interrupt comes at once; 11 samples last
// 997732 and arm the timer. Without a timer, a longer pause raises no interrupt.
void silence(SB16State *s)
{
    int freq = s->freq > 0 ? s->freq : 11025;
    int samples = dsp_get_lohi(s) + 1;
    int bytes = samples << s->fmt_stereo << (s->fmt_bits == 16);
    auto ticks = static_cast<int64_t>(u64_mul_div(static_cast<uint64_t>(bytes), 1000000000, static_cast<uint32_t>(freq)));
    if (ticks < 1000000000 / 1024)
        irq_raise(s->pic);
    else if (s->aux_ts)
        timer_arm(s->aux_ts, clock_read(vm_clock) + ticks);
}

void complete(SB16State *s)
{
    if (s->cmd > 0xaf && s->cmd < 0xd0) {
        // The pops reverse the order of writing: d2 is the high length byte, d1 the low one and d0
        // the mode.
        int d2 = dsp_get_data(s);
        int d1 = dsp_get_data(s);
        int d0 = dsp_get_data(s);
        if (s->cmd & 8)
            sb_log("ADC params cmd = %#x d0 = %d, d1 = %d, d2 = %d\n", s->cmd, d0, d1, d2);
        else
            dma_cmd(s, static_cast<uint8_t>(s->cmd), static_cast<uint8_t>(d0), d1 + (d2 << 8));
        s->cmd = -1;
        return;
    }
    switch (s->cmd) {
    case 0x04:
        s->csp_mode = dsp_get_data(s);
        s->csp_reg83r = 0;
        s->csp_reg83w = 0;
        break;
    case 0x05:
        s->csp_param = dsp_get_data(s);
        s->csp_value = dsp_get_data(s);
        break;
    case 0x0e: {
        uint8_t d0 = dsp_get_data(s);
        uint8_t d1 = dsp_get_data(s);
        if (d1 == 0x83) {
            // csp_reg83r counts the writes made by 0x0e and csp_reg83w the reads made by 0x0f;
            // 0x04 clears both. The unsigned conversion before the modulo keeps the index in 0 to
            // 3 even if a loaded counter is negative.
            s->csp_reg83[static_cast<uint32_t>(s->csp_reg83r) % 4] = d0;
            s->csp_reg83r++;
        } else {
            s->csp_regs[d1] = d0;
        }
        break;
    }
    case 0x0f: {
        uint8_t d0 = dsp_get_data(s);
        if (d0 == 0x83) {
            dsp_out_data(s, s->csp_reg83[static_cast<uint32_t>(s->csp_reg83w) % 4]);
            s->csp_reg83w++;
        } else {
            dsp_out_data(s, s->csp_regs[d0]);
        }
        break;
    }
    case 0x10: sb_log("cmd 0x10 d0=%#x\n", dsp_get_data(s)); break;
    case 0x14: dma_cmd8(s, 0, dsp_get_lohi(s) + 1); break;
    case 0x40: s->time_const = dsp_get_data(s); break;
    case 0x41:
    case 0x42: s->freq = dsp_get_hilo(s); break;
    // The guest sends the size minus one: bytes 0xff, 0x07 give 2047 + 1 = 2048. The value serves
    // the DMA commands that pass a length of -1.
    case 0x48: s->block_size = dsp_get_lohi(s) + 1; break;
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x77: break;  // ADPCM parameters are ignored
    case 0x80: silence(s); break;
    case 0xe0: {
        uint8_t d0 = dsp_get_data(s);
        // Dropping older replies makes the complement the next byte read: 0xaa is answered with
        // 0x55.
        s->out_data_len = 0;
        dsp_out_data(s, static_cast<uint8_t>(~d0));
        break;
    }
    case 0xe2: dsp_get_data(s); break;
    case 0xe4: s->test_reg = dsp_get_data(s); break;
    case 0xf9: {
        uint8_t d0 = dsp_get_data(s);
        dsp_out_data(s, d0 == 0x0e ? 0xff : d0 == 0x0f ? 0x07 : d0 == 0x37 ? 0x38 : 0x00);
        break;
    }
    default:
        sb_log("complete: unrecognized command %#x\n", s->cmd);
        return;
    }
    s->cmd = -1;
}

// Returns to 8-bit unsigned mono at 11025 Hz. As sb16_init opens no voice, a reset is one of the
// places where the voice first comes into being.
void legacy_reset(SB16State *s)
{
    s->freq = 11025;
    s->fmt_signed = 0;
    s->fmt_bits = 8;
    s->fmt_stereo = 0;
    s->fmt = AUD_FMT_U8;
    open_voice(s, 1);
}

void reset(SB16State *s)
{
    irq_lower(s->pic);
    // An auto-init transfer gets a brief interrupt pulse on reset, and the line ends low in either
    // case.
    if (s->dma_auto) {
        irq_raise(s->pic);
        irq_lower(s->pic);
    }
    s->mixer_regs[0x82] = 0;
    s->dma_auto = 0;
    s->in_index = 0;
    s->out_data_len = 0;
    s->left_till_irq = 0;
    s->needed_bytes = 0;
    // A negative size makes sb16_read_dma refuse to move data until a command sets a real one.
    s->block_size = -1;
    s->nzero = 0;
    s->highspeed = 0;
    s->v2x6 = 0;
    s->cmd = -1;
    // Must follow the clearing of out_data_len; the guest then finds 0xaa as the only waiting
    // reply, the sign that the reset is done.
    dsp_out_data(s, 0xaa);
    speaker(s, 0);
    control(s, 0);
    legacy_reset(s);
}

void dsp_write(void *opaque, uint32_t nport, uint32_t val)
{
    auto *s = static_cast<SB16State *>(opaque);
    val &= 0xff;
    switch (nport - s->port) {
    case 0x06:
        switch (val) {
        case 0x00:
            // A reset takes two writes: 1 or 3 arms it and 0 performs it. A lone 0 does nothing
            // but clear v2x6.
            if (s->v2x6 == 1)
                reset(s);
            s->v2x6 = 0;
            break;
        case 0x01:
        case 0x03: s->v2x6 = 1; break;
        case 0xc6: s->v2x6 = 0; break;
        case 0xb8: reset(s); break;
        case 0x39:
            dsp_out_data(s, 0x38);
            reset(s);
            s->v2x6 = 0x39;
            break;
        default: s->v2x6 = static_cast<int32_t>(val); break;
        }
        break;
    case 0x0c:
        if (s->needed_bytes == 0) {
            command(s, static_cast<uint8_t>(val));
        } else if (s->in_index == static_cast<int>(sizeof s->in2_data)) {
            sb_log("in data overrun\n");
        } else {
            s->in2_data[s->in_index++] = static_cast<uint8_t>(val);
            if (s->in_index == s->needed_bytes) {
                // Cleared before complete() runs, so that the next byte written to this port is
                // taken as a command and not as another parameter.
                s->needed_bytes = 0;
                complete(s);
            }
        }
        break;
    default:
        break;
    }
}

uint32_t dsp_read(void *opaque, uint32_t nport)
{
    auto *s = static_cast<SB16State *>(opaque);
    switch (nport - s->port) {
    case 0x06: return 0xff;
    case 0x0a:
        if (s->out_data_len) {
            // With nothing waiting, the port repeats the last byte it delivered.
            s->last_read_byte = s->out_data[--s->out_data_len];
        } else if (s->cmd != -1) {
            sb_log("empty output buffer for command %#x\n", s->cmd);
        }
        return s->last_read_byte;
    // Bit 7 set means busy, so 0 tells the guest that it may write the next byte.
    case 0x0c: return s->can_write ? 0 : 0x80;
    case 0x0d: return 0;
    case 0x0e: {
        uint32_t v = (!s->out_data_len || s->highspeed) ? 0 : 0x80;
        if (s->mixer_regs[0x82] & 1) {
            s->mixer_regs[0x82] &= 1;
            irq_lower(s->pic);
        }
        return v;
    }
    case 0x0f:
        if (s->mixer_regs[0x82] & 2) {
            s->mixer_regs[0x82] &= 2;
            irq_lower(s->pic);
        }
        return 0xff;
    default: return 0xff;
    }
}

// The two fills leave 0x80 to 0x82 alone, so the interrupt and DMA settings and the interrupt
// status survive a mixer reset. sb16_init relies on this when it fills those registers before
// calling here.
void reset_mixer(SB16State *s)
{
    memset(s->mixer_regs, 0xff, 0x7f);
    memset(s->mixer_regs + 0x83, 0xff, sizeof s->mixer_regs - 0x83);
    s->mixer_regs[0x02] = 4;  // master volume, 3 bits
    s->mixer_regs[0x06] = 4;  // MIDI volume
    s->mixer_regs[0x08] = 0;  // CD volume
    s->mixer_regs[0x0a] = 0;  // voice volume
    s->mixer_regs[0x0c] = 0;  // input filter and source
    s->mixer_regs[0x0e] = 0;  // output filter, stereo switch
    s->mixer_regs[0x04] = 4 << 5 | 4 << 1;
    s->mixer_regs[0x22] = 4 << 5 | 4 << 1;
    s->mixer_regs[0x26] = 4 << 5 | 4 << 1;
    for (int i = 0x30; i < 0x48; i++)
        s->mixer_regs[i] = 0x20;
}

void mixer_write_indexb(void *opaque, uint32_t, uint32_t val)
{
    // The mask keeps the index within the 256 registers, so the accesses through mixer_nreg need
    // no check of their own.
    static_cast<SB16State *>(opaque)->mixer_nreg = static_cast<int32_t>(val & 0xff);
}

void mixer_write_datab(void *opaque, uint32_t, uint32_t val)
{
    auto *s = static_cast<SB16State *>(opaque);
    val &= 0xff;
    switch (s->mixer_nreg) {
    case 0x00: reset_mixer(s); break;
    case 0x80: {
        int irq = irq_of_magic(static_cast<int>(val));
        if (irq > 0)
            s->irq = static_cast<uint32_t>(irq);  // the line the card raises stays
        break;
    }
    case 0x81: {
        // Value 0x22 decodes to channels 1 and 5. A different choice is logged and stored in the
        // register, but the channels in use stay as configured.
        int dma = lsbindex(static_cast<int>(val & 0xf));
        int hdma = lsbindex(static_cast<int>(val & 0xf0));
        if (dma != static_cast<int>(s->dma) || hdma != static_cast<int>(s->hdma))
            sb_log("attempt to change DMA 8bit %d(%d), 16bit %d(%d) (val=%#x)\n", dma, s->dma, hdma, s->hdma, val);
        break;
    }
    case 0x82:
        sb_log("attempt to write into IRQ status register (val=%#x)\n", val);
        // Returns before the store at the end, so the guest cannot overwrite the pending interrupt
        // bits.
        return;
    default: break;
    }
    s->mixer_regs[s->mixer_nreg] = static_cast<uint8_t>(val);
}

void mixer_write_indexw(void *opaque, uint32_t nport, uint32_t val)
{
    mixer_write_indexb(opaque, nport, val & 0xff);
    mixer_write_datab(opaque, nport, (val >> 8) & 0xff);
}

uint32_t mixer_read(void *opaque, uint32_t)
{
    auto *s = static_cast<SB16State *>(opaque);
    return s->mixer_regs[s->mixer_nreg];
}

// Copies up to len bytes from the DMA area at dma_pos to the voice, wrapping at the area's end.
int write_audio(SB16State *s, int nchan, int dma_pos, int dma_len, int len)
{
    uint8_t tmpbuf[4096];
    int net = 0;
    while (len > 0) {
        // With dma_pos 3000 in a 4096-byte area and len 2000, the first pass takes 1096 bytes up
        // to the end and the second 904 from the start, if the voice accepts everything.
        int to_copy = std::min({len, dma_len - dma_pos, static_cast<int>(sizeof tmpbuf)});
        int copied = isa_dma_read_guest(nchan, tmpbuf, dma_pos, to_copy);
        copied = AUD_write_out(s->voice, tmpbuf, copied);
        // Only the bytes the voice accepted advance the position, so a refused remainder is read
        // again from the DMA area. When it accepts nothing, the loop must end, or it would spin
        // forever.
        len -= copied;
        dma_pos = (dma_pos + copied) % dma_len;
        net += copied;
        if (!copied)
            break;
    }
    return net;
}

int sb16_init(ISADeviceState *dev)
{
    auto *s = odev_outer<SB16State>(&dev->odev);
    // Checked before anything is registered, because both numbers are used as shift counts and as
    // channel numbers below.
    if (s->dma > 7 || s->hdma > 7) {
        fprintf(stderr, "sb16: DMA channels %u and %u: the controllers have channels 0-7\n", s->dma, s->hdma);
        return -1;
    }
    s->cmd = -1;
    isa_init_irq(dev, &s->pic, static_cast<int>(s->irq));
    s->mixer_regs[0x80] = static_cast<uint8_t>(magic_of_irq(static_cast<int>(s->irq)));
    s->mixer_regs[0x81] = static_cast<uint8_t>(1 << s->dma | 1 << s->hdma);
    s->mixer_regs[0x82] = 2 << 5;
    s->csp_regs[5] = 1;
    s->csp_regs[9] = 0xf8;
    reset_mixer(s);
    s->aux_ts = timer_alloc(vm_clock, aux_timer, s);
    // The card still works without the timer; silence() checks for null before arming it.
    if (!s->aux_ts)
        sb_log("warning: Could not create auxiliary timer\n");

    for (uint32_t off : {0x6u, 0xcu})
        register_ioport_write(s->port + off, 1, 1, dsp_write, s);
    for (uint32_t off : {0x6u, 0xau, 0xcu, 0xdu, 0xeu, 0xfu})
        register_ioport_read(s->port + off, 1, 1, dsp_read, s);
    register_ioport_write(s->port + 0x4, 1, 1, mixer_write_indexb, s);
    register_ioport_write(s->port + 0x4, 1, 2, mixer_write_indexw, s);
    register_ioport_read(s->port + 0x5, 1, 1, mixer_read, s);
    register_ioport_write(s->port + 0x5, 1, 1, mixer_write_datab, s);

    isa_dma_set_channel_handler(static_cast<int>(s->hdma), sb16_read_dma, s);
    isa_dma_set_channel_handler(static_cast<int>(s->dma), sb16_read_dma, s);
    s->can_write = 1;
    AUD_register_soundcard("sb16", &s->card);
    return 0;
}

int sb16_exit(ISADeviceState *dev)
{
    auto *s = odev_outer<SB16State>(&dev->odev);
    // The timer goes first so that it cannot fire into a card being taken down. control() must run
    // before the voice is closed, since it deactivates that voice.
    timer_release(s->aux_ts);
    if (s->dma_running)
        control(s, 0);
    if (s->voice)
        AUD_close_out(&s->card, s->voice);
    s->voice = nullptr;
    AUD_unregister_soundcard(&s->card);
    isa_dma_set_channel_handler(static_cast<int>(s->hdma), nullptr, nullptr);
    isa_dma_set_channel_handler(static_cast<int>(s->dma), nullptr, nullptr);
    // Covers offsets 0x4 to 0xf, the whole span in which sb16_init registered ports.
    ioport_reset_range(s->port + 0x4, 12);
    return 0;
}

// ---- saved state ----

// The values that index the stacks, the register files, the rate divisor and the DMA channels
// are refused when a stream gives them out of range; the voice is then reopened as saved.
int sb16_post_load(void *opaque, int)
{
    auto *s = static_cast<SB16State *>(opaque);
    if (s->in_index < 0 || s->in_index > static_cast<int>(sizeof s->in2_data) || s->out_data_len < 0 ||
        s->out_data_len > static_cast<int>(sizeof s->out_data) || s->mixer_nreg < 0 || s->mixer_nreg > 255 ||
        s->time_const < -1 || s->time_const > 255 || s->dma > 7 || s->hdma > 7)
        return -EINVAL;
    // The voice is not part of the saved state, so the old one is closed. If no DMA was running,
    // it stays null until a reset or a DMA command opens it.
    if (s->voice) {
        AUD_close_out(&s->card, s->voice);
        s->voice = nullptr;
    }
    if (s->dma_running) {
        if (s->freq > 0) {
            s->audio_free = 0;
            open_voice(s, 1 << s->fmt_stereo);
        }
        // dma_running is already set here, so control() does not restart the clock; open_voice has
        // done that for a positive rate.
        control(s, 1);
        speaker(s, s->speaker);
    }
    return 0;
}

using namespace pcfield;

// The member's name doubles as the name of the saved field, so renaming a member changes that name
// too.
#define SB_FIELD(kind, f) kind(#f, offsetof(SB16State, f))

// pace, audio_free, voice and aux_ts are left out: the first three are set up again by playback,
// and a pending silence timer is not recorded. The buffer lengths must match the arrays in
// SB16State. Since the DMA channels come from the stream, sb16_post_load repeats the range check
// of sb16_init.
const StateField sb16_fields[] = {
    SB_FIELD(u32, irq), SB_FIELD(u32, dma), SB_FIELD(u32, hdma), SB_FIELD(u32, port), SB_FIELD(u32, ver),
    SB_FIELD(i32, in_index), SB_FIELD(i32, out_data_len), SB_FIELD(i32, fmt_stereo), SB_FIELD(i32, fmt_signed),
    SB_FIELD(i32, fmt_bits), SB_FIELD(u32, fmt), SB_FIELD(i32, dma_auto), SB_FIELD(i32, block_size),
    SB_FIELD(i32, fifo), SB_FIELD(i32, freq), SB_FIELD(i32, time_const), SB_FIELD(i32, speaker),
    SB_FIELD(i32, needed_bytes), SB_FIELD(i32, cmd), SB_FIELD(i32, use_hdma), SB_FIELD(i32, highspeed),
    SB_FIELD(i32, can_write), SB_FIELD(i32, v2x6),
    SB_FIELD(u8, csp_param), SB_FIELD(u8, csp_value), SB_FIELD(u8, csp_mode),
    SB_FIELD(u8, csp_param),  // the format stores this byte twice
    buffer("csp_regs", offsetof(SB16State, csp_regs), 256),
    SB_FIELD(u8, csp_index), buffer("csp_reg83", offsetof(SB16State, csp_reg83), 4),
    SB_FIELD(i32, csp_reg83r), SB_FIELD(i32, csp_reg83w),
    buffer("in2_data", offsetof(SB16State, in2_data), 10), buffer("out_data", offsetof(SB16State, out_data), 50),
    SB_FIELD(u8, test_reg), SB_FIELD(u8, last_read_byte), SB_FIELD(i32, nzero), SB_FIELD(i32, left_till_irq),
    SB_FIELD(i32, dma_running), SB_FIELD(i32, bytes_per_second), SB_FIELD(i32, align), SB_FIELD(i32, mixer_nreg),
    buffer("mixer_regs", offsetof(SB16State, mixer_regs), 256),
    {},
};

#undef SB_FIELD

const DeviceProperty sb16_props[] = {
    ODEV_PROP("version", prop_type_hex32, SB16State, ver, &odev_default<uint32_t, 0x405>),
    ODEV_PROP("iobase", prop_type_hex32, SB16State, port, &odev_default<uint32_t, 0x220>),
    ODEV_PROP("irq", prop_type_uint32, SB16State, irq, &odev_default<uint32_t, 5>),
    ODEV_PROP("dma", prop_type_uint32, SB16State, dma, &odev_default<uint32_t, 1>),
    ODEV_PROP("dma16", prop_type_uint32, SB16State, hdma, &odev_default<uint32_t, 5>),
    ODEV_PROP_END,
};

ISADeviceKind sb16_kind = {
    .odev = {.name = "sb16", .desc = "Creative Sound Blaster 16", .size = sizeof(SB16State), .props = sb16_props,
             .vmsd = &vmstate_sb16},
    .init = sb16_init,
    .exit = sb16_exit,
};

void sb16_register() { isa_register_kind(&sb16_kind); }

// Runs before main, so it only queues the registration for the device stage of module start-up.
__attribute__((constructor)) void sb16_module() { module_init_add(sb16_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_sb16 = {
    .name = "sb16", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .post_load = sb16_post_load, .fields = sb16_fields};

// Only notes how much room the voice has. The samples move in sb16_read_dma, which takes this
// figure as one of its limits.
void sb16_audio_callback(void *opaque, int free)
{
    static_cast<SB16State *>(opaque)->audio_free = free;
}

// Moves as much as the voice and the sample clock allow and returns the channel's new position; an
// unchanged position means nothing was taken. It also counts down the block and raises the
// interrupt at its end.
int sb16_read_dma(void *opaque, int nchan, int dma_pos, int dma_len)
{
    auto *s = static_cast<SB16State *>(opaque);
    if (s->block_size <= 0) {
        sb_log("invalid block size=%d nchan=%d dma_pos=%d dma_len=%d\n", s->block_size, nchan, dma_pos, dma_len);
        return dma_pos;
    }
    // Negative after 0x1c was given while the block size was still -1; once 0x48 sets a size,
    // counting starts with a full block.
    if (s->left_till_irq < 0)
        s->left_till_irq = s->block_size;
    // The guest may leave the channel's position past a shortened count.
    if (dma_pos < 0 || dma_pos >= dma_len)
        dma_pos = 0;
    int free;
    if (s->voice) {
        // No faster than the sample rate, whatever room the voice has.
        int due = frame_clock_due(&s->pace, s->freq > 0 ? uint32_t(s->freq) : 0, uint32_t(s->align) + 1);
        // Clearing the align bits rounds down to whole frames: 1027 bytes become 1024 in 16-bit
        // stereo.
        free = std::min(s->audio_free, due) & ~s->align;
        if (free <= 0 || !dma_len)
            return dma_pos;
    } else {
        free = dma_len;
    }
    int copy = free;
    // A single transfer must stop exactly at the block's end, while an auto-init one may run on
    // into the next block.
    if (s->left_till_irq <= copy && !s->dma_auto)
        copy = s->left_till_irq;
    int written = write_audio(s, nchan, dma_pos, dma_len, copy);
    s->pace.moved += uint64_t(written);
    dma_pos = (dma_pos + written) % dma_len;
    s->left_till_irq -= written;
    if (s->left_till_irq <= 0) {
        // Channels 4 to 7 report in bit 1 and channels 0 to 3 in bit 0, so channel 5 sets 2.
        s->mixer_regs[0x82] |= (nchan & 4) ? 2 : 1;
        irq_raise(s->pic);
        if (!s->dma_auto) {
            control(s, 0);
            speaker(s, 0);
        }
    }
    // Carries an overrun into the next block: with 500 bytes left and 800 written, -300 + 2048 =
    // 1748 remain. A copy spanning several blocks raises one interrupt: 256 - 800 = -544 takes
    // three rounds of 256 to reach 224. The check at the top guarantees a positive block size,
    // without which this loop would not end.
    while (s->left_till_irq <= 0)
        s->left_till_irq += s->block_size;
    return dma_pos;
}

int sb16_soundhw_init(void *)
{
    isa_new_device_init("sb16");
    return 0;
}
