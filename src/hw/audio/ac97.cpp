// The AC'97 controller's codec and bus-master registers, the descriptor-list transfer with its
// underrun fill, and its saved state.
#include "hw/audio/ac97.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "core/module.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

namespace {

// Guest port accesses reach the mixer or the bus-master handlers through the templates registered
// by ac97_map. Mixer writes store codec registers and reopen host voices when a rate changes,
// while bus-master writes start, stop, extend or reset three DMA engines. Voice callbacks,
// buffer-end timers and register reads all converge on ac97_transfer_audio, which limits the bytes
// to what the frame clock says is due, lets run_engine walk the descriptors, and then re-arms the
// timer. Interrupt status goes through update_sr, which compares the new value with the one still
// stored. Reset, state load and teardown share open_voice, so the mixer rates must be in place
// before voices are opened.
constexpr uint32_t SR_INT_MASK = AC97_SR_FIFOE | AC97_SR_BCIS | AC97_SR_LVBCI;
constexpr uint32_t SR_WCLEAR_MASK = SR_INT_MASK;
constexpr uint32_t SR_RO_MASK = AC97_SR_DCH | AC97_SR_CELV;
constexpr uint32_t CR_VALID_MASK = 0x1f;
// The interrupt enables survive an engine reset; the run bit does not, so a reset engine stays
// stopped until the guest sets it again.
constexpr uint32_t CR_DONT_CLEAR_MASK = AC97_CR_IOCE | AC97_CR_FEIE | AC97_CR_LVBIE;
constexpr uint32_t GC_WR = 4, GC_CR = 2, GC_VALID_MASK = 0x3f;
constexpr uint32_t GS_S0CR = 1u << 8;  // primary codec ready
constexpr uint32_t GS_WCLEAR_MASK = 0x8c01;
// These bits ignore guest writes. They include 0x20, 0x40 and 0x80, the per-engine bits that
// update_sr maintains.
constexpr uint32_t GS_RO_MASK = 0x73fe;
constexpr uint32_t GS_VALID_MASK = (1u << 18) - 1;
constexpr uint32_t EACS_VRA = 1, EACS_VRM = 8;
// BUP_LAST selects repeating the last sample instead of zeros. BUP_SET records that the silence
// buffer already holds the chosen fill, so write_bup builds it once per halt.
constexpr int BUP_SET = 1, BUP_LAST = 2;
// Indexed by engine, like engine_rate_reg below; the order must match the AC97_*_INDEX constants.
constexpr uint32_t engine_glob_bit[AC97_LAST_INDEX] = {0x20, 0x40, 0x80};  // PI, PO, MC
constexpr uint32_t engine_rate_reg[AC97_LAST_INDEX] = {AC97_PCM_LR_ADC_Rate, AC97_PCM_Front_DAC_Rate,
                                                       AC97_MIC_ADC_Rate};
constexpr uint32_t FRAME_BYTES = 4;      // 2 channels of S16

// Registers not listed here reset to 0. The rate value 0xbb80 is 48000 Hz, and the 0x0009 in the
// extended control register is EACS_VRA | EACS_VRM, so rate writes are accepted straight after a
// reset.
constexpr struct {
    uint32_t reg;
    uint16_t value;
} codec_reset_values[] = {
    {AC97_Master_Volume_Mono_Mute, 0x8000}, {AC97_Phone_Volume_Mute, 0x8008}, {AC97_Mic_Volume_Mute, 0x8008},
    {AC97_CD_Volume_Mute, 0x8808}, {AC97_Aux_Volume_Mute, 0x8808}, {AC97_Record_Gain_Mic_Mute, 0x8000},
    {AC97_Powerdown_Ctrl_Stat, 0x000f}, {AC97_Vendor_ID1, 0x8384}, {AC97_Vendor_ID2, 0x7600},
    {AC97_Extended_Audio_ID, 0x0809}, {AC97_Extended_Audio_Ctrl_Stat, 0x0009}, {AC97_PCM_Front_DAC_Rate, 0xbb80},
    {AC97_PCM_Surround_DAC_Rate, 0xbb80}, {AC97_PCM_LFE_DAC_Rate, 0xbb80}, {AC97_PCM_LR_ADC_Rate, 0xbb80},
    {AC97_MIC_ADC_Rate, 0xbb80},
};

// Pointer subtraction gives the index, so r must point into this same s->bm_regs.
int engine_of(const AC97LinkState *s, const AC97BusMasterRegs *r) { return static_cast<int>(r - s->bm_regs); }

uint16_t mixer_load(const AC97LinkState *s, uint32_t i);

uint32_t engine_rate(const AC97LinkState *s, int index) { return mixer_load(s, engine_rate_reg[index]); }

// Arms the engine's timer for the moment the codec will have used its current buffer. Data the
// host voice had no room for is left to the voice's callbacks.
void arm_buffer_end(AC97LinkState *s, int index)
{
    // The result depends on cr, sr, picb and the rate, so callers run this after they have
    // finished changing those. picb counts 16-bit samples, hence the doubling: a picb of 1024 is
    // 2048 bytes, or 512 stereo frames.
    const AC97BusMasterRegs *r = &s->bm_regs[index];
    uint32_t rate = engine_rate(s, index);
    if (!(r->cr & AC97_CR_RPBM) || (r->sr & AC97_SR_DCH))
        timer_cancel(s->buffer_end[index]);
    else
        frame_clock_arm(&s->pace[index], s->buffer_end[index], rate, FRAME_BYTES, r->picb * 2u);
}

// A timer callback gets just one opaque pointer, so the engine number is fixed at compile time.
// INT_MAX leaves the frame clock as the sole limit on the transfer.
template <int Index>
void buffer_end_due(void *opaque)
{
    ac97_transfer_audio(static_cast<AC97LinkState *>(opaque), Index, INT_MAX);
}

// Reads the 8-byte little-endian entry at civ: with civ 5 that is 40 bytes past bdbar. The copy in
// r->bd is then the working state, since transfers move bd.addr forward and count picb down
// without touching the guest's table.
void fetch_bd(AC97BusMasterRegs *r)
{
    uint8_t b[8];
    phys_mem_read(r->bdbar + r->civ * 8u, b, 8);
    r->bd_valid = 1;
    // The top byte is widened to unsigned before the shift, as a set bit 7 would not fit in a
    // signed int. The low two bits are dropped to keep the address dword aligned.
    r->bd.addr = (b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24) & ~3u;
    r->bd.ctl_len = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
    // The low half of the control word is the length in samples; the flags tested later, such as
    // AC97_BD_IOC, stay in ctl_len.
    r->picb = static_cast<uint16_t>(r->bd.ctl_len & 0xffff);
}

// The next descriptor: civ takes the prefetched index.
void advance(AC97BusMasterRegs *r)
{
    // After a reset both indices are 0, so the first advance loads descriptor 0 and leaves piv at
    // 1. The list is a ring of 32: from piv 31, civ becomes 31 and piv wraps to 0.
    r->civ = r->piv;
    r->piv = static_cast<uint8_t>((r->piv + 1) % 32);
    fetch_bd(r);
}

// Pass the complete new status and leave the interrupt bits in r->sr alone beforehand, because a
// change is detected against the stored value. For example, when BCIS appears on PCM out with IOCE
// enabled, 0x40 is set in glob_sta and the line goes high.
void update_sr(AC97LinkState *s, AC97BusMasterRegs *r, uint32_t new_sr)
{
    bool event = false;
    int level = 0;
    uint32_t new_mask = new_sr & SR_INT_MASK, old_mask = r->sr & SR_INT_MASK;
    if (new_mask ^ old_mask) {
        // With no cause left the event is signalled whatever the enables say, which is how an
        // acknowledged interrupt is withdrawn.
        if (!new_mask) {
            event = true;
        } else if (((new_mask & AC97_SR_LVBCI) && (r->cr & AC97_CR_LVBIE)) ||
                   ((new_mask & AC97_SR_BCIS) && (r->cr & AC97_CR_IOCE))) {
            event = true;
            level = 1;
        }
    }
    // The status is stored even when no interrupt event follows, so a polling guest still sees
    // causes whose enables are off.
    r->sr = static_cast<uint16_t>(new_sr);
    if (!event)
        return;
    uint32_t bit = engine_glob_bit[engine_of(s, r)];
    if (level)
        s->glob_sta |= bit;
    else
        s->glob_sta &= ~bit;
    irq_set_level(s->dev.intx[0], level);
}

void voice_set_active(AC97LinkState *s, int index, int on)
{
    switch (index) {
    case AC97_PI_INDEX: AUD_activate_in(s->voice_pi, on); break;
    case AC97_PO_INDEX: AUD_activate_out(s->voice_po, on); break;
    default: AUD_activate_in(s->voice_mc, on); break;
    }
}

void reset_bm_regs(AC97LinkState *s, AC97BusMasterRegs *r)
{
    r->bdbar = 0;
    r->civ = 0;
    r->lvi = 0;
    // Dropping every cause here also withdraws this engine's pending interrupt. DCH marks the
    // engine as halted, which makes run_engine move no descriptor data.
    update_sr(s, r, AC97_SR_DCH);
    r->picb = 0;
    r->piv = 0;
    r->cr &= CR_DONT_CLEAR_MASK;
    r->bd_valid = 0;
    voice_set_active(s, engine_of(s, r), 0);
    memset(s->silence, 0, sizeof s->silence);
    frame_clock_restart(&s->pace[engine_of(s, r)]);
    timer_cancel(s->buffer_end[engine_of(s, r)]);
}

// Registers are kept low byte first whatever the host's byte order. A store that would run past
// the array is dropped, and mixer_load answers 0xffff for the same offsets.
void mixer_store(AC97LinkState *s, uint32_t i, uint16_t v)
{
    if (i + 2 > sizeof s->mixer_data)
        return;
    s->mixer_data[i] = v & 0xff;
    s->mixer_data[i + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t mixer_load(const AC97LinkState *s, uint32_t i)
{
    if (i + 2 > sizeof s->mixer_data)
        return 0xffff;
    return static_cast<uint16_t>(s->mixer_data[i] | s->mixer_data[i + 1] << 8);
}

void pi_callback(void *opaque, int avail) { ac97_transfer_audio(static_cast<AC97LinkState *>(opaque), 0, avail); }
void po_callback(void *opaque, int free) { ac97_transfer_audio(static_cast<AC97LinkState *>(opaque), 1, free); }
void mc_callback(void *opaque, int avail) { ac97_transfer_audio(static_cast<AC97LinkState *>(opaque), 2, avail); }

// A rate of 0 closes the engine's voice.
void open_voice(AC97LinkState *s, int index, int freq)
{
    AudioSettings as = {freq, 2, AUD_FMT_S16, 0};
    // Pacing measured at the old rate would not fit the new one, so the clock starts afresh.
    frame_clock_restart(&s->pace[index]);
    if (freq > 0) {
        s->invalid_freq[index] = 0;
        switch (index) {
        case AC97_PI_INDEX: s->voice_pi = AUD_open_in(&s->card, s->voice_pi, "ac97.pi", s, pi_callback, &as); break;
        case AC97_PO_INDEX: s->voice_po = AUD_open_out(&s->card, s->voice_po, "ac97.po", s, po_callback, &as); break;
        default: s->voice_mc = AUD_open_in(&s->card, s->voice_mc, "ac97.mc", s, mc_callback, &as); break;
        }
        return;
    }
    s->invalid_freq[index] = freq;
    switch (index) {
    case AC97_PI_INDEX:
        AUD_close_in(&s->card, s->voice_pi);
        s->voice_pi = nullptr;
        break;
    case AC97_PO_INDEX:
        AUD_close_out(&s->card, s->voice_po);
        s->voice_po = nullptr;
        break;
    default:
        AUD_close_in(&s->card, s->voice_mc);
        s->voice_mc = nullptr;
        break;
    }
}

// Reads the rates from the mixer, so those must be set or loaded first. Activation follows each
// open because it acts on the pointer the open has just stored.
void reset_voices(AC97LinkState *s, const uint8_t active[AC97_LAST_INDEX])
{
    open_voice(s, AC97_PI_INDEX, mixer_load(s, AC97_PCM_LR_ADC_Rate));
    AUD_activate_in(s->voice_pi, active[AC97_PI_INDEX]);
    open_voice(s, AC97_PO_INDEX, mixer_load(s, AC97_PCM_Front_DAC_Rate));
    AUD_activate_out(s->voice_po, active[AC97_PO_INDEX]);
    open_voice(s, AC97_MC_INDEX, mixer_load(s, AC97_MIC_ADC_Rate));
    AUD_activate_in(s->voice_mc, active[AC97_MC_INDEX]);
}

// Reached from a machine reset and from a guest write to AC97_Reset. Every voice is reopened at
// the default rate and left inactive.
void mixer_reset(AC97LinkState *s)
{
    memset(s->mixer_data, 0, sizeof s->mixer_data);
    for (const auto &r : codec_reset_values)
        mixer_store(s, r.reg, r.value);
    const uint8_t inactive[AC97_LAST_INDEX] = {};
    reset_voices(s, inactive);
}

void ac97_on_reset(void *opaque)
{
    auto *s = static_cast<AC97LinkState *>(opaque);
    for (AC97BusMasterRegs &r : s->bm_regs)
        reset_bm_regs(s, &r);
    mixer_reset(s);
}

// PCM out, from guest memory to the voice; the last 4 bytes of a completed transfer are kept for
// the underrun fill.
int write_audio(AC97LinkState *s, AC97BusMasterRegs *r, int max, bool *stop)
{
    uint8_t tmpbuf[4096];
    uint32_t addr = r->bd.addr;
    int temp = std::min(r->picb << 1, max);
    int written = 0, to_copy = 0;
    if (temp <= 0) {
        *stop = true;
        return 0;
    }
    while (temp > 0) {
        to_copy = std::min(temp, static_cast<int>(sizeof tmpbuf));
        phys_mem_read(addr, tmpbuf, to_copy);
        int copied = AUD_write_out(s->voice_po, tmpbuf, to_copy);
        // A voice that takes nothing ends the walk for now. What it did take is already reflected
        // in addr, so the next call resumes at the first byte not yet played.
        if (copied <= 0) {
            *stop = true;
            break;
        }
        temp -= copied;
        addr += static_cast<uint32_t>(copied);
        written += copied;
    }
    if (temp <= 0) {
        // A final chunk shorter than one stereo frame has no whole sample to keep, so the fill
        // falls back to zeros.
        if (to_copy < 4)
            s->last_samp = 0;
        else
            memcpy(&s->last_samp, &tmpbuf[to_copy - 4], 4);
    }
    r->bd.addr = addr;
    return written;
}

// PCM in and microphone in, from the voice to guest memory.
int read_audio(AC97LinkState *s, AC97BusMasterRegs *r, int max, bool *stop)
{
    uint8_t tmpbuf[4096];
    uint32_t addr = r->bd.addr;
    int temp = std::min(r->picb << 1, max);
    int nread = 0;
    SoftVoiceIn *voice = engine_of(s, r) == AC97_MC_INDEX ? s->voice_mc : s->voice_pi;
    if (temp <= 0) {
        *stop = true;
        return 0;
    }
    while (temp > 0) {
        int to_copy = std::min(temp, static_cast<int>(sizeof tmpbuf));
        int acquired = AUD_read_in(voice, tmpbuf, to_copy);
        // An empty voice sets stop, which ends run_engine's loop with the descriptor still partly
        // filled.
        if (acquired <= 0) {
            *stop = true;
            break;
        }
        phys_mem_write(addr, tmpbuf, acquired);
        temp -= acquired;
        addr += static_cast<uint32_t>(acquired);
        nread += acquired;
    }
    r->bd.addr = addr;
    return nread;
}

// PCM out halted but running: the last sample (with BUP) or silence keeps the voice fed.
void write_bup(AC97LinkState *s, int elapsed)
{
    // Clearing bup_flag when the engine halts is what forces this rebuild, so a later halt does
    // not replay an older fill.
    if (!(s->bup_flag & BUP_SET)) {
        if (s->bup_flag & BUP_LAST) {
            for (size_t i = 0; i < sizeof s->silence; i += 4)
                memcpy(&s->silence[i], &s->last_samp, 4);
        } else {
            memset(s->silence, 0, sizeof s->silence);
        }
        s->bup_flag |= BUP_SET;
    }
    while (elapsed > 0) {
        int temp = std::min(elapsed, static_cast<int>(sizeof s->silence));
        while (temp > 0) {
            int copied = AUD_write_out(s->voice_po, s->silence, temp);
            // Once the voice is full the rest of the fill is abandoned; run_engine reports the
            // time as used anyway.
            if (copied <= 0)
                return;
            temp -= copied;
            elapsed -= copied;
        }
    }
}

// The descriptor walk with at most n bytes; returns the bytes it did not use. While the engine
// is halted the codec's time passes all the same: nothing is left for later.
int run_engine(AC97LinkState *s, int index, int elapsed)
{
    AC97BusMasterRegs *r = &s->bm_regs[index];
    if (r->sr & AC97_SR_DCH) {
        if ((r->cr & AC97_CR_RPBM) && index == AC97_PO_INDEX)
            write_bup(s, elapsed);
        return 0;
    }
    bool stop = false;
    // Runs while at least one whole 16-bit sample of budget remains; an odd leftover byte is
    // returned to the caller.
    while ((elapsed >> 1) && !stop) {
        if (!r->bd_valid)
            fetch_bd(r);
        // An empty descriptor. If it is the last valid one the engine halts; otherwise one step is
        // taken and the whole budget is returned unused, so the pace does not count it as moved.
        if (!r->picb) {
            if (r->civ == r->lvi) {
                r->sr |= AC97_SR_DCH;
                s->bup_flag = 0;
                break;
            }
            r->sr &= static_cast<uint16_t>(~AC97_SR_CELV);
            advance(r);
            return elapsed;
        }
        int temp = index == AC97_PO_INDEX ? write_audio(s, r, elapsed, &stop) : read_audio(s, r, elapsed, &stop);
        elapsed -= temp;
        // temp is in bytes and picb in samples: 904 bytes moved take 452 off picb.
        r->picb = static_cast<uint16_t>(r->picb - (temp >> 1));
        if (!r->picb) {
            // The new status is collected in a local and handed over in one call, so a descriptor
            // that both asks for an interrupt and ends the list produces a single update.
            uint32_t new_sr = r->sr & ~AC97_SR_CELV;
            if (r->bd.ctl_len & AC97_BD_IOC)
                new_sr |= AC97_SR_BCIS;
            // Running out at lvi halts the engine, and this descriptor's BUP flag decides what
            // write_bup plays until the guest extends the list.
            if (r->civ == r->lvi) {
                new_sr |= AC97_SR_LVBCI | AC97_SR_DCH | AC97_SR_CELV;
                stop = true;
                s->bup_flag = (r->bd.ctl_len & AC97_BD_BUP) ? BUP_LAST : 0;
            } else {
                advance(r);
            }
            update_sr(s, r, new_sr);
        }
    }
    return elapsed;
}

// A running engine brought up to the codec's time, so that its position reads as the hardware's
// would between two voice callbacks.
void catch_up(AC97LinkState *s, AC97BusMasterRegs *r)
{
    if (r->cr & AC97_CR_RPBM)
        ac97_transfer_audio(s, engine_of(s, r), INT_MAX);
}

template <int Size>
constexpr uint32_t all_ones()
{
    return Size == 4 ? 0xffffffffu : (1u << (8 * Size)) - 1;
}

// The handler receives the port but not the access width, so both window and width are template
// arguments. The register offset is relative to the base that ac97_map recorded.
template <int Bar, int Size>
uint32_t port_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<AC97LinkState *>(opaque);
    uint32_t index = port - s->base[Bar];
    return Bar == 0 ? ac97_nam_read(s, index, Size) : ac97_nabm_read(s, index, Size);
}

template <int Bar, int Size>
void port_write(void *opaque, uint32_t port, uint32_t val)
{
    auto *s = static_cast<AC97LinkState *>(opaque);
    uint32_t index = port - s->base[Bar];
    if (Bar == 0)
        ac97_nam_write(s, index, val, Size);
    else
        ac97_nabm_write(s, index, val, Size);
}

template <int Bar>
void ac97_map(PCIDevice *dev, int, uint64_t addr, uint64_t size, int)
{
    auto *s = odev_outer<AC97LinkState>(&dev->odev);
    auto a = static_cast<uint32_t>(addr), n = static_cast<uint32_t>(size);
    // The handlers subtract this base, so it has to follow the address given in each mapping call.
    s->base[Bar] = a;
    register_ioport_read(a, n, 1, port_read<Bar, 1>, s);
    register_ioport_read(a, n, 2, port_read<Bar, 2>, s);
    register_ioport_read(a, n, 4, port_read<Bar, 4>, s);
    register_ioport_write(a, n, 1, port_write<Bar, 1>, s);
    register_ioport_write(a, n, 2, port_write<Bar, 2>, s);
    register_ioport_write(a, n, 4, port_write<Bar, 4>, s);
}

// Each engine owns 16 bytes: offset 0x1b is engine 1, register 0xb. From 0x30 upwards lie the
// global registers, for which the result is null and callers must test it.
AC97BusMasterRegs *box(AC97LinkState *s, uint32_t index)
{
    return index < 0x30 ? &s->bm_regs[(index >> 4) & 3] : nullptr;
}

// ---- saved state ----

using namespace pcfield;

// The field's own spelling becomes its name in the state description, and nested members such as
// bd.addr work too. Renaming a member thus changes the name in the table.
#define BM_FIELD(kind, f) kind(#f, offsetof(AC97BusMasterRegs, f))

// The empty entry ends the list. The position within a buffer is saved through picb and bd.addr,
// so a loaded engine continues mid-descriptor.
const StateField ac97_bm_fields[] = {
    BM_FIELD(u32, bdbar), BM_FIELD(u8, civ), BM_FIELD(u8, lvi), BM_FIELD(u16, sr), BM_FIELD(u16, picb),
    BM_FIELD(u8, piv), BM_FIELD(u8, cr), BM_FIELD(u32, bd_valid), BM_FIELD(u32, bd.addr), BM_FIELD(u32, bd.ctl_len),
    {},
};

#undef BM_FIELD

const StateDescription vmstate_ac97_bm_regs = {
    .name = "ac97_bm_regs", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = ac97_bm_fields};

// Makes the 3-byte placeholder part of version 2 streams only; version 3 streams end after
// mixer_data.
bool is_version_2(void *, int version_id) { return version_id == 2; }

const StateField ac97_fields[] = {
    structs("dev", offsetof(AC97LinkState, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    u32("glob_cnt", offsetof(AC97LinkState, glob_cnt)),
    u32("glob_sta", offsetof(AC97LinkState, glob_sta)),
    u32("cas", offsetof(AC97LinkState, cas)),
    structs("bm_regs", offsetof(AC97LinkState, bm_regs), sizeof(AC97BusMasterRegs), AC97_LAST_INDEX,
            &vmstate_ac97_bm_regs),
    buffer("mixer_data", offsetof(AC97LinkState, mixer_data), 256),
    // Version 2 streams end with the three engines' voice activity, which the engines' run bits
    // now give.
    {.name = "unused", .offset = 0, .size = 3, .type = &vmstate_info_unused_buffer, .flags = FIELD_BUFFER,
     .exists = is_version_2},
    {},
};

// Voices, timers and the underrun fill are not in the stream and are rebuilt here. A set run bit
// makes a voice active.
int ac97_post_load(void *opaque, int)
{
    auto *s = static_cast<AC97LinkState *>(opaque);
    uint8_t active[AC97_LAST_INDEX];
    for (int i = 0; i < AC97_LAST_INDEX; i++)
        active[i] = (s->bm_regs[i].cr & AC97_CR_RPBM) != 0;
    reset_voices(s, active);
    s->bup_flag = 0;
    s->last_samp = 0;
    // This comes after reset_voices, because opening a voice restarts the clock against which the
    // timer is armed.
    for (int i = 0; i < AC97_LAST_INDEX; i++)
        arm_buffer_end(s, i);
    return 0;
}

// ---- the PCI function ----

int ac97_init(PCIDevice *dev)
{
    auto *s = odev_outer<AC97LinkState>(&dev->odev);
    uint8_t *c = dev->config;
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, 0x2415);
    pci_set_word(c + PCI_COMMAND, 0x0000);
    pci_set_word(c + PCI_STATUS, 0x0280);
    c[PCI_REVISION_ID] = 0x01;
    c[PCI_CLASS_PROG] = 0x00;
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0401);
    c[PCI_HEADER_TYPE] = 0x00;
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x0000);
    c[PCI_INTERRUPT_LINE] = 0x00;
    c[PCI_INTERRUPT_PIN] = 0x01;
    // BAR 0 is the mixer and BAR 1 the bus master; the template arguments must agree with these
    // numbers.
    pci_declare_bar(dev, 0, 1024, PCI_BAR_SPACE_IO, ac97_map<0>);
    pci_declare_bar(dev, 1, 256, PCI_BAR_SPACE_IO, ac97_map<1>);
    // The timers and the sound card have to exist before ac97_on_reset runs below, since the reset
    // cancels the timers and opens voices on the card.
    s->buffer_end[AC97_PI_INDEX] = timer_alloc(vm_clock, buffer_end_due<AC97_PI_INDEX>, s);
    s->buffer_end[AC97_PO_INDEX] = timer_alloc(vm_clock, buffer_end_due<AC97_PO_INDEX>, s);
    s->buffer_end[AC97_MC_INDEX] = timer_alloc(vm_clock, buffer_end_due<AC97_MC_INDEX>, s);
    reset_handler_add(ac97_on_reset, s);
    AUD_register_soundcard("ac97", &s->card);
    ac97_on_reset(s);
    return 0;
}

int ac97_exit(PCIDevice *dev)
{
    auto *s = odev_outer<AC97LinkState>(&dev->odev);
    // Teardown reverses the setup: the reset handler goes first, and voices are closed before the
    // card they were opened on is unregistered.
    reset_handler_remove(ac97_on_reset, s);
    for (int i = 0; i < AC97_LAST_INDEX; i++) {
        open_voice(s, i, 0);
        timer_cancel(s->buffer_end[i]);
        timer_release(s->buffer_end[i]);
    }
    AUD_unregister_soundcard(&s->card);
    return 0;
}

PCIDeviceKind ac97_kind = {
    .odev = {.name = "AC97", .desc = "Intel 82801AA AC97 Audio", .size = sizeof(AC97LinkState),
             .vmsd = &vmstate_ac97},
    .pci_init = ac97_init,
    .pci_exit = ac97_exit,
};

void ac97_register() { pci_register_kind(&ac97_kind); }

// The constructor attribute runs this while the program is being loaded, before main, so it does
// no more than hand ac97_register to the module system.
__attribute__((constructor)) void ac97_module() { module_init_add(ac97_register, MODULE_INIT_DEVICE); }

}  // namespace

// Streams of versions 2 and 3 are accepted. The post-load hook runs once the fields are in place,
// as it needs the loaded rates and run bits.
const StateDescription vmstate_ac97 = {
    .name = "ac97", .version_id = 3, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .post_load = ac97_post_load, .fields = ac97_fields};

// Any mixer access, of whatever width, releases the semaphore that a read of AC97_CAS takes.
// Registers are 16 bits wide, so other widths read as all ones.
uint32_t ac97_nam_read(AC97LinkState *s, uint32_t index, int size)
{
    s->cas = 0;
    if (size != 2)
        return size == 1 ? 0xff : 0xffffffffu;
    return mixer_load(s, index);
}

void ac97_nam_write(AC97LinkState *s, uint32_t index, uint32_t val, int size)
{
    s->cas = 0;
    if (size != 2)
        return;
    auto v = static_cast<uint16_t>(val);
    // Taken before the switch, so a rate write is judged by the variable-rate bits already in
    // force.
    uint16_t eacs = mixer_load(s, AC97_Extended_Audio_Ctrl_Stat);
    switch (index) {
    case AC97_Reset: mixer_reset(s); break;
    case AC97_Powerdown_Ctrl_Stat:
        // The low four bits are status and keep their value: with 0x000f stored, writing 0x1234
        // leaves 0x123f.
        mixer_store(s, index, static_cast<uint16_t>((v & ~0xf) | (mixer_load(s, index) & 0xf)));
        break;
    case AC97_Vendor_ID1:
    case AC97_Vendor_ID2:
    case AC97_Extended_Audio_ID: break;  // read-only
    case AC97_Extended_Audio_Ctrl_Stat:
        // Turning variable rate off pins both PCM rates to 48000 Hz, in the registers as well as
        // in the voices. The microphone has its own bit and is handled separately below.
        if (!(v & EACS_VRA)) {
            mixer_store(s, AC97_PCM_Front_DAC_Rate, 0xbb80);
            mixer_store(s, AC97_PCM_LR_ADC_Rate, 0xbb80);
            open_voice(s, AC97_PI_INDEX, 48000);
            open_voice(s, AC97_PO_INDEX, 48000);
        }
        if (!(v & EACS_VRM)) {
            mixer_store(s, AC97_MIC_ADC_Rate, 0xbb80);
            open_voice(s, AC97_MC_INDEX, 48000);
        }
        mixer_store(s, index, v);
        break;
    case AC97_PCM_Front_DAC_Rate:
    case AC97_PCM_LR_ADC_Rate:
        // Without variable rate the write is ignored and the register keeps reading 48000. With
        // it, a written 0 closes the voice.
        if (eacs & EACS_VRA) {
            mixer_store(s, index, v);
            open_voice(s, index == AC97_PCM_Front_DAC_Rate ? AC97_PO_INDEX : AC97_PI_INDEX, v);
        }
        break;
    case AC97_MIC_ADC_Rate:
        if (eacs & EACS_VRM) {
            mixer_store(s, index, v);
            open_voice(s, AC97_MC_INDEX, v);
        }
        break;
    default: mixer_store(s, index, v); break;
    }
}

uint32_t ac97_nabm_read(AC97LinkState *s, uint32_t index, int size)
{
    AC97BusMasterRegs *r = box(s, index);
    uint32_t reg = index & 0xf;
    if (r)
        catch_up(s, r);
    if (size == 1) {
        if (index == AC97_CAS) {
            // Test and set: the first reader gets 0 and owns the codec, and later readers get 1
            // until a mixer access clears it.
            uint32_t v = s->cas;
            s->cas = 1;
            return v;
        }
        if (r) {
            switch (reg) {
            case AC97_CIV: return r->civ;
            case AC97_LVI: return r->lvi;
            case AC97_PIV: return r->piv;
            case AC97_CR: return r->cr;
            case AC97_SR: return r->sr & 0xff;
            default: break;
            }
        }
        return 0xff;
    }
    if (size == 2) {
        if (r && reg == AC97_SR)
            return r->sr;
        if (r && reg == AC97_PICB)
            return r->picb;
        return 0xffff;
    }
    if (r) {
        switch (reg) {
        case AC97_BDBAR: return r->bdbar;
        // One dword covers three registers: civ 3, lvi 31 and sr 1 read as 0x00011f03.
        case AC97_CIV: return r->civ | r->lvi << 8 | static_cast<uint32_t>(r->sr) << 16;
        case AC97_PICB: return r->picb | r->piv << 16 | static_cast<uint32_t>(r->cr) << 24;
        default: break;
        }
    }
    if (index == AC97_GLOB_CNT)
        return s->glob_cnt;
    // The codec-ready bit is added on reading and never needs to be stored in glob_sta.
    if (index == AC97_GLOB_STA)
        return s->glob_sta | GS_S0CR;
    return 0xffffffffu;
}

void ac97_nabm_write(AC97LinkState *s, uint32_t index, uint32_t val, int size)
{
    AC97BusMasterRegs *r = box(s, index);
    uint32_t reg = index & 0xf;
    if (size == 1 && r && reg == AC97_LVI) {
        // A running engine that had used up its list is restarted by a new last index: it leaves
        // the halted state and loads the next descriptor, with no write to the control register
        // needed.
        if ((r->cr & AC97_CR_RPBM) && (r->sr & AC97_SR_DCH)) {
            r->sr &= static_cast<uint16_t>(~(AC97_SR_DCH | AC97_SR_CELV));
            advance(r);
        }
        r->lvi = static_cast<uint8_t>((val & 0xff) % 32);
        arm_buffer_end(s, engine_of(s, r));
    } else if (size == 1 && r && reg == AC97_CR) {
        val &= 0xff;
        // A reset request takes precedence, and the other bits written with it are ignored.
        if (val & AC97_CR_RR) {
            reset_bm_regs(s, r);
        } else {
            bool was_running = r->cr & AC97_CR_RPBM;
            r->cr = static_cast<uint8_t>(val & CR_VALID_MASK);
            // The clock restarts only on the change from stopped to running, so rewriting the
            // enables of a running engine keeps its pace.
            if (r->cr & AC97_CR_RPBM && !was_running)
                frame_clock_restart(&s->pace[engine_of(s, r)]);
            if (!(r->cr & AC97_CR_RPBM)) {
                voice_set_active(s, engine_of(s, r), 0);
                r->sr |= AC97_SR_DCH;
            } else {
                advance(r);
                r->sr &= static_cast<uint16_t>(~AC97_SR_DCH);
                voice_set_active(s, engine_of(s, r), 1);
            }
            arm_buffer_end(s, engine_of(s, r));
        }
    } else if (size <= 2 && r && reg == AC97_SR) {
        val &= size == 1 ? 0xff : 0xffff;
        // Interrupt causes are written with 1 to clear and the halted bits cannot be written, so
        // both groups are masked out before the OR. A byte write reaches the low eight bits only.
        r->sr |= static_cast<uint16_t>(val & ~(SR_RO_MASK | SR_WCLEAR_MASK));
        update_sr(s, r, r->sr & ~(val & SR_WCLEAR_MASK));
    } else if (size == 4 && r && reg == AC97_BDBAR) {
        r->bdbar = val & ~3u;
    } else if (size == 4 && index == AC97_GLOB_CNT) {
        // A cold or warm reset request changes nothing.
        if (!(val & (GC_WR | GC_CR)))
            s->glob_cnt = val & GC_VALID_MASK;
    } else if (size == 4 && index == AC97_GLOB_STA) {
        // This works out as 0x30000. Writing 0x10001 clears bit 0, sets bit 16 and clears bit 17.
        uint32_t writable = ~(GS_WCLEAR_MASK | GS_RO_MASK) & GS_VALID_MASK;  // MD3 and AD3
        s->glob_sta &= ~(val & GS_WCLEAR_MASK) & ~writable;
        s->glob_sta |= val & writable;
    }
}

// The caller's elapsed is what the voice can take or supply, the clock's figure is what the codec
// would have used by now, and the smaller wins. Bytes run_engine returns unused are left out of
// moved, so they stay due for the next call.
void ac97_transfer_audio(AC97LinkState *s, int index, int elapsed)
{
    int n = std::min(elapsed, frame_clock_due(&s->pace[index], engine_rate(s, index), FRAME_BYTES));
    s->pace[index].moved += static_cast<uint64_t>(n - run_engine(s, index, n));
    arm_buffer_end(s, index);
}

int ac97_soundhw_init(void *bus)
{
    // The name must match the one in ac97_kind, and bus must really be a PCIBusState pointer, as
    // the cast is unchecked.
    pci_new_device_init(static_cast<PCIBusState *>(bus), -1, "AC97");
    return 0;
}
