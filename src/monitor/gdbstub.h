// gdb remote stub: a debugger speaking the gdb remote serial protocol over a character device
// stops and starts the machine, reads and writes registers and memory, sets breakpoints and
// watchpoints, single-steps and passes monitor commands. One stub per process; no threads of
// its own (every CPU is a thread to the debugger).
#pragma once

#include <cstdint>

struct CharDevice;
struct X86CPUState;

constexpr int GDB_LINE_SIZE = 4096;
constexpr int GDB_SENT_SIZE = 4100;           // "$", at most 4096 bytes of text, "#" and two digits
constexpr int GDB_REGISTER_COUNT = 41;
constexpr int GDB_REGISTER_BLOCK_SIZE = 308;
constexpr int GDB_MEMORY_REPLY_MAX = 2047;     // bytes of memory one "m" or "O" packet carries

// The single-step flags the stub steps with, and what the CPU loop and the main loop honour.
enum : int {
    SSTEP_ENABLE = 0x1,   // one instruction per block, then a debug stop
    SSTEP_NOIRQ = 0x2,    // no interrupts are served while stepping
    SSTEP_NOTIMER = 0x4,  // virtual-clock timers stand still while stepping
};

enum : int {
    GDB_STATE_INACTIVE = 0,
    GDB_STATE_IDLE = 1,
    GDB_STATE_GET_LINE = 2,
    GDB_STATE_CHECKSUM_1 = 3,
    GDB_STATE_CHECKSUM_2 = 4,
};

struct GdbStubState {
    X86CPUState *run_cpu;          // continue, step and stop replies ("c" thread)
    X86CPUState *access_cpu;       // register and memory access ("g" thread)
    X86CPUState *list_cursor_cpu;  // cursor of the thread-list query
    int state;
    char line[GDB_LINE_SIZE];
    int line_len;
    int line_checksum;
    char sent_packet[GDB_SENT_SIZE];
    int sent_packet_len;           // 0 once acknowledged
    CharDevice *chardev;           // the debugger connection, or null
    CharDevice *monitor_chardev;   // internal device of the stub's own monitor
};

// ---- gdbstub.cpp ----
extern int gdb_sstep_flags;        // SSTEP_* bits, 7 at start
extern GdbStubState *gdb_stub;     // null until the first start

// Opens the stub on a device ("tcp:..." becomes a non-waiting server without Nagle, "stdio" also
// takes SIGINT, "none" leaves the stub without connection); 0, or -1 when it cannot be opened.
int gdb_stub_start(const char *device);
void gdb_stub_set_stop_cpu(X86CPUState *cpu);
void gdb_stub_receive(void *opaque, const uint8_t *buf, int size);
void gdb_stub_chardev_event(void *opaque, int event);
void gdb_stub_sigint(int signo);
void gdb_stub_on_run_state(void *opaque, int running, int reason);
void gdb_stub_send_packet(GdbStubState *s, const char *text);
int gdb_monitor_relay(CharDevice *chr, const uint8_t *buf, int len);
// Register n of the register block: reads into / writes from mem, returns the register's size
// (0 above the last register). Writes go through segment loads for the selectors.
int gdb_read_register(X86CPUState *cpu, uint8_t *mem, int n);
int gdb_write_register(X86CPUState *cpu, const uint8_t *mem, int n);
