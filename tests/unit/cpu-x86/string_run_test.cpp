// The host runs of REP string elements (x86_rep_string_run) where the source's and the
// destination's pages share a soft-TLB slot: the per-element code makes them take each other's
// place at every element, so the run finds the one pushed out among the victims.
#include <gtest/gtest.h>

#include "cpu-x86/cpu.h"
#include "exec/softmmu.h"
#include "test-support.h"

namespace {

TEST(StringRuns, AMoveBetweenPagesSharingASlotRunsOnTheHost)
{
    test_ram_ensure();
    X86CPUState *cpu = test_cpu_start("coreduo");
    constexpr uint32_t src = 0x00200000, dst = src + SOFT_TLB_SIZE * 0x1000; // one slot
    constexpr uint32_t src_phys = 0x00200000, dst_phys = 0x00300000;
    for (bool source_in_slot : {true, false}) {
        for (uint32_t k = 0; k < 0x1000; k += 4)
            phys_store_u32(src_phys + k, 0xa5000000u | k);
        test_ram_clear(dst_phys, dst_phys + 0x1000);
        tlb_flush_all(cpu);
        // the one installed last holds the slot, the other waits among the victims
        if (source_in_slot)
            tlb_install_entry(cpu, dst, dst_phys, TLB_PROT_READ | TLB_PROT_WRITE, 0);
        tlb_install_entry(cpu, src, src_phys, TLB_PROT_READ, 0);
        if (!source_in_slot)
            tlb_install_entry(cpu, dst, dst_phys, TLB_PROT_READ | TLB_PROT_WRITE, 0);
        cpu->dir_step = 1;
        cpu->regs[R_ECX] = 0x400;
        cpu->regs[R_ESI] = src;
        cpu->regs[R_EDI] = dst;
        // MOVSD, CPL 0 (mode 0), no segment base on either side
        x86_rep_string_run(X86_REP_MOVS | 2u << 4 | 7u << 12);
        EXPECT_EQ(cpu->regs[R_ECX], 0u) << "the whole page in one run, source in its slot: " << source_in_slot;
        EXPECT_EQ(cpu->regs[R_ESI], src + 0x1000);
        EXPECT_EQ(cpu->regs[R_EDI], dst + 0x1000);
        EXPECT_EQ(phys_load_u32(dst_phys + 0xffc), 0xa5000ffcu);
        EXPECT_EQ(cpu->tlb[0][tlb_index(src)].read_tag, source_in_slot ? src : dst) << "the run moves no entry";
    }
}

} // namespace
