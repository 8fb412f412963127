// Debug registers: the engine's debug-exception hook.
#include "cpu-x86/cpu.h"

void x86_debug_exception_hook(X86CPUState *env)
{
    // DR0-DR3 are not mapped onto engine breakpoints yet, so every debug stop belongs to the hook
    // that was installed before this one.
    if (auto previous = x86_previous_debug_exception_hook())
        previous(env);
}
