// The sound-card table, in the order the board creates the enabled cards.
#include "hw/audio/soundhw.h"

#include "hw/audio/ac97.h"
#include "hw/audio/es1370.h"
#include "hw/audio/pcspk.h"
#include "hw/audio/sb16.h"

SoundHwEntry soundhw[] = {
    {"pcspk", "PC speaker", 0, 1, pcspk_audio_init},
    {"sb16", "Creative Sound Blaster 16", 0, 1, sb16_soundhw_init},
    {"ac97", "Intel 82801AA AC97 Audio", 0, 0, ac97_soundhw_init},
    {"es1370", "ENSONIQ AudioPCI ES1370", 0, 0, es1370_soundhw_init},
    {nullptr, nullptr, 0, 0, nullptr},
};
