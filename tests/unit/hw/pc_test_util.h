// Test helpers for the board devices: what a device prints, a virtual clock the test moves by hand
// (running each timer at its own expiry, as the event loop would), a counter of a timer's
// callbacks, a recorder of interrupt line levels, and a round trip of one device's saved state
// through memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/run-state.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/ioport.h"
#include "hw/core/irq.h"
#include "hw/pc/apic.h"
#include "hw/pc/i8254.h"
#include "hw/pc/i8259.h"
#include "hw/pc/ioapic.h"
#include "state/savevm.h"
#include "state/state-stream.h"

// What fn writes to descriptor fd (1 standard output, 2 standard error) while it runs.
template <typename Fn> std::string output_of(int fd, Fn fn)
{
    fflush(stdout);
    fflush(stderr);
    int saved = dup(fd);
    FILE *f = tmpfile();
    dup2(fileno(f), fd);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    rewind(f);
    for (int ch; (ch = fgetc(f)) != EOF;)
        out += char(ch);
    fclose(f);
    return out;
}

// The virtual clock frozen at a chosen time: with the tick counters disabled it reads
// timers_state.cpu_clock_offset, which only the test moves. It never goes back, so devices
// that outlive one test keep a consistent timeline.
struct ManualVirtualClock {
    explicit ManualVirtualClock(int64_t start = 1000000000)
    {
        icount_mode = ICOUNT_OFF;
        ticks_disable();
        if (timers_state.cpu_clock_offset < start)
            timers_state.cpu_clock_offset = start;
    }
    static int64_t now() { return clock_read(vm_clock); }
    // Moves to target, stopping at every timer due on the way to run it at its expiry.
    static void run_until(int64_t target)
    {
        for (;;) {
            ClockTimer *t = clock_first_timer(vm_clock);
            if (!t || t->expiry > target)
                break;
            if (t->expiry > now())
                timers_state.cpu_clock_offset = t->expiry;
            timers_run_expired(vm_clock);
        }
        timers_state.cpu_clock_offset = target;
    }
    static void advance(int64_t ns) { run_until(now() + ns); }
};

// Counts the callbacks of a device's timer: its operation is wrapped until the counter goes (the
// device re-arms the same timer, so every later expiry passes through here too).
struct TimerCallbackCounter {
    ClockTimer *timer;
    TimerOperation op;
    void *opaque;
    int calls = 0;

    explicit TimerCallbackCounter(ClockTimer *t) : timer(t), op(t->op), opaque(t->opaque)
    {
        t->op = run;
        t->opaque = this;
    }
    ~TimerCallbackCounter()
    {
        timer->op = op;
        timer->opaque = opaque;
    }
    TimerCallbackCounter(const TimerCallbackCounter &) = delete;
    TimerCallbackCounter &operator=(const TimerCallbackCounter &) = delete;

    static void run(void *self)
    {
        auto *c = static_cast<TimerCallbackCounter *>(self);
        c->calls++;
        c->op(c->opaque);
    }
};

// Interrupt lines whose level changes are recorded with the virtual time they happened at.
struct LineRecorder {
    struct Change {
        int n;
        int level;
        int64_t time;
    };
    std::vector<Change> changes;
    std::vector<int> level = std::vector<int>(32, 0);
    IrqLine **lines;

    explicit LineRecorder(int count = 32) { lines = irq_allocate_lines(record, this, count); }
    ~LineRecorder() { irq_free_lines(lines); }
    LineRecorder(const LineRecorder &) = delete;
    LineRecorder &operator=(const LineRecorder &) = delete;

    static void record(void *opaque, int n, int lvl)
    {
        auto *r = static_cast<LineRecorder *>(opaque);
        r->changes.push_back({n, lvl, clock_read(vm_clock)});
        r->level[n] = lvl;
    }
    // Rising edges of line n since the last clear.
    int rises(int n) const
    {
        int count = 0, last = 0;
        for (const Change &c : changes) {
            if (c.n != n)
                continue;
            if (c.level && !last)
                count++;
            last = c.level;
        }
        return count;
    }
    std::vector<int64_t> rise_times(int n) const
    {
        std::vector<int64_t> out;
        int last = 0;
        for (const Change &c : changes) {
            if (c.n != n)
                continue;
            if (c.level && !last)
                out.push_back(c.time);
            last = c.level;
        }
        return out;
    }
};

// Saves one record through its description into memory and loads it into another.
struct StateBytes {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    static int put(void *o, const uint8_t *buf, int64_t, int size)
    {
        auto *m = static_cast<StateBytes *>(o);
        m->bytes.insert(m->bytes.end(), buf, buf + size);
        return size;
    }
    static int get(void *o, uint8_t *buf, int64_t, int size)
    {
        auto *m = static_cast<StateBytes *>(o);
        size_t n = std::min<size_t>(size_t(size), m->bytes.size() - m->pos);
        std::copy(m->bytes.begin() + long(m->pos), m->bytes.begin() + long(m->pos + n), buf);
        m->pos += n;
        return int(n);
    }
    void save(const StateDescription *vmsd, void *opaque)
    {
        StateStream *s = stream_open_ops(this, put, nullptr, nullptr, nullptr, nullptr, nullptr);
        vmstate_save_fields(s, vmsd, opaque);
        stream_close(s);
    }
    int load(const StateDescription *vmsd, void *opaque, int version)
    {
        pos = 0;
        StateStream *s = stream_open_ops(this, nullptr, get, nullptr, nullptr, nullptr, nullptr);
        int ret = vmstate_load_fields(s, vmsd, opaque, version);
        stream_close(s);
        return ret;
    }
    // The same through a registered section's own save and load.
    void save(SavevmSection *se)
    {
        StateStream *s = stream_open_ops(this, put, nullptr, nullptr, nullptr, nullptr, nullptr);
        se->save_state(s, se->opaque);
        stream_close(s);
    }
    int load(SavevmSection *se, int version)
    {
        pos = 0;
        StateStream *s = stream_open_ops(this, nullptr, get, nullptr, nullptr, nullptr, nullptr);
        int ret = se->load_state(s, se->opaque, version);
        stream_close(s);
        return ret;
    }
};

// The section a device registered under idstr with its own save and load functions, or null.
inline SavevmSection *raw_section_of(const char *idstr, const void *opaque)
{
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        if (!se->vmsd && !strcmp(se->idstr, idstr) && se->opaque == opaque)
            return se;
    return nullptr;
}

// The description registered for opaque under name, or none.
inline SavevmSection *section_of(const char *name, void *opaque)
{
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        if (se->vmsd && !strcmp(se->idstr, name) && se->opaque == opaque)
            return se;
    return nullptr;
}

// Three CPUs with local APICs (IDs 0, 1, 2), made once per process: the table of APICs only
// ever grows, so every suite that needs them shares these.
constexpr int TEST_CPU_COUNT = 3;
inline X86CPUState **test_cpus_with_apics()
{
    static X86CPUState *cpus[TEST_CPU_COUNT];
    if (!cpus[0]) {
        for (int i = 0; i < TEST_CPU_COUNT; i++) {
            cpus[i] = x86_cpu_create("orva32");
            cpus[i]->cpuid_apic_id = uint32_t(i);
            apic_create(cpus[i]);
        }
    }
    return cpus;
}

// Takes a PIT made by a test off its ports, the state registry and the reset list.
inline void pit_release_for_test(PitState *pit, uint32_t base)
{
    timer_cancel(pit->channels[0].irq_timer);
    savevm_unregister_section("i8254", pit);
    reset_handler_remove(pit_reset, pit);
    ioport_reset_range(base, 4);
    if (pit_state == pit)
        pit_state = nullptr;
}

// Takes the i8259 pair made by a test off its ports, the state registry and the reset list.
inline void pic_release_for_test(PicPair *pair, IrqLine **inputs)
{
    for (PicState &s : pair->pics) {
        savevm_unregister_section("i8259", &s);
        reset_handler_remove(pic_reset, &s);
    }
    ioport_reset_range(0x20, 2);
    ioport_reset_range(0xa0, 2);
    ioport_reset_range(0x4d0, 2);
    if (isa_pic == pair)
        isa_pic = nullptr;
    irq_free_lines(inputs);
}

// The I/O APIC's 24 input lines, made once per process (its window and state section stay).
inline IrqLine **test_ioapic_pins()
{
    static IrqLine **pins;
    if (!pins)
        pins = ioapic_create();
    return pins;
}
