// Run state and system requests: vm_start/vm_stop with their listeners, reset handlers, the
// shutdown, reset, power-down and debug requests and their serving order, and the CPU kick.
#pragma once

#include <csignal>

struct IrqLine;
struct X86CPUState;

using RunStateOperation = void (*)(void *opaque, int running, int reason);
using ResetOperation = void (*)(void *opaque);

struct RunStateListener {
    RunStateOperation op;
    void *opaque;
    RunStateListener *next;
    RunStateListener **prev_next;
};

struct ResetHandlerEntry {
    ResetHandlerEntry *next;
    ResetOperation op;
    void *opaque;
};

// Run state (run-state.cpp)
extern int vm_running;
extern IrqLine *powerdown_irq;   // the board's power-down line, raised on a power-down request
extern X86CPUState *main_loop_cpu_cursor;   // the next CPU the main loop's CPU pass runs
extern volatile sig_atomic_t shutdown_requested;
extern volatile sig_atomic_t reset_requested;
extern volatile sig_atomic_t powerdown_requested;
extern volatile sig_atomic_t debug_requested;
extern volatile sig_atomic_t stop_requested;   // the vm_stop reason asked for, or 0

void vm_start();
void vm_stop(int reason);
RunStateListener *runstate_listener_add(RunStateOperation op, void *opaque);
void runstate_listener_remove(RunStateListener *entry);
void reset_handler_add(ResetOperation op, void *opaque);
void reset_handler_remove(ResetOperation op, void *opaque);
void reset_handlers_run();

void request_shutdown();
void request_reset();
void request_powerdown();
void request_debug();
// Asks the main loop to stop the machine with reason; safe in a signal handler.
void request_stop(int reason);
int requests_pending();
// Serves the pending requests in the order debug, stop, shutdown, reset, power-down (the main loop
// calls it after each event-loop pass). Returns 1 when a shutdown ends the main loop; the
// requests after that shutdown stay pending.
int requests_serve();

void main_loop_kick_cpu();
void cpu_kick_after_io();
int cpu_on_main_thread();
void cpu_wake_noop(X86CPUState *cpu);

// -boot once: registers the restore of the saved order for the first system reset.
void boot_order_restore_register(const char *saved_order);
void boot_order_restore(void *saved_order);
