// The WM8750 codec: register messages of two bytes, the rate and volume logic, the voice set-up
// through the audio core, and the sample buffers the board's audio interface fills and drains.
#include "hw/audio/wm8750.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/module.h"
#include "hw/pc/state-fields.h"

namespace {

using namespace pcfield;

// Turns two-byte I2C messages into register writes, and those into rates, volumes and the audio
// voices that carry the sound. wm8750_tx gathers a message and hands it to wm8750_write_register,
// which updates the state and then reopens the voices or pushes new volumes where the register
// calls for it. The audio core's callbacks record how many bytes it can take or give in req_out
// and req_in and pass this on to the board, which moves samples through data_out and data_in. A
// voice pointer is null while the codec is disabled, so the users of a voice test it first.
struct RateRow {
    int adc_hz;
    int dac_hz;
};

// Register 0x08 bits 1-5 select a row; only the two rates matter here.
constexpr RateRow wm_rate_table[32] = {
    {48000, 48000}, {48000, 48000}, {48000, 8000},  {48000, 8000},  {8000, 48000},  {8000, 48000},
    {8000, 8000},   {8000, 8000},   {12000, 12000}, {12000, 12000}, {16000, 16000}, {16000, 16000},
    {32000, 32000}, {32000, 32000}, {96000, 96000}, {96000, 96000}, {44100, 44100}, {44100, 44100},
    {44100, 8018},  {44100, 8018},  {8018, 44100},  {8018, 44100},  {8018, 8018},   {8018, 8018},
    {11025, 11025}, {11025, 11025}, {22050, 22050}, {22050, 22050}, {24000, 24000}, {24000, 24000},
    {88200, 88200}, {88200, 88200},
};

// Index 0 is the loudest step and index 42 the quietest. The last entry is 2, so the lowest
// register value is still not silence; that comes from the mute flags.
constexpr uint8_t wm_vol_table[43] = {255, 227, 203, 181, 161, 143, 128, 114, 102, 90, 81, 72, 64, 57, 51,
                                      45,  40,  36,  32,  29,  26,  23,  20,  18,  16, 14, 13, 11, 10, 9,
                                      8,   7,   6,   6,   5,   5,   4,   4,   3,   3,  3,  2,  2};

WM8750State *wm_of(i2c_slave *dev) { return odev_outer<WM8750State>(&dev->odev); }

// The left selector alone picks the capture voice. It stays within 0 to 2, because the value 3 of
// the register field is replaced by ds, which is 0 or 1.
SoftVoiceIn *wm_in(WM8750State *s) { return s->adc_voice[s->in_sel[0]]; }
SoftVoiceOut *wm_out(WM8750State *s) { return s->dac_voice[s->out_sel]; }

// Offers the queued bytes until the voice has taken them or takes no more.
void wm8750_out_flush(WM8750State *s)
{
    SoftVoiceOut *out = wm_out(s);
    int sent = 0;
    while (out && sent < s->idx_out) {
        int n = AUD_write_out(out, s->data_out + sent, s->idx_out - sent);
        if (n <= 0)
            break;
        sent += n;
    }
    // The queue is emptied even when the voice took less or there is no voice; what was not sent
    // is lost rather than kept for later.
    s->idx_out = 0;
}

// The audio core counts bytes while the board counts stereo samples of 4 bytes, hence the shift by
// 2: 4096 bytes are reported as 1024 samples.
void wm8750_capture_ready(void *opaque, int avail)
{
    auto *s = static_cast<WM8750State *>(opaque);
    s->req_in = avail;
    if (s->data_req)
        s->data_req(s->opaque, s->req_out >> 2, avail >> 2);
}

// Space already spoken for by queued bytes is subtracted first. With 1000 bytes queued and 4000
// free, req_out becomes 3000 and the board is asked for 750 samples. When the queue alone fills
// the space, it is sent at once and the board is told 0.
void wm8750_playback_ready(void *opaque, int free_b)
{
    auto *s = static_cast<WM8750State *>(opaque);
    if (s->idx_out >= free_b) {
        s->idx_out = free_b;  // the bytes beyond what the host takes are dropped
        s->req_out = 0;
        wm8750_out_flush(s);
    } else {
        s->req_out = free_b - s->idx_out;
    }
    if (s->data_req)
        s->data_req(s->opaque, s->req_out >> 2, s->req_in >> 2);
}

uint8_t wm_side(uint8_t muted, uint8_t volume) { return muted ? 0 : volume; }

void wm8750_update_volumes(WM8750State *s)
{
    // The input volume has six bits, so times 4 it still fits a byte: 0x3f gives 252 and the reset
    // value 0x17 gives 92.
    uint8_t in_l = wm_side(s->inmute[0], uint8_t(s->invol[0] * 4));
    uint8_t in_r = wm_side(s->inmute[1], uint8_t(s->invol[1] * 4));
    for (SoftVoiceIn *v : s->adc_voice)
        if (v)
            AUD_volume_in(v, s->mute, in_l, in_r);
    // Indexes into outvol for the speaker, headphone and mono voices, in the order of dac_voice.
    // The mono voice has one volume register, used for both sides.
    struct {
        int left, right;
    } outs[WM8750_DAC_VOICES] = {{4, 5}, {2, 3}, {6, 6}};
    for (int i = 0; i < WM8750_DAC_VOICES; i++) {
        if (s->dac_voice[i])
            AUD_volume_out(s->dac_voice[i], s->mute, wm_side(s->outmute[0], wm8750_out_volume(s->outvol[outs[i].left])),
                           wm_side(s->outmute[1], wm8750_out_volume(s->outvol[outs[i].right])));
    }
}

// Closes the voices and, if the codec is enabled, opens them again with the current adc_hz and
// dac_hz. This is how a new rate or enable state reaches the audio core, so both must be set
// before the call.
void wm8750_setup_voices(WM8750State *s)
{
    static const char *const in_names[WM8750_ADC_VOICES] = {"wm8750.input1", "wm8750.input2", "wm8750.input3"};
    static const char *const out_names[WM8750_DAC_VOICES] = {"wm8750.speaker", "wm8750.headphone",
                                                            "wm8750.monomix"};
    // Queued samples have to go out while the old voice is still open.
    wm8750_out_flush(s);
    if (wm_in(s))
        AUD_activate_in(wm_in(s), 0);
    if (wm_out(s))
        AUD_activate_out(wm_out(s), 0);
    for (SoftVoiceIn *&v : s->adc_voice) {
        if (v)
            AUD_close_in(&s->card, v);
        // Cleared so that a disabled codec leaves no pointer to a closed voice behind.
        v = nullptr;
    }
    for (SoftVoiceOut *&v : s->dac_voice) {
        if (v)
            AUD_close_out(&s->card, v);
        v = nullptr;
    }
    if (!s->enable)
        return;
    // Two channels of 16 bits make 4 bytes a frame, the size that the sample functions move.
    AudioSettings in_fmt = {s->adc_hz, 2, AUD_FMT_S16, 0};
    for (int i = 0; i < WM8750_ADC_VOICES; i++)
        s->adc_voice[i] = AUD_open_in(&s->card, nullptr, in_names[i], s, wm8750_capture_ready, &in_fmt);
    AudioSettings out_fmt = {s->dac_hz, 2, AUD_FMT_S16, 0};
    for (int i = 0; i < WM8750_DAC_VOICES; i++)
        s->dac_voice[i] = AUD_open_out(&s->card, nullptr, out_names[i], s, wm8750_playback_ready, &out_fmt);
    // New voices get their volumes before the selected pair starts; the others stay open but
    // inactive.
    wm8750_update_volumes(s);
    if (wm_in(s))
        AUD_activate_in(wm_in(s), 1);
    if (wm_out(s))
        AUD_activate_out(wm_out(s), 1);
}

// Each direction is decided by itself: the table row counts when the codec is master or no
// external rate is known, else the external rate. Row 18 as master gives 44100 Hz capture and 8018
// Hz playback.
void wm8750_compute_rates(WM8750State *s)
{
    const RateRow &row = wm_rate_table[s->rate];
    s->dac_hz = (s->master || !s->ext_dac_hz) ? row.dac_hz : s->ext_dac_hz;
    s->adc_hz = (s->master || !s->ext_adc_hz) ? row.adc_hz : s->ext_adc_hz;
}

// The rates are recomputed on each call, but the voices are reopened only if the change concerns
// the clock in use. ext is nonzero for a change on the external side and 0 for one of the codec's
// own registers, so a write to the rate register does not disturb voices that follow an external
// bit clock.
void wm8750_update_clocks(WM8750State *s, int ext)
{
    wm8750_compute_rates(s);
    if (s->master || (!s->ext_dac_hz && !s->ext_adc_hz)) {
        if (!ext)
            wm8750_setup_voices(s);
    } else if (ext) {
        wm8750_setup_voices(s);
    }
}

void wm8750_reset(WM8750State *s)
{
    static constexpr uint8_t outvol[7] = {0xff, 0xff, 0x79, 0x79, 0x79, 0x79, 0x79};
    static constexpr uint8_t invol[4] = {0x17, 0x17, 0xc3, 0xc3};
    s->rate = 0;
    s->enable = 0;
    wm8750_update_clocks(s, 1);
    s->diff[0] = s->diff[1] = 0;
    s->ds = 0;
    s->alc = 0;
    s->in_sel[0] = 0;
    std::copy(std::begin(invol), std::end(invol), s->invol);
    s->out_sel = 0;
    std::copy(std::begin(outvol), std::end(outvol), s->outvol);
    s->inmute[0] = s->inmute[1] = 0;
    s->outmute[0] = s->outmute[1] = 0;
    s->mute = 1;
    std::fill(std::begin(s->path), std::end(s->path), 0);
    s->mpath[0] = s->mpath[1] = 0;
    s->format = 0x0a;
    // The end position marks the capture buffer as used up, so the first read looks for fresh
    // data.
    s->idx_in = WM8750_BUFFER_SIZE;
    s->req_in = 0;
    s->idx_out = 0;
    s->req_out = 0;
    wm8750_update_volumes(s);
    // A reset can come from a register write inside wm8750_tx; clearing the count lets the next
    // byte begin a new message.
    s->i2c_len = 0;
}

void wm8750_write_register(WM8750State *s, int cmd, unsigned value)
{
    switch (cmd) {
    case 0x00:
    case 0x01:
        // A value of 0x97 stores volume 0x17 and sets the mute flag from bit 7.
        s->invol[cmd] = value & 0x3f;
        s->inmute[cmd] = (value >> 7) & 1;
        wm8750_update_volumes(s);
        break;
    case 0x02:
    case 0x03:
        s->outvol[cmd] = value & 0x7f;
        wm8750_update_volumes(s);
        break;
    case 0x05:
        s->pol = (value >> 5) & 3;
        s->mute = (value >> 3) & 1;
        wm8750_update_volumes(s);
        break;
    case 0x07:
        // The stored byte still contains bit 6, from which wm8750_post_load recovers master.
        s->format = uint8_t(value);
        s->master = (value >> 6) & 1;
        wm8750_update_clocks(s, s->master);
        break;
    case 0x08:
        // The mask keeps the row within the 32 table entries; a value of 0x20 selects row 16,
        // 44100 Hz both ways.
        s->rate = (value >> 1) & 0x1f;
        wm8750_update_clocks(s, 0);
        break;
    case 0x0a:
    case 0x0b:
        s->outvol[cmd - 0x0a] = uint8_t(value);
        wm8750_update_volumes(s);
        break;
    case 0x0f:
        wm8750_reset(s);
        break;
    case 0x11:
        s->alc = (value >> 7) & 3;
        break;
    case 0x15:
    case 0x16:
        s->invol[cmd - 0x15 + 2] = uint8_t(value);
        wm8750_update_volumes(s);
        break;
    case 0x17:
        s->monomix[1] = (value >> 1) & 1;
        break;
    case 0x19:
        // Bits 6 and 7 must be set and bit 8 clear: 0x0c0 enables, 0x1c0 does not.
        s->enable = ((value >> 6) & 7) == 3;
        wm8750_setup_voices(s);
        break;
    case 0x1a:
        s->power = value & 0x7e;
        wm8750_update_volumes(s);
        break;
    case 0x1f:
        // A side in differential mode follows ds, so a change here must move its selector too.
        s->ds = (value >> 8) & 1;
        for (int side = 0; side < 2; side++)
            if (s->diff[side])
                s->in_sel[side] = s->ds;
        s->monomix[0] = (value >> 6) & 3;
        break;
    case 0x20:
    case 0x21: {
        int side = cmd - 0x20;
        // Field value 3 means differential, where ds picks the input; 0 to 2 name the input
        // directly.
        s->diff[side] = ((value >> 6) & 3) == 3;
        s->in_sel[side] = s->diff[side] ? s->ds : int((value >> 6) & 3);
        break;
    }
    // The case range is a GNU extension to C++.
    case 0x22 ... 0x25:
        s->path[cmd - 0x22] = (value >> 8) & 1;
        wm8750_update_volumes(s);
        break;
    case 0x26:
    case 0x27:
        s->mpath[cmd - 0x26] = (value >> 8) & 1;
        wm8750_update_volumes(s);
        break;
    case 0x28:
    case 0x29:
    case 0x2a:
        s->outvol[cmd - 0x28 + 4] = value & 0x7f;
        wm8750_update_volumes(s);
        break;
    default:
        break;
    }
}

int wm8750_tx(i2c_slave *dev, uint8_t data)
{
    WM8750State *s = wm_of(dev);
    if (s->i2c_len >= 2) {
        printf("%s: long message (%i bytes)\n", "wm8750_tx", s->i2c_len);
        // Counted but never stored: the message buffer holds two bytes.
        if (s->i2c_len < INT32_MAX)
            s->i2c_len++;
        return 0;
    }
    s->i2c_data[s->i2c_len++] = data;
    if (s->i2c_len == 2) {
        // Seven bits of register number are followed by nine of data, the top one in the first
        // byte. The bytes 0x0e 0x42 give register 7 and value 0x042.
        int cmd = s->i2c_data[0] >> 1;
        unsigned value = ((s->i2c_data[0] << 8) | s->i2c_data[1]) & 0x1ff;
        if (cmd <= 0x2a)
            wm8750_write_register(s, cmd, value);
    }
    return 0;
}

void wm8750_event(i2c_slave *dev, int event)
{
    if (event == I2C_START_SEND)
        wm_of(dev)->i2c_len = 0;
}

int wm8750_rx(i2c_slave *) { return 0x00; }

void wm8750_pre_save(void *opaque)
{
    auto *s = static_cast<WM8750State *>(opaque);
    s->rate_vmstate = uint8_t(s->rate);
}

// Buffer positions come from the stream: a position outside its buffer is refused.
int wm8750_post_load(void *opaque, int)
{
    auto *s = static_cast<WM8750State *>(opaque);
    // A large i2c_len is harmless to wm8750_tx, which stores nothing from 2 on, but a negative one
    // would index before the buffer. A position equal to the buffer size is legal, as it means a
    // used-up capture buffer.
    if (s->i2c_len < 0 || s->idx_in < 0 || s->idx_in > WM8750_BUFFER_SIZE || s->idx_out < 0 ||
        s->idx_out > WM8750_BUFFER_SIZE)
        return -EINVAL;
    // The mask keeps a row from the stream inside the rate table.
    s->rate = s->rate_vmstate & 0x1f;
    // The rates in use follow from the restored row and format; the voices open at the next
    // set-up, with these rates rather than those the device had before the load.
    s->master = (s->format >> 6) & 1;
    wm8750_compute_rates(s);
    return 0;
}

int wm8750_init(i2c_slave *dev)
{
    WM8750State *s = wm_of(dev);
    AUD_register_soundcard("wm8750", &s->card);
    wm8750_reset(s);
    return 0;
}

int wm8750_exit(DeviceState *dev)
{
    WM8750State *s = wm_of(i2c_from_odev(dev));
    // With enable at 0 the set-up closes the voices and opens none, which must happen before their
    // card is unregistered.
    s->enable = 0;
    wm8750_setup_voices(s);
    AUD_unregister_soundcard(&s->card);
    return 0;
}

#define WM_U8S(f, n) array(#f, offsetof(WM8750State, f), 1, n, &vmstate_info_uint8)
#define WM_U8(f) u8(#f, offsetof(WM8750State, f))
#define WM_I32(f) i32(#f, offsetof(WM8750State, f))

// The rate row travels as rate_vmstate, filled in before a save. The computed rates and master are
// not listed, since wm8750_post_load derives them.
const StateField wm8750_fields[] = {
    WM_U8S(i2c_data, 2), WM_I32(i2c_len), WM_I32(enable), WM_I32(idx_in), WM_I32(req_in), WM_I32(idx_out),
    WM_I32(req_out), WM_U8S(outvol, 7), WM_U8S(outmute, 2), WM_U8S(invol, 4), WM_U8S(inmute, 2),
    WM_U8S(diff, 2), WM_U8(pol), WM_U8(ds), WM_U8S(monomix, 2), WM_U8(alc), WM_U8(mute), WM_U8S(path, 4),
    WM_U8S(mpath, 2), WM_U8(format), WM_U8(power), WM_U8(rate_vmstate),
    structs("i2c", offsetof(WM8750State, i2c), sizeof(i2c_slave), 1, &vmstate_i2c_slave),
    {},
};

#undef WM_U8S
#undef WM_U8
#undef WM_I32

I2CSlaveKind wm8750_kind = {
    .odev = {.name = "wm8750", .size = sizeof(WM8750State), .vmsd = &vmstate_wm8750, .exit = wm8750_exit},
    .init = wm8750_init,
    .event = wm8750_event,
    .recv = wm8750_rx,
    .send = wm8750_tx,
};

void wm8750_register() { i2c_register_slave(&wm8750_kind); }

// Runs before main and merely queues wm8750_register for the device stage of module
// initialisation.
__attribute__((constructor)) void wm8750_module() { module_init_add(wm8750_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_wm8750 = {
    .name = "wm8750", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = wm8750_post_load, .pre_save = wm8750_pre_save, .fields = wm8750_fields};

// Three register steps share one entry: 127 gives index 0 and 255, 0x79 gives index 2 and 203, 0
// gives index 42 and 2. The mask keeps the index in range.
uint8_t wm8750_out_volume(int x) { return wm_vol_table[(127 - (x & 0x7f)) / 3]; }

void wm8750_set_data_request(i2c_slave *dev, WM8750DataRequest callback, void *opaque)
{
    WM8750State *s = wm_of(dev);
    s->data_req = callback;
    s->opaque = opaque;
}

void wm8750_put_sample(i2c_slave *dev, uint32_t sample)
{
    WM8750State *s = wm_of(dev);
    memcpy(s->data_out + s->idx_out, &sample, 4);
    s->req_out -= 4;
    s->idx_out += 4;
    // Sent when the buffer is full or the space last offered is used up; with req_out at 8, the
    // second sample triggers it.
    if (s->idx_out >= WM8750_BUFFER_SIZE || s->req_out <= 0)
        wm8750_out_flush(s);
}

uint8_t *wm8750_playback_buffer(i2c_slave *dev, int samples)
{
    WM8750State *s = wm_of(dev);
    uint8_t *place = s->data_out + s->idx_out;
    // At position 4000 there are 96 bytes left, so a request for 100 samples advances by 24; a
    // negative request advances by nothing.
    int bytes = std::clamp(samples, 0, (WM8750_BUFFER_SIZE - s->idx_out) / 4) * 4;
    s->idx_out += bytes;
    s->req_out -= bytes;
    return place;
}

void wm8750_playback_commit(i2c_slave *dev) { wm8750_out_flush(wm_of(dev)); }

uint32_t wm8750_get_sample(i2c_slave *dev)
{
    WM8750State *s = wm_of(dev);
    if (s->idx_in >= WM8750_BUFFER_SIZE && s->idx_in + s->req_in > WM8750_BUFFER_SIZE) {
        // New data is placed so that it ends at the buffer's end: with 1000 bytes on offer reading
        // starts at 3096. An offer above the buffer size fills it from 0.
        s->idx_in = std::max(0, WM8750_BUFFER_SIZE - s->req_in);
        if (wm_in(s))
            AUD_read_in(wm_in(s), s->data_in + s->idx_in, WM8750_BUFFER_SIZE - s->idx_in);
    }
    // Exhausted with nothing offered: silence, and the position stays at the end.
    if (s->idx_in > WM8750_BUFFER_SIZE - 4)
        return 0;
    uint32_t sample;
    memcpy(&sample, s->data_in + s->idx_in, 4);
    s->req_in -= 4;
    s->idx_in += 4;
    return sample;
}

// One clock drives both directions; a rate of 0 makes the table rates count again.
void wm8750_set_bit_clock(i2c_slave *dev, int hz)
{
    WM8750State *s = wm_of(dev);
    s->ext_adc_hz = hz;
    s->ext_dac_hz = hz;
    wm8750_update_clocks(s, 1);
}
