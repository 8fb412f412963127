// Debug registers: DR0-DR3 under DR7 mapped onto the engine's breakpoints and watchpoints, the
// hit check behind DR6, the debug-exception hook, and the single-step and debugger-stop helpers.
#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "exec/cpu-loop.h"

namespace {

enum { DR_TYPE_EXEC = 0, DR_TYPE_WRITE = 1, DR_TYPE_IO = 2, DR_TYPE_ACCESS = 3 };
constexpr uint32_t DR6_BS = 0x4000;

int dr7_type(uint32_t dr7, int i)
{
    return (dr7 >> (16 + 4 * i)) & 3;
}

// Length codes 0, 1, 2, 3 give 1, 2, 8 and 4 bytes.
uint32_t dr7_length(uint32_t dr7, int i)
{
    static const uint32_t lengths[4] = {1, 2, 8, 4};
    return lengths[(dr7 >> (18 + 4 * i)) & 3];
}

bool dr7_enabled(uint32_t dr7, int i)
{
    return (dr7 >> (2 * i)) & 3;
}

// DR0-DR3 and the engine's breakpoints hold linear addresses: EIP with the CS base, which is not
// 0 in real mode and in segmented protected-mode code.
uint32_t linear_pc(const X86CPUState *env)
{
    return env->segs[R_CS].base + env->eip;
}

} // namespace

void x86_hw_breakpoint_insert(X86CPUState *env, int i)
{
    const uint32_t dr7 = env->dr[7];
    int err = 0;
    env->hw_breakpoints[i] = {};
    switch (dr7_type(dr7, i)) {
    case DR_TYPE_EXEC:
        if (dr7_enabled(dr7, i))
            err = breakpoint_insert(env, env->dr[i], BP_CPU, &env->hw_breakpoints[i].bp);
        break;
    case DR_TYPE_WRITE:
        // Data breakpoints are watched even while disabled; the hit check looks at DR7.
        err = watchpoint_insert(env, env->dr[i], dr7_length(dr7, i), BP_CPU | BP_WATCH_WRITE,
                                &env->hw_breakpoints[i].wp);
        break;
    case DR_TYPE_IO:
        break;
    case DR_TYPE_ACCESS:
        err = watchpoint_insert(env, env->dr[i], dr7_length(dr7, i), BP_CPU | BP_WATCH_WRITE | BP_WATCH_READ,
                                &env->hw_breakpoints[i].wp);
        break;
    }
    if (err)
        env->hw_breakpoints[i] = {};
}

void x86_hw_breakpoint_remove(X86CPUState *env, int i)
{
    if (!env->hw_breakpoints[i].bp)
        return;
    const uint32_t dr7 = env->dr[7];
    switch (dr7_type(dr7, i)) {
    case DR_TYPE_EXEC:
        if (dr7_enabled(dr7, i)) {
            breakpoint_remove_ref(env, env->hw_breakpoints[i].bp);
            env->hw_breakpoints[i] = {};
        }
        break;
    case DR_TYPE_WRITE:
    case DR_TYPE_ACCESS:
        watchpoint_remove_ref(env, env->hw_breakpoints[i].wp);
        env->hw_breakpoints[i] = {};
        break;
    case DR_TYPE_IO:
        break;
    }
}

int x86_check_hw_breakpoints(X86CPUState *env, int force)
{
    const uint32_t dr7 = env->dr[7];
    uint32_t dr6 = env->dr[6] & ~0xfu;
    bool hit_enabled = false;
    for (int i = 0; i < 4; i++) {
        const int type = dr7_type(dr7, i);
        bool match = false;
        if (type == DR_TYPE_EXEC)
            match = env->dr[i] == linear_pc(env);
        else if (type == DR_TYPE_WRITE || type == DR_TYPE_ACCESS)
            match = env->hw_breakpoints[i].wp && (env->hw_breakpoints[i].wp->flags & BP_WATCHPOINT_HIT);
        if (match) {
            dr6 |= 1u << i;
            if (dr7_enabled(dr7, i))
                hit_enabled = true;
        }
    }
    if (hit_enabled || force)
        env->dr[6] = dr6;
    return hit_enabled;
}

void x86_debug_exception_hook(X86CPUState *env)
{
    if (WatchpointRecord *wp = env->hit_watchpoint) {
        if (wp->flags & BP_CPU) {
            env->hit_watchpoint = nullptr;
            if (x86_check_hw_breakpoints(env, 0))
                x86_raise_exception(env, EXCP01_DB);
            // A disabled data breakpoint costs one return to the loop and nothing the guest sees.
            cpu_restart_loop(env);
        }
    } else {
        for (BreakpointRecord *bp = env->breakpoint_list.first; bp; bp = bp->next) {
            if (bp->pc != linear_pc(env))
                continue;
            if (bp->flags & BP_CPU) {
                x86_check_hw_breakpoints(env, 1);
                x86_raise_exception(env, EXCP01_DB);
            }
            break;
        }
    }
    if (auto previous = x86_previous_debug_exception_hook())
        previous(env);
}

void movl_drN_T0(int reg, uint32_t value)
{
    X86CPUState *env = cpu_current;
    if (reg >= 0 && reg < 4) {
        x86_hw_breakpoint_remove(env, reg);
        env->dr[reg] = value;
        x86_hw_breakpoint_insert(env, reg);
    } else if (reg == 7) {
        // Removal uses the DR7 the breakpoints were inserted under.
        for (int i = 0; i < 4; i++)
            x86_hw_breakpoint_remove(env, i);
        env->dr[7] = value;
        for (int i = 0; i < 4; i++)
            x86_hw_breakpoint_insert(env, i);
    } else {
        env->dr[reg & 7] = value;
    }
}

void single_step(void)
{
    X86CPUState *env = cpu_current;
    x86_check_hw_breakpoints(env, 1);
    env->dr[6] |= DR6_BS;
    x86_raise_exception(env, EXCP01_DB);
}

void debug(void)
{
    X86CPUState *env = cpu_current;
    env->pending_exception = EXIT_DEBUG;
    cpu_exit_to_loop();
}
