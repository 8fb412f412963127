// The sound-card table, in the order the board creates the enabled cards.
#include "hw/audio/soundhw.h"

#include "hw/audio/pcspk.h"
#include "hw/audio/sb16.h"

SoundHwEntry soundhw[] = {
    {"pcspk", "PC speaker", 0, 1, pcspk_audio_init},
    {"sb16", "Creative Sound Blaster 16", 0, 1, sb16_soundhw_init},
    {nullptr, nullptr, 0, 0, nullptr},
};
