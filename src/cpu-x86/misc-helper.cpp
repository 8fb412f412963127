// System instruction helpers that translated code calls around every block and every LOCK
// prefix: the LOCK bracket, the EFLAGS.RF reset and the interrupt shadow.
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"

// One CPU runs at a time, so a locked instruction needs no host lock.
extern "C" void lock(void) {}
extern "C" void unlock(void) {}

extern "C" void reset_rf(void) { cpu_current->eflags &= ~RF_MASK; }

extern "C" void set_inhibit_irq(void) { cpu_current->hflags |= HFLAG_IRQ_SHADOW; }

extern "C" void reset_inhibit_irq(void) { cpu_current->hflags &= ~HFLAG_IRQ_SHADOW; }
