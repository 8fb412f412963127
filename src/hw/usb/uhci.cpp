// The PIIX3/PIIX4 UHCI controller: its registers in BAR 4, the root ports, the interrupt on
// INTD, the frame timer walking the guest's frame list, queue heads and transfer descriptors,
// the asynchronous packets kept between frames, and the "uhci" saved state. Every schedule
// address and length comes from the guest: the walk follows at most 100 links and remembers at
// most 128 queue heads, lengths stay within 2047 bytes, and guest memory is only reached through
// the physical-access copies.
#include "hw/usb/uhci.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "core/module.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/pc/state-fields.h"
#include "hw/pci/pci.h"
#include "hw/usb/usb.h"
#include "state/savevm.h"

namespace {

constexpr int NB_PORTS = 2;
// Bounds the links followed in one pass over the schedule, so a ring of bare descriptors, which
// the set of seen queue heads can't detect, still ends the walk.
constexpr int FRAME_MAX_LINKS = 100;
constexpr int MAX_QUEUE_HEADS = 128;
// Bandwidth reclamation: a schedule that loops back is walked again while its last pass moved
// data, up to what a full-speed frame carries (twenty 64-byte packets) and a bound on the passes.
constexpr int FRAME_BYTES = 1280;
constexpr int FRAME_MAX_PASSES = 32;
constexpr int ASYNC_WARN_COUNT = 64;
// One full-speed frame, 1 ms in nanoseconds of the virtual clock.
constexpr int64_t FRAME_NS = 1000000;

constexpr uint16_t UHCI_CMD_RS = 0x01;
constexpr uint16_t UHCI_CMD_HCRESET = 0x02;
constexpr uint16_t UHCI_CMD_GRESET = 0x04;
constexpr uint16_t UHCI_CMD_EGSM = 0x08;
constexpr uint16_t UHCI_CMD_FGR = 0x10;

constexpr uint16_t UHCI_STS_USBINT = 0x01;
constexpr uint16_t UHCI_STS_USBERR = 0x02;
constexpr uint16_t UHCI_STS_RD = 0x04;
constexpr uint16_t UHCI_STS_HSERR = 0x08;
constexpr uint16_t UHCI_STS_HCPERR = 0x10;
constexpr uint16_t UHCI_STS_HCHALTED = 0x20;

constexpr uint16_t UHCI_INTR_TIMEOUT = 0x01;
constexpr uint16_t UHCI_INTR_RESUME = 0x02;
constexpr uint16_t UHCI_INTR_IOC = 0x04;
constexpr uint16_t UHCI_INTR_SPD = 0x08;

constexpr uint8_t UHCI_STATUS2_IOC = 0x01;
constexpr uint8_t UHCI_STATUS2_SPD = 0x02;

constexpr uint16_t UHCI_PORT_CCS = 0x0001;
constexpr uint16_t UHCI_PORT_CSC = 0x0002;
constexpr uint16_t UHCI_PORT_EN = 0x0004;
constexpr uint16_t UHCI_PORT_ENC = 0x0008;
constexpr uint16_t UHCI_PORT_RESET_VALUE = 0x0080;
constexpr uint16_t UHCI_PORT_LSDA = 0x0100;
constexpr uint16_t UHCI_PORT_RESET = 0x0200;
// The bits left out of this mask, chiefly EN and RESET, take the written value. Those in it keep
// their old value, and CSC and ENC among them are then cleared where a 1 was written.
constexpr uint16_t UHCI_PORT_KEPT = 0x01fb;        // bits a PORTSC write does not set directly
constexpr uint16_t UHCI_PORT_WRITE_CLEAR = 0x000a; // CSC and ENC

constexpr uint32_t LINK_TERMINATE = 1u << 0;
constexpr uint32_t LINK_QH = 1u << 1;
constexpr uint32_t LINK_DEPTH = 1u << 2;
// Descriptors and queue heads are 16-byte aligned, which leaves the low four bits of a link free
// for flags.
constexpr uint32_t LINK_ADDR_MASK = ~0xfu;

constexpr uint32_t TD_CTRL_ACTLEN = 0x7ff;
constexpr uint32_t TD_CTRL_TIMEOUT = 1u << 18;
constexpr uint32_t TD_CTRL_NAK = 1u << 19;
constexpr uint32_t TD_CTRL_BABBLE = 1u << 20;
constexpr uint32_t TD_CTRL_STALL = 1u << 22;
constexpr uint32_t TD_CTRL_ACTIVE = 1u << 23;
constexpr uint32_t TD_CTRL_IOC = 1u << 24;
constexpr uint32_t TD_CTRL_IOS = 1u << 25;
// The error counter is the two bits 27 and 28, so it holds 0 to 3.
constexpr int TD_CTRL_ERROR_SHIFT = 27;
constexpr uint32_t TD_CTRL_SPD = 1u << 29;

enum UhciRegister : uint32_t {
    UHCI_USBCMD = 0x00,
    UHCI_USBSTS = 0x02,
    UHCI_USBINTR = 0x04,
    UHCI_FRNUM = 0x06,
    UHCI_FRBASEADD = 0x08,
    UHCI_SOFMOD = 0x0c,
    UHCI_PORTSC1 = 0x10,
};

// What handling one descriptor tells the walk.
enum TdResult : int {
    // Ends the whole walk, not just the current queue: used for babble and for a token with an
    // unknown PID.
    TD_FRAME_END = -1,   // stop the frame
    TD_COMPLETED = 0,
    TD_SKIPPED = 1,      // inactive or failed: the rest of its queue waits
    TD_PENDING = 2,      // asynchronous, not finished
};

// The four little words of a transfer descriptor in the order they have in guest memory. The walk
// stores only ctrl back, at offset 4.
struct UhciTD {
    uint32_t link;
    uint32_t ctrl;
    uint32_t token;
    uint32_t buffer;
};

// A queue head as the guest lays it out: link leads across to the next queue, el_link down to the
// first unfinished descriptor of this one. The walk advances el_link in guest memory as
// descriptors complete.
struct UhciQH {
    uint32_t link;
    uint32_t el_link;
};

struct UhciState;

// One transfer handed to a device, with its own data buffer because the device may answer many
// frames later. It is owned by uhci_handle_td until it goes on async_pending, and from then on by
// that list. The packet must stay the first member: uhci_async_complete gets back to this struct
// by casting the packet pointer.
struct UhciAsync {
    USBRequestPacket packet;
    UhciAsync *next;
    UhciState *uhci;
    uint32_t td;
    uint32_t token;
    // Frames left before the packet is given up. The frame timer takes one off each frame and
    // uhci_handle_td sets it to 32 whenever the guest's schedule still reaches the descriptor.
    int8_t valid;
    // Set once the device has answered. The result is written to the guest only when a walk meets
    // the descriptor again.
    uint8_t done;
    // Holds the longest transfer a token can ask for, 2047 bytes.
    uint8_t buffer[2048];
};

struct UhciPort {
    USBPortSlot port;
    uint16_t ctrl;
};

// The whole controller. Register writes set cmd, intr and the frame list base; the frame timer
// walks the list and gathers interrupt causes in pending_int_mask; the next tick moves these to
// status and status2, from which uhci_update_irq derives the line. The PCI device must stay first,
// since uhci_from_pci casts its pointer to this type.
struct UhciState {
    PCIDevice dev;
    USBBusState bus;
    uint16_t cmd;
    uint16_t status;
    uint16_t intr;
    uint16_t frnum;
    uint32_t fl_base_addr;
    uint8_t sof_timing;
    // Tells apart the two causes behind the single USBINT bit, completion on request and short
    // packet, because each has its own enable bit in intr.
    uint8_t status2;
    ClockTimer *frame_timer;
    UhciPort ports[NB_PORTS];
    // Causes found by the latest walk. The guest sees them at the next timer tick, so an interrupt
    // for frame N is raised as frame N+1 begins.
    uint32_t pending_int_mask;
    UhciAsync *async_pending;   // newest first
    uint8_t num_ports_vmstate;
    int in_frame;               // the frame walk is running: completions only mark their packet
};
ODEV_CHECK_EMBEDDED(UhciState, dev);

UhciState *uhci_from_pci(PCIDevice *dev) { return reinterpret_cast<UhciState *>(dev); }

// Recomputes the line from the current registers instead of tracking changes, so it must run after
// any change to status, status2 or intr that can affect the level. HSERR and HCPERR have no enable
// bit and raise the line regardless of intr.
void uhci_update_irq(UhciState *s)
{
    bool level = ((s->status2 & UHCI_STATUS2_IOC) && (s->intr & UHCI_INTR_IOC)) ||
                 ((s->status2 & UHCI_STATUS2_SPD) && (s->intr & UHCI_INTR_SPD)) ||
                 ((s->status & UHCI_STS_USBERR) && (s->intr & UHCI_INTR_TIMEOUT)) ||
                 ((s->status & UHCI_STS_RD) && (s->intr & UHCI_INTR_RESUME)) ||
                 (s->status & (UHCI_STS_HSERR | UHCI_STS_HCPERR));
    irq_set_level(s->dev.intx[3], level);
}

// ---- asynchronous packets ----

void uhci_async_complete(USBRequestPacket *packet, void *opaque);

UhciAsync *uhci_async_alloc(UhciState *s)
{
    auto *a = mem_new_zeroed<UhciAsync>();
    a->uhci = s;
    return a;
}

// Walks with a pointer to the link itself, so removing the head needs no special case. A packet
// that isn't on the list leaves it unchanged. The caller still has to free the packet.
void uhci_async_unlink(UhciState *s, UhciAsync *a)
{
    for (UhciAsync **p = &s->async_pending; *p; p = &(*p)->next) {
        if (*p == a) {
            *p = a->next;
            a->next = nullptr;
            return;
        }
    }
}

// Frees a packet that has already been taken off the list. The device is told only if it hasn't
// answered yet, since after completion it no longer has a request to withdraw.
void uhci_async_cancel(UhciAsync *a)
{
    if (!a->done && a->packet.cancel_cb)
        a->packet.cancel_cb(&a->packet, a->packet.cancel_opaque);
    mem_free(a);
}

void uhci_async_cancel_all(UhciState *s)
{
    while (UhciAsync *a = s->async_pending) {
        // Unlinked before it is cancelled, so the list never holds a packet that is being freed.
        s->async_pending = a->next;
        uhci_async_cancel(a);
    }
}

// The packet the guest's descriptor stands for: the first with the same token and descriptor
// address, else the last with the same token.
UhciAsync *uhci_async_find_td(UhciState *s, uint32_t addr, uint32_t token)
{
    UhciAsync *match = nullptr;
    int count = 0;
    for (UhciAsync *a = s->async_pending; a; a = a->next) {
        // The token alone is enough for a fallback match, which lets a guest move a waiting
        // transfer to another descriptor without it being submitted twice.
        if (a->token == token) {
            match = a;
            if (a->td == addr)
                break;
        }
        count++;
    }
    if (count > ASYNC_WARN_COUNT)
        fprintf(stderr, "uhci: warning lots of async transactions\n");
    return match;
}

// ---- ports ----

void uhci_resume(UhciState *s)
{
    // Plugging or unplugging wakes the bus only from global suspend. Otherwise no resume is
    // signalled.
    if (s->cmd & UHCI_CMD_EGSM) {
        s->cmd |= UHCI_CMD_FGR;
        s->status |= UHCI_STS_RD;
        uhci_update_irq(s);
    }
}

// The root port's callback for both directions: a device plugs it in, null unplugs it. Both record
// the change in the port's status bits, where the guest finds it by reading PORTSC.
void uhci_port_attach(USBPortSlot *slot, USBDeviceState *dev)
{
    auto *s = static_cast<UhciState *>(slot->opaque);
    UhciPort *port = &s->ports[slot->index];
    if (dev) {
        // An occupied slot is emptied first, so the old device gets its detach message. This also
        // covers a reset, which attaches the device that is already there.
        if (slot->dev)
            usb_attach_port(slot, nullptr);
        port->ctrl |= UHCI_PORT_CCS | UHCI_PORT_CSC;
        if (dev->speed == USB_SPEED_LOW)
            port->ctrl |= UHCI_PORT_LSDA;
        else
            port->ctrl &= uint16_t(~UHCI_PORT_LSDA);
        uhci_resume(s);
        slot->dev = dev;
        usb_send_msg(dev, USB_MSG_ATTACH);
    } else {
        if (port->ctrl & UHCI_PORT_CCS) {
            port->ctrl &= uint16_t(~UHCI_PORT_CCS);
            port->ctrl |= UHCI_PORT_CSC;
        }
        // An unplugged port can't stay enabled; ENC tells the guest that the controller, not a
        // register write, disabled it.
        if (port->ctrl & UHCI_PORT_EN) {
            port->ctrl &= uint16_t(~UHCI_PORT_EN);
            port->ctrl |= UHCI_PORT_ENC;
        }
        uhci_resume(s);
        if (USBDeviceState *old = slot->dev) {
            // The message goes out while the slot still points to the device; the pointer is
            // cleared afterwards.
            usb_send_msg(old, USB_MSG_DETACH);
            slot->dev = nullptr;
        }
    }
}

// Serves both as the machine's reset handler and as the effect of the two reset bits in USBCMD.
// Clearing cmd ahead of the ports matters: with EGSM gone, the reattachments below can't signal a
// resume.
void uhci_reset(void *opaque)
{
    auto *s = static_cast<UhciState *>(opaque);
    s->dev.config[0x6a] = 0x01;   // usb clock
    s->dev.config[0x6b] = 0x00;
    s->cmd = 0;
    s->status = 0;
    s->status2 = 0;
    s->intr = 0;
    s->fl_base_addr = 0;
    s->sof_timing = 64;
    for (UhciPort &port : s->ports) {
        // Drops the connect and enable bits too; for an occupied port the reattachment below sets
        // CCS and CSC again, but the guest has to enable the port itself.
        port.ctrl = UHCI_PORT_RESET_VALUE;
        if (port.port.dev)
            usb_attach_port(&port.port, port.port.dev);   // reports the connection anew
    }
    uhci_async_cancel_all(s);
    uhci_update_irq(s);
}

// ---- registers ----

void uhci_write_cmd(UhciState *s, uint16_t val)
{
    // Only the change from stopped to running arms the timer, so a guest that rewrites RS while
    // running doesn't disturb the current frame. Clearing RS reports the halt at once, and the
    // timer stops itself at its next tick.
    if ((val & UHCI_CMD_RS) && !(s->cmd & UHCI_CMD_RS)) {
        timer_arm(s->frame_timer, clock_read(vm_clock));   // the first frame runs at once
        s->status &= uint16_t(~UHCI_STS_HCHALTED);
    } else if (!(val & UHCI_CMD_RS)) {
        s->status |= UHCI_STS_HCHALTED;
    }
    // A global reset reaches the devices as well as the controller; HCRESET below sends them no
    // reset message.
    if (val & UHCI_CMD_GRESET) {
        for (UhciPort &port : s->ports)
            if (USBDeviceState *dev = port.port.dev)
                usb_send_msg(dev, USB_MSG_RESET);
        uhci_reset(s);
        return;
    }
    if (val & UHCI_CMD_HCRESET) {
        // Returning without storing val leaves cmd at 0, so the guest reads the reset bit as
        // already clear, which is how it learns that the reset is over.
        uhci_reset(s);
        return;
    }
    s->cmd = val;
}

void uhci_write_portsc(UhciState *s, uint32_t addr, uint16_t val)
{
    // The registers are two bytes apart: offset 0x10 gives port 0, 0x12 gives 1, and 0x14 gives 2,
    // which is ignored.
    unsigned n = (addr >> 1) & 7;
    if (n >= NB_PORTS)
        return;
    UhciPort *port = &s->ports[n];
    USBDeviceState *dev = port->port.dev;
    // The device is reset when the guest raises the bit, not again while it is held or when it is
    // dropped.
    if (dev && dev->attached && (val & UHCI_PORT_RESET) && !(port->ctrl & UHCI_PORT_RESET))
        usb_send_msg(dev, USB_MSG_RESET);
    // For example, with ctrl 0x0083 and 0x0006 written, the kept bits give 0x0083, EN comes from
    // the write to make 0x0087, and the written CSC bit then clears itself, leaving 0x0085.
    port->ctrl = uint16_t((port->ctrl & UHCI_PORT_KEPT) | (val & ~UHCI_PORT_KEPT));
    port->ctrl &= uint16_t(~(val & UHCI_PORT_WRITE_CLEAR));
}

void uhci_ioport_writew(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<UhciState *>(opaque);
    addr &= 0x1f;
    uint16_t v = uint16_t(val);
    switch (addr) {
    case UHCI_USBCMD:
        uhci_write_cmd(s, v);
        break;
    case UHCI_USBSTS:
        // Writing 1 clears a bit: with status 0x0003, writing 0x0001 leaves 0x0002.
        s->status &= uint16_t(~v);
        // Both causes go with USBINT; if status2 stayed set, the line would remain high after the
        // guest acknowledged the interrupt.
        if (v & UHCI_STS_USBINT)
            s->status2 = 0;
        uhci_update_irq(s);
        break;
    case UHCI_USBINTR:
        s->intr = v;
        uhci_update_irq(s);
        break;
    case UHCI_FRNUM:
        // The frame number can be set only while halted; during a run the timer owns it.
        if (s->status & UHCI_STS_HCHALTED)
            s->frnum = v & 0x7ff;
        break;
    default:
        if (addr >= UHCI_PORTSC1)
            uhci_write_portsc(s, addr, v);
        break;
    }
}

uint32_t uhci_ioport_readw(void *opaque, uint32_t addr)
{
    auto *s = static_cast<UhciState *>(opaque);
    addr &= 0x1f;
    switch (addr) {
    case UHCI_USBCMD: return s->cmd;
    case UHCI_USBSTS: return s->status;
    case UHCI_USBINTR: return s->intr;
    case UHCI_FRNUM: return s->frnum;
    case UHCI_PORTSC1:
    case UHCI_PORTSC1 + 2: return s->ports[(addr - UHCI_PORTSC1) >> 1].ctrl;
    default: return 0xff7f;   // what makes drivers stop counting ports after the second
    }
}

void uhci_ioport_writel(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<UhciState *>(opaque);
    // The frame list is 1024 entries of four bytes and so fills one 4 KiB page, hence the
    // alignment.
    if ((addr & 0x1f) == UHCI_FRBASEADD)
        s->fl_base_addr = val & ~0xfffu;
}

uint32_t uhci_ioport_readl(void *opaque, uint32_t addr)
{
    auto *s = static_cast<UhciState *>(opaque);
    return (addr & 0x1f) == UHCI_FRBASEADD ? s->fl_base_addr : 0xffffffffu;
}

void uhci_ioport_writeb(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<UhciState *>(opaque);
    // The value is only stored and read back. Frames keep their fixed length of FRAME_NS whatever
    // is written.
    if ((addr & 0x1f) == UHCI_SOFMOD)
        s->sof_timing = uint8_t(val);
}

uint32_t uhci_ioport_readb(void *opaque, uint32_t addr)
{
    auto *s = static_cast<UhciState *>(opaque);
    return (addr & 0x1f) == UHCI_SOFMOD ? s->sof_timing : 0xff;
}

// Each access width has its own handlers, and a register answers only at the width that handles
// it: a 32-bit read of USBCMD, for instance, gives all ones.
void uhci_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    UhciState *s = uhci_from_pci(dev);
    uint32_t a = uint32_t(addr);
    register_ioport_write(a, 32, 2, uhci_ioport_writew, s);
    register_ioport_read(a, 32, 2, uhci_ioport_readw, s);
    register_ioport_write(a, 32, 4, uhci_ioport_writel, s);
    register_ioport_read(a, 32, 4, uhci_ioport_readl, s);
    register_ioport_write(a, 32, 1, uhci_ioport_writeb, s);
    register_ioport_read(a, 32, 1, uhci_ioport_readb, s);
}

// ---- transfer descriptors ----

uint32_t uhci_read_u32(uint32_t addr) { return phys_load_u32(addr); }

UhciTD uhci_read_td(uint32_t addr)
{
    return {uhci_read_u32(addr), uhci_read_u32(addr + 4), uhci_read_u32(addr + 8), uhci_read_u32(addr + 12)};
}

// The token's maximum length: 0x7ff encodes 0, so at most 2047 bytes.
int uhci_td_max_len(uint32_t token) { return int(((token >> 21) + 1) & 0x7ff); }

// Offers the packet to the enabled root ports in order; the first that knows the address answers.
int uhci_broadcast_packet(UhciState *s, USBRequestPacket *p)
{
    for (UhciPort &port : s->ports) {
        USBDeviceState *dev = port.port.dev;
        if (dev && (port.ctrl & UHCI_PORT_EN)) {
            int ret = dev->info->handle_packet(dev, p);
            if (ret != USB_RET_NODEV)
                return ret;
        }
    }
    // With no taker, uhci_complete_td treats this as a failed transfer and runs down the
    // descriptor's error counter.
    return USB_RET_NODEV;
}

// Writes the packet's answer into the descriptor's status (and an IN's data into guest memory).
int uhci_complete_td(UhciState *s, UhciTD *td, UhciAsync *a, uint32_t *int_mask)
{
    int ret = a->packet.len;
    int pid = int(td->token & 0xff);
    if (td->ctrl & TD_CTRL_IOS)
        td->ctrl &= ~TD_CTRL_ACTIVE;
    if (ret >= 0) {
        int max_len = uhci_td_max_len(td->token);
        // The actual length is also stored minus one: 64 bytes become 63, and an empty transfer
        // becomes 0x7ff.
        td->ctrl = (td->ctrl & ~TD_CTRL_ACTLEN) | (uint32_t(ret - 1) & TD_CTRL_ACTLEN);
        td->ctrl &= ~(TD_CTRL_ACTIVE | TD_CTRL_NAK);
        if (td->ctrl & TD_CTRL_IOC)
            *int_mask |= UHCI_STATUS2_IOC;
        if (pid == USB_TOKEN_IN) {
            // Checked before the copy, so a device that answers with more than the token allows
            // never writes past the guest's buffer.
            if (ret > max_len) {
                td->ctrl |= TD_CTRL_BABBLE | TD_CTRL_STALL;
                return TD_FRAME_END;
            }
            if (ret > 0)
                phys_mem_write(td->buffer, a->buffer, ret);
            // Returning TD_SKIPPED also keeps the walk from advancing the queue's el_link, so the
            // guest finds the queue stopped at the short descriptor.
            if ((td->ctrl & TD_CTRL_SPD) && ret < max_len) {
                *int_mask |= UHCI_STATUS2_SPD;
                return TD_SKIPPED;   // a short packet stops its queue
            }
        }
        return TD_COMPLETED;
    }
    switch (ret) {
    case USB_RET_STALL:
        td->ctrl |= TD_CTRL_STALL;
        td->ctrl &= ~TD_CTRL_ACTIVE;
        return TD_SKIPPED;
    case USB_RET_BABBLE:
        td->ctrl |= TD_CTRL_BABBLE | TD_CTRL_STALL;
        td->ctrl &= ~TD_CTRL_ACTIVE;
        return TD_FRAME_END;
    case USB_RET_NAK:
        td->ctrl |= TD_CTRL_NAK;
        // A NAK leaves the descriptor active and the error counter alone, so it is simply tried
        // again in a later frame.
        if (pid != USB_TOKEN_SETUP)
            return TD_SKIPPED;
        break;   // a device must take a SETUP: a NAK there counts as an error
    default:
        break;
    }
    // No answer or an error: the error counter runs down; 0 means retry for ever.
    td->ctrl |= TD_CTRL_TIMEOUT;
    // A counter of 3 goes to 2 and then 1 with the descriptor still active; the third failure
    // brings it to 0, which retires the descriptor and reports USBERR. A counter that starts at 0
    // is never reduced, so the descriptor stays active.
    uint32_t err = (td->ctrl >> TD_CTRL_ERROR_SHIFT) & 3;
    if (err) {
        err--;
        if (err == 0) {
            td->ctrl &= ~TD_CTRL_ACTIVE;
            s->status |= UHCI_STS_USBERR;
            if (td->ctrl & TD_CTRL_IOC)
                *int_mask |= UHCI_STATUS2_IOC;
            uhci_update_irq(s);
        }
    }
    td->ctrl = (td->ctrl & ~(3u << TD_CTRL_ERROR_SHIFT)) | (err << TD_CTRL_ERROR_SHIFT);
    return TD_SKIPPED;
}

// Takes a descriptor one step further: an inactive one is passed over, one already submitted is
// finished if its answer has come, and any other is sent to the devices now. Only td and int_mask
// are changed for the caller, who stores the new ctrl in guest memory.
int uhci_handle_td(UhciState *s, uint32_t addr, UhciTD *td, uint32_t *int_mask)
{
    if (!(td->ctrl & TD_CTRL_ACTIVE))
        return TD_SKIPPED;

    if (UhciAsync *a = uhci_async_find_td(s, addr, td->token)) {
        a->valid = 32;   // the guest still lists it
        if (!a->done)
            return TD_PENDING;
        // Off the list before it is completed and freed, so no later lookup can find it.
        uhci_async_unlink(s, a);
        int ret = uhci_complete_td(s, td, a, int_mask);
        mem_free(a);
        return ret;
    }

    UhciAsync *a = uhci_async_alloc(s);
    // A new packet gets ten frames for the guest's schedule to reach it again; the first time it
    // does, this rises to 32.
    a->valid = 10;
    a->td = addr;
    a->token = td->token;
    int pid = int(td->token & 0xff);
    int max_len = uhci_td_max_len(td->token);
    a->packet.pid = pid;
    a->packet.devaddr = uint8_t((td->token >> 8) & 0x7f);
    a->packet.devep = uint8_t((td->token >> 15) & 0xf);
    a->packet.data = a->buffer;
    a->packet.len = max_len;
    a->packet.complete_cb = uhci_async_complete;
    a->packet.complete_opaque = s;

    int len;
    switch (pid) {
    case USB_TOKEN_OUT:
    case USB_TOKEN_SETUP:
        phys_mem_read(td->buffer, a->buffer, max_len);
        len = uhci_broadcast_packet(s, &a->packet);
        // A device that accepts the data is taken to have accepted all of it, so the descriptor
        // reports the full length.
        if (len >= 0)
            len = max_len;
        break;
    case USB_TOKEN_IN:
        len = uhci_broadcast_packet(s, &a->packet);
        break;
    default:
        // An unknown PID is a fault in the schedule: the controller reports a process error, which
        // raises the interrupt without any enable bit, and the frame ends.
        mem_free(a);
        s->status |= UHCI_STS_HCPERR;
        uhci_update_irq(s);
        return TD_FRAME_END;
    }

    // The list owns the packet from here on. The descriptor stays active in guest memory, and this
    // is what brings later walks back to it.
    if (len == USB_RET_ASYNC) {
        a->next = s->async_pending;
        s->async_pending = a;
        return TD_PENDING;
    }
    a->packet.len = len;
    int ret = uhci_complete_td(s, td, a, int_mask);
    mem_free(a);
    return ret;
}

// ---- the frame walk ----

struct QueueHeadSet {
    uint32_t addr[MAX_QUEUE_HEADS];
    int count = 0;
    // False when the head was seen already or the set is full: either ends the frame.
    bool insert(uint32_t a)
    {
        for (int i = 0; i < count; i++)
            if (addr[i] == a)
                return false;
        if (count == MAX_QUEUE_HEADS)
            return false;
        addr[count++] = a;
        return true;
    }
};

// Walks one frame's schedule from its frame list entry. A queue head leads down into its
// descriptors; completing one moves the queue on, and a skipped or pending one sends the walk
// across to the next queue. Changed descriptors and queue heads are stored back as the walk goes,
// while interrupt causes are only collected.
void uhci_process_frame(UhciState *s)
{
    s->in_frame = 1;
    // The frame number counts to 2047 but the list has 1024 entries, so each serves two frame
    // numbers: 0x401 uses entry 1, at byte offset 4.
    uint32_t link = uhci_read_u32(s->fl_base_addr + ((s->frnum & 0x3ff) << 2));
    uint32_t int_mask = 0;
    uint32_t curr_qh = 0;
    UhciQH qh{};
    QueueHeadSet visited;
    int frame_bytes = 0, pass_start_bytes = 0, passes = 1;

    for (int links = 0; links < FRAME_MAX_LINKS && !(link & LINK_TERMINATE); links++) {
        if (link & LINK_QH) {
            // Guest schedules loop on purpose (bandwidth reclamation): a head seen twice starts
            // another pass when the last one moved data and the frame has room, else ends it.
            if (!visited.insert(link & LINK_ADDR_MASK)) {
                // The byte limit is tested only when the schedule loops back, so a pass already
                // begun may go beyond it.
                if (frame_bytes == pass_start_bytes || frame_bytes >= FRAME_BYTES || passes == FRAME_MAX_PASSES)
                    break;
                passes++;
                pass_start_bytes = frame_bytes;
                links = 0;
                // The new pass starts with an empty set that holds just this head, otherwise the
                // next head would look like a repeat at once.
                visited.count = 0;
                visited.insert(link & LINK_ADDR_MASK);
            }
            uint32_t qh_addr = link & LINK_ADDR_MASK;
            qh = {uhci_read_u32(qh_addr), uhci_read_u32(qh_addr + 4)};
            // An empty queue is stepped over. With curr_qh at 0, a descriptor that follows is
            // treated as standing alone and no queue head is written for it.
            if (qh.el_link & LINK_TERMINATE) {
                curr_qh = 0;
                link = qh.link;
            } else {
                curr_qh = link;
                link = qh.el_link;
            }
            continue;
        }

        uint32_t td_addr = link & LINK_ADDR_MASK;
        UhciTD td = uhci_read_td(td_addr);
        uint32_t old_ctrl = td.ctrl;
        int ret = uhci_handle_td(s, td_addr, &td, &int_mask);
        // Stored only when changed, and before the result is acted on, so that a descriptor which
        // ends the frame still gets its status.
        if (old_ctrl != td.ctrl)
            phys_store_u32(td_addr + 4, td.ctrl);
        if (ret == TD_FRAME_END)
            break;
        if (ret == TD_SKIPPED || ret == TD_PENDING) {
            // Inside a queue the rest of that queue waits and the walk goes across; a descriptor
            // outside a queue just passes on to its own link.
            link = curr_qh ? qh.link : td.link;
            continue;
        }
        // Reads the length back from ACTLEN, so 63 counts as 64 bytes. An empty transfer counts as
        // 1, so that a pass made up of these still shows progress and can earn another.
        frame_bytes += std::max(int((td.ctrl + 1) & 0x7ff), 1);
        link = td.link;
        if (curr_qh) {
            qh.el_link = link;
            phys_store_u32((curr_qh & LINK_ADDR_MASK) + 4, qh.el_link);
            // With the depth flag the walk carries on down the same queue. Without it each queue
            // gets one transfer per visit, which shares the frame among them.
            if (!(qh.el_link & LINK_DEPTH)) {
                curr_qh = 0;
                link = qh.link;
            }
        }
    }
    s->pending_int_mask = int_mask;
    s->in_frame = 0;
}

// Called by the device when a pending transfer is finished. Walking the current frame again right
// away gives the guest the result, and starts the next transfer of that queue, without waiting for
// the next tick.
void uhci_async_complete(USBRequestPacket *packet, void *opaque)
{
    auto *s = static_cast<UhciState *>(opaque);
    auto *a = reinterpret_cast<UhciAsync *>(packet);
    a->done = 1;
    // A completion from inside the walk (a device answering within its own packet handler)
    // leaves the packet to the running walk or the next frame.
    if (!s->in_frame)
        uhci_process_frame(s);
}

void uhci_frame_timer(void *opaque)
{
    auto *s = static_cast<UhciState *>(opaque);
    // The run bit is looked at here, a tick after the guest cleared it at the latest. Returning
    // without rearming is what stops the frames.
    if (!(s->cmd & UHCI_CMD_RS)) {
        timer_cancel(s->frame_timer);
        s->status |= UHCI_STS_HCHALTED;
        return;
    }
    if (s->pending_int_mask) {
        s->status2 |= uint8_t(s->pending_int_mask);
        s->status |= UHCI_STS_USBINT;
        uhci_update_irq(s);
    }
    s->frnum = (s->frnum + 1) & 0x7ff;
    // Every packet ages before the walk and is renewed during it, so those at zero afterwards are
    // the ones the guest has stopped listing, such as after it unlinked a transfer.
    for (UhciAsync *a = s->async_pending; a; a = a->next)
        a->valid--;
    uhci_process_frame(s);
    for (UhciAsync **p = &s->async_pending; *p;) {
        UhciAsync *a = *p;
        if (a->valid > 0) {
            p = &a->next;
            continue;
        }
        *p = a->next;
        uhci_async_cancel(a);
    }
    // Timed from now rather than from the previous deadline, so a late tick delays the following
    // frames instead of causing a burst to catch up.
    timer_arm(s->frame_timer, clock_read(vm_clock) + FRAME_NS);
}

// ---- saved state ----

void uhci_pre_save(void *opaque) { uhci_async_cancel_all(static_cast<UhciState *>(opaque)); }

const StateField uhci_port_fields[] = {
    pcfield::u16("ctrl", offsetof(UhciPort, ctrl)),
    {},
};

const StateDescription vmstate_uhci_port = {
    .name = "uhci port", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = uhci_port_fields};

// The order of these entries is the order in the saved stream. Asynchronous packets have no entry:
// uhci_pre_save cancels them, and since their descriptors are still active in guest memory, the
// next walk submits them again.
const StateField uhci_fields[] = {
    pcfield::structs("dev", offsetof(UhciState, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    pcfield::scalar("num_ports_vmstate", offsetof(UhciState, num_ports_vmstate), 1, &vmstate_info_uint8_equal),
    pcfield::structs("ports", offsetof(UhciState, ports), sizeof(UhciPort), NB_PORTS, &vmstate_uhci_port),
    pcfield::u16("cmd", offsetof(UhciState, cmd)),
    pcfield::u16("status", offsetof(UhciState, status)),
    pcfield::u16("intr", offsetof(UhciState, intr)),
    pcfield::u16("frnum", offsetof(UhciState, frnum)),
    pcfield::u32("fl_base_addr", offsetof(UhciState, fl_base_addr)),
    pcfield::u8("sof_timing", offsetof(UhciState, sof_timing)),
    pcfield::u8("status2", offsetof(UhciState, status2)),
    pcfield::timer("frame_timer", offsetof(UhciState, frame_timer)),
    {},
};

const StateDescription vmstate_uhci = {
    .name = "uhci", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .pre_save = uhci_pre_save, .fields = uhci_fields};

// ---- the PCI functions ----

int uhci_init_common(PCIDevice *dev, uint16_t device_id)
{
    UhciState *s = uhci_from_pci(dev);
    uint8_t *cfg = dev->config;
    pci_set_word(cfg + PCI_VENDOR_ID, 0x8086);
    pci_set_word(cfg + PCI_DEVICE_ID, device_id);
    cfg[PCI_REVISION_ID] = 0x01;
    cfg[PCI_CLASS_PROG] = 0x00;
    pci_set_word(cfg + PCI_CLASS_DEVICE, 0x0c03);   // serial bus, USB
    cfg[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    // Pins count from 1 here but from 0 in intx, so this 4 matches the intx[3] driven by
    // uhci_update_irq.
    cfg[PCI_INTERRUPT_PIN] = 4;                      // INTD
    cfg[0x60] = 0x10;                                // USB release 1.0

    usb_bus_new(&s->bus, &dev->odev);
    for (int i = 0; i < NB_PORTS; i++)
        usb_register_port(&s->bus, &s->ports[i].port, s, i, uhci_port_attach);
    // Only allocated; nothing runs until the guest sets RS.
    s->frame_timer = timer_alloc(vm_clock, uhci_frame_timer, s);
    // Must be set before a state is loaded, because the saved port count is compared with it.
    s->num_ports_vmstate = NB_PORTS;
    reset_handler_add(uhci_reset, s);
    // The 32 bytes of I/O space match the 0x1f mask in the register handlers.
    pci_declare_bar(dev, 4, 32, PCI_BAR_SPACE_IO, uhci_map);
    return 0;
}

int uhci_piix3_init(PCIDevice *dev) { return uhci_init_common(dev, 0x7020); }
int uhci_piix4_init(PCIDevice *dev) { return uhci_init_common(dev, 0x7112); }

// Packets are cancelled while the bus and its devices still exist, and the timer is stopped before
// it is released, so no frame can run on a state that is being taken down.
int uhci_exit(PCIDevice *dev)
{
    UhciState *s = uhci_from_pci(dev);
    uhci_async_cancel_all(s);
    reset_handler_remove(uhci_reset, s);
    timer_cancel(s->frame_timer);
    timer_release(s->frame_timer);
    s->frame_timer = nullptr;
    usb_bus_release(&s->bus);
    return 0;
}

// The two kinds share the state layout and the saved format and differ only in name and PCI device
// ID.
PCIDeviceKind uhci_kinds[] = {
    {.odev = {.name = "piix3-usb-uhci", .size = sizeof(UhciState), .vmsd = &vmstate_uhci},
     .pci_init = uhci_piix3_init, .pci_exit = uhci_exit},
    {.odev = {.name = "piix4-usb-uhci", .size = sizeof(UhciState), .vmsd = &vmstate_uhci},
     .pci_init = uhci_piix4_init, .pci_exit = uhci_exit},
    {},
};

void uhci_register() { pci_register_kinds(uhci_kinds); }

// Runs before main and only queues the registration, which takes place when the device modules are
// initialised.
__attribute__((constructor)) void uhci_module() { module_init_add(uhci_register, MODULE_INIT_DEVICE); }

}  // namespace

void usb_uhci_piix3_create(PCIBusState *bus, int devfn) { pci_new_device_init(bus, devfn, "piix3-usb-uhci"); }

void usb_uhci_piix4_create(PCIBusState *bus, int devfn) { pci_new_device_init(bus, devfn, "piix4-usb-uhci"); }
