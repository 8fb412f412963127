// The main loop: the CPU pass with its -icount budget, the event-loop pass's timeout, and the
// loop that alternates them until a served request ends it.
#include "app/main-loop.h"

#include <cstdint>

#include "core/alarm-timer.h"
#include "core/event-loop.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "monitor/gdbstub.h"

X86CPUState *main_loop_selected_cpu;

namespace {

bool cpu_can_run_now(X86CPUState *cpu)
{
    return !cpu->stopped && vm_running;
}

void icount_prepare_budget(X86CPUState *cpu)
{
    icount_counter -= cpu->insn_counter_half.low + cpu->insn_budget_extra;
    cpu->insn_counter_half.low = 0;
    cpu->insn_budget_extra = 0;
    int64_t deadline = timers_next_deadline_ns();
    int64_t count = icount_ns_to_insns(deadline < 0 ? 0 : deadline);
    icount_counter += count;
    int64_t low = count > 0xffff ? 0xffff : count;
    cpu->insn_counter_half.low = static_cast<uint16_t>(low);
    cpu->insn_budget_extra = count - low;
}

void icount_fold_budget(X86CPUState *cpu)
{
    icount_counter -= cpu->insn_counter_half.low + cpu->insn_budget_extra;
    cpu->insn_counter = 0;
    cpu->insn_budget_extra = 0;
}

// The processors take turns on this one thread, where on a machine they run at once. A turn
// otherwise lasts until the next timer, milliseconds, for which another processor that has work
// stands still while guest time runs on: a secondary processor calibrating its delay loop against
// ticks that the first one takes only at its turns measured them 4 ms off and failed (and the
// fallback's loop count came out a tenth of the first processor's, its delays ten times too short),
// and every wait for another processor's answer could last a turn. So while another processor has
// work, a turn lasts at most this long.
constexpr long MAIN_LOOP_TURN_LIMIT_US = 250;

void turn_limit_set(X86CPUState *cpu)
{
    if (!icount_mode && cpu_others_have_work(cpu)) {
        alarm_turn_limit_us = MAIN_LOOP_TURN_LIMIT_US;
        alarm_timer_rearm(alarm_timer);
    } else {
        alarm_turn_limit_us = 0;
    }
}

void main_loop_cpu_pass()
{
    if (!first_cpu)
        return;
    if (!main_loop_cpu_cursor)
        main_loop_cpu_cursor = first_cpu;
    while (X86CPUState *cpu = main_loop_cpu_cursor) {
        main_loop_selected_cpu = cpu;
        if (alarm_pending) {
            alarm_pending = 0;
            return;
        }
        if (cpu->stop_request)
            return;
        if (cpu_can_run_now(cpu)) {
            turn_limit_set(cpu);
            if (icount_mode)
                icount_prepare_budget(cpu);
            int ret = cpu_run_loop(cpu);
            if (icount_mode)
                icount_fold_budget(cpu);
            if (ret == EXIT_DEBUG) {
                gdb_stub_set_stop_cpu(cpu);
                request_debug();
                return;
            }
        }
        main_loop_cpu_cursor = cpu->cpu_next;
    }
}

// Stepping with timers off keeps guest time still.
bool vm_timers_held()
{
    return main_loop_selected_cpu && (main_loop_selected_cpu->single_step_mode & SSTEP_NOTIMER);
}

} // namespace

int main_loop_timeout()
{
    if (!vm_running)
        return 5000;
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next) {
        if (cpu->stop_request)
            return 0;
        if (!cpu->stopped && (!cpu->halted || cpu_has_pending_work(cpu)))
            return 0;
    }
    if (!icount_mode)
        return 5000;
    int64_t lead = icount_mode == ICOUNT_ADAPTIVE ? icount_clock_read() - vm_realtime_read() : 0;
    if (lead > 0)
        return static_cast<int>(lead / 1000000 + 1);
    int64_t deadline = timers_next_deadline_ns();
    if (deadline < 0)
        deadline = 0;
    if (deadline > 10000000)
        deadline = 10000000;
    icount_counter += icount_ns_to_insns(deadline);
    lead += deadline;
    int64_t timeout = lead / 1000000;
    return timeout < 0 ? 0 : static_cast<int>(timeout);
}

void main_loop()
{
    event_loop_vm_timers_held = vm_timers_held;
    for (;;) {
        main_loop_cpu_pass();
        main_loop_wait(main_loop_timeout());
        if (requests_pending() && requests_serve())
            return;
    }
}
