// The sound-card table of the audio device models: -soundhw sets the enabled flags and the board
// creates the enabled cards.
#pragma once

struct IsaBus;
struct PciBus;

struct SoundHwEntry {
    const char *name;
    const char *descr;
    int enabled;
    int isa; // an ISA card (init gets the 24 GSI lines), else a PCI card (init gets the PCI bus)
    int (*init)(void *bus);
};

// soundhw.cpp: ended by a row with a null name.
extern SoundHwEntry soundhw[];
