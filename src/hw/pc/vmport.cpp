// The backdoor port's dispatch over its command table, with the version and RAM-size commands.
#include "hw/pc/vmport.h"

#include "core/settings.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"

namespace {

// Routes a guest's access to the backdoor port to a registered command handler. Creating the port
// adds the two built-in commands, and devices add theirs through the same registration call, into
// one shared table. A read checks the magic value, picks the slot from ECX and returns the
// handler's value; a write takes the same path and then stores that value in EAX.
struct VMPortTable {
    VMPortReadFn func[VMPORT_ENTRIES];
    void *opaque[VMPORT_ENTRIES];
};

VMPortTable port_state;  // the backdoor is one per process

uint32_t vmport_port_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<VMPortTable *>(opaque);
    X86CPUState *env = cpu_current;
    // The built-in handlers use cpu_current unchecked, so this test has to come before the
    // dispatch.
    if (!env)
        return 0xffffffff;
    uint32_t eax = env->regs[R_EAX];
    // A wrong magic value gives back EAX itself, as an empty slot does below, so the guest finds
    // the register unchanged.
    if (eax != VMPORT_MAGIC)
        return eax;
    uint32_t command = env->regs[R_ECX] & 0xff;
    if (command >= VMPORT_ENTRIES || !s->func[command])
        return eax;
    return s->func[command](s->opaque[command], port);
}

void vmport_port_write(void *opaque, uint32_t port, uint32_t)
{
    uint32_t result = vmport_port_read(opaque, port);
    if (cpu_current)
        cpu_current->regs[R_EAX] = result;
}

uint32_t vmport_get_version(void *, uint32_t)
{
    cpu_current->regs[R_EBX] = VMPORT_MAGIC;
    return 6;
}

uint32_t vmport_get_ram_size(void *, uint32_t)
{
    cpu_current->regs[R_EBX] = 0x1177;
    return settings.ram_size;
}

}  // namespace

void vmport_register_command(int command, VMPortReadFn handler, void *opaque)
{
    command &= 0xff;
    if (command >= VMPORT_ENTRIES)
        return;
    port_state.func[command] = handler;
    port_state.opaque[command] = opaque;
}

void vmport_create()
{
    register_ioport_read(VMPORT_PORT, 1, 4, vmport_port_read, &port_state);
    register_ioport_write(VMPORT_PORT, 1, 4, vmport_port_write, &port_state);
    vmport_register_command(VMPORT_CMD_GETVERSION, vmport_get_version, nullptr);
    vmport_register_command(VMPORT_CMD_GETRAMSIZE, vmport_get_ram_size, nullptr);
}
