// The rounding direction of the host floating-point unit, shared by the x87, SSE and 3DNow! helpers.
#include <cfenv>

#include "cpu-x86/cpu.h"

void fp_set_rounding_mode(int32_t mode, FpStatus *status)
{
    // The x87 RC values are the host's own fesetround arguments.
    status->rounding_mode = mode;
    fesetround(mode);
}
