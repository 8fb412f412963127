// Audio core: what the command line needs of it (the -audio-help text).
#pragma once

// audio.cpp
void audio_print_help();
