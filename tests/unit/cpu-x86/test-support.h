// Shared pieces of the CPU-core tests: guest RAM (one block mapped at physical 0, set up once
// per process) and a stand-in for the execution loop's long-jump point.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "state/state-stream.h"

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

// A CPU of the given model, reset and made the current one.
inline X86CPUState *test_cpu_start(const char *model)
{
    X86CPUState *env = x86_cpu_create(model);
    x86_cpu_reset(env);
    cpu_current = env;
    return env;
}

// Writes the segment descriptor of selector sel into the descriptor table at physical address
// table: base, 20-bit limit, and the access and flag bits of the high word in flags.
inline void test_put_descriptor(uint32_t table, uint32_t sel, uint32_t base, uint32_t limit, uint32_t flags)
{
    phys_store_u32(table + (sel & ~7u), (base << 16) | (limit & 0xffff));
    phys_store_u32(table + (sel & ~7u) + 4, (base & 0xff000000) | ((base >> 16) & 0xff) | (limit & 0xf0000) | flags);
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

// An in-memory state-stream transport: writes append, reads consume from the front.
struct TestStreamBytes {
    std::vector<uint8_t> bytes;
    size_t pos = 0;

    static int put(void *o, const uint8_t *buf, int64_t, int size)
    {
        auto *m = static_cast<TestStreamBytes *>(o);
        m->bytes.insert(m->bytes.end(), buf, buf + size);
        return size;
    }
    static int get(void *o, uint8_t *buf, int64_t, int size)
    {
        auto *m = static_cast<TestStreamBytes *>(o);
        int n = (int)std::min<size_t>((size_t)size, m->bytes.size() - m->pos);
        memcpy(buf, m->bytes.data() + m->pos, (size_t)n);
        m->pos += (size_t)n;
        return n;
    }
    StateStream *writer() { return stream_open_ops(this, put, nullptr, nullptr, nullptr, nullptr, nullptr); }
    StateStream *reader() { return stream_open_ops(this, nullptr, get, nullptr, nullptr, nullptr, nullptr); }
};
