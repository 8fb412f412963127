// The i8042 controller core (registers, commands, interrupt update, output port, saved state),
// its "i8042" ISA device and memory-mapped variant, and the first CPU's A20 gate.
#include "hw/pc/pckbd.h"

#include <cstddef>
#include <cstdio>

#include "core/module.h"
#include "core/run-state.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/pc/ps2.h"
#include "hw/pc/state-fields.h"
#include "hw/pc/vmmouse.h"
#include "state/savevm.h"

namespace {

// Turns guest writes to the command and data registers into mode changes, replies, PS/2 bytes, A20
// switches and resets, and hands queued bytes back on data reads. A command that needs an operand
// waits in write_cmd until the next data write consumes it. Replies go into the PS/2 queues; the
// devices' line callbacks set or clear bits in pending, from which the buffer bits of the status
// register and both interrupt levels are rebuilt. The interrupt lines are wired before the devices
// whose callbacks drive them. The ports and the memory window share the same register functions.
enum : int {
    KBD_CCMD_READ_MODE = 0x20,
    KBD_CCMD_WRITE_MODE = 0x60,
    KBD_CCMD_MOUSE_DISABLE = 0xa7,
    KBD_CCMD_MOUSE_ENABLE = 0xa8,
    KBD_CCMD_TEST_MOUSE = 0xa9,
    KBD_CCMD_SELF_TEST = 0xaa,
    KBD_CCMD_KBD_TEST = 0xab,
    KBD_CCMD_KBD_DISABLE = 0xad,
    KBD_CCMD_KBD_ENABLE = 0xae,
    KBD_CCMD_READ_INPORT = 0xc0,
    KBD_CCMD_READ_OUTPORT = 0xd0,
    KBD_CCMD_WRITE_OUTPORT = 0xd1,
    KBD_CCMD_WRITE_OBUF = 0xd2,
    KBD_CCMD_WRITE_AUX_OBUF = 0xd3,
    KBD_CCMD_WRITE_MOUSE = 0xd4,
    KBD_CCMD_DISABLE_A20 = 0xdd,
    KBD_CCMD_ENABLE_A20 = 0xdf,
    KBD_CCMD_RESET = 0xfe,
    KBD_CCMD_NO_OP = 0xff,
};

// Output port bits.
enum : uint32_t { KBD_OUT_RESET = 0x01, KBD_OUT_A20 = 0x02, KBD_OUT_OBF = 0x10, KBD_OUT_MOUSE_OBF = 0x20 };

// Keyboard bytes take priority: while both devices have data the mouse line stays low.
void i8042_update_irq(KbdControllerState *s)
{
    // Both levels start at 0 and are worked out afresh from pending and mode, so a call after any
    // change to either brings the lines up to date. Only the two buffer bits of status are
    // rebuilt; the self-test, command and unlocked bits survive.
    int irq_kbd_level = 0, irq_mouse_level = 0;
    s->status &= ~(KBD_STAT_OBF | KBD_STAT_MOUSE_OBF);
    if (s->pending) {
        s->status |= KBD_STAT_OBF;
        // An equality test, not a bit test: with pending 0x03 both devices have data and the else
        // branch reports the keyboard.
        if (s->pending == KBD_PENDING_AUX) {
            s->status |= KBD_STAT_MOUSE_OBF;
            irq_mouse_level = (s->mode & KBD_MODE_MOUSE_INT) != 0;
        } else {
            // A disabled keyboard holds its line low, but KBD_STAT_OBF stays set, so a polling
            // guest still sees the byte.
            irq_kbd_level = (s->mode & KBD_MODE_KBD_INT) && !(s->mode & KBD_MODE_DISABLE_KBD);
        }
    }
    irq_set_level(s->irq_kbd, irq_kbd_level);
    irq_set_level(s->irq_mouse, irq_mouse_level);
}

// Each device's callback owns one bit, so one device running empty leaves the other's bit alone
// and the update can switch to it.
void i8042_update_pending(KbdControllerState *s, uint8_t bit, int level)
{
    if (level)
        s->pending |= bit;
    else
        s->pending &= ~bit;
    i8042_update_irq(s);
}

// Full queues drop the reply.
void i8042_queue_reply(KbdControllerState *s, int value, bool aux)
{
    // The reply is read back through the data port like a device byte, which is why no separate
    // output buffer exists here.
    ps2_enqueue(aux ? &s->mouse->common : &s->kbd->common, value);
}

// The reset bit reads as 1 because the line is active low. With A20 open and a keyboard byte
// waiting the result is 0x01 | 0x02 | 0x10 = 0x13. The read command calls this before queueing its
// reply, so the buffer bits describe the state before that reply.
uint32_t i8042_read_outport(const KbdControllerState *s)
{
    uint32_t value = KBD_OUT_RESET;
    if (pc_get_a20())
        value |= KBD_OUT_A20;
    if (s->status & KBD_STAT_OBF)
        value |= KBD_OUT_OBF;
    if (s->status & KBD_STAT_MOUSE_OBF)
        value |= KBD_OUT_MOUSE_OBF;
    return value;
}

// Bit 1 drives A20 and a clear bit 0 asks for a reset: 0x03 opens the gate and runs on, 0xfe opens
// it and resets.
void i8042_write_outport(uint32_t value)
{
    pc_set_a20((value >> 1) & 1);
    if (!(value & KBD_OUT_RESET))
        request_reset();
}

// Before a CPU exists the request is dropped; pc_get_a20 then reports the gate as open.
void i8042_first_cpu_a20(int enable)
{
    if (first_cpu)
        x86_set_a20(first_cpu, enable);
}

// The controller's devices, vmmouse and reset, shared by both variants.
void i8042_create_devices(KbdControllerState *s)
{
    // The controller is the callbacks' opaque pointer, so it must outlive both devices. The mouse
    // has to exist before vmmouse_create takes it.
    s->kbd = ps2_kbd_create(i8042_kbd_line, s);
    s->mouse = ps2_mouse_create(i8042_aux_line, s);
    vmmouse_create(s->mouse);
    reset_handler_add(i8042_reset, s);
}

// Only register contents are saved. The device pointers, interrupt lines and address mask come
// from creating the controller again before a load.
const StateField kbd_fields[] = {
    pcfield::u8("write_cmd", offsetof(KbdControllerState, write_cmd)),
    pcfield::u8("status", offsetof(KbdControllerState, status)),
    pcfield::u8("mode", offsetof(KbdControllerState, mode)),
    pcfield::u8("pending", offsetof(KbdControllerState, pending)),
    {},
};

// ---- memory-mapped variant ----

KbdControllerState i8042_mm_state;  // one per process, as the board library offers it

// With a mask of 4, for example, offset 0 reads data and offset 4 reads status. A data read
// removes a byte from a queue, a status read changes nothing.
uint32_t i8042_mm_read(void *opaque, uint64_t addr)
{
    auto *s = static_cast<KbdControllerState *>(opaque);
    if (addr & s->mask)
        return s->status;
    return i8042_read_data(s, 0) & 0xff;
}

void i8042_mm_write(void *opaque, uint64_t addr, uint32_t value)
{
    auto *s = static_cast<KbdControllerState *>(opaque);
    if (addr & s->mask)
        i8042_write_command(s, 0, value & 0xff);
    else
        i8042_write_data(s, 0, value & 0xff);
}

// ---- "i8042" ----

const StateField isa_kbd_fields[] = {
    {.name = "kbd", .offset = offsetof(ISAKBDState, kbd), .size = sizeof(KbdControllerState),
     .flags = FIELD_STRUCT, .sub = &vmstate_kbd},
    {},
};

const StateDescription vmstate_kbd_isa = {
    .name = "pckbd",
    .version_id = 3,
    .minimum_version_id = 3,
    .minimum_version_id_old = 3,
    .fields = isa_kbd_fields,
};

// The cast relies on dev being the first member of ISAKBDState.
int i8042_isa_init(ISADeviceState *dev)
{
    KbdControllerState *s = &reinterpret_cast<ISAKBDState *>(dev)->kbd;
    isa_init_irq(dev, &s->irq_kbd, 1);
    isa_init_irq(dev, &s->irq_mouse, 12);
    register_ioport_read(0x60, 1, 1, i8042_read_data, s);
    register_ioport_write(0x60, 1, 1, i8042_write_data, s);
    register_ioport_read(0x64, 1, 1, i8042_read_status, s);
    register_ioport_write(0x64, 1, 1, i8042_write_command, s);
    i8042_create_devices(s);
    i8042_reset(s);  // sane registers before the first system reset
    return 0;
}

// The size covers the whole ISAKBDState, since the init function reaches past the ISA part to the
// controller.
ISADeviceKind i8042_kind = {
    .odev = {
        .name = "i8042",
        .size = sizeof(ISAKBDState),
        .no_user = 1,
        .vmsd = &vmstate_kbd_isa,
    },
    .init = i8042_isa_init,
};

void i8042_register() { isa_register_kind(&i8042_kind); }

// Runs before main and only queues i8042_register for the device stage of module start-up.
__attribute__((constructor)) void i8042_module() { module_init_add(i8042_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_kbd = {
    .name = "pckbd",
    .version_id = 3,
    .minimum_version_id = 3,
    .minimum_version_id_old = 3,
    .fields = kbd_fields,
};

void i8042_kbd_line(void *opaque, int level)
{
    i8042_update_pending(static_cast<KbdControllerState *>(opaque), KBD_PENDING_KBD, level);
}

void i8042_aux_line(void *opaque, int level)
{
    i8042_update_pending(static_cast<KbdControllerState *>(opaque), KBD_PENDING_AUX, level);
}

uint32_t i8042_read_status(void *opaque, uint32_t)
{
    return static_cast<KbdControllerState *>(opaque)->status;
}

// Uses the same test as i8042_update_irq, so the byte returned comes from the device whose
// interrupt was raised. With nothing pending the keyboard queue is read.
uint32_t i8042_read_data(void *opaque, uint32_t)
{
    auto *s = static_cast<KbdControllerState *>(opaque);
    if (s->pending == KBD_PENDING_AUX)
        return ps2_dequeue(&s->mouse->common);
    return ps2_dequeue(&s->kbd->common);
}

void i8042_write_command(void *opaque, uint32_t, uint32_t value)
{
    auto *s = static_cast<KbdControllerState *>(opaque);
    switch (value) {
    case KBD_CCMD_READ_MODE:
        i8042_queue_reply(s, s->mode, false);
        break;
    // These commands only take effect with the next data write. Another one of them sent before
    // that byte replaces the waiting command; the other commands leave it waiting.
    case KBD_CCMD_WRITE_MODE:
    case KBD_CCMD_WRITE_OUTPORT:
    case KBD_CCMD_WRITE_OBUF:
    case KBD_CCMD_WRITE_AUX_OBUF:
    case KBD_CCMD_WRITE_MOUSE:
        s->write_cmd = static_cast<uint8_t>(value);
        break;
    // No interrupt update follows, because i8042_update_irq does not look at the mouse-disable
    // bit.
    case KBD_CCMD_MOUSE_DISABLE:
        s->mode |= KBD_MODE_DISABLE_MOUSE;
        break;
    case KBD_CCMD_MOUSE_ENABLE:
        s->mode &= ~KBD_MODE_DISABLE_MOUSE;
        break;
    // Zero is the "passed" answer for both interface tests.
    case KBD_CCMD_TEST_MOUSE:
    case KBD_CCMD_KBD_TEST:
    case KBD_CCMD_READ_INPORT:
        i8042_queue_reply(s, 0x00, false);
        break;
    // The status flag stays set until i8042_reset rewrites status; 0x55 is the "passed" answer.
    case KBD_CCMD_SELF_TEST:
        s->status |= KBD_STAT_SELFTEST;
        i8042_queue_reply(s, 0x55, false);
        break;
    case KBD_CCMD_KBD_DISABLE:
        s->mode |= KBD_MODE_DISABLE_KBD;
        // Lowers the keyboard line at once if a byte is waiting; the enable command below raises
        // it again for the same byte.
        i8042_update_irq(s);
        break;
    case KBD_CCMD_KBD_ENABLE:
        s->mode &= ~KBD_MODE_DISABLE_KBD;
        i8042_update_irq(s);
        break;
    case KBD_CCMD_READ_OUTPORT:
        i8042_queue_reply(s, static_cast<int>(i8042_read_outport(s)), false);
        break;
    case KBD_CCMD_DISABLE_A20:
        i8042_first_cpu_a20(0);
        break;
    case KBD_CCMD_ENABLE_A20:
        i8042_first_cpu_a20(1);
        break;
    case KBD_CCMD_RESET:
        request_reset();
        break;
    case KBD_CCMD_NO_OP:
        break;
    default:
        fprintf(stderr, "orva: unsupported keyboard cmd=0x%02x\n", value);
        break;
    }
}

void i8042_write_data(void *opaque, uint32_t, uint32_t value)
{
    auto *s = static_cast<KbdControllerState *>(opaque);
    int byte = static_cast<int>(value & 0xff);
    // write_cmd decides who gets the byte: 0xd4 followed by a data write reaches the mouse, a data
    // write on its own reaches the keyboard.
    switch (s->write_cmd) {
    case 0:
        ps2_kbd_write_byte(s->kbd, byte);
        break;
    case KBD_CCMD_WRITE_MODE:
        s->mode = static_cast<uint8_t>(byte);
        // Translation is done by the keyboard, so the mode bit has to be passed on. The interrupt
        // enables sit in the same byte, hence the update after it.
        ps2_kbd_set_translation(s->kbd, (byte & KBD_MODE_KCC) != 0);
        i8042_update_irq(s);
        break;
    case KBD_CCMD_WRITE_OUTPORT:
        i8042_write_outport(static_cast<uint32_t>(byte));
        break;
    case KBD_CCMD_WRITE_OBUF:
        i8042_queue_reply(s, byte, false);
        break;
    case KBD_CCMD_WRITE_AUX_OBUF:
        i8042_queue_reply(s, byte, true);
        break;
    case KBD_CCMD_WRITE_MOUSE:
        ps2_mouse_write_byte(s->mouse, byte);
        break;
    default:
        break;  // only a loaded state can await another command: the byte is dropped
    }
    // One operand per command: the next data byte goes to the keyboard again.
    s->write_cmd = 0;
}

// Leaves both interrupts enabled and both devices on (mode 0x03), with status 0x18.
void i8042_reset(void *opaque)
{
    auto *s = static_cast<KbdControllerState *>(opaque);
    s->mode = KBD_MODE_KBD_INT | KBD_MODE_MOUSE_INT;
    s->status = KBD_STAT_CMD | KBD_STAT_UNLOCKED;
}

void i8042_mm_create(IrqLine *kbd_irq, IrqLine *mouse_irq, uint64_t base, uint32_t size, uint64_t mask)
{
    KbdControllerState *s = &i8042_mm_state;
    s->irq_kbd = kbd_irq;
    s->irq_mouse = mouse_irq;
    s->mask = mask;
    vmstate_register_description(0, &vmstate_kbd, s);
    const IoMemReadFn reads[3] = {i8042_mm_read, i8042_mm_read, i8042_mm_read};
    const IoMemWriteFn writes[3] = {i8042_mm_write, i8042_mm_write, i8042_mm_write};
    int slot = io_mem_register(reads, writes, s);
    if (slot >= 0)
        phys_mem_register_range(base, size, static_cast<uint32_t>(slot), 0);
    i8042_create_devices(s);
    i8042_reset(s);
}

int pc_get_a20()
{
    // Bit 20 of the address mask is the gate: 0xffefffff gives 0, so address 0x100000 wraps to 0,
    // and 0xffffffff gives 1.
    return first_cpu ? (first_cpu->a20_mask >> 20) & 1 : 1;
}

void pc_set_a20(int enable)
{
    i8042_first_cpu_a20(enable);
}
