/* Layout of the application processors' start-up page: its code, then the check-in count, the
   far pointer to the parking loop and the APIC IDs in check-in order. */
#pragma once

#define SMP_TRAMPOLINE_COUNT 0x40
#define SMP_TRAMPOLINE_PARK 0x44
#define SMP_TRAMPOLINE_IDS 0x48
#define SMP_TRAMPOLINE_MAX_IDS 255
