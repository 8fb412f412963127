// The local APIC: the 256-bit registers and priorities, local and bus delivery with destination
// resolution, IPIs, the timer, the register window with MSI messages, the CPU core's INIT,
// start-up, base MSR and CR8 services, the PIC input, saved state and reset.
#include "hw/pc/apic.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "core/cutils.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pc/state-fields.h"
#include "hw/pci/msix.h"
#include "state/savevm.h"
#include "state/timer-state.h"

namespace {

// Raises interrupts for the virtual CPUs and hands the CPU core the vector to run. Bus messages,
// IPIs and MSI writes are resolved to an ApicMask and go through bus_deliver, while timer and
// LINT0 events go through local_deliver; fixed interrupts from both meet in apic_set_irq, which
// records the vector in irr. interrupt_update weighs it against the CPU's priority and requests
// INTREQ_HARD. apic_next_vector later moves the vector from irr to isr, where it stays until the
// guest's EOI write. Destination lookups share this table, which apic_create fills.
ApicState *local_apics[MAX_APICS + 1];
int apic_count;
// Negative until the first APIC registers the memory window. The CPUs share that one window, and
// executing_apic picks the APIC behind an access.
int apic_io_slot = -1;
// Counts vectors newly set in an irr since apic_irq_delivered_reset. A caller that resets it,
// delivers and still reads 0 learns that no vector became newly pending.
int apic_irq_delivered;

// A set of APICs by table index.
struct ApicMask {
    // Bit i stands for local_apics[i], not for APIC ID i: the guest can change an ID, while the
    // index stays.
    uint32_t bits[8] = {};
    void set(int i) { bits[i >> 5] |= 1u << (i & 31); }
    bool has(int i) const { return bits[i >> 5] & (1u << (i & 31)); }
};

ApicMask all_apics()
{
    ApicMask m;
    for (int i = 0; i < apic_count; i++)
        m.set(i);
    return m;
}

bool reg_has(const uint32_t *reg, int bit) { return reg[bit >> 5] & (1u << (bit & 31)); }
void reg_set(uint32_t *reg, int bit) { reg[bit >> 5] |= 1u << (bit & 31); }
void reg_clear(uint32_t *reg, int bit) { reg[bit >> 5] &= ~(1u << (bit & 31)); }

// Highest set bit of a 256-bit register, -1 when empty.
int highest_bit(const uint32_t *reg)
{
    // Scans from the top word down and skips zero words, since __builtin_clz is undefined for 0.
    // With word 1 equal to 0x80, clz is 24 and the result is 32 + 31 - 24 = 39.
    for (int i = 7; i >= 0; i--)
        if (reg[i])
            return i * 32 + 31 - __builtin_clz(reg[i]);
    return -1;
}

// An in-service vector sets the priority when its class, the upper four bits, beats the TPR's.
// With 0x51 in service, a TPR of 0x30 gives 0x50 and a TPR of 0x62 gives 0x62.
int processor_priority(const ApicState *s)
{
    int v = highest_bit(s->isr);
    if (v >= 0 && (s->tpr >> 4) < (v >> 4))
        return v & 0xf0;
    return s->tpr;
}

// Raises the CPU request but never withdraws it. A software-disabled APIC keeps its irr bits, and
// the write to the spurious vector register calls this again to act on them. Changes that may
// unblock a vector, such as a lower TPR or an EOI, must be followed by this call.
void interrupt_update(ApicState *s)
{
    if (!(s->spurious_vec & APIC_SV_ENABLE))
        return;
    int v = highest_bit(s->irr);
    if (v < 0)
        return;
    int ppr = processor_priority(s);
    if (ppr == 0 || (v & 0xf0) > (ppr & 0xf0))
        cpu_request_interrupt(s->cpu, INTREQ_HARD);
}

// A vector already pending merges into its single irr bit and is not counted. tmr follows the
// latest trigger mode. The vector must lie within 0 to 255, the bits of the register.
void apic_set_irq(ApicState *s, int vector, int trigger)
{
    if (!reg_has(s->irr, vector))
        apic_irq_delivered++;
    reg_set(s->irr, vector);
    if (trigger)
        reg_set(s->tmr, vector);
    else
        reg_clear(s->tmr, vector);
    interrupt_update(s);
}

ApicMask destination_mask(uint8_t dest, uint8_t dest_mode)
{
    ApicMask m;
    if (dest_mode == 0) {
        if (dest == 0xff)
            return all_apics();
        // Tries the entry whose index equals the ID before searching, since an ID need not match
        // its index.
        if (dest < apic_count && local_apics[dest]->id == dest) {
            m.set(dest);
            return m;
        }
        for (int i = 0; i < apic_count; i++) {
            if (local_apics[i]->id == dest) {
                m.set(i);
                break;
            }
        }
        return m;
    }
    for (int i = 0; i < apic_count; i++) {
        const ApicState *s = local_apics[i];
        if (s->dest_mode == 0xf) {
            if (s->log_dest & dest)
                m.set(i);
        } else if (s->dest_mode == 0) {
            // Clustered model: the upper four bits must be equal and the lower four must share a
            // bit. A log_dest of 0x21 matches dest 0x23, but neither 0x13 nor 0x22.
            if ((s->log_dest >> 4) == (dest >> 4) && (s->log_dest & dest & 0x0f))
                m.set(i);
        }
    }
    return m;
}

void bus_deliver(const ApicMask &m, int delivery_mode, int vector, int trigger)
{
    switch (delivery_mode) {
    case APIC_DM_FIXED:
    case APIC_DM_EXTINT:
        for (int i = 0; i < apic_count; i++)
            if (m.has(i))
                apic_set_irq(local_apics[i], vector, trigger);
        break;
    // Takes the matching APIC with the lowest index and stops, so one CPU gets the interrupt;
    // priorities are not compared.
    case APIC_DM_LOWPRI:
        for (int i = 0; i < apic_count; i++) {
            if (m.has(i)) {
                apic_set_irq(local_apics[i], vector, trigger);
                break;
            }
        }
        break;
    case APIC_DM_SMI:
    case APIC_DM_NMI:
    case APIC_DM_INIT: {
        uint32_t bits = delivery_mode == APIC_DM_SMI ? INTREQ_SMI : delivery_mode == APIC_DM_NMI ? INTREQ_NMI
                                                                                                : INTREQ_INIT;
        for (int i = 0; i < apic_count; i++)
            if (m.has(i))
                cpu_request_interrupt(local_apics[i]->cpu, bits);
        break;
    }
    default:
        break;
    }
}

// An LVT entry delivered to this APIC's own CPU; edge is the trigger that fixed mode uses.
void local_deliver(ApicState *s, int lvt, int trigger)
{
    uint32_t entry = s->lvt[lvt];
    if (entry & APIC_LVT_MASKED)
        return;
    switch ((entry >> 8) & 7) {
    case APIC_DM_FIXED:
        apic_set_irq(s, int(entry & 0xff), trigger);
        break;
    case APIC_DM_SMI:
        cpu_request_interrupt(s->cpu, INTREQ_SMI);
        break;
    case APIC_DM_NMI:
        cpu_request_interrupt(s->cpu, INTREQ_NMI);
        break;
    case APIC_DM_EXTINT:
        // No irr bit is set, because an ExtINT vector comes from the PIC and not from this entry.
        cpu_request_interrupt(s->cpu, INTREQ_HARD);
        break;
    default:
        break;
    }
}

// ---- timer ----

uint64_t divided_time(const ApicState *s, int64_t now)
{
    // Without this guard a clock before the load time would turn into a huge unsigned difference.
    if (now <= s->initial_count_load_time)
        return 0;
    return uint64_t(now - s->initial_count_load_time) >> s->count_shift;
}

bool timer_periodic(const ApicState *s) { return s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC; }

// The period is initial count + 1 in 64 bits: an initial count of 0xffffffff must not wrap it to 0.
uint64_t timer_period(const ApicState *s) { return uint64_t(s->initial_count) + 1; }

// With an initial count of 9 and 23 ticks gone, periodic mode reads 9 - 23 % 10 = 6: it runs from
// 9 down to 0, then reloads. One-shot mode stays at 0 once it gets there.
uint32_t current_count(const ApicState *s)
{
    uint64_t d = divided_time(s, clock_read(vm_clock));
    if (timer_periodic(s))
        return uint32_t(s->initial_count - d % timer_period(s));
    return d >= s->initial_count ? 0 : uint32_t(s->initial_count - d);
}

// Computes the expiry from the load time, not from now, so late callbacks add no drift. With an
// initial count of 9 and 23 ticks elapsed, periodic mode picks tick 30. One-shot mode fires at
// tick 10, and is cancelled if the count has already reached 0.
void timer_update(ApicState *s, int64_t now)
{
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_MASKED) {
        timer_cancel(s->timer);
        return;
    }
    uint64_t d = divided_time(s, now), next;
    if (timer_periodic(s)) {
        if (s->initial_count == 0) {
            timer_cancel(s->timer);
            return;
        }
        next = (d / timer_period(s) + 1) * timer_period(s);
    } else {
        if (d >= s->initial_count) {
            timer_cancel(s->timer);
            return;
        }
        next = timer_period(s);
    }
    s->next_time = s->initial_count_load_time + int64_t(next << s->count_shift);
    timer_arm(s->timer, s->next_time);
}

// Periods missed since the expiry (a host that fell behind, or a period of a few nanoseconds)
// are delivered as one: the entry's IRR bit or request is set once either way, and replaying
// each would hold the main loop for as long as the guest's period is short.
void timer_expired(void *opaque)
{
    auto *s = static_cast<ApicState *>(opaque);
    local_deliver(s, APIC_LVT_TIMER, 0);
    // Passing a time no earlier than the expiry just handled makes periodic mode move to a later
    // tick and one-shot mode cancel, so the same expiry is not armed twice.
    timer_update(s, std::max(s->next_time, clock_read(vm_clock)));
}

// ---- IPIs and the register window ----

void send_ipi(ApicState *s, uint32_t v)
{
    uint8_t dest = uint8_t(s->icr[1] >> 24);
    ApicMask m;
    // The shorthand in bits 18 and 19 decides whether icr[1] matters: 0 uses its destination, 1 is
    // the sender, 2 is everyone, 3 is everyone but the sender.
    switch ((v >> 18) & 3) {
    case 0:
        m = destination_mask(dest, (v >> 11) & 1);
        break;
    case 1:
        m.set(s->idx);
        break;
    case 2:
        m = all_apics();
        break;
    default:
        m = all_apics();
        m.bits[s->idx >> 5] &= ~(1u << (s->idx & 31));
        break;
    }
    int mode = (v >> 8) & 7;
    if (mode == APIC_DM_INIT && !(v & (1u << 14)) && (v & (1u << 15))) {
        // INIT level de-assert: only the arbitration IDs are set.
        for (int i = 0; i < apic_count; i++)
            if (m.has(i))
                local_apics[i]->arb_id = local_apics[i]->id;
        return;
    }
    if (mode == APIC_DM_SIPI) {
        for (int i = 0; i < apic_count; i++) {
            if (m.has(i)) {
                // Stored before the request is raised, because apic_startup_ipi builds the start
                // address from it.
                local_apics[i]->cpu->sipi_vector = v & 0xff;
                cpu_request_interrupt(local_apics[i]->cpu, INTREQ_SIPI);
            }
        }
        return;
    }
    bus_deliver(m, mode, int(v & 0xff), (v >> 15) & 1);
}

// Each CPU sees its own registers at the same address, so the CPU now running selects the APIC.
// When none is running, register reads give 0 and register writes are dropped.
ApicState *executing_apic()
{
    X86CPUState *cpu = cpu_current;
    return cpu ? apic_of(cpu) : nullptr;
}

uint32_t apic_mem_readl(void *, uint64_t addr)
{
    ApicState *s = executing_apic();
    if (!s)
        return 0;
    unsigned index = unsigned(addr >> 4) & 0xff;
    switch (index) {
    case 0x02: return uint32_t(s->id) << 24;
    case 0x03: return 0x50011;
    case 0x08: return s->tpr;
    case 0x09: return 0;
    case 0x0a: return uint32_t(processor_priority(s));
    case 0x0b: return 0;
    case 0x0d: return uint32_t(s->log_dest) << 24;
    case 0x0e: return uint32_t(s->dest_mode) << 28;
    case 0x0f: return s->spurious_vec;
    case 0x28: return s->esr;
    case 0x30: return s->icr[0];
    case 0x31: return s->icr[1];
    case 0x38: return s->initial_count;
    case 0x39: return current_count(s);
    case 0x3e: return s->divide_conf;
    default:
        if (index >= 0x10 && index < 0x18)
            return s->isr[index - 0x10];
        if (index >= 0x18 && index < 0x20)
            return s->tmr[index - 0x18];
        if (index >= 0x20 && index < 0x28)
            return s->irr[index - 0x20];
        if (index >= 0x32 && index < 0x38)
            return s->lvt[index - 0x32];
        s->esr |= 0x80;
        return 0;
    }
}

void apic_mem_writel(void *, uint64_t addr, uint32_t value)
{
    unsigned index = unsigned(addr >> 4) & 0xff;
    // Handled before executing_apic is asked, since a device may send a message while no CPU is
    // running. Offset 0x3000 with data 0x8031 goes to physical ID 3 as a fixed, level-triggered
    // vector 0x31.
    if (addr >= 0x1000 || index == 0) {
        // An MSI message: the address carries the destination, the data the vector and mode.
        ApicMask m = destination_mask(uint8_t(addr >> 12), (addr >> 2) & 1);
        bus_deliver(m, (value >> 8) & 7, int(value & 0xff), (value >> 15) & 1);
        return;
    }
    ApicState *s = executing_apic();
    if (!s)
        return;
    switch (index) {
    case 0x02:
        s->id = uint8_t(value >> 24);
        break;
    case 0x03:
    case 0x09:
    case 0x0a:
        break;
    case 0x08:
        s->tpr = uint8_t(value);
        interrupt_update(s);
        break;
    case 0x0b: {
        // An EOI ends the highest in-service vector, whatever value is written. That can lower the
        // priority, so a waiting vector may now get through.
        int v = highest_bit(s->isr);
        if (v >= 0)
            reg_clear(s->isr, v);
        interrupt_update(s);
        break;
    }
    case 0x0d:
        s->log_dest = uint8_t(value >> 24);
        break;
    case 0x0e:
        s->dest_mode = uint8_t(value >> 28);
        break;
    case 0x0f:
        s->spurious_vec = value & 0x1ff;
        interrupt_update(s);
        break;
    case 0x28:
        break;
    case 0x30:
        // Writing this half sends the IPI, so the guest must have put the destination in icr[1]
        // first.
        s->icr[0] = value;
        send_ipi(s, value);
        break;
    case 0x31:
        s->icr[1] = value;
        break;
    case 0x38:
        s->initial_count = value;
        s->initial_count_load_time = clock_read(vm_clock);
        timer_update(s, s->initial_count_load_time);
        break;
    case 0x39:
        break;
    case 0x3e:
        s->divide_conf = value & 0x0b;
        // Bits 0, 1 and 3 form a three-bit code, and the shift is that code plus 1, modulo 8.
        // Value 0 gives shift 1 (divide by 2), 0x0a gives 7 (divide by 128), and 0x0b wraps to 0
        // (divide by 1).
        s->count_shift = int32_t((((value & 3) | ((value >> 1) & 4)) + 1) & 7);
        break;
    default:
        if (index >= 0x10 && index < 0x28)
            break;  // ISR, TMR, IRR are read-only
        if (index >= 0x32 && index < 0x38) {
            s->lvt[index - 0x32] = value;
            // The mask and periodic bits decide whether and when the timer fires, so a new timer
            // entry is applied at once against the existing load time.
            if (index == 0x32)
                timer_update(s, clock_read(vm_clock));
            break;
        }
        s->esr |= 0x80;
        break;
    }
}

uint32_t apic_mem_read_narrow(void *, uint64_t) { return 0; }
void apic_mem_write_narrow(void *, uint64_t, uint32_t) {}

// ---- saved state ----

int apic_post_load(void *opaque, int)
{
    auto *s = static_cast<ApicState *>(opaque);
    s->count_shift &= 7;  // a stream's shift must stay a divisor the timer can use
    return 0;
}

// Versions 1 and 2: plain big-endian values, the register words interleaved, the timer from 2.
int apic_load_old(StateStream *f, void *opaque, int version_id)
{
    if (version_id > 2)
        return -EINVAL;
    auto *s = static_cast<ApicState *>(opaque);
    // These reads must keep their order and widths: the old stream is a bare run of values.
    s->apicbase = stream_get_be32(f);
    s->id = uint8_t(stream_get_u8(f));
    s->arb_id = uint8_t(stream_get_u8(f));
    s->tpr = uint8_t(stream_get_u8(f));
    s->spurious_vec = stream_get_be32(f);
    s->log_dest = uint8_t(stream_get_u8(f));
    s->dest_mode = uint8_t(stream_get_u8(f));
    for (int i = 0; i < 8; i++) {
        s->isr[i] = stream_get_be32(f);
        s->tmr[i] = stream_get_be32(f);
        s->irr[i] = stream_get_be32(f);
    }
    for (uint32_t &e : s->lvt)
        e = stream_get_be32(f);
    s->esr = stream_get_be32(f);
    s->icr[0] = stream_get_be32(f);
    s->icr[1] = stream_get_be32(f);
    s->divide_conf = stream_get_be32(f);
    s->count_shift = int32_t(stream_get_be32(f));
    s->initial_count = stream_get_be32(f);
    s->initial_count_load_time = int64_t(stream_get_be64(f));
    s->next_time = int64_t(stream_get_be64(f));
    if (version_id >= 2)
        timer_load_expiry(f, s->timer);
    return apic_post_load(s, version_id);
}

using namespace pcfield;
const StateField apic_fields[] = {
    u32("apicbase", offsetof(ApicState, apicbase)),
    u8("id", offsetof(ApicState, id)),
    u8("arb_id", offsetof(ApicState, arb_id)),
    u8("tpr", offsetof(ApicState, tpr)),
    u32("spurious_vec", offsetof(ApicState, spurious_vec)),
    u8("log_dest", offsetof(ApicState, log_dest)),
    u8("dest_mode", offsetof(ApicState, dest_mode)),
    array("isr", offsetof(ApicState, isr), 4, 8, &vmstate_info_uint32),
    array("tmr", offsetof(ApicState, tmr), 4, 8, &vmstate_info_uint32),
    array("irr", offsetof(ApicState, irr), 4, 8, &vmstate_info_uint32),
    array("lvt", offsetof(ApicState, lvt), 4, APIC_LVT_NB, &vmstate_info_uint32),
    u32("esr", offsetof(ApicState, esr)),
    array("icr", offsetof(ApicState, icr), 4, 2, &vmstate_info_uint32),
    u32("divide_conf", offsetof(ApicState, divide_conf)),
    i32("count_shift", offsetof(ApicState, count_shift)),
    u32("initial_count", offsetof(ApicState, initial_count)),
    i64("initial_count_load_time", offsetof(ApicState, initial_count_load_time)),
    i64("next_time", offsetof(ApicState, next_time)),
    timer("timer", offsetof(ApicState, timer)),
    {},
};

const StateDescription vmstate_apic = {
    .name = "apic",
    .version_id = 3,
    .minimum_version_id = 3,
    .minimum_version_id_old = 1,
    .load_state_old = apic_load_old,
    .post_load = apic_post_load,
    .fields = apic_fields,
};

// Shared by reset and INIT, so it leaves id, arb_id and apicbase alone. The result is flat logical
// mode, masked LVT entries and software enable off. The timer must already be allocated, because
// it is cancelled here.
void init_state(ApicState *s)
{
    s->tpr = 0;
    s->spurious_vec = 0xff;
    s->log_dest = 0;
    s->dest_mode = 0xf;
    for (int i = 0; i < 8; i++) {
        s->isr[i] = 0;
        s->tmr[i] = 0;
        s->irr[i] = 0;
    }
    for (uint32_t &e : s->lvt)
        e = APIC_LVT_MASKED;
    s->esr = 0;
    s->icr[0] = 0;
    s->icr[1] = 0;
    s->divide_conf = 0;
    s->count_shift = 0;
    s->initial_count = 0;
    s->initial_count_load_time = 0;
    s->next_time = 0;
    s->wait_for_sipi = 1;
    timer_cancel(s->timer);
}

}  // namespace

ApicState *apic_of(X86CPUState *cpu)
{
    return cpu && cpu->apic_dev ? odev_outer<ApicState>(cpu->apic_dev) : nullptr;
}

ApicState *apic_by_index(int idx)
{
    return idx >= 0 && idx < apic_count ? local_apics[idx] : nullptr;
}

void apic_reset(void *opaque)
{
    auto *s = static_cast<ApicState *>(opaque);
    bool bsp = s->id == 0;
    s->apicbase = uint32_t(APIC_WINDOW_BASE) | (bsp ? MSR_IA32_APICBASE_BSP : 0) | MSR_IA32_APICBASE_ENABLE;
    x86_cpu_reset(s->cpu);
    // Needs the apicbase set above, whose BSP bit decides whether the CPU starts halted. It also
    // has to precede the LINT0 setting below, because init_state masks every LVT entry.
    apic_reset_for_init(s->cpu);
    // The bootstrap CPU takes the PIC's interrupts through LINT0 as ExtINT.
    if (bsp)
        s->lvt[APIC_LVT_LINT0] = APIC_DM_EXTINT << 8;
}

int apic_create(X86CPUState *cpu)
{
    if (apic_count >= MAX_APICS)
        return -1;
    auto *s = mem_new_zeroed<ApicState>();
    s->cpu = cpu;
    s->idx = apic_count;
    s->id = uint8_t(cpu->cpuid_apic_id);
    cpu->apic_dev = &s->dev;
    msix_available = 1;
    if (apic_io_slot < 0) {
        const IoMemReadFn reads[3] = {apic_mem_read_narrow, apic_mem_read_narrow, apic_mem_readl};
        const IoMemWriteFn writes[3] = {apic_mem_write_narrow, apic_mem_write_narrow, apic_mem_writel};
        apic_io_slot = io_mem_register(reads, writes, nullptr);
        if (apic_io_slot >= 0)
            phys_mem_register_range(APIC_WINDOW_BASE, APIC_WINDOW_SIZE, uint32_t(apic_io_slot), 0);
    }
    s->timer = timer_alloc(vm_clock, timer_expired, s);
    init_state(s);
    vmstate_register_description(s->idx, &vmstate_apic, s);
    reset_handler_add(apic_reset, s);
    // Entered last, so that lookups and broadcasts find a fully built APIC; the slot equals the
    // idx stored above.
    local_apics[apic_count++] = s;
    return 0;
}

void apic_reset_for_init(X86CPUState *cpu)
{
    ApicState *s = apic_of(cpu);
    if (!s)
        return;
    init_state(s);
    cpu->halted = !(s->apicbase & MSR_IA32_APICBASE_BSP);
}

void apic_startup_ipi(X86CPUState *cpu)
{
    // Cleared even when the start-up is ignored below, or the request would stay pending.
    cpu->interrupt_request &= ~INTREQ_SIPI;
    ApicState *s = apic_of(cpu);
    if (!s || !s->wait_for_sipi)
        return;
    // Execution starts in real mode at the page the vector names: 0x9a gives selector 0x9a00, base
    // 0x9a000 and eip 0. Clearing wait_for_sipi makes further start-up IPIs ineffective until the
    // next INIT or reset.
    cpu->eip = 0;
    cpu->segs[R_CS].selector = cpu->sipi_vector << 8;
    cpu->segs[R_CS].base = cpu->sipi_vector << 12;
    cpu->halted = 0;
    s->wait_for_sipi = 0;
}

uint64_t cpu_apic_base(X86CPUState *cpu)
{
    ApicState *s = apic_of(cpu);
    return s ? s->apicbase : 0;
}

void cpu_apic_set_base(X86CPUState *cpu, uint64_t value)
{
    ApicState *s = apic_of(cpu);
    if (!s)
        return;
    // The page address comes from value, but the BSP and enable bits come from the current state,
    // so a write cannot turn a disabled APIC back on.
    s->apicbase = (uint32_t(value) & 0xfffff000) |
                  (s->apicbase & (MSR_IA32_APICBASE_BSP | MSR_IA32_APICBASE_ENABLE));
    // Once disabled through the MSR the APIC stays off until the next reset.
    if (!(value & MSR_IA32_APICBASE_ENABLE)) {
        s->apicbase &= ~MSR_IA32_APICBASE_ENABLE;
        cpu->cpuid_features &= ~CPUID_APIC;
        s->spurious_vec &= ~APIC_SV_ENABLE;
    }
}

uint32_t cpu_apic_tpr(X86CPUState *cpu)
{
    ApicState *s = apic_of(cpu);
    return s ? s->tpr >> 4 : 0;
}

void cpu_apic_set_tpr(X86CPUState *cpu, uint32_t value)
{
    ApicState *s = apic_of(cpu);
    if (!s)
        return;
    // CR8 carries just the priority class: 5 is stored as 0x50, and cpu_apic_tpr shifts it back.
    // Lowering it may release a pending vector, hence the update.
    s->tpr = uint8_t((value & 0x0f) << 4);
    interrupt_update(s);
}

// Acknowledges the highest pending vector, or returns -1 if there is none or the APIC is
// software-disabled. When a nonzero TPR is at or above that vector, the spurious vector is
// returned instead and irr and isr stay untouched, so the real one remains pending.
int apic_next_vector(X86CPUState *cpu)
{
    ApicState *s = apic_of(cpu);
    if (!s || !(s->spurious_vec & APIC_SV_ENABLE))
        return -1;
    int v = highest_bit(s->irr);
    if (v < 0)
        return -1;
    if (s->tpr && v <= s->tpr)
        return int(s->spurious_vec & 0xff);
    reg_clear(s->irr, v);
    reg_set(s->isr, v);
    interrupt_update(s);
    return v;
}

// Returns 1 to let the PIC's interrupt in, 0 to refuse it and -1 without an APIC. A globally
// disabled APIC lets the PIC through whatever LINT0 says; otherwise LINT0 must be unmasked.
int apic_accept_pic_interrupt(X86CPUState *cpu)
{
    ApicState *s = apic_of(cpu);
    if (!s)
        return -1;
    if (!(s->apicbase & MSR_IA32_APICBASE_ENABLE) || !(s->lvt[APIC_LVT_LINT0] & APIC_LVT_MASKED))
        return 1;
    return 0;
}

void apic_deliver_pic_interrupt(X86CPUState *cpu, int level)
{
    ApicState *s = apic_of(cpu);
    if (!s)
        return;
    uint32_t entry = s->lvt[APIC_LVT_LINT0];
    if (level) {
        local_deliver(s, APIC_LVT_LINT0, (entry & APIC_LVT_LEVEL_TRIGGER) ? 1 : 0);
        return;
    }
    // The line went low. A level-triggered fixed entry loses its pending bit and ExtINT withdraws
    // the CPU request, while an edge-triggered vector stays latched in irr.
    switch ((entry >> 8) & 7) {
    case APIC_DM_FIXED:
        if (entry & APIC_LVT_LEVEL_TRIGGER) {
            reg_clear(s->irr, int(entry & 0xff));
            cpu_clear_interrupt(cpu, INTREQ_HARD);
        }
        break;
    case APIC_DM_EXTINT:
        cpu_clear_interrupt(cpu, INTREQ_HARD);
        break;
    default:
        break;
    }
}

// The unnamed fifth argument has no effect on delivery. A destination that matches no APIC gives
// an empty mask, and the interrupt is dropped without an error.
void apic_deliver_irq(uint8_t dest, uint8_t dest_mode, uint8_t delivery_mode, uint8_t vector, uint8_t,
                      uint8_t trigger_mode)
{
    bus_deliver(destination_mask(dest, dest_mode), delivery_mode, vector, trigger_mode);
}

void apic_irq_delivered_reset() { apic_irq_delivered = 0; }
int apic_irq_delivered_get() { return apic_irq_delivered; }
