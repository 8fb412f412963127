// The PC board: the four machine types and the board builder, the interrupt routing from device
// lines through the i8259 pair and the I/O APIC to the CPUs, the CMOS contents the firmware reads,
// the board's own ports (0x80, 0xf0, 0x92, the BIOS debug and power-off ports) and the hooks
// through which a CPU reaches its board.
#pragma once

#include <cstdint>

struct BlockDeviceState;
struct IrqLine;
struct Settings;
struct X86CPUState;

constexpr int PC_GSI_COUNT = 24;
constexpr uint32_t PC_BELOW_4G_MAX = 0xe0000000;  // RAM beyond this goes above 4 GB

// The 16 inputs of the i8259 pair and the 24 of the I/O APIC (none on "isapc").
struct PcGsiRouting {
    IrqLine **i8259_irq;
    IrqLine **ioapic_irq;
};

// ---- pc.cpp: machine types and the board ----
void pc_init_pci(const Settings &settings);
void pc_init_isa(const Settings &settings);
// The board from the settings, with the PCI bus or without it (the CPU model defaults to
// "orva32" or "486"); the option-ROM list is read after the kernel loader appends to it.
void pc_init1(const Settings &settings, int pci_enabled);
// The RAM split: below-4G and above-4G sizes for a RAM size.
void pc_ram_split(uint32_t ram_size, uint32_t *below_4g, uint32_t *above_4g);

// Handler of the 24 GSI lines (opaque: the routing record) and of the CPU line the i8259 drives.
void pc_gsi_route(void *opaque, int n, int level);
void pc_cpu_irq_route(void *opaque, int n, int level);
// The board's 24 GSI lines once pc_init1 made them.
IrqLine **pc_gsi_lines();

// ---- pc.cpp: CPU-facing hooks, installed as the CPUs' board hooks (exec/board-hooks.h) ----
// Acknowledges the highest-priority external interrupt: the local APIC's, else the i8259's when
// the local APIC takes PIC interrupts; -1 when neither has one.
int pc_cpu_get_interrupt(X86CPUState *env);
// The machine's CPU tick counter, read by RDTSC and RDTSCP.
uint64_t pc_cpu_read_tsc(X86CPUState *cpu);
// Raises the FPU error line (ISA IRQ 13); a write to port 0xf0 lowers it.
void pc_cpu_raise_ferr(X86CPUState *cpu);
// The first CPU's SMM flag to the host bridge's SMRAM window.
void pc_cpu_smm_changed(X86CPUState *cpu);

// ---- pc.cpp: board ports ----
void ioport80_write(void *opaque, uint32_t port, uint32_t value);
void ioportf0_write(void *opaque, uint32_t port, uint32_t value);
uint32_t ioport92_read(void *opaque, uint32_t port);
void ioport92_write(void *opaque, uint32_t port, uint32_t value);
// The firmware's panic, debug and power-off ports 0x400-0x403, 0x500-0x503 and 0x8900.
void pc_bios_port_write(void *opaque, uint32_t port, uint32_t value);
void pc_bios_ports_register();

// ---- pc.cpp: CMOS contents ----
// Where the CMOS bytes go: the RTC's CMOS RAM on the board, a recorder in tests.
using PcCmosWriteFn = void (*)(void *opaque, int index, int value);

// Floppy drive kinds as the floppy drives report them.
enum : int { PC_FLOPPY_144 = 0, PC_FLOPPY_288 = 1, PC_FLOPPY_120 = 2, PC_FLOPPY_NONE = 3 };

struct PcCmosConfig {
    uint32_t below_4g;
    uint32_t above_4g;
    const char *boot_order;
    int fd_bootchk;                // 0: the floppy boot-signature check is off
    int floppy_kind[2];
    BlockDeviceState *hd[4];       // IDE drives: primary master, primary slave, secondary master, slave
    int cpus;
};

// Boot device codes of an order (at most three): 0, or 1 for too many letters, or 2 with *bad
// set to the first letter that names no PC boot device.
int pc_boot_codes(const char *order, int codes[3], char *bad);
// Writes every byte of the board's CMOS contents; a bad boot order stops start-up.
void pc_cmos_init(const PcCmosConfig *config, PcCmosWriteFn write, void *opaque);
// The run-time boot-order handler (opaque: the RTC): 0, or 1 after printing why.
int pc_boot_order_set(void *opaque, const char *order);
// On a suspend request: CMOS byte 0x0f := 0xfe when the board has its RTC.
void pc_cmos_flag_s3_resume();
