// The UHCI controller driven as a guest driver would: registers through BAR 4, frame lists,
// queue heads and transfer descriptors built in guest memory, frames run by moving the virtual
// clock, devices that answer at once or later, and the "uhci" saved state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "hw/usb/uhci.h"
#include "pc_test_util.h"
#include "storage_test_util.h"
#include "ui/input.h"
#include "usb_test_util.h"

using namespace pcitest;
using namespace usbtest;

namespace {

constexpr uint32_t FRAME_LIST = 0x100000;
constexpr uint32_t QH_BASE = 0x101000;
constexpr uint32_t TD_BASE = 0x102000;   // 16 bytes each
constexpr uint32_t BUF_BASE = 0x108000;  // 64 bytes each
constexpr int64_t FRAME = 1000000;

constexpr uint32_t TERM = 1, QH = 2, DEPTH = 4;
constexpr uint32_t ACTIVE = 1u << 23, IOC = 1u << 24, IOS = 1u << 25, SPD = 1u << 29;
constexpr uint32_t TIMEOUT = 1u << 18, NAK = 1u << 19, BABBLE = 1u << 20, STALL = 1u << 22;
constexpr uint32_t errors(uint32_t n) { return n << 27; }
constexpr uint32_t token(int pid, int addr, int ep, int max_len)
{
    return uint32_t(pid) | uint32_t(addr) << 8 | uint32_t(ep) << 15 | (uint32_t(max_len - 1) & 0x7ff) << 21;
}
constexpr uint32_t td_at(int n) { return TD_BASE + 16 * uint32_t(n); }
constexpr uint32_t buf_at(int n) { return BUF_BASE + 64 * uint32_t(n); }

enum : uint32_t { CMD = 0, STS = 2, INTR = 4, FRNUM = 6, FRBASE = 8, SOFMOD = 0x0c, PORTSC1 = 0x10 };

struct Uhci : ::testing::Test {
    ManualVirtualClock clock;
    TestBus tb;
    uint8_t *ram = storagetest::guest_memory();
    PCIDevice *dev = nullptr;
    uint32_t io = 0;
    USBBusState *bus = nullptr;

    PCIDevice *make(const char *kind, int slot, uint32_t base)
    {
        PCIDevice *d = pci_new_device(tb.bus, pci_devfn(slot, 0), kind);
        EXPECT_EQ(odev_init(&d->odev), 0);
        cfg_write(d, PCI_BASE_ADDRESS_0 + 16, base, 4);
        cfg_write(d, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
        ioport_write_word(base + CMD, 0x0002);   // HCRESET
        return d;
    }
    void SetUp() override
    {
        register_device_kinds();
        register_recorder();
        io = 0xc040;
        dev = make("piix3-usb-uhci", 5, io);
        bus = odev_outer<USBBusState>(dev->odev.child_bus);
        for (uint32_t i = 0; i < 1024; i++)
            put32(FRAME_LIST + 4 * i, TERM);
        w32(FRBASE, FRAME_LIST);
    }
    void TearDown() override
    {
        odev_destroy(&dev->odev);
        ASSERT_EQ(usb_bus_find(-1), nullptr);
    }

    uint32_t r16(uint32_t off) const { return ioport_read_word(io + off); }
    uint32_t r32(uint32_t off) const { return ioport_read_long(io + off); }
    uint32_t r8(uint32_t off) const { return ioport_read_byte(io + off); }
    void w16(uint32_t off, uint32_t v) const { ioport_write_word(io + off, v); }
    void w32(uint32_t off, uint32_t v) const { ioport_write_long(io + off, v); }
    void w8(uint32_t off, uint32_t v) const { ioport_write_byte(io + off, v); }

    void put32(uint32_t addr, uint32_t v) { memcpy(ram + addr, &v, 4); }
    uint32_t get32(uint32_t addr) const
    {
        uint32_t v;
        memcpy(&v, ram + addr, 4);
        return v;
    }
    void td(uint32_t addr, uint32_t link, uint32_t ctrl, uint32_t tok, uint32_t buffer)
    {
        put32(addr, link);
        put32(addr + 4, ctrl);
        put32(addr + 8, tok);
        put32(addr + 12, buffer);
    }
    void qh(uint32_t addr, uint32_t link, uint32_t element)
    {
        put32(addr, link);
        put32(addr + 4, element);
    }
    uint32_t ctrl(uint32_t td_addr) const { return get32(td_addr + 4); }
    // Every frame walks this schedule.
    void schedule(uint32_t link)
    {
        for (uint32_t i = 0; i < 1024; i++)
            put32(FRAME_LIST + 4 * i, link);
    }
    // Starts the controller; the first frame runs at once.
    void run()
    {
        w16(CMD, 0x0001);
        ManualVirtualClock::advance(0);
    }
    static void frames(int n) { ManualVirtualClock::advance(FRAME * n); }
    int irq_level() const
    {
        // INTD of slot 5 goes to line (5 + 3) & 3 = 0.
        int level = 0;
        for (const LineChange &c : tb.changes)
            if (c.line == 0)
                level = c.level;
        return level;
    }
    // A device on root port n (0-based), reset and enabled through its PORTSC: at address 0.
    USBDeviceState *device(const char *kind, int port = 0)
    {
        USBDeviceState *d = usb_create_simple(bus, kind);
        w16(PORTSC1 + 2 * uint32_t(port), 0x0200);
        w16(PORTSC1 + 2 * uint32_t(port), 0x0004);
        return d;
    }
};

TEST_F(Uhci, ConfigurationAndRegisterReadBack)
{
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 4), 0x70208086u);
    EXPECT_EQ(cfg_read(dev, PCI_REVISION_ID, 4), 0x0c030001u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 4u);
    EXPECT_EQ(cfg_read(dev, 0x60, 1), 0x10u);
    EXPECT_EQ(cfg_read(dev, 0x6a, 2), 0x0001u);
    uint32_t bar = PCI_BASE_ADDRESS_0 + 16;
    cfg_write(dev, bar, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(dev, bar, 4), 0xffffffe1u);   // 32 bytes of I/O space
    cfg_write(dev, bar, io, 4);

    EXPECT_EQ(r16(CMD), 0u);
    EXPECT_EQ(r16(STS), 0u);
    EXPECT_EQ(r8(SOFMOD), 64u);
    EXPECT_EQ(r16(PORTSC1), 0x0080u);
    EXPECT_EQ(r16(PORTSC1 + 2), 0x0080u);
    EXPECT_EQ(r16(PORTSC1 + 4), 0xff7fu);   // what ends a driver's count of ports
    EXPECT_EQ(r16(FRBASE), 0xff7fu);
    EXPECT_EQ(r16(0x1e), 0xff7fu);
    EXPECT_EQ(r32(CMD), 0xffffffffu);
    EXPECT_EQ(r8(CMD), 0xffu);
    w32(FRBASE, 0x12345678);
    EXPECT_EQ(r32(FRBASE), 0x12345000u);
    w8(SOFMOD, 0x50);
    EXPECT_EQ(r8(SOFMOD), 0x50u);
    w16(INTR, 0x000f);
    EXPECT_EQ(r16(INTR), 0x000fu);
    w16(PORTSC1 + 4, 0xffff);   // no third port: ignored
    EXPECT_EQ(r16(PORTSC1 + 4), 0xff7fu);

    PCIDevice *piix4 = make("piix4-usb-uhci", 6, 0xc080);
    EXPECT_EQ(cfg_read(piix4, PCI_VENDOR_ID, 4), 0x71128086u);
    odev_destroy(&piix4->odev);
}

TEST_F(Uhci, RunStopAndFrameNumbers)
{
    w16(CMD, 0);
    EXPECT_EQ(r16(STS), 0x20u);   // HCHALTED
    w16(FRNUM, 0xfffe);
    EXPECT_EQ(r16(FRNUM), 0x7feu);
    // The frame list index is the frame number's low 10 bits: only entry 0x3ff has work.
    td(td_at(0), TERM, ACTIVE, token(USB_TOKEN_IN, 9, 0, 8), buf_at(0));
    put32(FRAME_LIST + 4 * 0x3ff, td_at(0));

    w16(CMD, 0x0001);
    EXPECT_EQ(r16(STS), 0u);
    EXPECT_EQ(r16(FRNUM), 0x7feu);
    ManualVirtualClock::advance(0);   // the first frame at once
    EXPECT_EQ(r16(FRNUM), 0x7ffu);
    EXPECT_TRUE(ctrl(td_at(0)) & TIMEOUT);
    frames(1);
    EXPECT_EQ(r16(FRNUM), 0u);
    w16(FRNUM, 0x100);   // ignored while running
    frames(3);
    EXPECT_EQ(r16(FRNUM), 3u);
    ManualVirtualClock::advance(FRAME / 2);
    EXPECT_EQ(r16(FRNUM), 3u);

    // Clearing RS halts at once; the next tick stops the timer and nothing counts on.
    w16(CMD, 0);
    EXPECT_EQ(r16(STS), 0x20u);
    frames(5);
    EXPECT_EQ(r16(FRNUM), 3u);
    w16(STS, 0x20);   // write 1 to clear
    frames(1);
    EXPECT_EQ(r16(STS), 0u);
    EXPECT_EQ(r16(FRNUM), 3u);
}

TEST_F(Uhci, PortWritesResetsAndConnectionChanges)
{
    USBDeviceState *d = usb_create_simple(bus, "usb-test-recorder");
    Recorder *rec = recorder_of(d);
    EXPECT_EQ(r16(PORTSC1), 0x0083u);   // CCS, CSC
    w16(PORTSC1, 0x0002);               // clears CSC, keeps CCS
    EXPECT_EQ(r16(PORTSC1), 0x0081u);
    w16(PORTSC1, 0x0040);               // bit 6 is not writable
    EXPECT_EQ(r16(PORTSC1), 0x0081u);
    w16(PORTSC1, 0x0200);
    w16(PORTSC1, 0x0200);               // still in reset: no second one
    EXPECT_EQ(rec->resets, 1);
    EXPECT_EQ(r16(PORTSC1), 0x0281u);
    w16(PORTSC1, 0x0004);
    EXPECT_EQ(r16(PORTSC1), 0x0085u);
    EXPECT_EQ(d->state, USB_STATE_DEFAULT);

    odev_destroy(&d->odev);
    EXPECT_EQ(r16(PORTSC1), 0x008au);   // CSC and ENC report the loss
    w16(PORTSC1, 0x000a);
    EXPECT_EQ(r16(PORTSC1), 0x0080u);

    // With global suspend on, a connection signals resume, which can interrupt. The freed
    // port went to the end of the free list: the mouse takes port 2.
    w16(INTR, 0x0002);
    w16(CMD, 0x0008);
    usb_create_simple(bus, "usb-mouse");
    EXPECT_EQ(r16(PORTSC1 + 2), 0x0083u);
    EXPECT_EQ(r16(CMD), 0x0018u);   // FGR
    EXPECT_EQ(r16(STS) & 0x04, 0x04u);
    EXPECT_EQ(irq_level(), 1);
    w16(STS, 0x04);
    EXPECT_EQ(irq_level(), 0);

    // GRESET resets the devices and the controller, which reports the connection anew.
    w16(PORTSC1 + 2, 0x000e);
    EXPECT_EQ(r16(PORTSC1 + 2), 0x0085u);
    w16(CMD, 0x0004);
    EXPECT_EQ(r16(CMD), 0u);
    EXPECT_EQ(r16(PORTSC1), 0x0080u);
    EXPECT_EQ(r16(PORTSC1 + 2), 0x0083u);
}

TEST_F(Uhci, LoopingSchedulesEndTheFrame)
{
    // A queue head linked to itself, then two heads linked to each other.
    qh(QH_BASE, QH_BASE | QH, TERM);
    schedule(QH_BASE | QH);
    run();
    frames(2);
    qh(QH_BASE, (QH_BASE + 16) | QH, TERM);
    qh(QH_BASE + 16, QH_BASE | QH, TERM);
    frames(2);

    // A descriptor linked to itself, and a chain of 150: the walk stops after 100 links.
    td(td_at(0), td_at(0), ACTIVE, token(USB_TOKEN_IN, 9, 0, 8), buf_at(0));
    schedule(td_at(0));
    frames(1);
    for (int i = 0; i < 150; i++)
        td(td_at(i), td_at(i + 1), ACTIVE, token(USB_TOKEN_IN, 9, 0, 8), buf_at(0));
    schedule(td_at(0));
    frames(1);
    int timed_out = 0;
    for (int i = 0; i < 150; i++)
        timed_out += (ctrl(td_at(i)) & TIMEOUT) != 0;
    EXPECT_EQ(timed_out, 100);
    EXPECT_EQ(ctrl(td_at(100)), ACTIVE);
}

TEST_F(Uhci, MissingDeviceTimesOutWithItsErrorCounter)
{
    w16(INTR, 0x0001);
    td(td_at(0), TERM, ACTIVE | IOC | errors(3), token(USB_TOKEN_SETUP, 9, 0, 8), buf_at(0));
    schedule(td_at(0));
    run();
    EXPECT_EQ(ctrl(td_at(0)) >> 27 & 3, 2u);
    EXPECT_TRUE(ctrl(td_at(0)) & ACTIVE);
    frames(1);
    EXPECT_EQ(ctrl(td_at(0)) >> 27 & 3, 1u);
    EXPECT_EQ(r16(STS) & 0x02, 0u);
    frames(1);
    EXPECT_EQ(ctrl(td_at(0)), IOC | TIMEOUT);   // counter 0, no longer active
    EXPECT_EQ(r16(STS) & 0x03, 0x02u);          // USBERR now, USBINT at the next frame
    EXPECT_EQ(irq_level(), 1);
    frames(1);
    EXPECT_EQ(r16(STS) & 0x03, 0x03u);
    w16(STS, 0x03);
    EXPECT_EQ(irq_level(), 0);

    // A counter of 0 retries for ever; a NAK is no error, except for SETUP.
    td(td_at(0), TERM, ACTIVE, token(USB_TOKEN_IN, 9, 0, 8), buf_at(0));
    frames(5);
    EXPECT_EQ(ctrl(td_at(0)), ACTIVE | TIMEOUT);
    device("usb-test-recorder");   // NAKs its endpoint 1
    td(td_at(0), TERM, ACTIVE | errors(3), token(USB_TOKEN_IN, 0, 1, 8), buf_at(0));
    frames(2);
    EXPECT_EQ(ctrl(td_at(0)), ACTIVE | errors(3) | NAK);
}

TEST_F(Uhci, ShortPacketStopsItsQueueAndInterruptsNextFrame)
{
    USBDeviceState *mouse = device("usb-mouse");
    ASSERT_EQ(mouse->state, USB_STATE_DEFAULT);
    w16(INTR, 0x0008);
    // QH -> IN of up to 64 bytes with SPD -> a second descriptor.
    qh(QH_BASE, TERM, td_at(0));
    td(td_at(0), td_at(1), ACTIVE | SPD | errors(3), token(USB_TOKEN_IN, 0, 1, 64), buf_at(0));
    td(td_at(1), TERM, ACTIVE | errors(3), token(USB_TOKEN_IN, 0, 1, 64), buf_at(1));
    memset(ram + buf_at(0), 0xaa, 64);
    schedule(QH_BASE | QH);
    run();
    EXPECT_EQ(ctrl(td_at(0)), SPD | errors(3) | 3);   // 4 bytes: actual length - 1
    EXPECT_EQ(get32(buf_at(0)), 0u);
    EXPECT_EQ(ram[buf_at(0) + 4], 0xaa);
    EXPECT_EQ(get32(QH_BASE + 4), td_at(0));          // the queue stays where it stopped
    EXPECT_EQ(ctrl(td_at(1)), ACTIVE | errors(3));
    EXPECT_EQ(irq_level(), 0);
    frames(1);
    EXPECT_EQ(r16(STS) & 0x01, 0x01u);
    EXPECT_EQ(irq_level(), 1);
    w16(STS, 0x01);   // also clears the hidden IOC/short-packet bits
    EXPECT_EQ(irq_level(), 0);

    // Without SPD a short packet completes; the head's element link moves on and, without the
    // depth-first bit, the walk leaves the queue.
    input_put_mouse_event(1, 0, 0, 0);   // the first report took the pointer
    td(td_at(0), td_at(1) | DEPTH, ACTIVE | errors(3), token(USB_TOKEN_IN, 0, 1, 64), buf_at(0));
    td(td_at(1), TERM, ACTIVE | IOC | errors(3), token(USB_TOKEN_IN, 0, 1, 64), buf_at(1));
    qh(QH_BASE, TERM, td_at(0));
    w16(INTR, 0x0004);
    frames(1);
    EXPECT_EQ(ctrl(td_at(0)), errors(3) | 3);
    EXPECT_EQ(get32(buf_at(0)), 0x00000100u);
    // Depth first: the walk went on into the second descriptor, which the mouse NAKed.
    EXPECT_EQ(get32(QH_BASE + 4), td_at(1) | DEPTH);
    EXPECT_EQ(ctrl(td_at(1)), ACTIVE | IOC | errors(3) | NAK);
    input_put_mouse_event(0, 2, 0, 0);
    frames(1);
    EXPECT_EQ(ctrl(td_at(1)), IOC | errors(3) | 3);
    EXPECT_EQ(get32(QH_BASE + 4), uint32_t(TERM));
    frames(1);
    EXPECT_EQ(irq_level(), 1);
}

TEST_F(Uhci, InvalidPidBabbleAndStall)
{
    USBDeviceState *d = device("usb-test-recorder");
    int answer = 16;
    std::function<int(USBRequestPacket *)> on_data = [&](USBRequestPacket *p) {
        memset(p->data, 0x55, size_t(answer > 0 ? answer : 0));
        return answer;
    };
    recorder_of(d)->on_data = &on_data;
    w16(INTR, 0);

    // A device answering more than the descriptor's length babbles and ends the frame.
    td(td_at(0), td_at(1), ACTIVE, token(USB_TOKEN_IN, 0, 1, 8), buf_at(0));
    td(td_at(1), TERM, ACTIVE, token(USB_TOKEN_IN, 0, 1, 8), buf_at(1));
    memset(ram + buf_at(0), 0, 16);
    schedule(td_at(0));
    run();
    EXPECT_EQ(ctrl(td_at(0)), BABBLE | STALL | 15);
    EXPECT_EQ(ram[buf_at(0)], 0);   // nothing written
    EXPECT_EQ(ctrl(td_at(1)), ACTIVE);

    // A stall skips; the descriptor after it is reached.
    answer = USB_RET_STALL;
    td(td_at(0), td_at(1), ACTIVE | IOS, token(USB_TOKEN_IN, 0, 1, 8), buf_at(0));
    frames(1);
    EXPECT_EQ(ctrl(td_at(0)), IOS | STALL);
    EXPECT_EQ(ctrl(td_at(1)), STALL);

    // A length of 0x7ff encodes 0; an OUT sends its whole length.
    answer = 0;
    td(td_at(0), TERM, ACTIVE, token(USB_TOKEN_IN, 0, 1, 0), buf_at(0));
    frames(1);
    EXPECT_EQ(ctrl(td_at(0)), 0x7ffu);

    // An unknown PID is a host controller process error and ends the frame.
    td(td_at(0), td_at(1), ACTIVE, token(0x55, 0, 1, 8), buf_at(0));
    td(td_at(1), TERM, ACTIVE, token(USB_TOKEN_IN, 0, 1, 8), buf_at(1));
    frames(1);
    EXPECT_EQ(r16(STS) & 0x10, 0x10u);
    EXPECT_EQ(irq_level(), 1);
    EXPECT_EQ(ctrl(td_at(0)), ACTIVE);
    EXPECT_EQ(ctrl(td_at(1)), ACTIVE);
}

// A device that answers IN packets later: it keeps the packet and the test completes it.
struct AsyncDevice {
    USBDeviceState *dev;
    USBRequestPacket *pending = nullptr;
    int submitted = 0;
    int cancelled = 0;
    bool complete_inside = false;
    std::function<int(USBRequestPacket *)> on_data;

    explicit AsyncDevice(USBDeviceState *d) : dev(d)
    {
        on_data = [this](USBRequestPacket *p) {
            submitted++;
            p->cancel_cb = [](USBRequestPacket *, void *opaque) { static_cast<AsyncDevice *>(opaque)->cancelled++; };
            p->cancel_opaque = this;
            if (complete_inside) {
                // Against the rule, from inside its own handler.
                p->data[0] = 0x77;
                p->len = 1;
                usb_packet_complete(p);
            } else {
                pending = p;
            }
            return USB_RET_ASYNC;
        };
        recorder_of(d)->on_data = &on_data;
    }
    void complete(std::initializer_list<uint8_t> data)
    {
        std::copy(data.begin(), data.end(), pending->data);
        pending->len = int(data.size());
        USBRequestPacket *p = pending;
        pending = nullptr;
        usb_packet_complete(p);
    }
};

TEST_F(Uhci, AsynchronousPacketsAreMatchedByToken)
{
    AsyncDevice a(device("usb-test-recorder"));
    w16(INTR, 0x0004);
    qh(QH_BASE, TERM, td_at(0));
    td(td_at(0), td_at(1), ACTIVE | IOC, token(USB_TOKEN_IN, 0, 1, 8), buf_at(0));
    td(td_at(1), TERM, ACTIVE, token(USB_TOKEN_IN, 0, 1, 8), buf_at(1));
    schedule(QH_BASE | QH);
    run();
    frames(3);   // seen again each frame: pending, the queue waits
    EXPECT_EQ(a.submitted, 1);
    EXPECT_EQ(ctrl(td_at(0)), ACTIVE | IOC);
    EXPECT_EQ(get32(QH_BASE + 4), td_at(0));

    // The completion runs the frame at once: the data land and the queue moves on.
    a.complete({1, 2, 3});
    EXPECT_EQ(ctrl(td_at(0)), IOC | 2u);
    EXPECT_EQ(ram[buf_at(0) + 2], 3);
    EXPECT_EQ(get32(QH_BASE + 4), td_at(1));
    EXPECT_EQ(a.submitted, 1);   // the walk left the queue: the next descriptor waits a frame
    frames(1);
    EXPECT_EQ(irq_level(), 1);
    EXPECT_EQ(a.submitted, 2);
    EXPECT_EQ(a.cancelled, 0);

    // A packet the guest stops listing is cancelled after 10 frames.
    schedule(TERM);
    frames(9);
    EXPECT_EQ(a.cancelled, 0);
    frames(1);
    EXPECT_EQ(a.cancelled, 1);
}

TEST_F(Uhci, CompletionFromInsideTheWalkWaitsForTheWalk)
{
    AsyncDevice a(device("usb-test-recorder"));
    a.complete_inside = true;
    td(td_at(0), TERM, ACTIVE, token(USB_TOKEN_IN, 0, 1, 8), buf_at(0));
    schedule(td_at(0));
    run();
    EXPECT_EQ(a.submitted, 1);
    EXPECT_EQ(ctrl(td_at(0)), ACTIVE);   // marked done, taken by the next frame
    frames(1);
    EXPECT_EQ(ctrl(td_at(0)), 0u);
    EXPECT_EQ(ram[buf_at(0)], 0x77);
    EXPECT_EQ(a.submitted, 1);
    EXPECT_EQ(a.cancelled, 0);
}

TEST_F(Uhci, SavedStateCancelsPendingPacketsAndChecksThePortCount)
{
    AsyncDevice a(device("usb-test-recorder"));
    td(td_at(0), TERM, ACTIVE, token(USB_TOKEN_IN, 0, 1, 8), buf_at(0));
    schedule(td_at(0));
    w16(INTR, 0x0005);
    w8(SOFMOD, 0x41);
    run();
    frames(2);
    SavevmSection *se = section_of("uhci", dev);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->vmsd->version_id, 1);
    const StateDescription *vmsd = se->vmsd;
    StateBytes saved;
    saved.save(vmsd, dev);
    EXPECT_EQ(a.cancelled, 1);   // nothing pending survives a save
    StateBytes pci;
    pci.save(&vmstate_pci_device, dev);
    uint32_t cmd = r16(CMD), frnum = r16(FRNUM), port = r16(PORTSC1);

    // A fresh function in the same place takes the state and runs on from it.
    odev_destroy(&dev->odev);
    dev = make("piix3-usb-uhci", 5, io);
    ASSERT_EQ(saved.load(vmsd, dev, 1), 0);
    EXPECT_EQ(r16(CMD), cmd);
    EXPECT_EQ(r16(INTR), 0x0005u);
    EXPECT_EQ(r16(FRNUM), frnum);
    EXPECT_EQ(r16(PORTSC1), port);
    EXPECT_EQ(r8(SOFMOD), 0x41u);
    EXPECT_EQ(r32(FRBASE), FRAME_LIST);
    frames(3);
    EXPECT_EQ(r16(FRNUM), frnum + 3);

    // The port count after the function's own state must be 2.
    ASSERT_EQ(saved.bytes[pci.bytes.size()], 2);
    saved.bytes[pci.bytes.size()] = 3;
    EXPECT_NE(saved.load(vmsd, dev, 1), 0);
}

}  // namespace
