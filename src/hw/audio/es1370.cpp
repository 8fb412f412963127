// The ES1370's registers, its voices and the circular-buffer transfer, and its saved state.
#include "hw/audio/es1370.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "core/module.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

namespace {

// The divisor field of ctl, bits 16 to 28, which sets the rate that DAC2 and the ADC share.
constexpr uint32_t CTL_PCLKDIV = 0x1fff0000, CTL_SH_PCLKDIV = 16;
constexpr uint32_t CTL_WTSRSEL = 0x00003000, CTL_SH_WTSRSEL = 12;
// Summary bit of the status register, kept by update_status: set exactly while one of the
// STAT_CHANNELS bits is set.
constexpr uint32_t STAT_INTR = 0x80000000;
constexpr uint32_t STAT_CHANNELS = 0x7;
constexpr int PCI_MIN_GNT = 0x3e, PCI_MAX_LAT = 0x3f;

constexpr int dac1_samplerate[] = {5512, 11025, 22050, 44100};

// Per channel: enable bit in ctl, pause bit in sctl (none for the ADC), interrupt enable, format
// field, loop-select bit, status bit.
struct ChannelBits {
    uint32_t ctl_en;
    uint32_t sctl_pause;
    uint32_t sctl_inten;
    // Shifted down by sctl_sh_fmt this gives 0 to 3: bit 0 selects stereo, bit 1 selects 16-bit
    // samples.
    uint32_t sctl_fmt;
    uint32_t sctl_sh_fmt;
    uint32_t sctl_loopsel;
    uint32_t stat_int;
    const char *voice_name;
};

// Rows are indexed by ES1370_DAC1, ES1370_DAC2 and ES1370_ADC, the same numbers frame_channel
// returns, so their order must not change. The ADC's zero pause mask makes every pause test come
// out as not paused.
constexpr ChannelBits channel_bits[ES1370_NB_CHANNELS] = {
    {0x40, 0x0800, 0x100, 0x03, 0, 0x2000, 0x4, "es1370.dac1"},
    {0x20, 0x1000, 0x200, 0x0c, 2, 0x4000, 0x2, "es1370.dac2"},
    {0x10, 0x0000, 0x400, 0x30, 4, 0x8000, 0x1, "es1370.adc"},
};

// DAC1 picks one of four fixed rates. The other two channels divide 1411200 by the field plus 2,
// so a field of 30 gives 1411200 / 32 = 44100, and a field of 0 still divides by 2.
uint32_t channel_freq(int chan, uint32_t ctl)
{
    if (chan == ES1370_DAC1)
        return static_cast<uint32_t>(dac1_samplerate[(ctl & CTL_WTSRSEL) >> CTL_SH_WTSRSEL]);
    return 1411200 / (((ctl & CTL_PCLKDIV) >> CTL_SH_PCLKDIV) + 2);
}

// Stores the status and drives the interrupt line from the same channel bits, so the two cannot
// disagree. For example 0x64 has channel bit 0x4 set, is stored as 0x80000064 and raises the line.
void update_status(ES1370State *s, uint32_t new_status)
{
    uint32_t level = new_status & STAT_CHANNELS;
    s->status = level ? new_status | STAT_INTR : new_status & ~STAT_INTR;
    irq_set_level(s->dev.intx[0], level != 0);
}

bool channel_running(const ES1370State *s, int i)
{
    return (s->ctl & channel_bits[i].ctl_en) && !(s->sctl & channel_bits[i].sctl_pause);
}

bool channel_has_voice(const ES1370State *s, int i)
{
    // The ADC has to be singled out before indexing, because dac_voice has just two entries and
    // the ADC's index is 2.
    return i == ES1370_ADC ? s->adc_voice != nullptr : s->dac_voice[i] != nullptr;
}

uint32_t frame_bytes(const ES1370Channel *d) { return 1u << d->shift; }

// Arms the channel's timer for the moment its converter will have used the rest of the current
// sample count. Data the host voice had no room for is left to the voice's callbacks.
void arm_count_end(ES1370State *s, int i)
{
    // The high half of scount is one less than the frames left: a value of 99 with shift 2 asks
    // for the time at which 400 more bytes are used.
    const ES1370Channel *d = &s->chan[i];
    if (!channel_running(s, i) || !channel_has_voice(s, i))
        timer_cancel(s->count_end[i]);
    else
        frame_clock_arm(&s->pace[i], s->count_end[i], channel_freq(i, s->ctl), frame_bytes(d),
                        uint64_t((d->scount >> 16) + 1) << d->shift);
}

// A timer callback receives just the state pointer, so the channel number is compiled into each
// instance. INT_MAX stands for unlimited room, which leaves the frame clock as the limit on what
// is requested.
template <int Chan>
void count_end_due(void *opaque)
{
    es1370_run_channel(static_cast<ES1370State *>(opaque), Chan, INT_MAX);
}

void dac1_callback(void *opaque, int free) { es1370_run_channel(static_cast<ES1370State *>(opaque), 0, free); }
void dac2_callback(void *opaque, int free) { es1370_run_channel(static_cast<ES1370State *>(opaque), 1, free); }
void adc_callback(void *opaque, int avail) { es1370_run_channel(static_cast<ES1370State *>(opaque), 2, avail); }

// Clearing the pointers makes channel_has_voice false, so es1370_run_channel and arm_count_end
// treat the channel as idle until update_voices opens a voice again.
void close_voices(ES1370State *s)
{
    for (int i = 0; i < 2; i++) {
        AUD_close_out(&s->card, s->dac_voice[i]);
        s->dac_voice[i] = nullptr;
    }
    AUD_close_in(&s->card, s->adc_voice);
    s->adc_voice = nullptr;
}

void es1370_reset(void *opaque)
{
    auto *s = static_cast<ES1370State *>(opaque);
    s->ctl = 1;
    // None of the three channel bits is set in this value, which agrees with the interrupt line
    // being lowered at the end.
    s->status = 0x60;
    s->mempage = 0;
    s->codec = 0;
    s->sctl = 0;
    for (ES1370Channel &d : s->chan) {
        d.scount = 0;
        d.leftover = 0;
    }
    for (int i = 0; i < ES1370_NB_CHANNELS; i++) {
        frame_clock_restart(&s->pace[i]);
        timer_cancel(s->count_end[i]);
    }
    close_voices(s);
    irq_lower(s->dev.intx[0]);
}

// A channel whose interrupt enable goes from 1 to 0 drops its status bit.
void maybe_lower_irq(ES1370State *s, uint32_t sctl)
{
    // Compares the new sctl with the stored one, so it must run before update_voices overwrites
    // s->sctl. Going from 0x100 to 0, for instance, drops DAC1's status bit 0x4.
    uint32_t new_status = s->status;
    for (const ChannelBits &b : channel_bits)
        if (!(sctl & b.sctl_inten) && (s->sctl & b.sctl_inten))
            new_status &= ~b.stat_int;
    if (new_status != s->status)
        update_status(s, new_status);
}

// Applies new ctl and sctl values by their differences from the stored ones: a changed format or
// rate reopens the voice, a changed enable or pause bit switches it on or off. Register writes to
// either value go through here, and so does loading saved state.
void update_voices(ES1370State *s, uint32_t ctl, uint32_t sctl)
{
    for (int i = 0; i < ES1370_NB_CHANNELS; i++) {
        ES1370Channel *d = &s->chan[i];
        const ChannelBits &b = channel_bits[i];
        uint32_t new_fmt = (sctl & b.sctl_fmt) >> b.sctl_sh_fmt;
        uint32_t old_fmt = (s->sctl & b.sctl_fmt) >> b.sctl_sh_fmt;
        uint32_t old_freq = channel_freq(i, s->ctl), new_freq = channel_freq(i, ctl);
        if (old_fmt != new_fmt || old_freq != new_freq) {
            // Stereo and 16-bit each double the frame: format 3 gives shift 2 (4 bytes), formats 1
            // and 2 give shift 1, format 0 gives shift 0.
            d->shift = (new_fmt & 1) + (new_fmt >> 1);
            // The bytes counted so far were measured at the old rate and frame size, so the clock
            // cannot carry on from them.
            frame_clock_restart(&s->pace[i]);
            if (new_freq) {
                AudioSettings as = {static_cast<int>(new_freq), 1 << (new_fmt & 1),
                                    (new_fmt & 2) ? AUD_FMT_S16 : AUD_FMT_U8, 0};
                if (i == ES1370_ADC)
                    s->adc_voice = AUD_open_in(&s->card, s->adc_voice, b.voice_name, s, adc_callback, &as);
                else
                    s->dac_voice[i] = AUD_open_out(&s->card, s->dac_voice[i], b.voice_name, s,
                                                   i ? dac2_callback : dac1_callback, &as);
            }
        }
        // The exclusive or picks out bits that change, so rewriting a register with the same value
        // neither restarts the clock nor touches the voice.
        if (((ctl ^ s->ctl) & b.ctl_en) || ((sctl ^ s->sctl) & b.sctl_pause)) {
            int on = (ctl & b.ctl_en) && !(sctl & b.sctl_pause);
            // Time spent stopped must not count as samples used, so the clock starts from the
            // moment the channel runs.
            if (on)
                frame_clock_restart(&s->pace[i]);
            if (i == ES1370_ADC)
                AUD_activate_in(s->adc_voice, on);
            else
                AUD_activate_out(s->dac_voice[i], on);
        }
    }
    // Stored only after the loop, which needs the old values for each channel, and before the
    // timers are armed, since arm_count_end reads the running state and rate from s.
    s->ctl = ctl;
    s->sctl = sctl;
    for (int i = 0; i < ES1370_NB_CHANNELS; i++)
        arm_count_end(s, i);
}

// The channel a frame register belongs to (DAC1, DAC2, ADC by their address), or -1.
int frame_channel(uint32_t addr, uint32_t reg_dac1, uint32_t reg_dac2, uint32_t reg_adc)
{
    return addr == reg_dac1 ? 0 : addr == reg_dac2 ? 1 : addr == reg_adc ? 2 : -1;
}

int scount_channel(uint32_t addr)
{
    return frame_channel(addr, ES1370_REG_DAC1_SCOUNT, ES1370_REG_DAC2_SCOUNT, ES1370_REG_ADC_SCOUNT);
}

int framecnt_channel(uint32_t addr)
{
    return frame_channel(addr, ES1370_REG_DAC1_FRAMECNT, ES1370_REG_DAC2_FRAMECNT, ES1370_REG_ADC_FRAMECNT);
}

int frameadr_channel(uint32_t addr)
{
    return frame_channel(addr, ES1370_REG_DAC1_FRAMEADR, ES1370_REG_DAC2_FRAMEADR, ES1370_REG_ADC_FRAMEADR);
}

// Offsets 0x30 to 0x3f are a window selected by the memory page: with page 0xc, offset 0x34
// becomes 0xc34, DAC1's frame count. Other offsets ignore the page.
uint32_t fixup(const ES1370State *s, uint32_t addr)
{
    addr &= 0xff;
    if (addr >= 0x30 && addr <= 0x3f)
        addr |= s->mempage << 8;
    return addr;
}

// Moves up to max bytes between the channel's buffer and its voice; returns the bytes moved, and
// sets *completed when the sample count completed.
int transfer_audio(ES1370State *s, int index, int max, bool *completed)
{
    ES1370Channel *d = &s->chan[index];
    uint8_t tmpbuf[4096];
    // The low half is the reload value for the count, the high half what is left of the current
    // one. Both are stored minus one.
    int sc = static_cast<int>(d->scount & 0xffff);
    int csc = static_cast<int>(d->scount >> 16);
    int csc_bytes = (csc + 1) << d->shift;
    int cnt = static_cast<int>(d->frame_cnt >> 16);
    int size = static_cast<int>(d->frame_cnt & 0xffff);
    // A current word written past the buffer's end restarts at its beginning, as it would after
    // running past the end.
    if (cnt > size)
        cnt = 0;
    int left = ((size - cnt + 1) << 2) + static_cast<int>(d->leftover);
    // The smallest limit wins, so one call never runs past the end of a sample count. With max
    // 4000, left 1024 and csc_bytes 400, it moves at most 400 bytes.
    int temp = std::min({max, left, csc_bytes});
    uint32_t addr = d->frame_addr + (static_cast<uint32_t>(cnt) << 2) + d->leftover;
    int transferred = 0;
    while (temp > 0) {
        int to_copy = std::min(temp, static_cast<int>(sizeof tmpbuf));
        int moved;
        if (index == ES1370_ADC) {
            moved = AUD_read_in(s->adc_voice, tmpbuf, to_copy);
            if (moved > 0)
                phys_mem_write(addr, tmpbuf, moved);
        } else {
            phys_mem_read(addr, tmpbuf, to_copy);
            moved = AUD_write_out(s->dac_voice[index], tmpbuf, to_copy);
        }
        // The voice may take or give less than asked. The position then advances by what was
        // really moved, and the rest waits for a later call.
        if (moved <= 0)
            break;
        temp -= moved;
        addr += static_cast<uint32_t>(moved);
        transferred += moved;
    }
    // The count is complete only when all of its remaining bytes moved. The low half is then
    // copied to the high half to begin the next count.
    bool irq = csc_bytes == transferred;
    if (irq)
        d->scount = static_cast<uint32_t>(sc | sc << 16);
    else
        d->scount = static_cast<uint32_t>(sc) | static_cast<uint32_t>((csc_bytes - transferred - 1) >> d->shift) << 16;
    // Whole words advance the position and the remainder goes to leftover: 6 bytes moved with 3
    // left over make 9, which is 2 words and a new leftover of 1.
    cnt += (transferred + static_cast<int>(d->leftover)) >> 2;
    if (s->sctl & channel_bits[index].sctl_loopsel) {
        AUD_log("es1370: warning", "non looping mode\n");
    } else {
        d->frame_cnt = static_cast<uint32_t>(size);
        // A position past the last word leaves the high half zero, which wraps to the start of the
        // buffer. With size 255, word 255 is kept and 256 becomes 0.
        if (cnt <= size)
            d->frame_cnt |= static_cast<uint32_t>(cnt) << 16;
    }
    d->leftover = static_cast<uint32_t>(transferred + static_cast<int>(d->leftover)) & 3;
    *completed = irq;
    return transferred;
}

// A running channel brought up to its converter's time, so that its position reads as the
// hardware's would between two voice callbacks.
void catch_up(ES1370State *s, uint32_t addr)
{
    // Masking the low two bits lets byte and word reads of a count register catch up as well. The
    // address must already have been through fixup, or the paged frame counts would not match.
    int i = scount_channel(addr & ~3u);
    if (i < 0)
        i = framecnt_channel(addr & ~3u);
    if (i >= 0)
        es1370_run_channel(s, i, INT_MAX);
}

// The handler signature carries no access size, so each width gets its own instance that passes it
// on.
template <int Size>
uint32_t port_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<ES1370State *>(opaque);
    return es1370_read(s, port & 0xff, Size);  // the BAR is 256 bytes, so aligned
}

template <int Size>
void port_write(void *opaque, uint32_t port, uint32_t val)
{
    auto *s = static_cast<ES1370State *>(opaque);
    es1370_write(s, port & 0xff, val, Size);
}

void es1370_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    // The PCI layer hands over the embedded device. The port handlers are registered with the
    // enclosing state, which is the type they cast their pointer to.
    auto *s = odev_outer<ES1370State>(&dev->odev);
    auto a = static_cast<uint32_t>(addr);
    register_ioport_write(a, 256, 1, port_write<1>, s);
    register_ioport_write(a, 256, 2, port_write<2>, s);
    register_ioport_write(a, 256, 4, port_write<4>, s);
    register_ioport_read(a, 256, 1, port_read<1>, s);
    register_ioport_read(a, 256, 2, port_read<2>, s);
    register_ioport_read(a, 256, 4, port_read<4>, s);
}

// ---- saved state ----

using namespace pcfield;

// Derives both the saved name and the offset from the member, so renaming a member also changes
// the name given to the field table.
#define CHAN_FIELD(f) u32(#f, offsetof(ES1370Channel, f))

const StateField es1370_channel_fields[] = {
    CHAN_FIELD(shift), CHAN_FIELD(leftover), CHAN_FIELD(scount), CHAN_FIELD(frame_addr), CHAN_FIELD(frame_cnt), {},
};

#undef CHAN_FIELD

const StateDescription vmstate_es1370_channel = {
    .name = "es1370_channel", .version_id = 2, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .fields = es1370_channel_fields};

#define ES_FIELD(f) u32(#f, offsetof(ES1370State, f))

// Voices, frame clocks and timers are not listed. After a load, es1370_post_load goes through
// update_voices to set them up from the registers.
const StateField es1370_fields[] = {
    structs("dev", offsetof(ES1370State, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    structs("chan", offsetof(ES1370State, chan), sizeof(ES1370Channel), ES1370_NB_CHANNELS,
            &vmstate_es1370_channel),
    ES_FIELD(ctl), ES_FIELD(status), ES_FIELD(mempage), ES_FIELD(codec), ES_FIELD(sctl),
    {},
};

#undef ES_FIELD

// A shift past 16-bit stereo or a leftover of a whole word cannot come from the registers and
// would move the transfer's addresses; such a stream is refused.
int es1370_post_load(void *opaque, int)
{
    auto *s = static_cast<ES1370State *>(opaque);
    for (const ES1370Channel &d : s->chan)
        if (d.shift > 2 || d.leftover > 3)
            return -EINVAL;
    // Everything is checked before this point, so a refused stream leaves the voices alone.
    close_voices(s);
    uint32_t ctl = s->ctl, sctl = s->sctl;
    // update_voices acts on differences. With the stored registers zeroed, each enable bit in the
    // saved values counts as newly set, so its clock restarts and its voice is activated.
    s->ctl = 0;
    s->sctl = 0;
    update_voices(s, ctl, sctl);
    return 0;
}

// ---- the PCI function ----

int es1370_init(PCIDevice *dev)
{
    auto *s = odev_outer<ES1370State>(&dev->odev);
    uint8_t *c = dev->config;
    pci_set_word(c + PCI_VENDOR_ID, 0x1274);
    pci_set_word(c + PCI_DEVICE_ID, 0x5000);
    c[PCI_STATUS + 1] = 0x04;  // DEVSEL timing: slow
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0401);
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x4942);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x4c4c);
    // Pin 1 is INTA, matching the intx[0] line that update_status drives.
    c[PCI_INTERRUPT_PIN] = 1;
    c[PCI_MIN_GNT] = 0x0c;
    c[PCI_MAX_LAT] = 0x80;
    pci_declare_bar(dev, 0, 256, PCI_BAR_SPACE_IO, es1370_map);
    // The timers and the sound card must exist before es1370_reset is called below, because it
    // cancels the timers and closes voices on the card.
    s->count_end[ES1370_DAC1] = timer_alloc(vm_clock, count_end_due<ES1370_DAC1>, s);
    s->count_end[ES1370_DAC2] = timer_alloc(vm_clock, count_end_due<ES1370_DAC2>, s);
    s->count_end[ES1370_ADC] = timer_alloc(vm_clock, count_end_due<ES1370_ADC>, s);
    reset_handler_add(es1370_reset, s);
    AUD_register_soundcard("es1370", &s->card);
    es1370_reset(s);
    return 0;
}

int es1370_exit(PCIDevice *dev)
{
    auto *s = odev_outer<ES1370State>(&dev->odev);
    // Teardown runs in dependency order: no reset can arrive once the handler is gone, voices
    // close while their card is still registered, and each timer is cancelled before it is
    // released.
    reset_handler_remove(es1370_reset, s);
    close_voices(s);
    for (ClockTimer *t : s->count_end) {
        timer_cancel(t);
        timer_release(t);
    }
    AUD_unregister_soundcard(&s->card);
    return 0;
}

// The size covers the whole ES1370State and not just the PCIDevice in it, since the callbacks
// reach the outer structure through odev_outer.
PCIDeviceKind es1370_kind = {
    .odev = {.name = "ES1370", .desc = "ENSONIQ AudioPCI ES1370", .size = sizeof(ES1370State),
             .vmsd = &vmstate_es1370},
    .pci_init = es1370_init,
    .pci_exit = es1370_exit,
};

void es1370_register() { pci_register_kind(&es1370_kind); }

// Runs before main and merely queues the registration, which happens when the device modules are
// initialised.
__attribute__((constructor)) void es1370_module() { module_init_add(es1370_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_es1370 = {
    .name = "es1370", .version_id = 2, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .post_load = es1370_post_load, .fields = es1370_fields};

uint32_t es1370_read(ES1370State *s, uint32_t addr, int size)
{
    // The order matters: catch_up and the comparisons below expect the paged address, and catching
    // up first makes the counts and status returned below current.
    addr = fixup(s, addr);
    catch_up(s, addr);
    if (size == 1) {
        if (addr == 0x1b)
            return 5;  // legacy
        if (addr == ES1370_REG_MEMPAGE)
            return s->mempage & 0xff;
        // Shifts the addressed byte down to bits 0 to 7: offset 2 gives a shift of 16 and returns
        // bits 16 to 23.
        if (addr <= ES1370_REG_CONTROL + 3)
            return (s->ctl >> ((addr - ES1370_REG_CONTROL) << 3)) & 0xff;
        if (addr >= ES1370_REG_STATUS && addr <= ES1370_REG_STATUS + 3)
            return (s->status >> ((addr - ES1370_REG_STATUS) << 3)) & 0xff;
        return 0xff;
    }
    if (size == 2) {
        // A word read at a sample count register plus 2 returns the current count, so 0x26 reads
        // DAC1's.
        if (int i = scount_channel(addr - 2); i >= 0 && (addr & 3) == 2)
            return s->chan[i].scount >> 16;
        if (int i = framecnt_channel(addr); i >= 0)
            return s->chan[i].frame_cnt & 0xffff;
        if (int i = framecnt_channel(addr - 2); i >= 0 && (addr & 3) == 2)
            return s->chan[i].frame_cnt >> 16;
        return 0xffff;
    }
    switch (addr) {
    case ES1370_REG_CONTROL: return s->ctl;
    case ES1370_REG_STATUS: return s->status;
    case ES1370_REG_MEMPAGE: return s->mempage;
    case ES1370_REG_CODEC: return s->codec;
    case ES1370_REG_SERIAL_CONTROL: return s->sctl;
    default: break;
    }
    if (int i = scount_channel(addr); i >= 0)
        return s->chan[i].scount;
    if (int i = framecnt_channel(addr); i >= 0)
        return s->chan[i].frame_cnt;
    if (int i = frameadr_channel(addr); i >= 0)
        return s->chan[i].frame_addr;
    return 0xffffffffu;
}

// Narrow writes to ctl and sctl are merged into the stored value and passed on as a full register,
// so update_voices sees one kind of change. Status has no case at any width, so writes to it are
// dropped.
void es1370_write(ES1370State *s, uint32_t addr, uint32_t val, int size)
{
    addr = fixup(s, addr);
    if (size == 1) {
        val &= 0xff;
        if (addr <= ES1370_REG_CONTROL + 3) {
            uint32_t shift = (addr - ES1370_REG_CONTROL) << 3;
            update_voices(s, (s->ctl & ~(0xffu << shift)) | val << shift, s->sctl);
        } else if (addr == ES1370_REG_MEMPAGE) {
            s->mempage = val;
        } else if (addr >= ES1370_REG_SERIAL_CONTROL && addr <= ES1370_REG_SERIAL_CONTROL + 3) {
            uint32_t shift = (addr - ES1370_REG_SERIAL_CONTROL) << 3;
            uint32_t sctl = (s->sctl & ~(0xffu << shift)) | val << shift;
            // Has to come before update_voices, which replaces the old sctl this compares against.
            maybe_lower_irq(s, sctl);
            update_voices(s, s->ctl, sctl);
        }
        return;
    }
    if (size == 2) {
        val &= 0xffff;
        if (addr == ES1370_REG_CODEC)
            s->codec = val;
        else if (addr == ES1370_REG_CONTROL)
            update_voices(s, (s->ctl & 0xffff0000) | val, s->sctl);
        else if (addr == ES1370_REG_CONTROL + 2)
            update_voices(s, (s->ctl & 0xffff) | val << 16, s->sctl);
        else if (int i = scount_channel(addr); i >= 0)
            s->chan[i].scount = (s->chan[i].scount & ~0xffffu) | val;
        return;
    }
    switch (addr) {
    case ES1370_REG_CONTROL: update_voices(s, val, s->sctl); return;
    case ES1370_REG_MEMPAGE: s->mempage = val & 0xf; return;
    case ES1370_REG_SERIAL_CONTROL:
        maybe_lower_irq(s, val);
        update_voices(s, s->ctl, val);
        return;
    default: break;
    }
    if (int i = scount_channel(addr); i >= 0) {
        // Replaces the reload value alone. The count in progress keeps its high half, and the new
        // value is taken up when that count completes.
        s->chan[i].scount = (val & 0xffff) | (s->chan[i].scount & ~0xffffu);
    } else if (int i = frameadr_channel(addr); i >= 0) {
        s->chan[i].frame_addr = val;
    } else if (int i = framecnt_channel(addr); i >= 0) {
        s->chan[i].frame_cnt = val;
        // The guest has set a new word position, so a partly transferred word from the old
        // position no longer applies.
        s->chan[i].leftover = 0;
    }
}

// The single path by which data moves, shared by voice callbacks, count timers and reads of
// position registers. The frame clock decides how much is due, transfer_audio moves it, and the
// timer is set again for what remains of the count.
void es1370_run_channel(ES1370State *s, int chan, int free_or_avail)
{
    ES1370Channel *d = &s->chan[chan];
    const ChannelBits &b = channel_bits[chan];
    if (!channel_running(s, chan) || !channel_has_voice(s, chan))
        return;
    int due = frame_clock_due(&s->pace[chan], channel_freq(chan, s->ctl), frame_bytes(d));
    // Rounds down to whole frames: 1003 bytes with 4-byte frames become 1000. The mask relies on
    // the frame size being a power of two.
    int max_bytes = std::min(free_or_avail, due) & ~static_cast<int>(frame_bytes(d) - 1);
    if (max_bytes > 0) {
        bool completed = false;
        // Credits the clock with the bytes really moved, so bytes the voice refused stay due for
        // the next call.
        s->pace[chan].moved += static_cast<uint64_t>(transfer_audio(s, chan, max_bytes, &completed));
        // The status bit stays set until the guest clears the channel's interrupt enable or the
        // device is reset. Counts that complete meanwhile do not signal again.
        if (completed && (s->sctl & b.sctl_inten) && !(s->status & b.stat_int))
            update_status(s, s->status | b.stat_int);
    }
    arm_count_end(s, chan);
}

int es1370_soundhw_init(void *bus)
{
    pci_new_device_init(static_cast<PCIBusState *>(bus), -1, "ES1370");
    return 0;
}
