// The PC board: the machine types, pc_init1 with its fixed order of construction, the interrupt
// routing, the CPU-facing glue (interrupt acknowledge, FPU error, SMM, TSC), the board
// ports, the BIOS debug and power-off ports, and the CMOS contents with the boot-order handler.
#include "hw/pc/pc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "block/block.h"
#include "block/drive.h"
#include "chardev/chardev.h"
#include "core/boot-order.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/machine.h"
#include "core/module.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/board-hooks.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/audio/pcspk.h"
#include "hw/audio/soundhw.h"
#include "hw/core/i2c.h"
#include "hw/core/irq.h"
#include "hw/core/isa.h"
#include "hw/core/loader.h"
#include "hw/core/odev.h"
#include "hw/display/cirrus-vga.h"
#include "hw/display/vga.h"
#include "hw/display/vmware-vga.h"
#include "hw/fw_cfg.h"
#include "hw/ide/ide.h"
#include "hw/net/ne2000.h"
#include "hw/pc/acpi.h"
#include "hw/pc/apic.h"
#include "hw/pc/dma.h"
#include "hw/pc/hpet.h"
#include "hw/pc/i440fx.h"
#include "hw/pc/i8254.h"
#include "hw/pc/i8259.h"
#include "hw/pc/ioapic.h"
#include "hw/pc/kernel-boot.h"
#include "hw/pc/mc146818rtc.h"
#include "hw/pc/parallel.h"
#include "hw/pc/pckbd.h"
#include "hw/pc/piix4.h"
#include "hw/pc/serial.h"
#include "hw/pc/smbios.h"
#include "hw/pc/vmport.h"
#include "hw/pci/pci.h"
#include "hw/storage/fdc.h"
#include "hw/usb/uhci.h"
#include "net/net.h"

namespace {

// What the glue functions and later steps need of the board once it is built. There is one
// board per process, and the CPU hooks reach it without an opaque.
struct PcBoardState {
    RtcState *rtc;            // the board's RTC, for the CMOS bytes
    I440fxState *i440fx;      // none on "isapc"
    PCIBusState *pci_bus;     // none on "isapc"
    IrqLine *ferr_irq;        // ISA IRQ 13
    PitState *pit;            // kept for the PC speaker
    void *floppy_controller;  // read by the CMOS floppy byte
    int ne2k_count;           // ISA NE2000 cards made so far
    int piix3_devfn;          // -1 until the host bridge sets it
    IrqLine **cpu_irq;        // the processors' interrupt input, which the PIC drives
    PcGsiRouting *gsi_routing;
    IrqLine **gsi;
    FirmwareConfigState *fw_cfg;
};

PcBoardState pc_board = {.piix3_devfn = -1};

// Position in the "Shutdown" sequence written to port 0x8900.
int shutdown_position;

const char PC_SHUTDOWN_SEQUENCE[] = "Shutdown";

// The board's own firmware-configuration keys.
constexpr uint16_t FW_CFG_ACPI_TABLES = FW_CFG_ARCH_LOCAL | 0;
constexpr uint16_t FW_CFG_SMBIOS_ENTRIES = FW_CFG_ARCH_LOCAL | 1;
constexpr uint16_t FW_CFG_IRQ0_OVERRIDE = FW_CFG_ARCH_LOCAL | 2;

void pc_cpu_reset_handler(void *opaque) { x86_cpu_reset(static_cast<X86CPUState *>(opaque)); }

CompatDefault pc_compat_0_11[] = {
    {"virtio-blk-pci", "vectors", "0", nullptr},
    {"ide-drive", "ver", "0.11", nullptr},
    {"scsi-disk", "ver", "0.11", nullptr},
    {"PCI", "rombar", "0", nullptr},
    {},
};

CompatDefault pc_compat_0_10[] = {
    {"virtio-blk-pci", "class", "0x0180", nullptr},
    {"virtio-console-pci", "class", "0x0380", nullptr},
    {"virtio-net-pci", "vectors", "0", nullptr},
    {"virtio-blk-pci", "vectors", "0", nullptr},
    {"ide-drive", "ver", "0.10", nullptr},
    {"scsi-disk", "ver", "0.10", nullptr},
    {"PCI", "rombar", "0", nullptr},
    {},
};

MachineType pc_machines[] = {
    {.name = "pc-0.12", .alias = "pc", .desc = "Standard PC", .init = pc_init_pci, .max_cpus = 255,
     .is_default = 1},
    {.name = "pc-0.11", .desc = "Standard PC, orva 0.11", .init = pc_init_pci, .max_cpus = 255,
     .compat_props = pc_compat_0_11},
    {.name = "pc-0.10", .desc = "Standard PC, orva 0.10", .init = pc_init_pci, .max_cpus = 255,
     .compat_props = pc_compat_0_10},
    {.name = "isapc", .desc = "ISA-only PC", .init = pc_init_isa, .max_cpus = 1},
};

void pc_machine_init()
{
    for (MachineType &m : pc_machines)
        machine_type_register(&m);
}

__attribute__((constructor)) void pc_machine_module() { module_init_add(pc_machine_init, MODULE_INIT_MACHINE); }

// ---- board construction steps ----

void pc_create_cpus(const char *cpu_model, int smp_cpus)
{
    for (int i = 0; i < smp_cpus; i++) {
        X86CPUState *env = x86_cpu_create(cpu_model);
        if (!env) {
            fprintf(stderr, "Unable to find x86 CPU definition\n");
            exit(1);
        }
        if ((env->cpuid_features & CPUID_APIC) || smp_cpus > 1) {
            env->cpuid_apic_id = static_cast<uint32_t>(env->cpu_number);
            // The APIC's reset handler resets its CPU too.
            if (apic_create(env) < 0) {
                fprintf(stderr, "Unable to create the local APIC of CPU %d\n", env->cpu_number);
                exit(1);
            }
        } else {
            reset_handler_add(pc_cpu_reset_handler, env);
        }
    }
}

void pc_map_ram(uint32_t below_4g, uint32_t above_4g)
{
    uint32_t low = ram_block_alloc(0xa0000);
    phys_mem_register_range(0, 0xa0000, low | PHYS_RAM, 0);
    // The hole's RAM is never mapped: it only keeps the next block's RAM offset equal to its
    // guest address.
    ram_block_alloc(0x60000);
    if (below_4g > 0x100000) {
        uint32_t high = ram_block_alloc(below_4g - 0x100000);
        phys_mem_register_range(0x100000, below_4g - 0x100000, high | PHYS_RAM, 0);
    }
    if (above_4g) {
        uint32_t above = ram_block_alloc(above_4g);
        phys_mem_register_range(0x100000000ull, above_4g, above | PHYS_RAM, 0);
    }
}

[[noreturn]] void pc_bios_load_failed(const char *name)
{
    fprintf(stderr, "orva: could not load PC BIOS '%s'\n", name);
    exit(1);
}

void pc_map_bios(const char *bios_name)
{
    const char *name = bios_name ? bios_name : "bios.bin";
    char *filename = data_file_lookup(DATA_FILE_BIOS, name);
    int bios_size = filename ? image_file_size(filename) : -1;
    if (bios_size <= 0 || bios_size % 65536 != 0)
        pc_bios_load_failed(name);
    uint32_t size = static_cast<uint32_t>(bios_size);
    uint32_t bios_offset = ram_block_alloc(size);
    uint64_t bios_addr = 0x100000000ull - size;
    if (rom_add_from_file(filename, nullptr, bios_addr) != 0)
        pc_bios_load_failed(name);
    mem_free(filename);

    // The end of the BIOS also appears just below 1 MB, where real-mode code finds it.
    uint32_t isa_bios_size = size < 128 * 1024 ? size : 128 * 1024;
    phys_mem_register_range(0x100000 - isa_bios_size, isa_bios_size,
                            (bios_offset + size - isa_bios_size) | PHYS_ROM, 0);
    rom_option_roms_enabled = 1;
    uint32_t option_rom_offset = ram_block_alloc(0x20000);
    phys_mem_register_range(0xc0000, 0x20000, option_rom_offset | PHYS_RAM, 0);
    phys_mem_register_range(bios_addr, size, bios_offset | PHYS_ROM, 0);
}

// Key 13: the NUMA node count, each CPU's node, then each node's memory, as little-endian words.
void pc_fw_cfg_store_numa(FirmwareConfigState *fw_cfg, const Settings &s)
{
    const int smp_cpus = s.smp_cpus, nb_numa_nodes = s.nb_numa_nodes;
    const NumaNode *numa_nodes = s.numa_nodes;
    size_t words = 1 + static_cast<size_t>(smp_cpus) + static_cast<size_t>(nb_numa_nodes);
    auto *numa = static_cast<uint8_t *>(mem_alloc_zeroed(words * 8));
    auto put = [numa](size_t word, uint64_t value) {
        for (int b = 0; b < 8; b++)
            numa[word * 8 + b] = static_cast<uint8_t>(value >> (8 * b));
    };
    put(0, static_cast<uint64_t>(nb_numa_nodes));
    for (int i = 0; i < smp_cpus; i++) {
        for (int n = 0; n < nb_numa_nodes; n++) {
            if (i < 64 && (numa_nodes[n].cpumask & (1ull << i))) {
                put(1 + static_cast<size_t>(i), static_cast<uint64_t>(n));
                break;
            }
        }
    }
    for (int n = 0; n < nb_numa_nodes; n++)
        put(1 + static_cast<size_t>(smp_cpus) + static_cast<size_t>(n), numa_nodes[n].mem);
    fw_cfg_store_bytes(fw_cfg, FW_CFG_NUMA, numa, static_cast<uint32_t>(words * 8));
}

FirmwareConfigState *pc_fw_cfg_init(const Settings &s)
{
    FirmwareConfigState *fw_cfg = fw_cfg_create(0x510, 0x511, 0, 0);
    fw_cfg_store_u32(fw_cfg, FW_CFG_ID, 1);
    fw_cfg_store_u64(fw_cfg, FW_CFG_RAM_SIZE, s.ram_size);
    fw_cfg_store_bytes(fw_cfg, FW_CFG_ACPI_TABLES, acpi_tables, uint32_t(acpi_tables_len));
    static uint8_t irq0_override = 1;
    fw_cfg_store_bytes(fw_cfg, FW_CFG_IRQ0_OVERRIDE, &irq0_override, 1);
    size_t smbios_len = 0;
    uint8_t *smbios = smbios_table_get(&smbios_len);
    if (smbios)
        fw_cfg_store_bytes(fw_cfg, FW_CFG_SMBIOS_ENTRIES, smbios, static_cast<uint32_t>(smbios_len));
    pc_fw_cfg_store_numa(fw_cfg, s);
    rom_set_fw_cfg(fw_cfg);
    return fw_cfg;
}

// The -option-rom files and what the kernel loader appended to the same list.
void pc_add_option_roms()
{
    for (int i = 0; i < settings.nb_option_roms; i++)
        rom_add_option_file(settings.option_rom[i]);
}

// Floppy drive kind of one drive position; without a controller every position is empty.
int pc_floppy_kind(int n)
{
    auto *fdc = static_cast<FDCtrlState *>(pc_board.floppy_controller);
    return fdc ? fdctrl_drive_type(fdc, n) : PC_FLOPPY_NONE;
}

void pc_cmos_write_rtc(void *rtc, int index, int value)
{
    rtc_cmos_write(static_cast<RtcState *>(rtc), index, value);
}

// ---- the steps of pc_init1 that wait for their devices ----
// Each stands in its place in the order of construction (port claims, ISA IRQ claims, slot and
// saved-state instance numbers follow from that order) and does only what needs no missing
// device.

// The buses: on the PCI PC the host bridge with the PIIX3 as the ISA bus's parent, on "isapc" a
// bare ISA bus; it carries GSI lines 0-15 either way.
void pc_init_buses(int pci_enabled)
{
    if (pci_enabled)
        pc_board.pci_bus = i440fx_create(&pc_board.i440fx, &pc_board.piix3_devfn, pc_board.gsi);
    else
        isa_bus_create(nullptr);
    isa_bus_set_irqs(pc_board.gsi);
}

void pc_init_vga(int pci_enabled, VgaInterfaceType vga_interface_type)
{
    if (vga_interface_type == VGA_STD) {
        if (pci_enabled)
            pci_vga_create(pc_board.pci_bus, 0, 0);
        else
            isa_vga_create();
    }
    if (vga_interface_type == VGA_CIRRUS) {
        if (pci_enabled)
            pci_cirrus_vga_create(pc_board.pci_bus);
        else
            isa_cirrus_vga_create();
    }
    if (vga_interface_type == VGA_VMWARE) {
        if (pci_enabled)
            pci_vmsvga_create(pc_board.pci_bus);
        else
            fprintf(stderr, "%s: vmware_vga: no PCI bus\n", "pc_init1");
    }
}

// ISA NE2000 cards in the order they are made: I/O base and IRQ.
constexpr struct {
    uint32_t base;
    int irq;
} pc_ne2k_isa_slots[] = {{0x300, 9}, {0x320, 10}, {0x340, 11}, {0x360, 3}, {0x280, 4}, {0x380, 5}};

// NICs in configuration order: ISA NE2000 cards on "isapc" or when asked for by model (beyond
// six they are dropped), PCI cards otherwise.
void pc_init_nics(int pci_enabled)
{
    for (LegacyNicSlot &nd : nd_table) {
        if (!nd.used)
            continue;
        if (!pci_enabled || (nd.model && !strcmp(nd.model, "ne2k_isa"))) {
            if (pc_board.ne2k_count < static_cast<int>(std::size(pc_ne2k_isa_slots))) {
                const auto &slot = pc_ne2k_isa_slots[pc_board.ne2k_count++];
                ne2k_isa_create(slot.base, slot.irq, &nd);
            }
        } else {
            pci_nic_init_or_exit(&nd, "e1000", nullptr);
        }
    }
}

// The enabled -soundhw cards in table order: ISA cards on the GSI lines, PCI cards on the PCI bus
// (none on "isapc").
void pc_init_sound(int pci_enabled)
{
    for (SoundHwEntry *card = soundhw; card->name; card++) {
        if (!card->enabled)
            continue;
        if (card->isa)
            card->init(pc_board.gsi);
        else if (pci_enabled)
            card->init(pc_board.pci_bus);
    }
}

// A PCI device of a kind that may not be registered yet: one that is missing stops start-up.
void pc_pci_device_create(const char *kind, const char *what)
{
    if (!odev_find_kind(kind)) {
        fprintf(stderr, "orva: %s (\"%s\") is not built yet\n", what, kind);
        exit(1);
    }
    pci_new_device_init(pc_board.pci_bus, -1, kind);
}

// An LSI adapter per SCSI bus in use, then the virtio console when it has a back-end.
void pc_init_scsi_and_virtio_console()
{
    // Bus numbers come from the command line: one beyond the slots left would fill the bus
    // with adapters before failing.
    const int highest = drive_highest_bus(IF_SCSI);
    const int free_slots = pci_bus_free_slots(pc_board.pci_bus) - (virtcon_chardevs[0] ? 1 : 0);
    if (highest >= free_slots) {
        fprintf(stderr, "orva: too many SCSI buses: bus %d needs %lld adapters, %d PCI slots are free\n", highest,
                highest + 1LL, free_slots < 0 ? 0 : free_slots);
        exit(1);
    }
    for (int bus = 0; bus <= highest; bus++)
        pci_new_device_init(pc_board.pci_bus, -1, "lsi53c895a");
    if (virtcon_chardevs[0])
        pc_pci_device_create("virtio-console-pci", "the virtio console");
}

void pc_init_parallel_and_nics(int pci_enabled)
{
    for (int i = 0; i < MAX_PARALLEL_PORTS; i++)                   // 19
        if (parallel_chardevs[i])
            parallel_create(i, parallel_chardevs[i]);
    pc_init_nics(pci_enabled);                                     // 20
}

// The IDE controllers with the four IDE drives, which the CMOS bytes describe as well: the
// PIIX3's IDE function on the PCI machine, two ISA channels on the ISA-only one.
void pc_init_ide(int pci_enabled, BlockDeviceState *hd[4])
{
    if (drive_highest_bus(IF_IDE) >= 2) {
        fprintf(stderr, "orva: too many IDE bus\n");
        exit(1);
    }
    DriveConfig *drives[4];
    for (int i = 0; i < 4; i++) {
        drives[i] = drive_lookup(IF_IDE, i / 2, i % 2);
        hd[i] = drives[i] ? drives[i]->bdrv : nullptr;
    }
    if (pci_enabled) {
        piix3_ide_create(pc_board.pci_bus, drives, pc_board.piix3_devfn + 1);
    } else {
        isa_ide_create(0x1f0, 0x3f6, 14, drives[0], drives[1]);
        isa_ide_create(0x170, 0x376, 15, drives[2], drives[3]);
    }
}

void pc_init_isa_devices(int pci_enabled)
{
    isa_new_device_init("i8042");                                  // 22
    isa_dma_create(0);                                             // 23
    pc_init_sound(pci_enabled);                                    // 24
    DriveConfig *fd[FD_MAX_DRIVES];                                // 25
    for (int i = 0; i < FD_MAX_DRIVES; i++)
        fd[i] = drive_lookup(IF_FLOPPY, 0, i);
    pc_board.floppy_controller = isa_fdc_create(fd);
}

// Power management on the PCI PC with ACPI: the PM function, the eight SPD EEPROMs on its SMBus
// over one zeroed buffer, and the hot-plug ports.
void pc_init_acpi()
{
    auto *spd = static_cast<uint8_t *>(mem_alloc_zeroed(8 * 256));
    i2c_bus *smbus = piix4_pm_create(pc_board.pci_bus, pc_board.piix3_devfn + 3, 0xb100, isa_claim_irq(9));
    for (int i = 0; i < 8; i++) {
        DeviceState *eeprom = odev_create(&smbus->odev, "smbus-eeprom");
        odev_prop_set_uint8(eeprom, "address", uint8_t(0x50 + i));
        odev_prop_set_ptr(eeprom, "data", spd + 256 * i);
        odev_init_or_exit(eeprom);
    }
    piix4_hotplug_create(pc_board.pci_bus);
}

void pc_init_pci_devices(int pci_enabled, const Settings &s)
{
    if (pci_enabled && s.usb_enabled)                              // 27
        usb_uhci_piix3_create(pc_board.pci_bus, pc_board.piix3_devfn + 2);
    if (pci_enabled && s.acpi_enabled)                             // 28
        pc_init_acpi();
    if (pc_board.i440fx)                                           // 29
        i440fx_map_memory(pc_board.i440fx);
    if (pci_enabled)                                               // 30
        pc_init_scsi_and_virtio_console();
}

}  // namespace

// ---- machine types ----

void pc_init_pci(const Settings &s)
{
    pc_init1(s, 1);
}

void pc_init_isa(const Settings &s)
{
    pc_init1(s, 0);
}

void pc_ram_split(uint32_t ram_size, uint32_t *below_4g, uint32_t *above_4g)
{
    if (ram_size >= PC_BELOW_4G_MAX) {
        *above_4g = ram_size - PC_BELOW_4G_MAX;
        *below_4g = PC_BELOW_4G_MAX;
    } else {
        *above_4g = 0;
        *below_4g = ram_size;
    }
}

void pc_init1(const Settings &s, int pci_enabled)
{
    uint32_t below_4g, above_4g;
    pc_ram_split(s.ram_size, &below_4g, &above_4g);                // 1
    const char *cpu_model = s.cpu_model ? s.cpu_model : pci_enabled ? "orva32" : "486";
    pc_create_cpus(cpu_model, s.smp_cpus);                         // 2
    vmport_create();                                               // 3
    pc_map_ram(below_4g, above_4g);                                // 4
    pc_map_bios(s.bios_name);                                      // 5
    pc_bios_ports_register();                                      // 6
    pc_board.fw_cfg = pc_fw_cfg_init(s);
    if (s.kernel_filename &&                                       // 7
        pc_kernel_load(pc_board.fw_cfg, s.kernel_filename, s.initrd_filename, s.kernel_cmdline, below_4g) < 0)
        exit(1);
    pc_add_option_roms();                                          // 8

    pc_board.cpu_irq = irq_allocate_lines(pc_cpu_irq_route, nullptr, 1); // 9
    auto *routing = static_cast<PcGsiRouting *>(mem_alloc_zeroed(sizeof(PcGsiRouting)));
    routing->i8259_irq = i8259_create(pc_board.cpu_irq[0]);
    pc_board.gsi_routing = routing;
    pc_board.gsi = irq_allocate_lines(pc_gsi_route, routing, PC_GSI_COUNT);

    pc_init_buses(pci_enabled);                                    // 10

    pc_board.ferr_irq = isa_claim_irq(13);                         // 11
    register_ioport_write(0x80, 1, 1, ioport80_write, nullptr);
    register_ioport_write(0xf0, 1, 1, ioportf0_write, nullptr);

    pc_init_vga(pci_enabled, s.vga_interface_type);                // 12

    pc_board.rtc = rtc_create(2000);                               // 13
    boot_order_handler_install(pc_boot_order_set, pc_board.rtc);
    register_ioport_read(0x92, 1, 1, ioport92_read, nullptr);      // 14
    register_ioport_write(0x92, 1, 1, ioport92_write, nullptr);
    if (pci_enabled)                                               // 15
        routing->ioapic_irq = ioapic_create();
    pc_board.pit = pit_create(0x40, isa_claim_irq(0));             // 16
    pcspk_register_port(pc_board.pit);
    if (!s.no_hpet)                                                // 17
        hpet_create(pc_board.gsi);

    for (int i = 0; i < MAX_SERIAL_PORTS; i++)                     // 18
        if (serial_chardevs[i])
            serial_isa_create(i, serial_chardevs[i]);
    pc_init_parallel_and_nics(pci_enabled);                        // 19, 20
    BlockDeviceState *hd[4] = {};
    pc_init_ide(pci_enabled, hd);                                  // 21
    pc_init_isa_devices(pci_enabled);                              // 22-25

    PcCmosConfig cmos = {                                          // 26
        .below_4g = below_4g,
        .above_4g = above_4g,
        .boot_order = s.boot_order,
        .fd_bootchk = s.fd_bootchk,
        .floppy_kind = {pc_floppy_kind(0), pc_floppy_kind(1)},
        .hd = {hd[0], hd[1], hd[2], hd[3]},
        .cpus = s.smp_cpus,
    };
    pc_cmos_init(&cmos, pc_cmos_write_rtc, pc_board.rtc);
    pc_init_pci_devices(pci_enabled, s);                           // 27-30
}

// ---- interrupt routing ----

void pc_gsi_route(void *opaque, int n, int level)
{
    auto *routing = static_cast<PcGsiRouting *>(opaque);
    if (n < 16)
        irq_set_level(routing->i8259_irq[n], level);
    if (routing->ioapic_irq)
        irq_set_level(routing->ioapic_irq[n], level);
}

void pc_cpu_irq_route(void *, int, int level)
{
    X86CPUState *env = first_cpu;
    if (!env)
        return;
    if (env->apic_dev) {
        // Each local APIC that takes PIC interrupts decides through its LINT0 entry.
        for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
            if (apic_accept_pic_interrupt(cpu))
                apic_deliver_pic_interrupt(cpu, level);
        return;
    }
    if (level)
        cpu_request_interrupt(env, INTREQ_HARD);
    else
        cpu_clear_interrupt(env, INTREQ_HARD);
}

IrqLine **pc_gsi_lines() { return pc_board.gsi; }

// ---- CPU-facing hooks ----

int pc_cpu_get_interrupt(X86CPUState *env)
{
    int vector = apic_next_vector(env);
    if (vector >= 0) {
        // A PIC request still pending keeps the CPU's interrupt request raised.
        if (isa_pic)
            pic_update_output(isa_pic);
        return vector;
    }
    if (!isa_pic || !apic_accept_pic_interrupt(env))
        return -1;
    return pic_acknowledge(isa_pic);
}

uint64_t pc_cpu_read_tsc(X86CPUState *)
{
    return static_cast<uint64_t>(guest_tsc_read());
}

void pc_cpu_raise_ferr(X86CPUState *)
{
    irq_set_level(pc_board.ferr_irq, 1);
}

void pc_cpu_smm_changed(X86CPUState *env)
{
    if (pc_board.i440fx && env == first_cpu)
        i440fx_set_smm(pc_board.i440fx, (env->hflags & HFLAG_SMM) != 0);
}

namespace {

// The PC is the board its CPUs ask (exec/board-hooks.h).
const CpuBoardHooks pc_cpu_board_hooks = {
    .get_interrupt = pc_cpu_get_interrupt,
    .read_tsc = pc_cpu_read_tsc,
    .raise_ferr = pc_cpu_raise_ferr,
    .smm_changed = pc_cpu_smm_changed,
    .apic_reset_for_init = apic_reset_for_init,
    .apic_startup_ipi = apic_startup_ipi,
    .apic_base = cpu_apic_base,
    .apic_set_base = cpu_apic_set_base,
    .apic_tpr = cpu_apic_tpr,
    .apic_set_tpr = cpu_apic_set_tpr,
};

__attribute__((constructor)) void pc_cpu_board_hooks_install() { cpu_board_hooks = &pc_cpu_board_hooks; }

}  // namespace

// ---- board ports ----

void ioport80_write(void *, uint32_t, uint32_t) {}

void ioportf0_write(void *, uint32_t, uint32_t)
{
    irq_set_level(pc_board.ferr_irq, 0);
}

uint32_t ioport92_read(void *, uint32_t)
{
    return static_cast<uint32_t>(pc_get_a20()) << 1;
}

void ioport92_write(void *, uint32_t, uint32_t value)
{
    // Bit 0 (fast reset) is not wired.
    pc_set_a20((value >> 1) & 1);
}

void pc_bios_port_write(void *, uint32_t port, uint32_t value)
{
    switch (port) {
    case 0x400:
    case 0x401:
        fprintf(stderr, "BIOS panic at rombios.c, line %d\n", static_cast<int>(value));
        exit(1);
    case 0x501:
    case 0x502:
        fprintf(stderr, "VGA BIOS panic, line %d\n", static_cast<int>(value));
        exit(1);
    case 0x8900:
        if (value == static_cast<uint8_t>(PC_SHUTDOWN_SEQUENCE[shutdown_position])) {
            if (++shutdown_position == 8) {
                shutdown_position = 0;
                request_shutdown();
            }
        } else {
            shutdown_position = 0;  // the breaking byte is not taken as a new start
        }
        break;
    default:
        break;  // 0x402, 0x403, 0x500, 0x503: debug output, ignored
    }
}

void pc_bios_ports_register()
{
    static const struct {
        uint32_t port;
        int size;
    } ports[] = {
        {0x400, 2}, {0x401, 2}, {0x402, 1}, {0x403, 1}, {0x8900, 1}, {0x501, 2}, {0x502, 2}, {0x500, 1}, {0x503, 1},
    };
    for (const auto &p : ports)
        register_ioport_write(p.port, 1, p.size, pc_bios_port_write, nullptr);
}

// ---- CMOS contents ----

int pc_boot_codes(const char *order, int codes[3], char *bad)
{
    codes[0] = codes[1] = codes[2] = 0;
    size_t n = strlen(order);
    if (n > 3)
        return 1;
    for (size_t i = 0; i < n; i++) {
        switch (order[i]) {
        case 'a':
        case 'b': codes[i] = 1; break;
        case 'c': codes[i] = 2; break;
        case 'd': codes[i] = 3; break;
        case 'n': codes[i] = 4; break;
        default:
            *bad = order[i];
            return 2;
        }
    }
    return 0;
}

namespace {

// Checks the order and prints why it is refused on the stream the caller reports on.
bool pc_boot_order_codes(const char *order, int codes[3], void (*report)(const char *fmt, ...))
{
    char bad = 0;
    switch (pc_boot_codes(order, codes, &bad)) {
    case 1:
        report("Too many boot devices for PC\n");
        return false;
    case 2:
        report("Invalid boot device for PC: '%c'\n", bad);
        return false;
    }
    return true;
}

void report_stderr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_stderr(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// The nine-byte parameter block of a hard disk from its geometry hint.
void pc_cmos_hd_block(BlockDeviceState *hd, int start, PcCmosWriteFn write, void *opaque)
{
    int cylinders, heads, sectors;
    bdrv_get_geometry_hint(hd, &cylinders, &heads, &sectors);
    write(opaque, start + 0, cylinders);
    write(opaque, start + 1, cylinders >> 8);
    write(opaque, start + 2, heads);
    write(opaque, start + 3, 0xff);
    write(opaque, start + 4, 0xff);
    write(opaque, start + 5, 0xc0 | ((heads > 8) << 3));
    write(opaque, start + 6, cylinders);
    write(opaque, start + 7, cylinders >> 8);
    write(opaque, start + 8, sectors);
}

// The BIOS translation of one drive: the hint when one is set, else LBA for a disk that does
// not fit the classic 1024/16/63 geometry.
int pc_cmos_translation(BlockDeviceState *hd)
{
    int hint = bdrv_get_translation_hint(hd);
    if (hint != 0)
        return hint - 1;
    int cylinders, heads, sectors;
    bdrv_get_geometry_hint(hd, &cylinders, &heads, &sectors);
    return (cylinders <= 1024 && heads <= 16 && sectors <= 63) ? 0 : 1;
}

int pc_floppy_cmos_code(int kind)
{
    switch (kind) {
    case PC_FLOPPY_144: return 4;
    case PC_FLOPPY_288: return 5;
    case PC_FLOPPY_120: return 2;
    default: return 0;
    }
}


}  // namespace

void pc_cmos_init(const PcCmosConfig *c, PcCmosWriteFn write, void *opaque)
{
    // Memory sizes.
    write(opaque, 0x15, 0x80);  // 640 KB base memory
    write(opaque, 0x16, 0x02);
    uint32_t ext_kb = c->below_4g / 1024 > 1024 ? c->below_4g / 1024 - 1024 : 0;
    if (ext_kb > 65535)
        ext_kb = 65535;
    write(opaque, 0x17, static_cast<int>(ext_kb));
    write(opaque, 0x18, static_cast<int>(ext_kb >> 8));
    write(opaque, 0x30, static_cast<int>(ext_kb));
    write(opaque, 0x31, static_cast<int>(ext_kb >> 8));
    uint32_t above_16m = 0;
    if (c->below_4g > 16 * 1024 * 1024) {
        above_16m = c->below_4g / 65536 - 256;
        if (above_16m > 65535)
            above_16m = 65535;
    }
    write(opaque, 0x34, static_cast<int>(above_16m));
    write(opaque, 0x35, static_cast<int>(above_16m >> 8));
    if (c->above_4g) {
        write(opaque, 0x5b, static_cast<int>(c->above_4g >> 16));
        write(opaque, 0x5c, static_cast<int>(c->above_4g >> 24));
        write(opaque, 0x5d, 0);
    }
    write(opaque, 0x5f, c->cpus - 1);

    // Boot order.
    int codes[3];
    if (!pc_boot_order_codes(c->boot_order, codes, report_stderr))
        exit(1);
    write(opaque, 0x3d, (codes[1] << 4) | codes[0]);
    write(opaque, 0x38, (codes[2] << 4) | (c->fd_bootchk ? 0 : 1));

    // Floppy drives and the equipment byte.
    write(opaque, 0x10, (pc_floppy_cmos_code(c->floppy_kind[0]) << 4) | pc_floppy_cmos_code(c->floppy_kind[1]));
    int floppies = 0;
    for (int kind : c->floppy_kind)
        if (kind == PC_FLOPPY_144 || kind == PC_FLOPPY_288 || kind == PC_FLOPPY_120)
            floppies++;
    int equipment = 0x02 | 0x04;  // FPU, PS/2 mouse
    if (floppies == 1)
        equipment |= 0x01;
    else if (floppies == 2)
        equipment |= 0x41;
    write(opaque, 0x14, equipment);

    // Hard disks.
    write(opaque, 0x12, (c->hd[0] ? 0xf0 : 0) | (c->hd[1] ? 0x0f : 0));
    if (c->hd[0]) {
        write(opaque, 0x19, 47);  // user-defined type
        pc_cmos_hd_block(c->hd[0], 0x1b, write, opaque);
    }
    if (c->hd[1]) {
        write(opaque, 0x1a, 47);
        pc_cmos_hd_block(c->hd[1], 0x24, write, opaque);
    }
    int translation = 0;
    for (int i = 0; i < 4; i++)
        if (c->hd[i])
            translation |= pc_cmos_translation(c->hd[i]) << (2 * i);
    write(opaque, 0x39, translation);
}

namespace {

void report_monitor(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_monitor(const char *fmt, ...)
{
    // The monitor running the command has its error sink on top of the stack.
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    orva_error("%s", text);
}

}  // namespace

int pc_boot_order_set(void *opaque, const char *order)
{
    int codes[3];
    if (!pc_boot_order_codes(order, codes, report_monitor))
        return 1;
    if (opaque) {
        pc_cmos_write_rtc(opaque, 0x3d, (codes[1] << 4) | codes[0]);
        pc_cmos_write_rtc(opaque, 0x38, codes[2] << 4);
    }
    return 0;
}

void pc_cmos_flag_s3_resume()
{
    if (pc_board.rtc)
        pc_cmos_write_rtc(pc_board.rtc, 0x0f, 0xfe);
}
