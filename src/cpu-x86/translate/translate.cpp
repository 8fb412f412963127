// The x86 translator's set-up.
#include "cpu-x86/translate/translate.h"

void x86_translator_init()
{
    // The code-generator globals and the helper registry are created here once the decoder exists;
    // until then there is nothing to set up.
}
