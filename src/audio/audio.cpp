// The -audio-help text. No host audio driver is built yet, so there are no driver options to list.
#include "audio/audio.h"

#include <cstdio>

void audio_print_help()
{
    printf("Audio options are set through the environment; no host audio driver is built in.\n");
}
