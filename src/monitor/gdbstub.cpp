// The gdb remote stub: the receive state machine with acknowledgements and retransmission, the
// packet and query tables, the register block, stop replies and the stub's own monitor.
#include "monitor/gdbstub.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/run-state.h"
#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "exec/cpu-common.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "exec/tb.h"
#include "json/odict.h"
#include "monitor/monitor-machine.h"
#include "monitor/monitor.h"

// Lets a gdb client inspect and control the guest over a character device. Received bytes pass
// through a state machine that checks each packet, acknowledges it and hands it to a handler,
// which replies through gdb_stub_send_packet. Commands that resume the guest send no reply of
// their own; the run-state listener reports the next stop. One CPU is selected for running and
// stop replies, another for register and memory access, and a stop CPU set from outside replaces
// both. The stub and its monitor are created once and reused on later starts, with monitor output
// relayed to the debugger as packets.
int gdb_sstep_flags = SSTEP_ENABLE | SSTEP_NOIRQ | SSTEP_NOTIMER;
// Null until the first successful gdb_stub_start; later starts reset the same record, so the
// pointer stays valid.
GdbStubState *gdb_stub;

namespace {

constexpr int SIGNAL_TRAP = 5, SIGNAL_INT = 2;
// Bound to the stub's monitor_chardev, through which qRcmd feeds commands in and gdb_monitor_relay
// carries the output back.
Monitor *gdb_monitor;

// ---- hexadecimal ----

// Any character that is not a digit counts as 0.
int hex_digit(int c)
{
    int v = hex_digit_value(char(c));
    return v < 0 ? 0 : v;
}

// Two lower-case digits per byte; out holds 2 * len + 1 bytes.
void mem_to_hex(char *out, const uint8_t *mem, int len)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < len; i++) {
        *out++ = digits[mem[i] >> 4];
        *out++ = digits[mem[i] & 15];
    }
    *out = 0;
}

// The caller must have checked that hex holds 2 * len characters. "1f" becomes 1 << 4 | 15 = 31,
// and a character that is no digit gives a zero nibble instead of an error.
void hex_to_mem(uint8_t *mem, const char *hex, int len)
{
    for (int i = 0; i < len; i++)
        mem[i] = uint8_t(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
}

// A hexadecimal number at p: false when there is no digit or it does not fit 32 bits. p moves
// past the digits.
bool parse_hex(const char *&p, uint32_t *value)
{
    // Wider than the result so that a ninth significant digit shows up as a value above 0xffffffff
    // instead of wrapping; leading zeros do no harm.
    uint64_t v = 0;
    const char *start = p;
    for (int d; (d = hex_digit_value(*p)) >= 0; p++) {
        v = v << 4 | unsigned(d);
        if (v > 0xffffffffu)
            return false;
    }
    *value = uint32_t(v);
    return p != start;
}

// A thread number, which may be -1 ("all threads").
bool parse_thread(const char *&p, int *thread)
{
    bool negative = *p == '-';
    if (negative)
        p++;
    // The digits are hexadecimal, so "10" is thread 16. The cap at 0x7fffffff lets the value be
    // negated as an int. File-I/O replies use this parser too, because their numbers may be
    // negative.
    uint32_t v;
    if (!parse_hex(p, &v) || v > 0x7fffffff)
        return false;
    *thread = negative ? -int(v) : int(v);
    return true;
}

// ---- CPUs as threads ----

X86CPUState *cpu_by_thread(int thread)
{
    // Thread numbers are the CPU number plus one, since the protocol keeps 0 for "any thread": CPU
    // 0 is thread 1.
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
        if (cpu->cpu_number + 1 == thread)
            return cpu;
    return nullptr;
}

// Removes the points marked BP_GDB from every CPU; points that others set stay.
void remove_debugger_points()
{
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next) {
        breakpoint_remove_all(cpu, BP_GDB);
        watchpoint_remove_all(cpu, BP_GDB);
    }
}

void send_stop_reply(GdbStubState *s, int signal)
{
    // Signal 5 on CPU 0 gives "T05thread:01;". The thread named is run_cpu, so that must be the
    // CPU that stopped before this is called.
    char buf[32];
    snprintf(buf, sizeof buf, "T%02xthread:%02x;", signal, s->run_cpu->cpu_number + 1);
    gdb_stub_send_packet(s, buf);
}

void raw_send(GdbStubState *s, const void *buf, int len)
{
    // Without a device the packet is dropped, which lets the other code send without asking
    // whether the stub is connected.
    if (s->chardev)
        chardev_write(s->chardev, static_cast<const uint8_t *>(buf), len);
}

// ---- registers ----

// Selector slots 10-15 in the debugger's order CS, SS, DS, ES, FS, GS.
constexpr int segment_of_slot[6] = {R_CS, R_SS, R_DS, R_ES, R_FS, R_GS};

// memcpy because the packed register block promises no alignment; the bytes are in host order.
void put_u32(uint8_t *mem, uint32_t v) { memcpy(mem, &v, 4); }

uint32_t get_u32(const uint8_t *mem)
{
    uint32_t v;
    memcpy(&v, mem, 4);
    return v;
}

// Registers are numbered from the top of the FPU stack, which wraps at eight: with fptop 6, ST3 is
// (6 + 3) & 7 = physical register 1.
X86FpReg &st_register(X86CPUState *cpu, int i) { return cpu->fpregs[(cpu->fptop + unsigned(i)) & 7]; }

void load_segment(X86CPUState *cpu, int seg, uint32_t selector)
{
    selector &= 0xffff;
    // A register write sends back all selectors, mostly unchanged. Reloading those would replace a
    // cached base and limit that may differ from what the selector now yields.
    if (cpu->segs[seg].selector == selector)
        return;
    uint32_t base, limit, flags;
    // In real and virtual-8086 mode the base comes straight from the selector: 0x1234 gives
    // 0x12340. Otherwise the descriptor is looked up, and if that fails the old segment stays
    // whole.
    if (!(cpu->cr[0] & CR0_PE_MASK) || (cpu->eflags & VM_MASK)) {
        base = selector << 4;
        limit = 0xffff;
        flags = 0;
    } else if (!x86_get_descriptor_debug(cpu, selector, &base, &limit, &flags)) {
        return;
    }
    x86_cpu_load_seg_cache(cpu, seg, selector, base, limit, flags);
}

// ---- packets ----

void reply_error(GdbStubState *s, int code)
{
    char buf[8];
    // The code is printed in decimal, so 22 is sent as "E22" and 14 as "E14".
    snprintf(buf, sizeof buf, "E%02d", code);
    gdb_stub_send_packet(s, buf);
}

// Thread 0 or -1 leaves the choice alone; another makes its CPU the one in slot. false, after
// replying "E22", when no CPU has that thread number.
bool select_thread(GdbStubState *s, int thread, X86CPUState **slot)
{
    if (thread == 0 || thread == -1)
        return true;
    X86CPUState *cpu = cpu_by_thread(thread);
    if (!cpu) {
        reply_error(s, 22);
        return false;
    }
    *slot = cpu;
    return true;
}

// Continue or step run_cpu from the current point; the reply comes with the next stop.
void resume(bool step)
{
    // The step flags have to be set before the machine starts. gdb_stub_on_run_state clears them
    // at the next reported stop, so a plain continue needs no reset here.
    if (step)
        cpu_set_single_step(gdb_stub->run_cpu, gdb_sstep_flags);
    vm_start();
}

// "c addr" / "s addr": an optional new EIP.
void handle_continue(GdbStubState *s, const char *p, bool step)
{
    if (*p) {
        uint32_t addr;
        // Characters left after the address make the packet invalid, and EIP keeps its value.
        if (!parse_hex(p, &addr) || *p) {
            reply_error(s, 22);
            return;
        }
        s->run_cpu->eip = addr;
    }
    resume(step);
}

// One vCont action: ";" then c, C sig, s or S sig, then optionally ":thread". false when
// malformed.
bool parse_vcont_action(const char *&p, char *letter, int *thread)
{
    if (*p != ';')
        return false;
    p++;
    *letter = *p;
    if (*letter != 'c' && *letter != 'C' && *letter != 's' && *letter != 'S')
        return false;
    p++;
    if (*letter == 'C' || *letter == 'S') {
        // The signal number is parsed only to move past it; nothing is delivered to the guest.
        uint32_t signal;
        if (!parse_hex(p, &signal))
            return false;
    }
    *thread = 0;
    if (*p == ':') {
        p++;
        if (!parse_thread(p, thread))
            return false;
    }
    // On success p stands at the next action's ";" or at the end, which is what the loop in
    // handle_vcont relies on.
    return *p == ';' || *p == 0;
}

// Reduces a list of actions to one: the first wins, but a later step replaces a continue. ";c;s:2"
// therefore steps thread 2, while in ";s:1;s:2" the first step stays.
void handle_vcont(GdbStubState *s, const char *p)
{
    char chosen = 0;
    int chosen_thread = 0;
    while (*p) {
        char letter;
        int thread;
        // The choice is applied after the loop, so an error in a late action also cancels the
        // valid ones before it.
        if (!parse_vcont_action(p, &letter, &thread))
            return;   // malformed: no reply, no effect
        bool chosen_continues = chosen == 'c' || chosen == 'C';
        if (!chosen || (chosen_continues && (letter == 's' || letter == 'S'))) {
            chosen = letter;
            chosen_thread = thread;
        }
    }
    if (!chosen)
        return;
    // An action without a thread carries 0, which keeps the run_cpu chosen earlier.
    if (!select_thread(s, chosen_thread, &s->run_cpu))
        return;
    resume(chosen == 's' || chosen == 'S');
}

void handle_v(GdbStubState *s, const char *p)
{
    const char *rest;
    // An empty reply, as in the last branch, is the protocol's way to say that a request is not
    // supported.
    if (!strcmp(p, "Cont?"))
        gdb_stub_send_packet(s, "vCont;c;C;s;S");
    else if (str_skip_prefix(p, "Cont", &rest) && *rest == ';')
        handle_vcont(s, rest);
    else
        gdb_stub_send_packet(s, "");
}

void handle_read_registers(GdbStubState *s)
{
    uint8_t mem[GDB_REGISTER_BLOCK_SIZE];
    // Registers are packed without gaps, each adding its own size. Numbers 0 to 40 take 16 * 4 + 8
    // * 10 + 8 * 4 + 8 * 16 + 4 = 308 bytes.
    int len = 0;
    for (int n = 0; n < GDB_REGISTER_COUNT; n++)
        len += gdb_read_register(s->access_cpu, mem + len, n);
    char hex[2 * GDB_REGISTER_BLOCK_SIZE + 1];
    mem_to_hex(hex, mem, len);
    gdb_stub_send_packet(s, hex);
}

// Only whole registers are written: a register the data ends inside is left alone.
void handle_write_registers(GdbStubState *s, const char *p)
{
    int len = int(strlen(p)) / 2;
    if (len > GDB_REGISTER_BLOCK_SIZE)
        len = GDB_REGISTER_BLOCK_SIZE;
    uint8_t mem[GDB_REGISTER_BLOCK_SIZE];
    hex_to_mem(mem, p, len);
    uint8_t probe[16];
    int off = 0;
    for (int n = 0; n < GDB_REGISTER_COUNT; n++) {
        // The read serves only to learn the register's size; its value is thrown away. With 10
        // bytes of data, registers 0 and 1 are written and register 2, which would end at byte 12,
        // stops the loop.
        int size = gdb_read_register(s->access_cpu, probe, n);
        if (off + size > len)
            break;
        gdb_write_register(s->access_cpu, mem + off, n);
        off += size;
    }
    gdb_stub_send_packet(s, "OK");
}

// "addr,len" with nothing else after it but the given terminator.
bool parse_addr_len(const char *&p, uint32_t *addr, uint32_t *len, char end)
{
    // For "1000,4:" p ends on the colon, not past it, so a caller that wants the data must step
    // over it. After a failure p may stand anywhere and must not be used.
    return parse_hex(p, addr) && *p++ == ',' && parse_hex(p, len) && *p == end;
}

void handle_read_memory(GdbStubState *s, const char *p)
{
    uint32_t addr, len;
    if (!parse_addr_len(p, &addr, &len, 0)) {
        reply_error(s, 22);
        return;
    }
    if (len > GDB_MEMORY_REPLY_MAX)
        len = GDB_MEMORY_REPLY_MAX;   // the debugger asks again for the rest
    uint8_t mem[GDB_MEMORY_REPLY_MAX];
    // The last argument chooses the direction: 0 reads guest memory into mem, 1 writes it. A
    // failed access sends "E14", a malformed packet "E22".
    if (cpu_debug_mem_rw(s->access_cpu, addr, mem, int(len), 0) != 0) {
        reply_error(s, 14);
        return;
    }
    char hex[2 * GDB_MEMORY_REPLY_MAX + 1];
    mem_to_hex(hex, mem, int(len));
    gdb_stub_send_packet(s, hex);
}

void handle_write_memory(GdbStubState *s, const char *p)
{
    uint32_t addr, len;
    if (!parse_addr_len(p, &addr, &len, ':')) {
        reply_error(s, 22);
        return;
    }
    p++;
    // Halving the digit count avoids doubling len, which could wrap in 32 bits. The check also
    // keeps len within mem, because a received line has at most GDB_LINE_SIZE - 1 characters.
    if (len > strlen(p) / 2) {   // fewer digits than the length: nothing is written
        reply_error(s, 14);
        return;
    }
    uint8_t mem[GDB_LINE_SIZE / 2];
    hex_to_mem(mem, p, int(len));
    if (cpu_debug_mem_rw(s->access_cpu, addr, mem, int(len), 1) != 0) {
        reply_error(s, 14);
        return;
    }
    gdb_stub_send_packet(s, "OK");
}

// Z/z type,addr,len on every CPU in list order, stopping at the first failure.
void handle_breakpoint(GdbStubState *s, const char *p, bool insert)
{
    uint32_t type, addr, len;
    if (!parse_hex(p, &type) || *p++ != ',' || !parse_addr_len(p, &addr, &len, 0)) {
        reply_error(s, 22);
        return;
    }
    // Indexed by the packet's type: 2 watches writes, 3 reads and 4 both. Types 0 and 1 are
    // breakpoints and take no flags from here.
    static constexpr int watch_flags[5] = {0, 0, BP_GDB | BP_WATCH_WRITE, BP_GDB | BP_WATCH_READ,
                                           BP_GDB | BP_WATCH_READ | BP_WATCH_WRITE};
    // Tested before the table is indexed. An unknown type gets the empty "not supported" reply,
    // not an error.
    if (type > 4) {
        gdb_stub_send_packet(s, "");
        return;
    }
    int err = 0;
    // The point goes on every CPU because any of them may reach the address. Types 0 and 1 are
    // handled alike and ignore the length.
    for (X86CPUState *cpu = first_cpu; cpu && !err; cpu = cpu->cpu_next) {
        if (type <= 1)
            err = insert ? breakpoint_insert(cpu, addr, BP_GDB, nullptr) : breakpoint_remove(cpu, addr, BP_GDB);
        else
            err = insert ? watchpoint_insert(cpu, addr, len, watch_flags[type], nullptr)
                         : watchpoint_remove(cpu, addr, len, watch_flags[type]);
    }
    if (err)
        reply_error(s, 22);
    else
        gdb_stub_send_packet(s, "OK");
}

void handle_set_thread(GdbStubState *s, const char *p)
{
    char which = *p++;
    int thread;
    // The letter is tested first: for a bare "H" the step above has already moved p past the
    // terminator, and the short circuit keeps it from being read. "c" picks the CPU to run, "g"
    // the one whose registers and memory are accessed.
    if ((which != 'c' && which != 'g') || !parse_thread(p, &thread) || *p) {
        reply_error(s, 22);
        return;
    }
    if (select_thread(s, thread, which == 'c' ? &s->run_cpu : &s->access_cpu))
        gdb_stub_send_packet(s, "OK");
}

void handle_thread_alive(GdbStubState *s, const char *p)
{
    int thread;
    // Only a number that names an existing CPU passes, so 0 and -1, which select_thread accepts,
    // get "E22" here.
    if (parse_thread(p, &thread) && !*p && cpu_by_thread(thread))
        gdb_stub_send_packet(s, "OK");
    else
        reply_error(s, 22);
}

// "F ret[,err][,C]": the answer to a file-I/O request; "C" means the debugger was interrupted.
void handle_file_reply(GdbStubState *s, const char *p)
{
    // The numbers are checked for form but not used. "F-1,4,C" reads -1, then 4, and then finds
    // the "C".
    int value;
    if (!parse_thread(p, &value)) {
        reply_error(s, 22);
        return;
    }
    if (*p == ',') {
        p++;
        if (*p != 'C' && !parse_thread(p, &value)) {
            reply_error(s, 22);
            return;
        }
        if (*p == ',')
            p++;
    }
    if (*p == 'C') {
        // The interrupted debugger gets a stop reply with signal 2 and the guest stays stopped; in
        // the other case it runs on.
        gdb_stub_send_packet(s, "T02");
        return;
    }
    vm_start();
}

void send_thread_info(GdbStubState *s)
{
    // Sends one thread per packet and moves the cursor. With two CPUs the replies are "m1", "m2"
    // and then "l" for the end of the list, which also answers an sThreadInfo that no fThreadInfo
    // came before.
    if (!s->list_cursor_cpu) {
        gdb_stub_send_packet(s, "l");
        return;
    }
    char buf[16];
    snprintf(buf, sizeof buf, "m%x", s->list_cursor_cpu->cpu_number + 1);
    gdb_stub_send_packet(s, buf);
    s->list_cursor_cpu = s->list_cursor_cpu->cpu_next;
}

void handle_query(GdbStubState *s, const char *p)
{
    const char *rest;
    char buf[64];
    // Must be compared before the "orva.sstep" prefix, which also matches this name and would
    // answer with the current flags.
    if (!strcmp(p, "orva.sstepbits")) {
        snprintf(buf, sizeof buf, "ENABLE=%x,NOIRQ=%x,NOTIMER=%x", SSTEP_ENABLE, SSTEP_NOIRQ, SSTEP_NOTIMER);
        gdb_stub_send_packet(s, buf);
    } else if (str_skip_prefix(p, "orva.sstep", &rest)) {
        if (*rest == '=') {
            rest++;
            uint32_t flags;
            if (!parse_hex(rest, &flags) || *rest) {
                reply_error(s, 22);
                return;
            }
            // Takes effect at the next step; a step already under way keeps the flags it was
            // started with.
            gdb_sstep_flags = int(flags);
            gdb_stub_send_packet(s, "OK");
        } else {
            snprintf(buf, sizeof buf, "0x%x", gdb_sstep_flags);
            gdb_stub_send_packet(s, buf);
        }
    } else if (!strcmp(p, "C")) {
        gdb_stub_send_packet(s, "QC1");
    } else if (!strcmp(p, "fThreadInfo")) {
        s->list_cursor_cpu = first_cpu;
        send_thread_info(s);
    } else if (!strcmp(p, "sThreadInfo")) {
        send_thread_info(s);
    } else if (str_skip_prefix(p, "ThreadExtraInfo,", &rest)) {
        int thread;
        if (!parse_thread(rest, &thread) || *rest) {
            reply_error(s, 22);
            return;
        }
        X86CPUState *cpu = cpu_by_thread(thread);
        if (!cpu)
            return;
        // Text replies travel as hexadecimal: "CPU#0 [running]" has 15 characters and becomes 30
        // digits. "halted " is padded to the width of "running".
        snprintf(buf, sizeof buf, "CPU#%d [%s]", cpu->cpu_number, cpu->halted ? "halted " : "running");
        char hex[2 * sizeof buf + 1];
        mem_to_hex(hex, reinterpret_cast<const uint8_t *>(buf), int(strlen(buf)));
        gdb_stub_send_packet(s, hex);
    } else if (str_skip_prefix(p, "Rcmd,", &rest)) {
        size_t digits = strlen(rest);
        if (digits % 2) {
            gdb_stub_send_packet(s, "E01");
            return;
        }
        // A line has fewer than GDB_LINE_SIZE characters, so half of them fit, and the extra byte
        // takes the NUL added below.
        uint8_t command[GDB_LINE_SIZE / 2 + 1];
        int len = int(digits / 2);
        hex_to_mem(command, rest, len);
        command[len] = 0;   // the monitor runs input ending in a NUL as one command line
        chardev_deliver_input(s->monitor_chardev, command, len + 1);
        // Output still held by the monitor has to go out as "O" packets before the "OK", which
        // tells the debugger that the command is finished.
        monitor_flush_output(gdb_monitor);
        gdb_stub_send_packet(s, "OK");
    } else if (str_skip_prefix(p, "Supported", nullptr)) {
        snprintf(buf, sizeof buf, "PacketSize=%x", GDB_LINE_SIZE);
        gdb_stub_send_packet(s, buf);
    } else {
        gdb_stub_send_packet(s, "");
    }
}

void handle_packet(GdbStubState *s, const char *line)
{
    // An empty packet is possible: line[0] is then the terminating NUL, which falls to the default
    // branch, and p is not used.
    const char *p = line + 1;
    switch (line[0]) {
    case '?':
        // A debugger asks this when it attaches, so points left behind by an earlier session are
        // dropped here.
        remove_debugger_points();
        send_stop_reply(s, SIGNAL_TRAP);
        break;
    case 'c': handle_continue(s, p, false); break;
    case 's': handle_continue(s, p, true); break;
    case 'C': {
        uint32_t signal;
        if (*p && !parse_hex(p, &signal)) {
            reply_error(s, 22);
            break;
        }
        vm_start();   // the signal is not delivered
        break;
    }
    case 'v': handle_v(s, p); break;
    case 'D':
        // The points go before the guest runs again, so that it does not stop on one after the
        // debugger has left.
        remove_debugger_points();
        gdb_stub_send_packet(s, "OK");
        vm_start();
        break;
    case 'k':
        // Ends the whole process, not just the session, and sends no reply.
        fprintf(stderr, "\nORVA: Terminated via GDBstub\n");
        exit(0);
    case 'g': handle_read_registers(s); break;
    case 'G': handle_write_registers(s, p); break;
    case 'm': handle_read_memory(s, p); break;
    case 'M': handle_write_memory(s, p); break;
    case 'Z': handle_breakpoint(s, p, true); break;
    case 'z': handle_breakpoint(s, p, false); break;
    case 'H': handle_set_thread(s, p); break;
    case 'T': handle_thread_alive(s, p); break;
    case 'F': handle_file_reply(s, p); break;
    // Both letters share one table, so the step flags can be set with either "q" or "Q".
    case 'q':
    case 'Q': handle_query(s, p); break;
    default: gdb_stub_send_packet(s, ""); break;   // p, P and everything else: not supported
    }
}

void receive_byte(GdbStubState *s, uint8_t ch)
{
    // A nonzero length means the last packet is still unacknowledged. "-" resends it, and "+"
    // settles it. "$" settles it as well and goes on below as the start of the next packet; other
    // bytes are dropped.
    if (s->sent_packet_len) {
        if (ch == '-') {
            raw_send(s, s->sent_packet, s->sent_packet_len);
            return;
        }
        if (ch == '+' || ch == '$')
            s->sent_packet_len = 0;
        if (ch != '$')
            return;
    }
    // While the guest runs no packet is expected, so the byte is used up as a stop request and
    // does not reach the state machine. The stop reply comes from gdb_stub_on_run_state.
    if (vm_running) {
        vm_stop(EXIT_REQUESTED);   // the debugger's interrupt character, or any byte
        return;
    }
    switch (s->state) {
    case GDB_STATE_IDLE:
        if (ch == '$') {
            s->line_len = 0;
            s->state = GDB_STATE_GET_LINE;
        }
        break;
    case GDB_STATE_GET_LINE:
        // The limit of GDB_LINE_SIZE - 1 keeps one place for the terminator written in the next
        // state. After an overlong line the idle state skips everything up to the next "$".
        if (ch == '#')
            s->state = GDB_STATE_CHECKSUM_1;
        else if (s->line_len >= GDB_LINE_SIZE - 1)
            s->state = GDB_STATE_IDLE;   // too long: dropped without reply
        else
            s->line[s->line_len++] = char(ch);
        break;
    case GDB_STATE_CHECKSUM_1:
        s->line[s->line_len] = 0;
        // The checksum arrives as two digits, high one first: "9" and "a" give 0x90 | 0x0a = 0x9a.
        s->line_checksum = hex_digit(ch) << 4;
        s->state = GDB_STATE_CHECKSUM_2;
        break;
    case GDB_STATE_CHECKSUM_2: {
        s->line_checksum |= hex_digit(ch);
        unsigned sum = 0;
        for (int i = 0; i < s->line_len; i++)
            sum += uint8_t(s->line[i]);
        // Set before the handler runs, so that a state changed during it, as gdb_stub_start does,
        // is not overwritten afterwards.
        s->state = GDB_STATE_IDLE;
        if ((sum & 0xff) != unsigned(s->line_checksum)) {
            raw_send(s, "-", 1);
        } else {
            // The acknowledgement must precede the reply that the handler may send.
            raw_send(s, "+", 1);
            handle_packet(s, s->line);
        }
        break;
    }
    default: break;
    }
}

// Input is taken byte by byte and overlong lines are dropped, so the stub never has to hold the
// device back.
int gdb_can_receive(void *) { return GDB_LINE_SIZE; }

} // namespace

// ---- registers ----

int gdb_read_register(X86CPUState *cpu, uint8_t *mem, int n)
{
    // Register numbers follow the debugger's i386 layout. The result is the register's size in
    // bytes, which callers use to find the next one, so gdb_write_register has to return the same
    // sizes.
    if (n < 8) {
        put_u32(mem, cpu->regs[n]);
        return 4;
    }
    if (n == 8 || n == 9) {
        put_u32(mem, n == 8 ? cpu->eip : cpu->eflags);
        return 4;
    }
    if (n < 16) {
        put_u32(mem, cpu->segs[segment_of_slot[n - 10]].selector);
        return 4;
    }
    // An 80-bit register is sent as its 8-byte mantissa followed by 2 bytes of sign and exponent,
    // 10 bytes without padding.
    if (n < 24) {
        X86FpReg &r = st_register(cpu, n - 16);
        memcpy(mem, &r.bits.mant, 8);
        memcpy(mem + 8, &r.bits.exp, 2);
        return 10;
    }
    if (n < 32) {
        // 24 is the control word and 25 the status word, which x86_fpu_status_word supplies. 26 to
        // 31 are not provided and read as 0, but still take their 4 bytes so that the registers
        // behind them keep their offsets.
        put_u32(mem, n == 24 ? cpu->fpuc : n == 25 ? x86_fpu_status_word(cpu) : 0);
        return 4;
    }
    if (n < 40) {
        // The low half goes first.
        memcpy(mem, &cpu->xmm_regs[n - 32].q[0], 8);
        memcpy(mem + 8, &cpu->xmm_regs[n - 32].q[1], 8);
        return 16;
    }
    if (n == 40) {
        put_u32(mem, cpu->mxcsr);
        return 4;
    }
    // An unknown number adds nothing to the block.
    return 0;
}

// Takes values in the layout gdb_read_register produces and returns the bytes used. The caller
// must supply the full register, since the length is not checked here.
int gdb_write_register(X86CPUState *cpu, const uint8_t *mem, int n)
{
    if (n < 8) {
        cpu->regs[n] = get_u32(mem);
        return 4;
    }
    if (n == 8 || n == 9) {
        (n == 8 ? cpu->eip : cpu->eflags) = get_u32(mem);
        return 4;
    }
    if (n < 16) {
        // A selector cannot simply be stored: load_segment has to bring the cached base, limit and
        // flags into line with it.
        load_segment(cpu, segment_of_slot[n - 10], get_u32(mem));
        return 4;
    }
    if (n < 24) {
        X86FpReg &r = st_register(cpu, n - 16);
        memcpy(&r.bits.mant, mem, 8);
        memcpy(&r.bits.exp, mem + 8, 2);
        return 10;
    }
    if (n == 24) {
        cpu->fpuc = uint16_t(get_u32(mem));
        return 4;
    }
    if (n == 25) {
        uint32_t v = get_u32(mem);
        // The stack top is kept apart from the rest of the status word, so bits 11 to 13 are split
        // off: 0x3041 gives fptop 6 and fpus 0x0041.
        cpu->fptop = (v >> 11) & 7;
        cpu->fpus = uint16_t(v & ~0x3800u);
        return 4;
    }
    // Values for 26 to 31 are discarded, but their size is reported so that the following
    // registers are read from the right place.
    if (n < 32)
        return 4;
    if (n < 40) {
        memcpy(&cpu->xmm_regs[n - 32].q[0], mem, 8);
        memcpy(&cpu->xmm_regs[n - 32].q[1], mem + 8, 8);
        return 16;
    }
    if (n == 40) {
        cpu->mxcsr = get_u32(mem);
        return 4;
    }
    return 0;
}

// ---- the connection ----

void gdb_stub_send_packet(GdbStubState *s, const char *text)
{
    int len = int(strnlen(text, GDB_SENT_SIZE - 4));
    char *p = s->sent_packet;
    *p++ = '$';
    memcpy(p, text, size_t(len));
    p += len;
    // The checksum is the sum of the text's bytes modulo 256, without the frame: "OK" is 0x4f +
    // 0x4b = 0x9a, sent as "$OK#9a".
    unsigned sum = 0;
    for (int i = 0; i < len; i++)
        sum += uint8_t(text[i]);
    snprintf(p, 4, "#%02x", sum & 0xff);
    // Counts the "$", the "#" and the two digits, but not the terminator. Being nonzero, it also
    // makes receive_byte wait for an acknowledgement; there is one slot, so "-" resends the latest
    // packet.
    s->sent_packet_len = len + 4;
    raw_send(s, s->sent_packet, s->sent_packet_len);
}

// The write operation of the monitor's device: it turns output into "O" packets and reports all of
// it as written, even when no debugger is connected, so the monitor is not held up.
int gdb_monitor_relay(CharDevice *, const uint8_t *buf, int len)
{
    GdbStubState *s = gdb_stub;
    if (!s)
        return len;
    // Room for the "O", two digits for each byte of a piece, and the terminator; longer output is
    // cut into several packets.
    char packet[1 + 2 * GDB_MEMORY_REPLY_MAX + 1];
    for (int off = 0; off < len;) {
        int n = len - off > GDB_MEMORY_REPLY_MAX ? GDB_MEMORY_REPLY_MAX : len - off;
        packet[0] = 'O';
        mem_to_hex(packet + 1, buf + off, n);
        gdb_stub_send_packet(s, packet);
        off += n;
    }
    return len;
}

void gdb_stub_receive(void *, const uint8_t *buf, int size)
{
    // gdb_stub is read anew for each byte, because handling one can change the stub's state.
    for (int i = 0; i < size && gdb_stub; i++)
        receive_byte(gdb_stub, buf[i]);
}

void gdb_stub_chardev_event(void *, int event)
{
    // A debugger expects a halted target. If the guest kept running, the first byte of its first
    // packet would be taken as an interrupt.
    if (event == CHR_EVENT_OPENED)
        vm_stop(EXIT_REQUESTED);
}

// Signal context: only raise the request; the main loop stops the machine (and so runs the
// run-state listeners, which send packets) outside the handler.
void gdb_stub_sigint(int)
{
    if (vm_running)
        request_stop(EXIT_REQUESTED);
}

void gdb_stub_on_run_state(void *, int running, int reason)
{
    GdbStubState *s = gdb_stub;
    // Only a debug stop or a requested stop is reported. Stops for other reasons, starts, and a
    // stub without a debugger send nothing.
    if (running || !s || s->state == GDB_STATE_INACTIVE || (reason != EXIT_DEBUG && reason != EXIT_REQUESTED))
        return;
    X86CPUState *cpu = s->run_cpu;
    // Stepping lasts for one resume; resume sets it again for the next step.
    cpu_set_single_step(cpu, 0);
    int signal = SIGNAL_INT;
    if (reason == EXIT_DEBUG) {
        if (WatchpointRecord *wp = cpu->hit_watchpoint) {
            // A write watchpoint is reported as "watch", a read one as "rwatch" and one for both
            // as "awatch". A read at 0x1000 on CPU 0 gives "T05thread:01;rwatch:00001000;".
            int kind = wp->flags & (BP_WATCH_READ | BP_WATCH_WRITE);
            const char *letter = kind == BP_WATCH_READ ? "r" : kind == BP_WATCH_WRITE ? "" : "a";
            char buf[64];
            snprintf(buf, sizeof buf, "T%02xthread:%02x;%swatch:%08x;", SIGNAL_TRAP, cpu->cpu_number + 1, letter,
                     wp->address);
            // Cleared so that the next debug stop is not reported as this watchpoint again.
            cpu->hit_watchpoint = nullptr;
            gdb_stub_send_packet(s, buf);
            return;
        }
        tb_flush_all(cpu);
        signal = SIGNAL_TRAP;
    }
    send_stop_reply(s, signal);
}

// Moves both selections to the CPU that stopped. It has to run before the stop is announced,
// because the reply names run_cpu and the debugger then reads registers through access_cpu.
void gdb_stub_set_stop_cpu(X86CPUState *cpu)
{
    if (GdbStubState *s = gdb_stub)
        s->run_cpu = s->access_cpu = cpu;
}

// The new device is opened before the stub is touched, so a failed open returns -1 and leaves an
// existing session's record as it was. "none" opens nothing and turns the stub off.
int gdb_stub_start(const char *device)
{
    if (!device)
        return -1;
    CharDevice *chr = nullptr;
    if (strcmp(device, "none") != 0) {
        char rewritten[128];
        // "tcp::1234" becomes "tcp::1234,nowait,nodelay,server": orva listens without waiting for
        // the debugger to connect, and small packets are sent without delay.
        if (str_skip_prefix(device, "tcp:", nullptr)) {
            // A device that does not fit is refused rather than opened cut short.
            if (snprintf(rewritten, sizeof rewritten, "%s,nowait,nodelay,server", device) >= int(sizeof rewritten))
                return -1;
            device = rewritten;
        }
        // With the debugger on the terminal, Ctrl-C reaches the process as SIGINT; the handler
        // turns it into a stop of the guest instead of ending orva.
        if (!strcmp(device, "stdio")) {
            struct sigaction act;
            memset(&act, 0, sizeof act);
            sigemptyset(&act.sa_mask);
            act.sa_handler = gdb_stub_sigint;
            sigaction(SIGINT, &act, nullptr);
        }
        chr = chardev_open("gdb", device, nullptr);
        if (!chr)
            return -1;
        chardev_set_handlers(chr, gdb_can_receive, gdb_stub_receive, gdb_stub_chardev_event, nullptr);
    }
    GdbStubState *s = gdb_stub;
    if (!s) {
        // Done once per process: a second listener would send every stop reply twice. gdb_stub is
        // set before the monitor exists because gdb_monitor_relay looks it up.
        s = gdb_stub = mem_new_zeroed<GdbStubState>();
        runstate_listener_add(gdb_stub_on_run_state, nullptr);
        CharDevice *mon_chr = chardev_new();
        mon_chr->chr_write = gdb_monitor_relay;
        s->monitor_chardev = mon_chr;
        gdb_monitor = monitor_create(mon_chr, 0);
    } else {
        if (s->chardev)
            chardev_close(s->chardev);
        // The monitor stays bound to its device, so that pointer must survive the reset. The rest
        // is cleared: a half-received line, an unacknowledged packet and the thread cursor belong
        // to the old connection.
        CharDevice *mon_chr = s->monitor_chardev;
        memset(s, 0, sizeof *s);
        s->monitor_chardev = mon_chr;
    }
    // The CPUs must have been created by now, since stop replies and register access use these
    // pointers without a null check.
    s->run_cpu = s->access_cpu = first_cpu;
    s->chardev = chr;
    // Without a device the inactive state keeps gdb_stub_on_run_state quiet.
    s->state = chr ? GDB_STATE_IDLE : GDB_STATE_INACTIVE;
    return 0;
}

// The gdbserver command. Without a device it listens on this host only: the stub has no
// authentication, and a connection can write guest memory, run monitor commands and end orva.
void do_gdbserver(Monitor *mon, const ODict *args)
{
    const char *device = odict_has_key(args, "device") ? odict_get_string(args, "device") : "tcp:127.0.0.1:1234";
    // The stub extends a "tcp:" name in its own buffer, so the messages below show the device as
    // it was given.
    if (gdb_stub_start(device) < 0)
        monitor_printf(mon, "Could not open gdbserver on device '%s'\n", device);
    else if (!strcmp(device, "none"))
        monitor_printf(mon, "Disabled gdbserver\n");
    else
        monitor_printf(mon, "Waiting for gdb connection on device '%s'\n", device);
}
