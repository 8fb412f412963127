// The i440FX host bridge and the PIIX3 on the "pc" board, through configuration space as a guest
// reaches it: the functions' identities and reset values, PAM shadowing of the BIOS and
// option-ROM area, the SMRAM window with and without SMM, PIRQ routing and the saved states.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_child.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "hw/core/isa.h"
#include "hw/pc/i440fx.h"
#include "hw/pc/i8259.h"
#include "pc_test_util.h"
#include "pci_test_util.h"

using namespace boardchild;

namespace {

using I440fx = boardchild::FreshBoardChild;

PCIDevice *function_at(int slot, int fn) { return pci_function_find(pci_root_bus_find(0), 0, slot, fn); }

// The level of ISA IRQ n as the i8259 pair last saw it.
// The PIRQ levels of the version 2 stream.
constexpr uint32_t OLD_PIRQ_LEVELS[4] = {0, 1, 0, 1};

int isa_irq_level(int n) { return (isa_pic->pics[n >> 3].last_irr >> (n & 7)) & 1; }

TEST_F(I440fx, FunctionsAndPiix3ResetValues)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            CHILD_CHECK(pci_cfg_read(0, 0, 0, 4) == 0x12378086);
            CHILD_CHECK(pci_cfg_read(0, 0, 0x08, 1) == 0x02);
            CHILD_CHECK(pci_cfg_read(0, 0, 0x0a, 2) == 0x0600);
            CHILD_CHECK(pci_cfg_read(0, 0, 0x72, 1) == 0x02);
            CHILD_CHECK(pci_cfg_read(1, 0, 0, 4) == 0x70008086);
            CHILD_CHECK(pci_cfg_read(1, 0, 0x0a, 2) == 0x0601);
            CHILD_CHECK(pci_cfg_read(1, 0, 0x0e, 1) == 0x80);
            CHILD_CHECK(pci_cfg_read(1, 0, 0x60, 4) == 0x80808080);  // PIRQ routing disabled
            CHILD_CHECK(pci_cfg_read(1, 0, 0x4c, 1) == 0x4d && pci_cfg_read(1, 0, 0x69, 1) == 0x02);
            CHILD_CHECK(pci_cfg_read(1, 0, 0xa8, 1) == 0x0f && pci_cfg_read(1, 0, 0x76, 2) == 0x0c0c);
            CHILD_CHECK(isa_bus_get() && isa_bus_get()->odev.parent == &function_at(1, 0)->odev);
            // A system reset brings the routes back.
            pci_cfg_write(1, 0, 0x60, 0x0b, 1);
            reset_handlers_run();
            CHILD_CHECK(pci_cfg_read(1, 0, 0x60, 1) == 0x80);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(I440fx, PamShadowsTheBiosAndOptionRomArea)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            uint32_t rom_word = phys_page_lookup(0xf0000);
            CHILD_CHECK((rom_word & 0xfff) == PHYS_ROM);
            CHILD_CHECK(phys_load_u8(0xff000) == 15);  // page 15 of the image
            // Read/write RAM: the ROM is hidden and writes land.
            pci_cfg_write(0, 0, 0x59, 0x30, 1);
            CHILD_CHECK(phys_page_lookup(0xf0000) == (0xf0000 | PHYS_RAM));
            phys_store_u8(0xff000, 0xa5);
            CHILD_CHECK(phys_load_u8(0xff000) == 0xa5);
            // Read-only RAM: the shadow reads back, a write is dropped.
            pci_cfg_write(0, 0, 0x59, 0x10, 1);
            CHILD_CHECK(phys_page_lookup(0xf0000) == (0xf0000 | PHYS_ROM));
            phys_store_u8(0xff000, 0x5a);
            CHILD_CHECK(phys_load_u8(0xff000) == 0xa5);
            // Write-only (2) and 0 both give back the recorded mapping.
            pci_cfg_write(0, 0, 0x59, 0x20, 1);
            CHILD_CHECK(phys_page_lookup(0xf0000) == rom_word && phys_load_u8(0xff000) == 15);
            pci_cfg_write(0, 0, 0x59, 0x30, 1);
            pci_cfg_write(0, 0, 0x59, 0x00, 1);
            CHILD_CHECK(phys_page_lookup(0xff000) == rom_word + 0xf000);

            // The 16 KB segments: PAM1's low field is 0xc0000, its high field 0xc4000.
            uint32_t window = phys_page_lookup(0xc0000);
            pci_cfg_write(0, 0, 0x5a, 0x10, 1);
            CHILD_CHECK(phys_page_lookup(0xc0000) == window);
            CHILD_CHECK(phys_page_lookup(0xc4000) == (0xc4000 | PHYS_ROM));
            CHILD_CHECK(phys_page_lookup(0xc8000) == window + 0x8000);
            pci_cfg_write(0, 0, 0x5f, 0x03, 1);  // PAM6 low: 0xe8000
            CHILD_CHECK(phys_page_lookup(0xe8000) == (0xe8000 | PHYS_RAM));
            CHILD_CHECK(phys_page_lookup(0xec000) != (0xec000 | PHYS_RAM));

            // A 32-bit write starting at 0x58 sets PAM0 without remapping; the next PAM write does.
            pci_cfg_write(0, 0, 0x58, 0x00003000, 4);
            CHILD_CHECK(pci_cfg_read(0, 0, 0x59, 1) == 0x30);
            CHILD_CHECK(phys_page_lookup(0xf0000) == rom_word);
            pci_cfg_write(0, 0, 0x5b, 0x00, 1);
            CHILD_CHECK(phys_page_lookup(0xf0000) == (0xf0000 | PHYS_RAM));
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(I440fx, SmramWindowOpensForDOpenAndForSmm)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            uint32_t vga = phys_page_lookup(0xa0000);
            pci_cfg_write(0, 0, 0x72, 0x4a, 1);
            CHILD_CHECK(phys_page_lookup(0xa0000) == (0xa0000 | PHYS_RAM));
            CHILD_CHECK(phys_page_lookup(0xbf000) == (0xbf000 | PHYS_RAM));
            pci_cfg_write(0, 0, 0x72, 0x0a, 1);
            CHILD_CHECK(phys_page_lookup(0xa0000) == vga && phys_page_lookup(0xbf000) == vga);
            // G_SMRAME opens it while the first CPU is in SMM, through the CPU's hook.
            first_cpu->hflags |= HFLAG_SMM;
            pc_cpu_smm_changed(first_cpu);
            CHILD_CHECK(phys_page_lookup(0xa0000) == (0xa0000 | PHYS_RAM));
            first_cpu->hflags &= ~HFLAG_SMM;
            pc_cpu_smm_changed(first_cpu);
            CHILD_CHECK(phys_page_lookup(0xa0000) == vga);
            // Without G_SMRAME, SMM alone keeps it closed.
            pci_cfg_write(0, 0, 0x72, 0x02, 1);
            first_cpu->hflags |= HFLAG_SMM;
            pc_cpu_smm_changed(first_cpu);
            CHILD_CHECK(phys_page_lookup(0xa0000) == vga);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(I440fx, PirqRoutesPinsToIsaIrqs)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            PCIBusState *bus = pci_root_bus_find(0);
            PCIDevice *slot3 = pcitest::make_function(bus, pci_devfn(3, 0));
            PCIDevice *slot4 = pcitest::make_function(bus, pci_devfn(4, 0));
            CHILD_CHECK(pci_slot_get_pirq(slot3, 0) == 2);  // PIRQC
            CHILD_CHECK(pci_slot_get_pirq(slot4, 0) == 3);
            CHILD_CHECK(pci_slot_get_pirq(slot4, 1) == 0);
            // Disabled routes drive nothing.
            irq_set_level(slot3->intx[0], 1);
            CHILD_CHECK(!isa_irq_level(10) && !isa_irq_level(11));
            irq_set_level(slot3->intx[0], 0);
            // PIRQC and PIRQD both to IRQ 11: high while either is.
            pci_cfg_write(1, 0, 0x62, 11, 1);
            pci_cfg_write(1, 0, 0x63, 11, 1);
            irq_set_level(slot3->intx[0], 1);
            CHILD_CHECK(isa_irq_level(11));
            irq_set_level(slot4->intx[0], 1);
            irq_set_level(slot3->intx[0], 0);
            CHILD_CHECK(isa_irq_level(11));
            irq_set_level(slot4->intx[0], 0);
            CHILD_CHECK(!isa_irq_level(11));
            // A route changed while the pin is high leaves the old IRQ where it was.
            irq_set_level(slot3->intx[0], 1);
            pci_cfg_write(1, 0, 0x62, 10, 1);
            CHILD_CHECK(isa_irq_level(11) && !isa_irq_level(10));
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(I440fx, SavedStatesRoundTripAndOldStreams)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            auto *d = reinterpret_cast<I440fxState *>(function_at(0, 0));
            Piix3State *piix3 = d->piix3;
            SavevmSection *se = section_of("I440FX", d);
            SavevmSection *se3 = section_of("PIIX3", piix3);
            CHILD_CHECK(se && se->version_id == 3 && se3 && se3->version_id == 3);

            pci_cfg_write(0, 0, 0x59, 0x30, 1);
            d->smm_enabled = 0;
            piix3->pci_irq_levels[2] = 1;
            StateBytes host;
            StateBytes isa;
            host.save(se->vmsd, d);
            isa.save(se3->vmsd, piix3);
            // Change everything, then load: the mapping follows the loaded PAM0.
            pci_cfg_write(0, 0, 0x59, 0x00, 1);
            piix3->pci_irq_levels[2] = 0;
            CHILD_CHECK(phys_page_lookup(0xf0000) != (0xf0000 | PHYS_RAM));
            CHILD_CHECK(host.load(se->vmsd, d, 3) == 0);
            CHILD_CHECK(phys_page_lookup(0xf0000) == (0xf0000 | PHYS_RAM));
            CHILD_CHECK(isa.load(se3->vmsd, piix3, 3) == 0 && piix3->pci_irq_levels[2] == 1);

            // A version 2 stream: the function, the SMM byte, four big-endian PIRQ levels.
            StateBytes old;
            pci_cfg_write(0, 0, 0x59, 0x10, 1);
            StateStream *s = stream_open_ops(&old, StateBytes::put, nullptr, nullptr, nullptr, nullptr, nullptr);
            pci_device_state_save(&d->dev, s);
            stream_put_u8(s, 1);
            for (uint32_t level : OLD_PIRQ_LEVELS)
                stream_put_be32(s, level);
            stream_close(s);
            pci_cfg_write(0, 0, 0x59, 0x00, 1);
            CHILD_CHECK(old.load(se->vmsd, d, 2) == 0);
            CHILD_CHECK(phys_page_lookup(0xf0000) == (0xf0000 | PHYS_ROM));
            CHILD_CHECK(d->smm_enabled == 1);
            CHILD_CHECK(piix3->pci_irq_levels[1] == 1 && piix3->pci_irq_levels[3] == 1 &&
                        piix3->pci_irq_levels[2] == 0);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(I440fx, IsaPcKeepsTheBareIsaBus)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 0);
            CHILD_CHECK(isa_bus_get() && pci_root_bus_find(0) == nullptr);
            CHILD_CHECK(ioport_read_long(0xcfc) == 0xffffffffu);
            first_cpu->hflags |= HFLAG_SMM;
            pc_cpu_smm_changed(first_cpu);  // nothing to switch
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
