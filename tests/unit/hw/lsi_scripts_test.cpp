// The LSI53C895A with its SCRIPTS processor, programmed as a guest driver does: small scripts
// encoded here, loaded into script RAM through BAR 2 and started through DSP, against a scsi-disk
// and a CD-ROM on raw images. Results are read back through the register file in BAR 0.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "../core/memory_transport.h"
#include "block/aio.h"
#include "core/cutils.h"
#include "exec/ioport.h"
#include "hw/scsi/lsi53c895a.h"
#include "pci_test_util.h"
#include "sg_stub.h"
#include "state/savevm.h"
#include "storage_test_util.h"

using namespace pcitest;

namespace {

constexpr uint32_t IO_BASE = 0xc100;
constexpr uint32_t MMIO_ADDR = 0x20004000;
constexpr uint32_t RAM_ADDR = 0x20000000;  // script RAM
constexpr uint32_t TABLE = 0x10000;        // DSA: the driver's table of moves
constexpr uint32_t BUF = 0x20000;          // data and message buffers

// ---- the SCRIPTS encoder ----
// Every instruction is two words (memory moves three); each function returns them.
using Insn = std::vector<uint32_t>;
enum : uint32_t { P_DO = 0, P_DI = 1, P_CMD = 2, P_ST = 3, P_MO = 6, P_MI = 7 };

Insn move(uint32_t phase, uint32_t count, uint32_t addr) { return {phase << 24 | count, addr}; }
// A table-indirect move: the count and address come from the entry at DSA + offset.
Insn move_table(uint32_t phase, uint32_t offset) { return {1u << 28 | phase << 24, offset}; }
Insn select(uint32_t id, uint32_t alt, bool atn = true) { return {0x40000000 | id << 16 | (atn ? 1u << 3 : 0), alt}; }
Insn wait_disconnect() { return {0x48000000, 0}; }
Insn wait_reselect(uint32_t alt) { return {0x50000000, alt}; }
Insn set_carry() { return {0x58000400, 0}; }
Insn clear_carry() { return {0x60000400, 0}; }
// Register arithmetic: opcode 5 (register = SFBR op data), 6 (SFBR = register op data),
// 7 (register = register op data, or op SFBR with use_sfbr).
Insn arith(uint32_t opcode, uint32_t op, uint32_t reg, uint32_t data8, bool use_sfbr = false)
{
    return {0x40000000 | opcode << 27 | op << 24 | (use_sfbr ? 1u << 23 : 0) | (reg & 0x7f) << 16 | (reg & 0x80) |
                data8 << 8,
            0};
}
constexpr uint32_t OP_MOV = 0, OP_SHL = 1, OP_OR = 2, OP_ADD = 6, OP_ADC = 7;
// Transfer control: opcode 0 jump, 1 call, 2 return, 3 interrupt; tests and "if true".
constexpr uint32_t IF_TRUE = 1u << 19, IF_CARRY = 1u << 21 | IF_TRUE, INT_FLY = 1u << 20;
Insn transfer(uint32_t opcode, uint32_t cond, uint32_t addr) { return {0x80000000 | opcode << 27 | cond, addr}; }
Insn jump(uint32_t addr, uint32_t cond = IF_TRUE) { return transfer(0, cond, addr); }
Insn call(uint32_t addr) { return transfer(1, IF_TRUE, addr); }
Insn ret() { return transfer(2, IF_TRUE, 0); }
Insn interrupt(uint32_t value, uint32_t cond = IF_TRUE) { return transfer(3, cond, value); }
// Jumps when SFBR equals data (no bits masked).
Insn jump_if_data(uint32_t addr, uint32_t data) { return transfer(0, IF_TRUE | 1u << 18 | data, addr); }
Insn memory_move(uint32_t count, uint32_t src, uint32_t dst) { return {0xc0000000 | count, src, dst}; }
Insn load(uint32_t reg, uint32_t n, uint32_t addr, bool dsa = false)
{
    return {0xe1000000 | (dsa ? 1u << 28 : 0) | reg << 16 | n, addr};
}
Insn store(uint32_t reg, uint32_t n, uint32_t addr) { return {0xe0000000 | reg << 16 | n, addr}; }

// A script being assembled at an address, with labels as the addresses of what follows.
struct Script {
    uint32_t base;
    std::vector<uint32_t> words;
    explicit Script(uint32_t b = RAM_ADDR) : base(b) {}
    uint32_t here() const { return base + 4 * uint32_t(words.size()); }
    Script &operator<<(const Insn &i)
    {
        words.insert(words.end(), i.begin(), i.end());
        return *this;
    }
};

struct RawImage {
    std::string path;
    explicit RawImage(int sectors)
    {
        char name[] = "/tmp/orva-lsi-XXXXXX";
        int fd = mkstemp(name);
        std::vector<uint8_t> bytes(size_t(sectors) * 512);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = uint8_t(i * 7 + i / 512);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        path = name;
    }
    ~RawImage() { unlink(path.c_str()); }
};

struct Lsi : ::testing::Test {
    TestBus tb;
    uint8_t *ram = storagetest::guest_memory();
    RawImage disk_image{256};
    RawImage cd_image{64};
    PCIDevice *dev = nullptr;
    LSIState *s = nullptr;

    void SetUp() override
    {
        register_device_kinds();
        if (!bdrv_find_format("raw"))
            bdrv_init();
        dev = pci_new_device(tb.bus, pci_devfn(5, 0), "lsi53c895a");
        ASSERT_EQ(odev_init(&dev->odev), 0);
        s = odev_outer<LSIState>(&dev->odev);
        attach(disk_image, 0, false);
        attach(cd_image, 1, true);
        map_bars(IO_BASE, MMIO_ADDR, RAM_ADDR);
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        memset(ram, 0, 0x40000);
        w32(0x10, TABLE);  // DSA
    }
    void TearDown() override
    {
        aio_drain_all();
        odev_destroy(&dev->odev);
    }

    void map_bars(uint32_t io, uint32_t mmio, uint32_t script_ram)
    {
        cfg_write(dev, PCI_BASE_ADDRESS_0, io, 4);
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, mmio, 4);
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 8, script_ram, 4);
    }

    void attach(const RawImage &image, int id, bool cdrom)
    {
        BlockDeviceState *bs = bdrv_new(cdrom ? "lsi-cd" : "lsi-hd");
        if (cdrom)
            bdrv_set_type_hint(bs, BDRV_KIND_CDROM);
        ASSERT_EQ(bdrv_open(bs, image.path.c_str(), BDRV_OPEN_RDWR), 0);
        auto *conf = static_cast<DriveConfig *>(mem_alloc_zeroed(sizeof(DriveConfig)));
        conf->bdrv = bs;
        conf->type = IF_SCSI;
        conf->bus = s->bus.busnr;
        conf->unit = id;
        drive_list_append(conf);
        ASSERT_NE(scsi_bus_attach_drive(&s->bus, conf, id), nullptr);
    }

    uint8_t r8(uint32_t off) { return uint8_t(ioport_read_byte(IO_BASE + off)); }
    uint32_t r32(uint32_t off) { return ioport_read_long(IO_BASE + off); }
    void w8(uint32_t off, uint32_t v) { ioport_write_byte(IO_BASE + off, v); }
    void w32(uint32_t off, uint32_t v) { ioport_write_long(IO_BASE + off, v); }

    void load_script(const Script &sc)
    {
        for (size_t i = 0; i < sc.words.size(); i++)
            phys_store_u32(sc.base + 4 * uint32_t(i), sc.words[i]);
    }
    // Loads the script and starts it with a long write to DSP.
    void run(const Script &sc, uint32_t start = 0)
    {
        load_script(sc);
        w32(0x2c, start ? start : sc.base);
    }
    void table_entry(uint32_t offset, uint32_t count, uint32_t addr)
    {
        phys_store_u32(TABLE + offset, count);
        phys_store_u32(TABLE + offset + 4, addr);
    }
    void bytes(uint32_t addr, std::vector<uint8_t> b) { phys_mem_write(addr, b.data(), int(b.size())); }
    std::vector<uint8_t> read(uint32_t addr, size_t n)
    {
        std::vector<uint8_t> b(n);
        phys_mem_read(addr, b.data(), int(n));
        return b;
    }
    bool running() { return r8(0x15) & LSI_ISTAT1_SRUN; }
    std::vector<uint8_t> image(const RawImage &img, size_t offset, size_t n)
    {
        std::vector<uint8_t> b(n);
        int fd = open(img.path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), n, off_t(offset)), ssize_t(n));
        close(fd);
        return b;
    }
};

// Table entries: 0 message out, 8 command, 16 data, 24 status, 32 message in.
// Buffers: BUF message out, BUF+0x10 command, BUF+0x100 data, BUF+0x40 status, BUF+0x50 message in.
constexpr uint32_t T_MO = 0, T_CMD = 8, T_DATA = 16, T_ST = 24, T_MI = 32;
constexpr uint32_t B_MO = BUF, B_CMD = BUF + 0x10, B_ST = BUF + 0x40, B_MI = BUF + 0x50, B_DATA = BUF + 0x100;

TEST_F(Lsi, PciIdentityAndTheRegisterFile)
{
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 4), 0x00121000u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0100u);
    EXPECT_EQ(cfg_read(dev, PCI_SUBSYSTEM_ID, 2), 0x1000u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 1u);
    EXPECT_EQ(r8(0x00), 0xc0);  // SCNTL0 after reset
    EXPECT_EQ(r8(0x04), 7);     // SCID
    EXPECT_EQ(r8(0x4a), 0x80);  // RESPID0
    EXPECT_EQ(r8(0x0f), 2);     // SSTAT2: not connected
    EXPECT_EQ(r8(0x52), 0xe0);
    // The memory window repeats the register file; script RAM takes every access width.
    phys_store_u32(MMIO_ADDR + 0x134, 0x11223344);  // SCRATCHA through the fourth copy
    EXPECT_EQ(r32(0x34), 0x11223344u);
    phys_store_u16(RAM_ADDR + 0x1ffe, 0xbeef);
    phys_store_u8(RAM_ADDR + 0x1ffc, 0x42);
    EXPECT_EQ(phys_load_u32(RAM_ADDR + 0x1ffc), 0xbeef0042u);
    EXPECT_EQ(phys_load_u16(RAM_ADDR + 0x1ffe), 0xbeefu);
    // A register that is not there reads 0 with a message; an unhandled write is ignored.
    testing::internal::CaptureStderr();
    EXPECT_EQ(r8(0x09), 0);
    w8(0x18, 0x12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lsi_scsi: error: readb 0x9\nlsi_scsi: error: Unhandled writeb 0x18 = 0x12\n");
    // A byte write to DSP's low byte does not start SCRIPTS; the top byte does.
    Script sc;
    sc << interrupt(0x77);
    load_script(sc);
    w8(0x2c, 0x00);
    w8(0x2d, 0x00);
    w8(0x2e, 0x00);
    EXPECT_EQ(r8(0x0c) & 0x7f, 0);
    w8(0x2f, 0x20);
    EXPECT_EQ(r32(0x30), 0x77u);  // DSPS holds the interrupt value
    EXPECT_EQ(r8(0x14) & LSI_ISTAT0_DIP, LSI_ISTAT0_DIP);
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_SIR);
    EXPECT_EQ(r8(0x0c), 0x80);  // read once
    EXPECT_EQ(r8(0x14) & LSI_ISTAT0_DIP, 0);
}

TEST_F(Lsi, WholeCommandFromSelectionToMessageIn)
{
    // INQUIRY is answered at once: no disconnection. Moves are table indirect through DSA.
    bytes(B_MO, {0x80});
    bytes(B_CMD, {0x12, 0, 0, 0, 36, 0});
    table_entry(T_MO, 1, B_MO);
    table_entry(T_CMD, 6, B_CMD);
    table_entry(T_DATA, 36, B_DATA);
    table_entry(T_ST, 1, B_ST);
    table_entry(T_MI, 1, B_MI);
    phys_store_u8(B_ST, 0xee);
    phys_store_u8(B_MI, 0xee);
    w8(0x39, LSI_DSTAT_SIR);  // DIEN
    tb.changes.clear();
    Script sc;
    uint32_t fail = RAM_ADDR + 0x1000;
    sc << select(0, fail) << move_table(P_MO, T_MO) << move_table(P_CMD, T_CMD) << move_table(P_DI, T_DATA)
       << move_table(P_ST, T_ST) << move_table(P_MI, T_MI) << wait_disconnect() << interrupt(0xd0e);
    run(sc);
    EXPECT_FALSE(running());
    EXPECT_EQ(r32(0x30), 0xd0eu);
    std::vector<uint8_t> d = read(B_DATA, 36);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 29), "ORVA HARDDISK");
    EXPECT_EQ(phys_load_u8(B_ST), 0u);  // GOOD
    EXPECT_EQ(phys_load_u8(B_MI), 0u);  // command complete
    EXPECT_EQ(r8(0x0f), 2);             // disconnected
    ASSERT_FALSE(tb.changes.empty());
    EXPECT_EQ(tb.changes.back().level, 1);
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_SIR);
    EXPECT_EQ(tb.changes.back().level, 0);
}

TEST_F(Lsi, DisconnectionAndReselectionThroughWaitReselect)
{
    // A tagged READ(10) of 3 sectors from sector 5 of the disk: the target disconnects (save
    // data pointer, disconnect), the script waits for reselection, which brings identify and the
    // tag, then the data, the status and command complete.
    bytes(B_MO, {0x80, 0x20, 0x05});
    bytes(B_CMD, {0x28, 0, 0, 0, 0, 5, 0, 0, 3, 0});
    table_entry(T_MO, 3, B_MO);
    table_entry(T_CMD, 10, B_CMD);
    table_entry(T_DATA, 3 * 512, B_DATA);
    Script sc;
    uint32_t fail = RAM_ADDR + 0x1000;
    sc << select(0, fail) << move_table(P_MO, T_MO) << move_table(P_CMD, T_CMD) << move(P_MI, 2, B_MI)
       << wait_disconnect() << wait_reselect(fail) << move(P_MI, 3, B_MI + 4) << move_table(P_DI, T_DATA)
       << move(P_ST, 1, B_ST) << move(P_MI, 1, B_MI + 8) << interrupt(0x600d);
    Script bad(fail);
    bad << interrupt(0xbad);
    load_script(bad);
    run(sc);
    EXPECT_TRUE(running());  // waiting for the target
    EXPECT_EQ(read(B_MI, 2), (std::vector<uint8_t>{0x02, 0x04}));
    EXPECT_EQ(s->waiting, 1);
    aio_drain_all();
    EXPECT_FALSE(running());
    EXPECT_EQ(r32(0x30), 0x600du);
    EXPECT_EQ(read(B_MI + 4, 3), (std::vector<uint8_t>{0x80, 0x20, 0x05}));
    EXPECT_EQ(r8(0x0a), 0x80);  // SSID: target 0 reselected
    EXPECT_EQ(read(B_DATA, 3 * 512), image(disk_image, 5 * 512, 3 * 512));
    EXPECT_EQ(phys_load_u8(B_ST), 0u);
    EXPECT_EQ(phys_load_u8(B_MI + 8), 0u);
}

// A driver that sends a tag again while its first command waits in the queue: the target cancels
// the first, and the queue keeps one entry for the tag, however often it comes.
TEST_F(Lsi, ATagSentAgainReplacesItsQueuedCommand)
{
    bytes(B_MO, {0x80, 0x20, 0x05});
    bytes(B_CMD, {0x28, 0, 0, 0, 0, 5, 0, 0, 3, 0});
    table_entry(T_MO, 3, B_MO);
    table_entry(T_CMD, 10, B_CMD);
    Script sc;
    uint32_t fail = RAM_ADDR + 0x1000;
    sc << select(0, fail) << move_table(P_MO, T_MO) << move_table(P_CMD, T_CMD) << move(P_MI, 2, B_MI)
       << wait_disconnect() << interrupt(0x600d);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; i++) {
        run(sc);
        r8(0x0c);
    }
    testing::internal::GetCapturedStderr();
    int queued = 0;
    for (LSIRequest *p = s->queue; p; p = p->next)
        queued++;
    EXPECT_EQ(queued, 1);
    aio_drain_all();
}

TEST_F(Lsi, ShortTransferRaisesPhaseMismatchOrJumps)
{
    // The script asks for 100 bytes of an INQUIRY that answers 36: the status arrives while the
    // move still has 64 bytes to go.
    bytes(B_MO, {0x80});
    bytes(B_CMD, {0x12, 0, 0, 0, 36, 0});
    Script sc;
    uint32_t fail = RAM_ADDR + 0x1000, pmj = RAM_ADDR + 0x800;
    sc << select(0, fail) << move(P_MO, 1, B_MO) << move(P_CMD, 6, B_CMD) << move(P_DI, 100, B_DATA);
    uint32_t after_move = sc.here();
    sc << interrupt(0x1);
    Script recover(pmj);
    recover << move(P_ST, 1, B_ST) << move(P_MI, 1, B_MI) << interrupt(0x2);
    load_script(recover);

    // Without ENPMJ: a phase mismatch interrupt stops the script after the move.
    w8(0x40, LSI_SIST0_MA);  // SIEN0
    run(sc);
    EXPECT_FALSE(running());
    EXPECT_EQ(r32(0x2c), after_move);
    EXPECT_EQ(r8(0x0e) & 7, P_ST);
    EXPECT_EQ(r8(0x14) & LSI_ISTAT0_SIP, LSI_ISTAT0_SIP);
    EXPECT_EQ(r8(0x42), LSI_SIST0_MA);
    EXPECT_EQ(r32(0x24) & 0xffffff, 64u);  // DBC left
    run(recover);
    EXPECT_EQ(r32(0x30), 2u);

    // With ENPMJ: a data-in mismatch jumps to PMJAD2 and the script goes on.
    w8(0x56, LSI_CCNTL0_ENPMJ);
    w32(0xc0, fail);  // PMJAD1: for data out
    w32(0xc4, pmj);   // PMJAD2
    r8(0x0c);
    run(sc);
    EXPECT_FALSE(running());
    EXPECT_EQ(r32(0x30), 2u);
    EXPECT_EQ(r8(0x42), 0);
    EXPECT_EQ(phys_load_u8(B_ST), 0u);

    // A block move in the wrong phase: mismatch, and the move's registers are not loaded.
    w8(0x56, 0);
    Script wrong;
    wrong << select(0, fail) << move(P_DI, 0x123, B_DATA) << interrupt(0x3);
    run(wrong);
    EXPECT_FALSE(running());
    EXPECT_EQ(r8(0x42), LSI_SIST0_MA);
    EXPECT_EQ(r32(0x28), fail);  // DNAD as the selection left it
    EXPECT_EQ(r8(0x0e) & 7, P_MO);
}

TEST_F(Lsi, ArithmeticWithCarry)
{
    Script sc;
    uint32_t fail = RAM_ADDR + 0x1000;
    Script bad(fail);
    bad << interrupt(0xbad);
    load_script(bad);
    sc << Insn{0}  // an empty word, skipped four bytes at a time
       << clear_carry() << arith(7, OP_MOV, 0x34, 0xff) << arith(7, OP_ADC, 0x34, 0x01);  // 0xff + 1 = 0, carry
    sc << jump(sc.here() + 16, IF_CARRY) << interrupt(0xbad);
    sc << arith(7, OP_SHL, 0x35, 0) << jump(fail, IF_CARRY)  // 0 << 1 | carry = 1, carry out 0
       << arith(6, OP_OR, 0x35, 0);                           // SFBR = SCRATCHA1
    sc << jump_if_data(sc.here() + 16, 1) << interrupt(0xbad);
    sc << arith(5, OP_MOV, 0x36, 0x5a)                       // register from SFBR with MOV: data8
       << set_carry() << arith(7, OP_ADD, 0x37, 0x80, true)  // 0 + SFBR (1): no carry out
       << interrupt(0x600d);
    run(sc);
    EXPECT_EQ(r32(0x30), 0x600du);
    EXPECT_EQ(r32(0x34), 0x015a0100u);
    EXPECT_EQ(s->carry, 0);
}

TEST_F(Lsi, CallReturnAndInterruptOnTheFly)
{
    Script sc;
    uint32_t sub = RAM_ADDR + 0x400;
    sc << call(sub);
    uint32_t back = sc.here();
    sc << interrupt(0x42);
    Script subr(sub);
    subr << interrupt(0x99, IF_TRUE | INT_FLY) << ret();
    load_script(subr);
    tb.changes.clear();
    run(sc);
    EXPECT_FALSE(running());
    EXPECT_EQ(r32(0x1c), back);  // TEMP: the return address
    EXPECT_EQ(r32(0x30), 0x42u);
    EXPECT_EQ(r8(0x14) & (LSI_ISTAT0_INTF | LSI_ISTAT0_DIP), LSI_ISTAT0_INTF | LSI_ISTAT0_DIP);
    ASSERT_FALSE(tb.changes.empty());
    EXPECT_EQ(tb.changes.back().level, 1);  // INTF raises the line whatever DIEN says
    // With INTF set, reading DSTAT does not clear it; writing INTF back clears the flag.
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_SIR);
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_SIR);
    w8(0x14, LSI_ISTAT0_INTF);
    EXPECT_EQ(r8(0x14) & LSI_ISTAT0_INTF, 0);
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_SIR);
    EXPECT_EQ(r8(0x0c), 0x80);
    EXPECT_EQ(tb.changes.back().level, 0);
}

TEST_F(Lsi, MemoryMoveAndLoadStore)
{
    std::vector<uint8_t> src(5000);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint8_t(i * 31 + 1);
    phys_mem_write(0x100000, src.data(), int(src.size()));
    phys_store_u32(0x30000, 0xcafef00d);
    Script sc;
    sc << memory_move(5000, 0x100000, 0x180003)  // more than the 4 KB bounce buffer
       << load(0x5c, 4, 0x30000)                  // SCRATCHB from memory
       << store(0x5c, 3, 0x30010)                 // three bytes of it back
       << load(0x34, 2, 0x20, true)               // SCRATCHA0-1 from DSA + 0x20
       << interrupt(0x600d);
    phys_store_u16(TABLE + 0x20, 0x1234);
    run(sc);
    EXPECT_EQ(r32(0x30), 0x600du);
    EXPECT_EQ(read(0x180003, 5000), src);
    EXPECT_EQ(r32(0x5c), 0xcafef00du);
    EXPECT_EQ(phys_load_u32(0x30010), 0x00fef00du);
    EXPECT_EQ(r32(0x34) & 0xffff, 0x1234u);
}

TEST_F(Lsi, LoopGuardAndSingleStep)
{
    Script sc;
    sc << jump(RAM_ADDR);
    testing::internal::CaptureStderr();
    run(sc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "inf. loop with UDC masked\n");
    EXPECT_FALSE(running());
    EXPECT_EQ(r8(0x42), LSI_SIST0_UDC);
    // With UDC enabled there is no message; single-stepping stops after each instruction.
    w8(0x40, LSI_SIST0_UDC);
    testing::internal::CaptureStderr();
    run(sc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    r8(0x42);
    w8(0x3b, LSI_DCNTL_SSM);
    Script steps;
    steps << arith(7, OP_MOV, 0x34, 1) << arith(7, OP_MOV, 0x34, 2) << interrupt(3);
    run(steps);
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_SSI);
    EXPECT_EQ(r32(0x34) & 0xff, 1u);
    w8(0x3b, LSI_DCNTL_SSM | 0x04);  // STD: the next step
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_SSI);
    EXPECT_EQ(r32(0x34) & 0xff, 2u);
}

// A run yields once its memory moves have copied 256 KB: the rest comes from a bottom half, pass
// by pass (a larger move is cut and goes on where it stopped), so a script of large moves never
// holds the main loop; the loop guard counts every pass of the run, and an abort or a reset ends
// it between passes.
TEST_F(Lsi, LargeMemoryMovesYieldAndTheLoopGuardSpansThePasses)
{
    w8(0x40, LSI_SIST0_UDC);
    Script sc;
    sc << arith(7, OP_ADD, 0x34, 1)    // a 16-bit count of rounds in SCRATCHA0-1
       << arith(7, OP_ADC, 0x35, 0)
       << memory_move(0x4000, 0x100000, 0x200000) << jump(RAM_ADDR);
    auto rounds = [&] { return r32(0x34) & 0xffff; };
    run(sc);
    EXPECT_TRUE(running());
    EXPECT_EQ(rounds(), 16u) << "256 KB in 16 KB moves";
    bh_run_pending();
    EXPECT_EQ(rounds(), 32u);
    int passes = 2;
    while (running() && passes < 1000) {
        bh_run_pending();
        passes++;
    }
    EXPECT_FALSE(running());
    EXPECT_EQ(r8(0x42), LSI_SIST0_UDC);
    EXPECT_EQ(rounds(), 2501u) << "the guard's 10000 instructions, counted over the passes";
    EXPECT_EQ(passes, 157);
    bh_run_pending();
    EXPECT_EQ(rounds(), 2501u);

    for (uint8_t stop : {uint8_t(0x80), uint8_t(0x40)}) {  // ABRT, then SRST
        SCOPED_TRACE(stop);
        uint32_t before = rounds();
        w32(0x2c, RAM_ADDR);
        EXPECT_EQ(rounds(), (before + 16) & 0xffff);
        w8(0x14, stop);
        r8(0x0c);
        EXPECT_FALSE(running());
        bh_run_pending();
        EXPECT_FALSE(running());
        if (stop == 0x80) {
            EXPECT_EQ(rounds(), (before + 16) & 0xffff);
        }
        w8(0x40, LSI_SIST0_UDC);
        w32(0x10, TABLE);
    }

    // One move of 1 MB is cut into four passes (the interrupt after it comes in a fifth) and
    // arrives whole, once.
    std::vector<uint8_t> src(1 << 20);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint8_t(i * 7 + i / 4096);
    phys_mem_write(0x100000, src.data(), int(src.size()));
    Script big;
    big << memory_move(1 << 20, 0x100000, 0x280000) << interrupt(0xb16);
    run(big);
    passes = 1;
    while (running() && passes < 10) {
        bh_run_pending();
        passes++;
    }
    EXPECT_EQ(passes, 5);
    EXPECT_EQ(r32(0x30), 0xb16u);
    EXPECT_EQ(read(0x280000, src.size()), src);
}

TEST_F(Lsi, AbsentTargetTimesOutAtTheNextTransferControl)
{
    Script sc;
    uint32_t alt = RAM_ADDR + 0x1000;
    sc << select(3, alt) << arith(7, OP_MOV, 0x34, 0x5a) << jump(RAM_ADDR + 0x800) << interrupt(7);
    uint32_t after_jump = RAM_ADDR + 24;
    run(sc);
    EXPECT_FALSE(running());
    EXPECT_EQ(r32(0x34) & 0xff, 0x5au);  // the selection timeout did not stop this one
    EXPECT_EQ(r32(0x2c), after_jump);
    EXPECT_EQ(r8(0x43), LSI_SIST1_STO);
    EXPECT_EQ(r8(0x0c), 0x80);  // no SCRIPTS interrupt
    EXPECT_EQ(r8(0x0f), 2);
}

TEST_F(Lsi, MessagesTargetModeAndReservedPhases)
{
    // A MESSAGE OUT of 0x00 is answered with message reject; an extended synchronous request is
    // skipped; an extended message cut short by the count does not run past it.
    bytes(B_MO, {0x01, 0x03, 0x01, 0x19, 0x0e, 0x00});
    Script sc;
    uint32_t fail = RAM_ADDR + 0x1000;
    sc << select(0, fail) << move(P_MO, 6, B_MO) << move(P_MI, 1, B_MI) << interrupt(0x600d);
    testing::internal::CaptureStderr();
    run(sc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lsi_scsi: error: Unimplemented message 0x00\n");
    EXPECT_EQ(r32(0x30), 0x600du);
    EXPECT_EQ(phys_load_u8(B_MI), 0x07u);
    EXPECT_EQ(r8(0x0e) & 7, P_CMD);  // message action 0

    bytes(B_MO, {0x01, 0x03});
    Script cut;
    cut << select(0, fail) << move(P_MO, 2, B_MO) << interrupt(0x11);
    w8(0x14, 0x40);  // soft reset
    w32(0x10, TABLE);
    testing::internal::CaptureStderr();
    run(cut);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lsi_scsi: error: Unimplemented message 0x00\n");
    EXPECT_EQ(r32(0x24) & 0xffffff, 0u);
    EXPECT_EQ(r32(0x28), B_MO + 2);

    // Target mode and the reserved phases are refused with an illegal-instruction interrupt.
    r8(0x0c);
    Script tm;
    tm << Insn{0x58000200, 0} << interrupt(0x12);
    testing::internal::CaptureStderr();
    run(tm);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lsi_scsi: error: Target mode not implemented\n");
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_IID);
    s->sstat1 = 4;
    Script reserved;
    reserved << move(4, 1, B_DATA) << interrupt(0x13);
    testing::internal::CaptureStderr();
    run(reserved);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lsi_scsi: error: Unimplemented phase 4\n");
    EXPECT_EQ(r8(0x0c), 0x80 | LSI_DSTAT_IID);
}

TEST_F(Lsi, PassThroughTargetDisconnectsAndIsReselected)
{
    // A READ(10) to a pass-through target at id 2: the host request runs from a bottom half, the
    // target reselects with identify alone (untagged), then data, status, command complete.
    sgstub::SgTarget host_dev;
    for (size_t i = 0; i < host_dev.disk.size(); i++)
        host_dev.disk[i] = uint8_t(i * 5 + 3);
    DriveConfig *conf = sgstub::sg_drive(&host_dev, s->bus.busnr, 2);
    SCSIDevice *sg = scsi_bus_attach_drive(&s->bus, conf, 2);
    ASSERT_NE(sg, nullptr);
    bytes(B_MO, {0x80});
    bytes(B_CMD, {0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0});
    uint32_t fail = RAM_ADDR + 0x1000;
    Script sc;
    sc << select(2, fail) << move(P_MO, 1, B_MO) << move(P_CMD, 10, B_CMD) << move(P_MI, 2, B_MI)
       << wait_disconnect() << wait_reselect(fail) << move(P_MI, 1, B_MI + 4) << move(P_DI, 1024, B_DATA)
       << move(P_ST, 1, B_ST) << move(P_MI, 1, B_MI + 8) << interrupt(0x600d);
    run(sc);
    EXPECT_TRUE(running());
    EXPECT_EQ(read(B_MI, 2), (std::vector<uint8_t>{0x02, 0x04}));
    storagetest::run_bottom_halves();
    EXPECT_FALSE(running());
    EXPECT_EQ(r32(0x30), 0x600du);
    EXPECT_EQ(phys_load_u8(B_MI + 4), 0x80u);
    EXPECT_EQ(r8(0x0a), 0x82);  // SSID: target 2
    EXPECT_EQ(read(B_DATA, 1024), std::vector<uint8_t>(host_dev.disk.begin() + 2048, host_dev.disk.begin() + 3072));
    EXPECT_EQ(phys_load_u8(B_ST), 0u);
    ASSERT_EQ(host_dev.cdbs.size(), 2u);  // the block-size probe, then the command
    EXPECT_EQ(host_dev.cdbs[1], (std::vector<uint8_t>{0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0}));
    conf->bdrv->driver = nullptr;  // the stand-in ends with this test
}

TEST_F(Lsi, UnpluggedTargetIsNotUsed)
{
    // Selected, then the target goes away before the command: a selection timeout, no access.
    bytes(B_MO, {0x80});
    bytes(B_CMD, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    Script sel;
    sel << select(0, RAM_ADDR + 0x1000) << interrupt(1);
    run(sel);
    r8(0x0c);
    odev_destroy(&s->bus.devs[0]->qdev);
    Script cmd(RAM_ADDR + 0x100);
    cmd << move(P_MO, 1, B_MO) << move(P_CMD, 10, B_CMD) << interrupt(2);
    run(cmd);
    EXPECT_FALSE(running());
    EXPECT_EQ(r8(0x43), LSI_SIST1_STO);
    EXPECT_EQ(r8(0x0c), 0x80);  // stopped at the interrupt instruction by the timeout
    EXPECT_EQ(s->current, nullptr);
}

TEST_F(Lsi, SavedStateRoundTripAndRefusals)
{
    Script sc;
    sc << arith(7, OP_MOV, 0x34, 0x66) << interrupt(0x5);
    run(sc);
    SavevmSection *se = nullptr;
    for (SavevmSection *e = savevm_first_section(); e; e = e->next)
        if (!strcmp(e->idstr, "lsiscsi") && e->opaque == s)
            se = e;
    ASSERT_NE(se, nullptr);
    MemoryTransport t;
    StateStream *out = t.writer();
    se->save_state(out, s);
    EXPECT_FALSE(stream_has_error(out));
    stream_close(out);

    // The loaded configuration maps the BARs where this device has them: move it aside meanwhile.
    map_bars(IO_BASE + 0x100, MMIO_ADDR + 0x4000, RAM_ADDR + 0x8000);
    PCIDevice *other = pci_new_device(tb.bus, pci_devfn(6, 0), "lsi53c895a");
    ASSERT_EQ(odev_init(&other->odev), 0);
    LSIState *o = odev_outer<LSIState>(&other->odev);
    StateStream *in = t.reader();
    EXPECT_EQ(se->load_state(in, o, 0), 0);
    stream_close(in);
    EXPECT_EQ(o->scratch[0] & 0xff, 0x66u);
    EXPECT_EQ(o->dsps, 0x5u);
    EXPECT_EQ(memcmp(o->script_ram, s->script_ram, sizeof(s->script_ram)), 0);

    // A stream with more than 8 MESSAGE IN bytes is refused.
    s->msg_len = 9;
    MemoryTransport t2;
    out = t2.writer();
    se->save_state(out, s);
    stream_close(out);
    s->msg_len = 0;
    in = t2.reader();
    testing::internal::CaptureStderr();
    EXPECT_LT(se->load_state(in, o, 0), 0);
    testing::internal::GetCapturedStderr();
    stream_close(in);
    odev_destroy(&other->odev);
    map_bars(IO_BASE, MMIO_ADDR, RAM_ADDR);

    // A command waiting for its target cannot be saved.
    bytes(B_MO, {0x80});
    bytes(B_CMD, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    Script rd;
    uint32_t fail = RAM_ADDR + 0x1000;
    rd << select(0, fail) << move(P_MO, 1, B_MO) << move(P_CMD, 10, B_CMD) << interrupt(0x6);
    run(rd);
    ASSERT_NE(s->queue, nullptr);
    MemoryTransport t3;
    out = t3.writer();
    testing::internal::CaptureStderr();
    se->save_state(out, s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lsi_scsi: error: cannot save the state while a SCSI command is in progress\n");
    EXPECT_TRUE(stream_has_error(out));
    stream_close(out);
}

} // namespace
