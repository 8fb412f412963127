// Shared pieces of the CPU-core tests: guest RAM (one block mapped at physical 0, set up once
// per process) and a stand-in for the execution loop's long-jump point.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"

constexpr uint32_t TEST_RAM_SIZE = 16 << 20;

inline void test_ram_ensure()
{
    static bool ready;
    if (!ready) {
        uint32_t offset = ram_block_alloc(TEST_RAM_SIZE);
        phys_mem_register_range(0, TEST_RAM_SIZE, offset, 0);
        ready = true;
    }
}

// Zeroes [start, end) of guest RAM, a page at a time.
inline void test_ram_clear(uint32_t start, uint32_t end)
{
    static const uint8_t zero[4096] = {};
    for (uint32_t a = start; a < end; a += sizeof(zero))
        phys_mem_write(a, zero, (int)(end - a < sizeof(zero) ? end - a : sizeof(zero)));
}

// What a raise path left in the CPU when it jumped back to the loop.
struct Raised {
    bool jumped;
    int pending, error_code, is_int;
    uint32_t next_eip;
};

// Runs f as the current CPU's code with the loop's jump point set here.
template <class F> Raised catch_raise(X86CPUState *env, F f)
{
    X86CPUState *saved = cpu_current;
    cpu_current = env;
    env->pending_exception = -1;
    if (sigsetjmp(env->loop_jump_buffer, 0) == 0) {
        f();
        cpu_current = saved;
        return {false, -1, 0, 0, 0};
    }
    cpu_current = saved;
    return {true, env->pending_exception, env->exc_error_code, env->exc_is_int, env->exc_next_eip};
}
