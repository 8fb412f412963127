// Test helpers for the sound cards: the audio core on the "none" driver (it takes playback at
// the pace of the virtual clock, which the test moves by hand), the machine running, guest RAM,
// and the ISA bus with recorded interrupt lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/audio.h"
#include "core/module.h"
#include "core/run-state.h"
#include "hw/core/isa.h"
#include "hw/core/odev.h"
#include "hw/pci/pci.h"
#include "pc_test_util.h"
#include "storage_test_util.h"

namespace soundtest {

// Set up once per process: before the first card registers, so the core picks "none". The
// machine runs for every bench: a test before it may have stopped it (a disk error with the stop
// action), and the cards move data only while it runs.
inline void audio_bench_init()
{
    static bool done;
    if (done) {
        if (!vm_running) {
            vm_start();
            ticks_disable();  // starting enables the ticks: the clock would follow the host's again
        }
        return;
    }
    done = true;
    setenv("ORVA_AUDIO_DRV", "none", 1);
    if (!odev_find_kind("sb16"))
        module_init_run(MODULE_INIT_DEVICE);
    if (!vm_clock)
        clocks_init();
    // The core starts with the first card and learns of the running machine from vm_start: one
    // that an earlier test started already is stopped and started again for the core to hear.
    static SoundCard bench_card;
    AUD_register_soundcard("bench", &bench_card);
    vm_stop(0);
    vm_start();
    ticks_disable();  // the virtual clock stays where ManualVirtualClock puts it
}

inline LineRecorder &isa_lines()
{
    static LineRecorder *lines;
    if (!lines) {
        lines = new LineRecorder(ISA_NUM_IRQ);
        if (!isa_bus_get())
            isa_bus_create(nullptr);
        isa_bus_set_irqs(lines->lines);
    }
    return *lines;
}

// A sound card of the PCI kind at the slot, initialised.
template <typename State>
State *pci_card(PCIBusState *bus, int slot, const char *kind)
{
    PCIDevice *dev = pci_new_device(bus, pci_devfn(slot, 0), kind);
    EXPECT_EQ(odev_init(&dev->odev), 0);
    return odev_outer<State>(&dev->odev);
}

// Moves virtual time in 1 ms steps (the audio timer runs the voices' callbacks), calling step
// after each one, until done() holds or limit_ns has passed; false on the limit.
template <typename Step, typename Done>
bool run_until(Step step, Done done, int64_t limit_ns = 5000000000)
{
    for (int64_t t = 0; t < limit_ns; t += 1000000) {
        if (done())
            return true;
        ManualVirtualClock::advance(1000000);
        step();
    }
    return done();
}

}  // namespace soundtest
