// Run state, run-state and system-event listeners, reset handlers, the power-down handler,
// system requests and their serving, and the CPU kick.
#include "core/run-state.h"

#include <cstdlib>
#include <cstring>

#include "core/alarm-timer.h"
#include "core/boot-order.h"
#include "core/cutils.h"
#include "core/settings.h"
#include "core/timer.h"

// Starts and stops the machine and carries requests to the main loop. A request function sets its
// flag and kicks the executing CPU; requests_serve later does the work, through vm_stop, the
// listener lists, the reset handlers or the power-down handler. The flags are volatile
// sig_atomic_t, so a signal handler can set them and the loop sees the change. List entries are
// allocated by the add functions and freed by the remove functions.
int vm_running;
const CpuRunHooks *cpu_run_hooks;
X86CPUState *main_loop_cpu_cursor;
volatile sig_atomic_t shutdown_requested;
volatile sig_atomic_t reset_requested;
volatile sig_atomic_t powerdown_requested;
volatile sig_atomic_t debug_requested;
volatile sig_atomic_t stop_requested;

static RunStateListener *runstate_listeners;   // newest first
static ResetHandlerEntry *reset_handlers;      // registration order
static SystemEventListener *system_event_listeners;   // registration order
static PowerdownOperation powerdown_handler;
static void *powerdown_opaque;

static void system_event_notify(int event)
{
    for (SystemEventListener *l = system_event_listeners, *next; l; l = next) {
        next = l->next;   // a listener may remove itself
        l->op(l->opaque, event);
    }
}

static void runstate_notify(int running, int reason)
{
    for (RunStateListener *l = runstate_listeners, *next; l; l = next) {
        next = l->next;   // a listener may remove itself
        l->op(l->opaque, running, reason);
    }
}

void vm_start()
{
    if (vm_running)
        return;
    // Ticks run again before the listeners are told, so one that reads the clock or arms a timer
    // finds time moving. The alarm is rearmed last, which takes in timers the listeners armed.
    ticks_enable();
    vm_running = 1;
    runstate_notify(1, 0);
    alarm_timer_rearm(alarm_timer);
}

void vm_stop(int reason)
{
    // Stopping a stopped machine tells no listener and sends no STOP event.
    if (!vm_running)
        return;
    ticks_disable();
    vm_running = 0;
    runstate_notify(0, reason);
    system_event_notify(SYSTEM_EVENT_STOP);
}

RunStateListener *runstate_listener_add(RunStateOperation op, void *opaque)
{
    // prev_next holds the address of the pointer that leads to this entry: the list head, or the
    // previous entry's next. Removal can then unlink without walking the list.
    auto *e = new RunStateListener{op, opaque, runstate_listeners, &runstate_listeners};
    if (runstate_listeners)
        runstate_listeners->prev_next = &e->next;
    runstate_listeners = e;
    return e;
}

// The entry must still be on the list, because it is unlinked and freed without a search.
void runstate_listener_remove(RunStateListener *e)
{
    *e->prev_next = e->next;
    if (e->next)
        e->next->prev_next = e->prev_next;
    delete e;
}

void reset_handler_add(ResetOperation op, void *opaque)
{
    ResetHandlerEntry **pe = &reset_handlers;
    while (*pe)
        pe = &(*pe)->next;
    *pe = new ResetHandlerEntry{nullptr, op, opaque};
}

void reset_handler_remove(ResetOperation op, void *opaque)
{
    // Only the first entry matching both operation and opaque goes: a pair added twice needs two
    // removals. No match changes nothing.
    for (ResetHandlerEntry **pe = &reset_handlers; *pe; pe = &(*pe)->next) {
        ResetHandlerEntry *e = *pe;
        if (e->op == op && e->opaque == opaque) {
            *pe = e->next;
            delete e;
            return;
        }
    }
}

void reset_handlers_run()
{
    for (ResetHandlerEntry *e = reset_handlers, *next; e; e = next) {
        next = e->next;   // taken first: the operation may remove its own entry
        e->op(e->opaque);
    }
}

SystemEventListener *system_event_listener_add(SystemEventOperation op, void *opaque)
{
    SystemEventListener **pe = &system_event_listeners;
    while (*pe)
        pe = &(*pe)->next;
    return *pe = new SystemEventListener{op, opaque, nullptr};
}

void system_event_listener_remove(SystemEventListener *listener)
{
    for (SystemEventListener **pe = &system_event_listeners; *pe; pe = &(*pe)->next) {
        if (*pe == listener) {
            *pe = listener->next;
            delete listener;
            return;
        }
    }
}

void powerdown_handler_set(PowerdownOperation handler, void *opaque)
{
    powerdown_handler = handler;
    powerdown_opaque = opaque;
}

void request_shutdown()
{
    shutdown_requested = 1;
    main_loop_kick_cpu();
}

void request_reset()
{
    if (settings.no_reboot)
        shutdown_requested = 1;
    else
        reset_requested = 1;
    main_loop_kick_cpu();
}

void request_powerdown()
{
    powerdown_requested = 1;
    main_loop_kick_cpu();
}

void request_debug()
{
    debug_requested = 1;
    main_loop_kick_cpu();
}

void request_stop(int reason)
{
    // Reason 0 reads as no request, and a newer reason replaces one not served yet.
    stop_requested = reason;
    main_loop_kick_cpu();
}

int requests_pending()
{
    return shutdown_requested || reset_requested || powerdown_requested || debug_requested || stop_requested;
}

// Reads and clears one request flag.
static bool request_take(volatile sig_atomic_t &flag)
{
    if (!flag)
        return false;
    // Cleared before the request is served, so the same request raised again meanwhile is kept for
    // the next call.
    flag = 0;
    return true;
}

int requests_serve()
{
    if (request_take(debug_requested)) {
        system_event_notify(SYSTEM_EVENT_DEBUG);
        vm_stop(VM_STOP_DEBUG);
    }
    // When a debug request has just stopped the machine, this vm_stop returns at once and its
    // reason reaches no listener.
    if (int reason = stop_requested) {
        stop_requested = 0;
        vm_stop(reason);
    }
    if (request_take(shutdown_requested)) {
        system_event_notify(SYSTEM_EVENT_SHUTDOWN);
        if (!settings.no_shutdown)
            return 1;
        // The machine stops with reason 0 and serving goes on, so a pending reset or power-down is
        // still handled in this call.
        vm_stop(0);
        settings.no_shutdown = 0;   // the next shutdown request ends the program
    }
    if (request_take(reset_requested)) {
        system_event_notify(SYSTEM_EVENT_RESET);
        reset_handlers_run();
    }
    if (request_take(powerdown_requested)) {
        system_event_notify(SYSTEM_EVENT_POWERDOWN);
        if (powerdown_handler)
            powerdown_handler(powerdown_opaque);
    }
    return 0;
}

void main_loop_kick_cpu()
{
    if (const CpuRunHooks *hooks = cpu_run_hooks)
        hooks->kick(nullptr);
}

void cpu_kick_after_io() { main_loop_kick_cpu(); }

int cpu_on_main_thread() { return 1; }

void cpu_wake_noop(X86CPUState *) {}

void boot_order_restore(void *saved_order)
{
    char *order = static_cast<char *>(saved_order);
    boot_order_change(order);
    // Removing its own entry limits the restore to one reset; reset_handlers_run has already saved
    // the next pointer.
    reset_handler_remove(boot_order_restore, saved_order);
    free(order);
}

void boot_order_restore_register(const char *saved_order)
{
    // The entry owns this copy, which boot_order_restore frees, so the caller's string need not
    // outlive the call.
    reset_handler_add(boot_order_restore, strdup(saved_order));
}
