// The sound-card table. No sound card model is built yet, so the table holds only its end row.
#include "hw/audio/soundhw.h"

SoundHwEntry soundhw[] = {
    {nullptr, nullptr, 0, 0, nullptr},
};
