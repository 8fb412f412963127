// Harness: the sound cards on one board, playing into the audio core's "none" driver as virtual
// time passes: the Sound Blaster 16's DSP commands, parameters and replies, its mixer and its 8-
// and 16-bit DMA through the ISA DMA controllers (channel, page, mode and mask registers); the
// ES1370's channels over circular buffers in guest RAM (memory page, frame and sample counts);
// the AC97's codec registers and its three bus-master engines walking buffer-descriptor lists;
// and the PC speaker.
#include <cstdlib>

#include "core/run-state.h"
#include "core/timer.h"
#include "guest_board.h"
#include "hw/audio/soundhw.h"

namespace fuzzboard {

namespace {

constexpr uint32_t ES1370_IO = 0xc000, AC97_NAM = 0xc400, AC97_NABM = 0xc800;
PCIDevice *es1370, *ac97;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] {
        setenv("ORVA_AUDIO_DRV", "none", 1);
        for (SoundHwEntry *card = soundhw; card->name; card++)
            card->enabled = 1;
    };
    spec.after_board = [] {
        // The voices play only in a running machine; the clock stays where the input puts it.
        vm_start();
        ticks_disable();
        es1370 = pci_find(0x1274, 0x5000);
        ac97 = pci_find(0x8086, 0x2415);
    };
    spec.place = [] {
        bar_place(es1370, 0, ES1370_IO);
        bar_place(ac97, 0, AC97_NAM);
        bar_place(ac97, 1, AC97_NABM);
        function_enable(es1370);
        function_enable(ac97);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{es1370, ac97}; };
    spec.regions = {{Space::PORT, 0x220, 0x10}, {Space::PORT, 0x00, 0x10},      {Space::PORT, 0xc0, 0x20},
                    {Space::PORT, 0x80, 0x10},  {Space::PORT, ES1370_IO, 0x100}, {Space::PORT, AC97_NAM, 0x400},
                    {Space::PORT, AC97_NABM, 0x100}, {Space::PORT, 0x61, 1}};
    return spec;
}

} // namespace fuzzboard
