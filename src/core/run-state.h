// Run state and system requests: vm_start/vm_stop with their listeners, reset handlers, the
// shutdown, reset, power-down and debug requests and their serving order, and the CPU kick.
// What only a higher floor can do is reached through what it installs: the system-event
// listeners (the control monitor), the power-down handler (the board) and the CPU hooks (the
// engine).
#pragma once

#include <csignal>
#include <cstdint>

struct X86CPUState;

using RunStateOperation = void (*)(void *opaque, int running, int reason);
using ResetOperation = void (*)(void *opaque);
using PowerdownOperation = void (*)(void *opaque);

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

// The vm_stop reason of a served debug request (the CPU loop's EXIT_DEBUG).
constexpr int VM_STOP_DEBUG = 0x10002;

// The events vm_stop and the served requests announce, numbered as the control protocol's.
enum : int {
    SYSTEM_EVENT_DEBUG = 0,
    SYSTEM_EVENT_SHUTDOWN = 1,
    SYSTEM_EVENT_RESET = 2,
    SYSTEM_EVENT_POWERDOWN = 3,
    SYSTEM_EVENT_STOP = 4,
};

using SystemEventOperation = void (*)(void *opaque, int event);

struct SystemEventListener {
    SystemEventOperation op;
    void *opaque;
    SystemEventListener *next;
};

// How core reaches the CPUs. The engine installs it (exec/cpu-loop.cpp); without it (core on
// its own) no CPU runs, so there is nothing to kick or count.
struct CpuRunHooks {
    // Asks cpu, or the CPU executing guest code when cpu is null, to leave its loop; safe in
    // signal handlers.
    void (*kick)(X86CPUState *cpu);
    // The instructions of the executing CPU's budget it has not run yet; 0 when none runs.
    int64_t (*insns_unspent)();
};

// Run state (run-state.cpp)
extern int vm_running;
extern const CpuRunHooks *cpu_run_hooks;   // null until the engine installs its own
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
// Listeners hear the events in the order they were added.
SystemEventListener *system_event_listener_add(SystemEventOperation op, void *opaque);
void system_event_listener_remove(SystemEventListener *listener);
// What a served power-down request does: the board raises its power-down line. None: the
// request is only announced.
void powerdown_handler_set(PowerdownOperation handler, void *opaque);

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
