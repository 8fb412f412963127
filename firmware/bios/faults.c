/* Faults taken in the BIOS's 32-bit code, in POST and in the services run through the bridge:
   the vector, error code and registers go to COM1, then the panic port ends the machine, so a
   test sees where the firmware went wrong. */
#include "bios.h"
#include "console.h"

#define FAULT_VECTORS 20

struct fault_frame {
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
    uint32_t vector, error;
    uint32_t eip, cs, eflags;
};

extern const uint32_t fault_stubs[FAULT_VECTORS];

static uint64_t post_idt[FAULT_VECTORS];
/* Loaded again by the thunks each time POST comes back from real mode. */
struct {
    uint16_t limit;
    uint32_t base;
} __attribute__((packed)) post_idtr;

void post_idt_setup(void)
{
    for (int v = 0; v < FAULT_VECTORS; v++) {
        uint32_t off = fault_stubs[v];
        post_idt[v] = (uint64_t)(off & 0xffff) | (uint64_t)SEL_CODE32 << 16 | (uint64_t)0x8e00 << 32 |
                      (uint64_t)(off >> 16) << 48;
    }
    post_idtr.limit = sizeof(post_idt) - 1;
    post_idtr.base = (uint32_t)(uintptr_t)post_idt;
    __asm__ volatile("lidt %0" : : "m"(post_idtr));
}

void runtime_idt_setup(void)
{
    uint32_t ebda = LINEAR(PHYS16(0x40e), 0);
    memcpy((void *)(uintptr_t)(ebda + EBDA_IDT), post_idt, sizeof(post_idt));
    post_idtr.base = ebda + EBDA_IDT;
    memcpy((void *)(uintptr_t)(ebda + EBDA_IDTR), &post_idtr, sizeof(post_idtr));
    __asm__ volatile("lidt %0" : : "m"(post_idtr));
}

void post_fault(struct fault_frame *f)
{
    uint32_t cr2;
    __asm__ volatile("mov %%cr2, %0" : "=r"(cr2));
    bios_panic(__LINE__,
               "orva BIOS: fault %u (error %x) at %08x inside the BIOS\n"
               "  eax=%08x ebx=%08x ecx=%08x edx=%08x esi=%08x edi=%08x ebp=%08x cr2=%08x\n",
               f->vector, f->error, f->eip, f->eax, f->ebx, f->ecx, f->edx, f->esi, f->edi, f->ebp, cr2);
}
