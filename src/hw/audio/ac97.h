// "AC97": the Intel 82801AA AC'97 audio controller on PCI with one AC'97 codec. The codec's mixer
// registers (NAM, BAR 0) and the controller's bus-master registers (NABM, BAR 1) with three DMA
// engines walking 32-entry buffer-descriptor lists: PCM in ("ac97.pi"), PCM out ("ac97.po") and
// microphone in ("ac97.mc"), all 2-channel S16 at the codec's rates, which pace the engines in
// virtual time. Volume and record-select registers are only stored.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "hw/audio/frame-clock.h"
#include "hw/pci/pci.h"

struct ClockTimer;
struct StateDescription;

enum : int { AC97_PI_INDEX = 0, AC97_PO_INDEX = 1, AC97_MC_INDEX = 2, AC97_LAST_INDEX = 3 };

// Codec registers (NAM offsets).
enum : uint32_t {
    AC97_Reset = 0x00, AC97_Master_Volume_Mono_Mute = 0x06, AC97_Phone_Volume_Mute = 0x0c,
    AC97_Mic_Volume_Mute = 0x0e, AC97_CD_Volume_Mute = 0x12, AC97_Aux_Volume_Mute = 0x16,
    AC97_Record_Gain_Mic_Mute = 0x1e, AC97_Powerdown_Ctrl_Stat = 0x26, AC97_Extended_Audio_ID = 0x28,
    AC97_Extended_Audio_Ctrl_Stat = 0x2a, AC97_PCM_Front_DAC_Rate = 0x2c, AC97_PCM_Surround_DAC_Rate = 0x2e,
    AC97_PCM_LFE_DAC_Rate = 0x30, AC97_PCM_LR_ADC_Rate = 0x32, AC97_MIC_ADC_Rate = 0x34,
    AC97_Vendor_ID1 = 0x7c, AC97_Vendor_ID2 = 0x7e,
};

// Bus-master registers (NABM offsets within an engine's box at index * 16), and the globals.
enum : uint32_t {
    AC97_BDBAR = 0x00, AC97_CIV = 0x04, AC97_LVI = 0x05, AC97_SR = 0x06, AC97_PICB = 0x08, AC97_PIV = 0x0a,
    AC97_CR = 0x0b, AC97_GLOB_CNT = 0x2c, AC97_GLOB_STA = 0x30, AC97_CAS = 0x34,
};

enum : uint32_t {
    AC97_SR_DCH = 0x01, AC97_SR_CELV = 0x02, AC97_SR_LVBCI = 0x04, AC97_SR_BCIS = 0x08, AC97_SR_FIFOE = 0x10,
    AC97_CR_RPBM = 0x01, AC97_CR_RR = 0x02, AC97_CR_LVBIE = 0x04, AC97_CR_FEIE = 0x08, AC97_CR_IOCE = 0x10,
    AC97_BD_IOC = 1u << 31, AC97_BD_BUP = 1u << 30,
};

struct AC97BufferDescriptor {
    uint32_t addr;
    uint32_t ctl_len;
};

struct AC97BusMasterRegs {
    uint32_t bdbar;   // descriptor list base
    uint8_t civ;      // current index
    uint8_t lvi;      // last valid index
    uint16_t sr;
    uint16_t picb;    // samples left in the current buffer
    uint8_t piv;      // prefetched index
    uint8_t cr;
    uint32_t bd_valid;
    AC97BufferDescriptor bd;
};

struct AC97LinkState {
    PCIDevice dev;
    SoundCard card;
    uint32_t glob_cnt;
    uint32_t glob_sta;
    uint32_t cas;
    uint32_t last_samp;   // the last sample played, repeated on an underrun with BUP
    AC97BusMasterRegs bm_regs[AC97_LAST_INDEX];
    uint8_t mixer_data[256];
    SoftVoiceIn *voice_pi;
    SoftVoiceOut *voice_po;
    SoftVoiceIn *voice_mc;
    int invalid_freq[AC97_LAST_INDEX];
    uint8_t silence[128];
    uint32_t base[2];
    int bup_flag;         // bit 0: fill prepared; bit 1: repeat the last sample
    FrameClock pace[AC97_LAST_INDEX];   // each engine at its codec rate, restarted as it starts
    // Each engine's timer at the end of its current buffer, so that the buffer completes (and
    // interrupts) when the codec has used it, not at the next voice callback.
    ClockTimer *buffer_end[AC97_LAST_INDEX];
};

// ---- ac97.cpp ----
extern const StateDescription vmstate_ac97;
// The sound row's init: an "AC97" at the first free slot of the bus.
int ac97_soundhw_init(void *bus);
// Register accesses at offsets into the two BARs (what the port handlers call).
uint32_t ac97_nam_read(AC97LinkState *s, uint32_t index, int size);
void ac97_nam_write(AC97LinkState *s, uint32_t index, uint32_t val, int size);
uint32_t ac97_nabm_read(AC97LinkState *s, uint32_t index, int size);
void ac97_nabm_write(AC97LinkState *s, uint32_t index, uint32_t val, int size);
// An engine's voice callback: free (playback) or available (capture) bytes; it moves no more
// than the codec's rate has used since the engine started.
void ac97_transfer_audio(AC97LinkState *s, int index, int elapsed);
