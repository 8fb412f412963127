// The parallel port through its ports: the emulated printer handshake writing strobed bytes to
// a back-end, the interrupt rules, and pass-through to a fake host port that answers the status
// request, with the EPP windows, the timeout bit and the ECP window; the device's index, base
// and interrupt defaults and its refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "chardev/chardev-host.h"
#include "chardev/chardev.h"
#include "core/module.h"
#include "core/option.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/core/isa.h"
#include "hw/pc/parallel.h"
#include "pc_test_util.h"

namespace {

// A back-end that keeps what is printed and, as a host port, answers the register requests.
struct FakePort {
    CharDevice chr{};
    std::string printed;
    bool host = false;      // answers the register requests
    bool epp_fails = false;
    uint8_t data = 0x00, control = 0x0c, status = 0xde;
    std::vector<uint8_t> epp_in = {0x11, 0x22, 0x33, 0x44};
    struct Request {
        int cmd;
        std::vector<uint8_t> bytes;  // what went to the host, or the int for the direction
    };
    std::vector<Request> requests;

    FakePort()
    {
        chr.opaque = this;
        chr.chr_write = [](CharDevice *c, const uint8_t *buf, int len) {
            static_cast<FakePort *>(c->opaque)->printed.append(reinterpret_cast<const char *>(buf), len);
            return len;
        };
        chr.chr_ioctl = [](CharDevice *c, int cmd, void *arg) { return static_cast<FakePort *>(c->opaque)->ioctl(cmd, arg); };
    }
    FakePort(const FakePort &) = delete;
    FakePort &operator=(const FakePort &) = delete;

    int ioctl(int cmd, void *arg)
    {
        if (!host)
            return -ENOTSUP;
        auto *byte = static_cast<uint8_t *>(arg);
        auto *io = static_cast<ParallelIOArg *>(arg);
        auto *buf = static_cast<uint8_t *>(cmd >= CHR_IOCTL_PP_EPP_READ_ADDR && cmd <= CHR_IOCTL_PP_EPP_WRITE ? io->buffer : nullptr);
        switch (cmd) {
        case CHR_IOCTL_PP_READ_DATA: *byte = data; break;
        case CHR_IOCTL_PP_WRITE_DATA: requests.push_back({cmd, {*byte}}); data = *byte; return 0;
        case CHR_IOCTL_PP_READ_CONTROL: *byte = control | 0xc0; break;
        case CHR_IOCTL_PP_WRITE_CONTROL: requests.push_back({cmd, {*byte}}); control = *byte; return 0;
        case CHR_IOCTL_PP_READ_STATUS: *byte = status; break;
        case CHR_IOCTL_PP_DATA_DIR:
            requests.push_back({cmd, {uint8_t(*static_cast<int *>(arg))}});
            return 0;
        case CHR_IOCTL_PP_EPP_READ_ADDR:
        case CHR_IOCTL_PP_EPP_READ:
            requests.push_back({cmd, std::vector<uint8_t>(size_t(io->count), 0)});
            if (epp_fails)
                return -EIO;
            memcpy(buf, epp_in.data(), size_t(io->count));
            return 0;
        case CHR_IOCTL_PP_EPP_WRITE_ADDR:
        case CHR_IOCTL_PP_EPP_WRITE:
            requests.push_back({cmd, std::vector<uint8_t>(buf, buf + io->count)});
            return epp_fails ? -EIO : 0;
        default:
            return -ENOTSUP;
        }
        return 0;
    }
    // The requests that changed or moved something, then forgotten.
    std::vector<Request> take()
    {
        std::vector<Request> r;
        r.swap(requests);
        return r;
    }
};

bool operator==(const FakePort::Request &a, const FakePort::Request &b) { return a.cmd == b.cmd && a.bytes == b.bytes; }

class ParallelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!odev_find_kind("isa-parallel"))
            module_init_run(MODULE_INIT_DEVICE);
        if (!isa_bus_get()) {
            isa_bus_create(nullptr);
            static LineRecorder isa_lines(ISA_NUM_IRQ);
            isa_bus_set_irqs(isa_lines.lines);
        }
    }

    FakePort port;
    uint32_t base = 0;
    DeviceState *made = nullptr;
    void TearDown() override
    {
        if (made)
            odev_destroy(made);  // it holds the test's back-end
    }

    // A port with an index other than 0 (so without an interrupt line) at a base of its own.
    ParallelPortState *create(bool host)
    {
        static uint32_t next = 0x6000;
        base = next += 0x10;
        port.host = host;
        ISADeviceState *dev = isa_new_device("isa-parallel");
        odev_prop_set_uint32(&dev->odev, "index", 1);
        odev_prop_set_uint32(&dev->odev, "iobase", base);
        odev_prop_set_chr(&dev->odev, "chardev", &port.chr);
        EXPECT_EQ(odev_init(&dev->odev), 0);
        made = &dev->odev;
        return &reinterpret_cast<ISAParallelState *>(dev)->state;
    }
    uint8_t in(int reg) { return uint8_t(ioport_read_byte(base + uint32_t(reg))); }
    void out(int reg, uint8_t v) { ioport_write_byte(base + uint32_t(reg), v); }
};

TEST_F(ParallelTest, EmulatedHandshakePrintsEachStrobedByteOnce)
{
    create(false);
    EXPECT_EQ(in(1), 0xd9);
    EXPECT_EQ(in(2), 0xcc);
    out(0, 0x41);
    out(2, 0x0d);
    EXPECT_EQ(port.printed, "A");
    out(2, 0x0d);  // strobe still high: nothing more
    out(2, 0x0c);
    EXPECT_EQ(port.printed, "A");
    // Busy, the acknowledge pulse, ready again.
    EXPECT_EQ(in(1), 0x59);
    EXPECT_EQ(in(1), 0x19);
    EXPECT_EQ(in(1), 0xd9);
    EXPECT_EQ(in(1), 0xd9);

    struct Case {
        uint8_t control;
        const char *printed;
        uint8_t status;
    } cases[] = {
        {0x0d, "B", 0x59},  // selected, not initialising: printed
        {0x05, "", 0xd9},   // not selected
        {0x09, "", 0xd8},   // initialise asserted: status 0xd8, nothing printed
    };
    for (const Case &c : cases) {
        out(2, 0x0c);
        while (!(in(1) & 0x80)) {
        }
        port.printed.clear();
        out(0, 'B');
        out(2, c.control);
        EXPECT_EQ(port.printed, c.printed) << int(c.control);
        EXPECT_EQ(in(1), c.status) << int(c.control);
        EXPECT_EQ(in(2), c.control | 0xc0);
    }

    // Data reads back in the output direction, the reset's 0xff in the input direction.
    out(2, 0x0c);
    out(0, 0x5a);
    EXPECT_EQ(in(0), 0x5a);
    out(2, 0x2c);
    EXPECT_EQ(in(0), 0xff);
    for (int reg = 3; reg < 8; reg++)
        EXPECT_EQ(in(reg), 0xff) << reg;
    EXPECT_EQ(ioport_read_byte(base + 0x400), 0xffu);  // no ECP window in emulated mode
}

TEST_F(ParallelTest, InterruptRaisedByTheAcknowledgeAndLoweredByAStatusRead)
{
    LineRecorder line(1);
    const uint64_t addr = 0xe0003000;
    ParallelPortState *s = parallel_mm_create(addr, 2, line.lines[0], &port.chr);
    auto reg = [&](int r) { return addr + (uint64_t(r) << 2); };
    EXPECT_EQ(phys_load_u8(reg(1)), 0xd9u);
    phys_store_u8(reg(2), 0x1c);  // interrupt enable: the previous control had none
    EXPECT_EQ(line.level[0], 0);
    phys_store_u8(reg(2), 0x1c);
    EXPECT_EQ(line.level[0], 1);
    EXPECT_EQ(s->irq_pending, 1);
    phys_store_u8(reg(0), 0x33);  // a data write keeps the line as pending says
    EXPECT_EQ(line.level[0], 1);
    EXPECT_EQ(phys_load_u8(reg(1)), 0xd9u);
    EXPECT_EQ(line.level[0], 0);
    EXPECT_EQ(s->irq_pending, 0);
    phys_store_u8(reg(0), 0x44);
    EXPECT_EQ(line.level[0], 0);
    // A strobe with interrupts on prints; lowering it raises the line for the acknowledge.
    phys_store_u32(reg(2), 0xff1d);  // the access width's value, the register's byte
    EXPECT_EQ(port.printed, "D");
    phys_store_u16(reg(2), 0x1c);
    EXPECT_EQ(line.level[0], 1);
    EXPECT_EQ(phys_load_u32(reg(2)), 0xdcu);
}

TEST_F(ParallelTest, PassThroughForwardsRegistersToTheHost)
{
    ParallelPortState *s = create(true);
    EXPECT_EQ(s->host_passthrough, 1);
    port.take();
    EXPECT_EQ(in(1), 0xde);  // the host's status with the timeout bit from the port
    port.data = 0x99;
    EXPECT_EQ(in(0), 0x99);
    EXPECT_EQ(in(2), 0xcc);  // the stored control
    out(0, 0x12);
    out(0, 0x12);  // the same byte: one host write
    out(0, 0x13);
    using R = FakePort::Request;
    EXPECT_EQ(port.take(), (std::vector<R>{{CHR_IOCTL_PP_WRITE_DATA, {0x12}}, {CHR_IOCTL_PP_WRITE_DATA, {0x13}}}));
    out(2, 0x0c);  // 0xcc again: nothing
    EXPECT_TRUE(port.take().empty());
    out(2, 0x24);  // direction changes: the direction first, the control without its bit
    EXPECT_EQ(port.take(), (std::vector<R>{{CHR_IOCTL_PP_DATA_DIR, {1}}, {CHR_IOCTL_PP_WRITE_CONTROL, {0x04}}}));
    out(2, 0x2c);
    EXPECT_EQ(port.take(), (std::vector<R>{{CHR_IOCTL_PP_WRITE_CONTROL, {0x2c}}}));
    EXPECT_EQ(in(2), 0xec);
}

TEST_F(ParallelTest, EppCyclesOnlyUnderTheirControlSettings)
{
    create(true);
    using R = FakePort::Request;
    struct Case {
        uint8_t control;
        int reg, width;  // a read when width > 0, else a write of -width bytes
        uint32_t result;
        std::vector<R> requests;
    } cases[] = {
        {0x24, 4, 1, 0x11, {{CHR_IOCTL_PP_EPP_READ, {0}}}},
        {0x24, 3, 1, 0x11, {{CHR_IOCTL_PP_EPP_READ_ADDR, {0}}}},
        {0x2c, 4, 1, 0xff, {}},  // select set: no cycle
        {0x04, 4, 1, 0xff, {}},  // output direction
        {0x24, 4, 2, 0x2211, {{CHR_IOCTL_PP_EPP_READ, {0, 0}}}},
        {0x24, 4, 4, 0x44332211, {{CHR_IOCTL_PP_EPP_READ, {0, 0, 0, 0}}}},
        {0x04, 4, 4, 0xffffffff, {}},
        {0x04, 4, -1, 0, {{CHR_IOCTL_PP_EPP_WRITE, {0xa1}}}},
        {0x04, 3, -1, 0, {{CHR_IOCTL_PP_EPP_WRITE_ADDR, {0xa1}}}},
        {0x04, 4, -2, 0, {{CHR_IOCTL_PP_EPP_WRITE, {0xa1, 0xb2}}}},
        {0x04, 4, -4, 0, {{CHR_IOCTL_PP_EPP_WRITE, {0xa1, 0xb2, 0xc3, 0xd4}}}},
        {0x24, 4, -1, 0, {}},
        {0x06, 4, -4, 0, {}},  // auto feed set
    };
    for (const Case &c : cases) {
        out(2, c.control);
        port.take();
        uint32_t p = base + uint32_t(c.reg);
        uint32_t got = 0;
        switch (c.width) {
        case 1: got = ioport_read_byte(p); break;
        case 2: got = ioport_read_word(p); break;
        case 4: got = ioport_read_long(p); break;
        case -1: ioport_write_byte(p, 0xa1); break;
        case -2: ioport_write_word(p, 0xb2a1); break;
        case -4: ioport_write_long(p, 0xd4c3b2a1); break;
        }
        EXPECT_EQ(got, c.result) << int(c.control) << " " << c.reg << " " << c.width;
        EXPECT_EQ(port.take(), c.requests) << int(c.control) << " " << c.reg << " " << c.width;
    }
    // A failed cycle shows in status bit 0 until the guest writes 1 there.
    port.epp_fails = true;
    out(2, 0x24);
    EXPECT_EQ(in(1), 0xde);
    EXPECT_EQ(in(4), 0xff);
    EXPECT_EQ(in(1), 0xdf);
    EXPECT_EQ(ioport_read_word(base + 4), 0xffffu);  // all ones when nothing was read
    out(1, 0x00);
    EXPECT_EQ(in(1), 0xdf);
    out(1, 0x01);
    EXPECT_EQ(in(1), 0xde);
    // The ECP window reads all ones and takes writes without a host request.
    ioport_write_byte(base + 0x402, 0x55);
    EXPECT_EQ(ioport_read_byte(base + 0x402), 0xffu);
    port.take();
    ioport_write_byte(base + 0x407, 0x55);
    EXPECT_TRUE(port.take().empty());
}

// The host side of the "parport" back-end: a stand-in for the ppdev requests it makes.
struct HostPpdev {
    static inline uint8_t data, control = 0x0c, status = 0x78;
    static inline std::vector<unsigned long> requests;
    static int ioctl(int, unsigned long request, void *arg)
    {
        requests.push_back(request);
        auto *b = static_cast<uint8_t *>(arg);
        switch (request) {
        case PPRSTATUS: *b = status; break;
        case PPRDATA: *b = data; break;
        case PPWDATA: data = *b; break;
        case PPRCONTROL: *b = control; break;
        case PPWCONTROL: control = *b; break;
        default: break;
        }
        return 0;
    }
    static ssize_t read(int, void *, size_t) { return -1; }
    static ssize_t write(int, const void *, size_t count) { return ssize_t(count); }
};

// Pass-through over the real "parport" back-end: guest register accesses become ppdev requests.
TEST_F(ParallelTest, PassThroughOverTheParportBackEnd)
{
    static const ParportHostOps host = {HostPpdev::ioctl, HostPpdev::read, HostPpdev::write};
    parport_host_ops_set(&host);
    OptionSet *opts = orva_opts_create(&orva_chardev_opts, "lpt-host", 1);
    orva_opt_set(opts, "backend", "parport");
    orva_opt_set(opts, "path", "/dev/null");  // any file stands for the device node
    CharDevice *chr = chardev_open_opts(opts, nullptr);
    ASSERT_NE(chr, nullptr);
    static uint32_t next = 0x6a00;
    base = next += 0x10;
    ISADeviceState *dev = isa_new_device("isa-parallel");
    odev_prop_set_uint32(&dev->odev, "index", 2);
    odev_prop_set_uint32(&dev->odev, "iobase", base);
    odev_prop_set_chr(&dev->odev, "chardev", chr);
    ASSERT_EQ(odev_init(&dev->odev), 0);
    EXPECT_EQ(reinterpret_cast<ISAParallelState *>(dev)->state.host_passthrough, 1);
    HostPpdev::requests.clear();
    out(0, 0x5a);
    EXPECT_EQ(HostPpdev::data, 0x5a);
    HostPpdev::status = 0x7f;
    EXPECT_EQ(in(1), 0x7e);  // bit 0 is the port's EPP timeout
    out(2, 0x08);
    EXPECT_EQ(HostPpdev::control, 0x08);
    EXPECT_EQ(HostPpdev::requests, (std::vector<unsigned long>{PPWDATA, PPRSTATUS, PPWCONTROL}));
    // A failed EPP transfer sets the timeout bit.
    out(2, 0x24);
    EXPECT_EQ(in(4), 0xff);
    EXPECT_EQ(in(1), 0x7f);
    parport_host_ops_set(nullptr);
}

// Three ports made as the board makes them, then a fourth that names the first one's IRQ.
[[noreturn]] void make_board_ports()
{
    static FakePort p0, p1, p2, p3;
    int bad = 0;
    bad += parallel_create(0, &p0.chr) == nullptr;
    bad += parallel_create(1, &p1.chr) == nullptr;
    bad += parallel_create(3, &p3.chr) != nullptr;  // three ports at most
    // Only the first port has a line: IRQ 7.
    bad += (isa_bus_get()->assigned & 0x80) == 0;
    uint32_t others = isa_bus_get()->assigned & ~0x80u;
    bad += parallel_create(2, &p2.chr) == nullptr;
    bad += (isa_bus_get()->assigned & ~0x80u) != others;
    bad += ioport_read_byte(0x379) != 0xd9;
    bad += ioport_read_byte(0x279) != 0xd9;
    bad += ioport_read_byte(0x3bd) != 0xd9;
    ioport_write_byte(0x3bc, 'C');
    ioport_write_byte(0x3be, 0x0d);
    bad += p2.printed != "C";
    // A named IRQ that is taken stops the program.
    ISADeviceState *dev = isa_new_device("isa-parallel");
    odev_prop_set_uint32(&dev->odev, "irq", 7);
    odev_prop_set_uint32(&dev->odev, "iobase", 0x6800);
    odev_prop_set_uint32(&dev->odev, "index", 2);
    odev_prop_set_chr(&dev->odev, "chardev", &p3.chr);
    fprintf(stderr, "checks failed: %d\n", bad);
    odev_init(&dev->odev);
    exit(0);
}

TEST_F(ParallelTest, IndexBaseAndInterruptDefaults)
{
    EXPECT_EXIT(make_board_ports(), ::testing::ExitedWithCode(1), "checks failed: 0\nisa irq 7 already assigned\n");
    ISADeviceState *dev = isa_new_device("isa-parallel");
    EXPECT_EXIT(odev_init(&dev->odev), ::testing::ExitedWithCode(1),
                "^Can't create parallel device, empty char device\n");
}

}  // namespace
