// Writes the seed corpus of the audio harness: what the sound drivers do with each card (the
// Sound Blaster 16's DSP reset, identification, rates and 8- and 16-bit DMA playback through the
// ISA DMA controllers; the ES1370's three channels over circular buffers; the AC97's codec and
// its three engines over buffer-descriptor lists), in the harness's action encoding with the
// cards' register names. Usage: make_audio_seeds CORPUS_DIR (tests/fuzz/corpus).
#include <cstdint>
#include <string>
#include <vector>

#include "guest_board.h"
#include "hw/audio/ac97.h"
#include "hw/audio/es1370.h"
#include "seeds.h"

using fuzzboard::ActionWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// Regions of the audio harness.
enum : int { SB16 = 0, DMA1 = 1, DMA2 = 2, DMA_PAGES = 3, ES1370 = 4, AC97_NAM = 5, AC97_NABM = 6 };

// ---- the Sound Blaster 16 at 0x220 ----

enum : uint32_t { SB_MIXER_INDEX = 0x4, SB_MIXER_DATA = 0x5, SB_RESET = 0x6, SB_READ = 0xa, SB_WRITE = 0xc,
                  SB_READ_STATUS = 0xe, SB_ACK16 = 0xf };

void dsp(ActionWriter &w, const Bytes &bytes)
{
    for (uint8_t b : bytes)
        w.read(SB16, SB_WRITE, 1), w.write(SB16, SB_WRITE, b, 1);
}

void dsp_replies(ActionWriter &w, int n)
{
    for (int i = 0; i < n; i++)
        w.read(SB16, SB_READ_STATUS, 1), w.read(SB16, SB_READ, 1);
}

void sb_reset(ActionWriter &w)
{
    w.write(SB16, SB_RESET, 1, 1), w.write(SB16, SB_RESET, 0, 1);
    dsp_replies(w, 1);
}

// An 8-bit channel (1-3) of the first controller or a 16-bit one (5-7) of the second: auto-init
// or single, memory to device, at address for count transfers.
void isa_dma(ActionWriter &w, int channel, uint32_t address, uint32_t count, bool autoinit)
{
    static constexpr uint32_t page_port[8] = {0x7, 0x3, 0x1, 0x2, 0xf, 0xb, 0x9, 0xa};
    const bool wide = channel >= 4;
    const int c = channel & 3, region = wide ? DMA2 : DMA1, step = wide ? 2 : 1;
    const uint32_t a = wide ? address >> 1 : address;
    w.write(region, uint32_t(0x0a * step), 0x04 | uint32_t(c), 1);
    w.write(region, uint32_t(0x0c * step), 0, 1);
    w.write(region, uint32_t(0x0b * step), (autoinit ? 0x58 : 0x48) | uint32_t(c), 1);
    w.write(region, uint32_t(2 * c * step), a & 0xff, 1), w.write(region, uint32_t(2 * c * step), (a >> 8) & 0xff, 1);
    w.write(DMA_PAGES, page_port[channel], address >> 16, 1);
    w.write(region, uint32_t((2 * c + 1) * step), (count - 1) & 0xff, 1);
    w.write(region, uint32_t((2 * c + 1) * step), (count - 1) >> 8, 1);
    w.write(region, uint32_t(0x0a * step), uint32_t(c), 1);
}

void sb16_seeds(const std::string &dir)
{
    {
        // Identification and the mixer, as the driver probes.
        ActionWriter w;
        sb_reset(w);
        dsp(w, {0xe1}), dsp_replies(w, 2);
        dsp(w, {0xe3}), dsp_replies(w, 8);
        dsp(w, {0xe0, 0x5a}), dsp_replies(w, 1);
        dsp(w, {0xe4, 0x33, 0xe8}), dsp_replies(w, 1);
        dsp(w, {0xf2}), w.read(SB16, SB_READ_STATUS, 1);
        dsp(w, {0xf3}), w.read(SB16, SB_ACK16, 1);
        for (uint32_t reg : {0x80u, 0x81u, 0x82u, 0x22u, 0x30u, 0x0eu}) {
            w.write(SB16, SB_MIXER_INDEX, reg, 1), w.read(SB16, SB_MIXER_DATA, 1);
            w.write(SB16, SB_MIXER_DATA, 0x0f, 1);
        }
        w.write(SB16, SB_MIXER_INDEX, 0x00, 1), w.write(SB16, SB_MIXER_DATA, 0, 1);
        dsp(w, {0x0e, 0x05, 0x83, 0x0f, 0x83}), dsp_replies(w, 1);
        dsp(w, {0x80, 0x00, 0x10}), w.time(200), w.read(SB16, SB_READ_STATUS, 1);
        write_seed(dir, "sb16-probe", w.bytes);
    }
    // 8-bit auto-initialised, 16-bit stereo, and the old single-cycle command with a time
    // constant; paused, continued and stopped.
    struct Case {
        const char *name;
        int channel;
        Bytes start;
        bool autoinit;
    };
    const Case cases[] = {
        {"sb16-8bit-auto", 1, {0xc6, 0x00, 0xff, 0x03}, true},
        {"sb16-16bit-stereo", 5, {0xb6, 0x30, 0xff, 0x03}, true},
        {"sb16-single-cycle", 1, {0x40, 0xa5, 0x14, 0xff, 0x07}, false},
        {"sb16-highspeed", 1, {0x40, 0xe9, 0x48, 0xff, 0x03, 0x90}, true},
    };
    for (const Case &c : cases) {
        ActionWriter w;
        sb_reset(w);
        w.ram(0x8000, Bytes(4096, 0x80));
        isa_dma(w, c.channel, 0x8000, c.channel >= 4 ? 2048 : 4096, c.autoinit);
        dsp(w, {0x41, 0x56, 0x22});  // 22050 Hz
        dsp(w, {0xd1});
        dsp(w, c.start);
        for (int i = 0; i < 6; i++)
            w.time(255), w.read(SB16, c.channel >= 4 ? SB_ACK16 : SB_READ_STATUS, 1);
        dsp(w, {0xd0}), w.time(), dsp(w, {0xd4}), dsp(w, {c.channel >= 4 ? uint8_t(0xd9) : uint8_t(0xda)});
        w.time(255);
        write_seed(dir, c.name, w.bytes);
    }
}

// ---- the ES1370: the I/O window ----

void es1370_seeds(const std::string &dir)
{
    struct Case {
        const char *name;
        uint32_t page, frame_adr, frame_cnt, scount, sctl, ctl;
    };
    constexpr uint32_t DAC1_EN = 0x40, DAC2_EN = 0x20, ADC_EN = 0x10;
    const Case cases[] = {
        {"es1370-dac1", 0x0c, 0x30, 0x34, ES1370_REG_DAC1_SCOUNT, 0x0100 | 0x03, 0x3000 | DAC1_EN},
        {"es1370-dac2", 0x0c, 0x38, 0x3c, ES1370_REG_DAC2_SCOUNT, 0x0200 | 0x04, (30u << 16) | DAC2_EN},
        {"es1370-adc", 0x0d, 0x30, 0x34, ES1370_REG_ADC_SCOUNT, 0x0400 | 0x30, (158u << 16) | ADC_EN},
    };
    for (const Case &c : cases) {
        ActionWriter w;
        w.read(ES1370, ES1370_REG_STATUS, 4), w.read(ES1370, 0x1b, 1);
        w.write(ES1370, ES1370_REG_MEMPAGE, c.page, 4);
        w.write(ES1370, c.frame_adr, 0x8000, 4);
        w.write(ES1370, c.frame_cnt, 1023, 4);  // 4 KB
        w.write(ES1370, c.scount, 255, 4);
        w.write(ES1370, ES1370_REG_SERIAL_CONTROL, c.sctl, 4);
        w.write(ES1370, ES1370_REG_CONTROL, c.ctl, 4);
        for (int i = 0; i < 6; i++) {
            w.time(100);
            w.read(ES1370, ES1370_REG_STATUS, 4), w.read(ES1370, c.frame_cnt, 4), w.read(ES1370, c.scount + 2, 2);
            w.write(ES1370, ES1370_REG_SERIAL_CONTROL, c.sctl & 0xff, 4);  // acknowledge
            w.write(ES1370, ES1370_REG_SERIAL_CONTROL, c.sctl, 4);
        }
        w.write(ES1370, ES1370_REG_SERIAL_CONTROL + 1, 0x18, 1);  // pause the DACs
        w.write(ES1370, ES1370_REG_CONTROL + 2, 5, 2);
        w.write(ES1370, ES1370_REG_CODEC, 0x1234, 2);
        write_seed(dir, c.name, w.bytes);
    }
}

// ---- the AC97: the mixer (NAM) and bus-master (NABM) windows ----

void ac97_seeds(const std::string &dir)
{
    constexpr uint32_t BOXES[3] = {0x00, 0x10, 0x20};  // PCM in, PCM out, microphone
    for (int engine = 0; engine < 3; engine++) {
        const uint32_t box = BOXES[engine];
        ActionWriter w;
        w.write(AC97_NAM, AC97_Reset, 0, 2);
        w.read(AC97_NAM, 0x7c, 2), w.read(AC97_NAM, 0x7e, 2);
        w.write(AC97_NAM, AC97_Extended_Audio_Ctrl_Stat, 0x09, 2);  // VRA, VRM
        w.write(AC97_NAM, engine == 1 ? AC97_PCM_Front_DAC_Rate : engine == 0 ? AC97_PCM_LR_ADC_Rate : AC97_MIC_ADC_Rate,
                22050, 2);
        w.write(AC97_NABM, AC97_GLOB_CNT, 0x02, 4);
        w.read(AC97_NABM, AC97_GLOB_STA, 4), w.read(AC97_NABM, AC97_CAS, 1);
        // A list of four buffers of 512 samples, interrupt on each, the last with BUP.
        Bytes list;
        for (uint32_t i = 0; i < 4; i++) {
            uint32_t addr = 0x2000 + 0x400 * i, ctl = 512 | AC97_BD_IOC | (i == 3 ? AC97_BD_BUP : 0);
            for (int b = 0; b < 4; b++)
                list.push_back(uint8_t(addr >> (8 * b)));
            for (int b = 0; b < 4; b++)
                list.push_back(uint8_t(ctl >> (8 * b)));
        }
        w.ram(0x1000, list);
        w.write(AC97_NABM, box + AC97_BDBAR, 0x1000, 4);
        w.write(AC97_NABM, box + AC97_LVI, 3, 1);
        w.write(AC97_NABM, box + AC97_CR, AC97_CR_RPBM | AC97_CR_IOCE | AC97_CR_LVBIE | AC97_CR_FEIE, 1);
        for (int i = 0; i < 6; i++) {
            w.time(200);
            w.read(AC97_NABM, box + AC97_SR, 2), w.read(AC97_NABM, box + AC97_CIV, 1);
            w.read(AC97_NABM, box + AC97_PICB, 2), w.read(AC97_NABM, box + AC97_PIV, 1);
            w.write(AC97_NABM, box + AC97_SR, 0x1c, 2);
        }
        w.write(AC97_NABM, box + AC97_LVI, 1, 1);
        w.time(200);
        w.write(AC97_NABM, box + AC97_CR, AC97_CR_RR, 1);
        write_seed(dir, std::string("ac97-") + (engine == 0 ? "pcm-in" : engine == 1 ? "pcm-out" : "mic"), w.bytes);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return seeds::usage("make_audio_seeds CORPUS_DIR");
    std::string dir = std::string(argv[1]) + "/audio";
    sb16_seeds(dir);
    es1370_seeds(dir);
    ac97_seeds(dir);
    return 0;
}
