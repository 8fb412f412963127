// The I/O APIC: pin inputs by trigger mode, servicing pending pins into APIC bus messages (ExtINT
// pins take their vector from the i8259), the index/window registers, saved state and reset.
#include "hw/pc/ioapic.h"

#include <cstddef>

#include "core/cutils.h"
#include "core/run-state.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pc/apic.h"
#include "hw/pc/i8259.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

namespace {

// Collects interrupt pins in irr and turns each pending, unmasked pin into a message for the local
// APICs, as its redirection entry directs. ioapic_set_input marks a pin pending and service_pins
// delivers it. The guest edits the entries through an index register at offset 0x00 and a data
// window at 0x10. Writing an entry services the pins again, so a request that waited behind a mask
// goes out once the mask is cleared.
void service_pins(IoApicState *s)
{
    for (int pin = 0; pin < IOAPIC_NUM_PINS; pin++) {
        uint32_t mask = 1u << pin;
        uint64_t entry = s->ioredtbl[pin];
        if (!(s->irr & mask) || (entry & IOAPIC_LVT_MASKED))
            continue;
        bool level = entry & IOAPIC_LVT_LEVEL;
        if (!level)
            s->irr &= ~mask;
        uint8_t delivery_mode = uint8_t((entry >> 8) & 7);
        uint8_t vector = uint8_t(entry);
        // The acknowledge changes the i8259's state, so it is made only after the pending and mask
        // checks have passed.
        if (delivery_mode == APIC_DM_EXTINT)
            vector = isa_pic ? uint8_t(pic_acknowledge(isa_pic)) : 0;
        apic_deliver_irq(uint8_t(entry >> 56), uint8_t((entry >> 11) & 1), delivery_mode, vector,
                         uint8_t((entry >> 13) & 1), level ? 1 : 0);
    }
}

uint32_t ioapic_mem_read(void *opaque, uint64_t addr)
{
    auto *s = static_cast<IoApicState *>(opaque);
    switch (addr & 0xff) {
    case 0x00:
        return s->ioregsel;
    case 0x10:
        break;
    default:
        return 0;
    }
    unsigned sel = s->ioregsel;
    switch (sel) {
    case 0x00: return uint32_t(s->id) << 24;
    case 0x01: return 0x170011;  // version 0x11, highest entry 23
    case 0x02: return 0;
    default:
        // An entry takes two index values, low half first: 0x14 and 0x15 are the halves of entry
        // 2, and 0x3f is the last valid index.
        if (sel >= 0x10 && sel < 0x10 + 2 * IOAPIC_NUM_PINS) {
            uint64_t entry = s->ioredtbl[(sel - 0x10) / 2];
            return (sel & 1) ? uint32_t(entry >> 32) : uint32_t(entry);
        }
        return 0;
    }
}

void ioapic_mem_write(void *opaque, uint64_t addr, uint32_t value)
{
    auto *s = static_cast<IoApicState *>(opaque);
    switch (addr & 0xff) {
    case 0x00:
        s->ioregsel = uint8_t(value);
        return;
    case 0x10:
        break;
    default:
        return;
    }
    unsigned sel = s->ioregsel;
    if (sel == 0x00) {
        s->id = uint8_t(value >> 24);
    } else if (sel >= 0x10 && sel < 0x10 + 2 * IOAPIC_NUM_PINS) {
        uint64_t &entry = s->ioredtbl[(sel - 0x10) / 2];
        if (sel & 1)
            entry = (entry & 0xffffffffull) | uint64_t(value) << 32;
        else
            entry = (entry & ~0xffffffffull) | value;
        // Runs after either half is written, using the entry as it stands at that moment.
        service_pins(s);
    }
}

using namespace pcfield;
const StateField ioapic_fields[] = {
    u8("id", offsetof(IoApicState, id)),
    u8("ioregsel", offsetof(IoApicState, ioregsel)),
    array("ioredtbl", offsetof(IoApicState, ioredtbl), 8, IOAPIC_NUM_PINS, &vmstate_info_uint64),
    {},
};

const StateDescription vmstate_ioapic = {
    .name = "ioapic",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .fields = ioapic_fields,
};

}  // namespace

void ioapic_reset(void *opaque)
{
    auto *s = static_cast<IoApicState *>(opaque);
    s->id = 0;
    s->ioregsel = 0;
    s->irr = 0;
    // Masked entries keep the pins quiet until the guest programs them.
    for (uint64_t &e : s->ioredtbl)
        e = IOAPIC_LVT_MASKED;
}

void ioapic_set_input(void *opaque, int n, int level)
{
    auto *s = static_cast<IoApicState *>(opaque);
    // The ISA timer interrupt is wired to pin 2.
    if (n == 0)
        n = 2;
    if (n < 0 || n >= IOAPIC_NUM_PINS)
        return;
    uint32_t mask = 1u << n;
    // An edge pin ignores falling levels. No earlier level is kept, so every high report on such a
    // pin counts as an edge.
    if (s->ioredtbl[n] & IOAPIC_LVT_LEVEL) {
        if (level) {
            s->irr |= mask;
            service_pins(s);
        } else {
            s->irr &= ~mask;
        }
    } else if (level) {
        s->irr |= mask;
        service_pins(s);
    }
}

IrqLine **ioapic_create()
{
    auto *s = mem_new_zeroed<IoApicState>();
    // A zeroed entry would read as unmasked, so the reset comes before the registers and input
    // lines are made available.
    ioapic_reset(s);
    const IoMemReadFn reads[3] = {ioapic_mem_read, ioapic_mem_read, ioapic_mem_read};
    const IoMemWriteFn writes[3] = {ioapic_mem_write, ioapic_mem_write, ioapic_mem_write};
    int slot = io_mem_register(reads, writes, s);
    if (slot >= 0)
        phys_mem_register_range(IOAPIC_BASE, 0x1000, uint32_t(slot), 0);
    vmstate_register_description(0, &vmstate_ioapic, s);
    reset_handler_add(ioapic_reset, s);
    return irq_allocate_lines(ioapic_set_input, s, IOAPIC_NUM_PINS);
}
