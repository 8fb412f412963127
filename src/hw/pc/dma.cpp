// The two 8237A DMA controllers: channel, control and page ports, running the channels' transfer
// handlers, the copy operations at a channel's address, reset and saved state.
#include "hw/pc/dma.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/run-state.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

// Holds the two controllers' registers and moves no data itself: guest port accesses and the
// devices' request calls change masks and request bits, then call isa_dma_run. That function hands
// each unmasked, requested channel to its device's handler, which calls back into the copy
// functions here with a position and returns the new one. The port callbacks get their controller
// as the opaque pointer, while the device-side functions go through isa_dma, so isa_dma_create
// must come before them. Runs do not nest, and a pass that called a handler schedules another from
// a bottom half.
IsaDmaState *isa_dma;

namespace {

// Command bits that make write_cont refuse the write; zero and 0x04 alone get through.
constexpr uint8_t DMA_CMD_MEMORY_TO_MEMORY_AND_OTHERS = uint8_t(~0x04);  // all but bit 2 (controller disable)
constexpr uint8_t DMA_MODE_DECREMENT = 0x20;

// Channels 0-3 fall on controller 0 and 4-7 on controller 1: channel 6 gives regs[2] of controller
// 1. Dereferences isa_dma, so the controllers must exist.
DmaChannel *channel_of(int nchan) { return &isa_dma->controllers[(nchan >> 2) & 1].regs[nchan & 3]; }

// Returning dma_pos unchanged means no progress, so the guest sees a transfer that never advances.
// The cast holds only because controller_init passes the channel itself as opaque.
int default_handler(void *opaque, int nchan, int dma_pos, int dma_len)
{
    auto *r = static_cast<DmaChannel *>(opaque);
    if (!r->unregistered_reported) {
        r->unregistered_reported = 1;
        fprintf(stderr, "dma: unregistered DMA channel used nchan=%d dma_pos=%d dma_len=%d\n", nchan, dma_pos,
                dma_len);
    }
    return dma_pos;
}

// The byte pointer's current value; every channel-port access toggles it.
int take_flip_flop(DmaController *d)
{
    // One pointer serves the address and count ports of all four channels, for reads and writes
    // alike, so an odd number of accesses leaves the next one on the high byte. A write to control
    // register 0x0c puts it back to the low byte.
    int ff = d->flip_flop;
    d->flip_flop = uint8_t(!ff);
    return ff;
}

// Restarts the channel at its programmed base with position 0. The address is kept in bytes, so
// base 0x1234 becomes 0x2468 on controller 1.
void init_chan(DmaController *d, int ichan)
{
    DmaChannel *r = &d->regs[ichan];
    r->now[DMA_ADDR] = int32_t(uint32_t(r->base[DMA_ADDR]) << d->dshift);
    r->now[DMA_COUNT] = 0;
}

// Undoes the port spacing, which is 1 on controller 0 and 2 on controller 1: port 0xc6 gives 3
// (channel 1's count) and port 0xd4 gives 0x0a. Offsets 0-7 are channel registers, 8-15 control
// registers.
int chan_offset(DmaController *d, uint32_t port)
{
    uint32_t base = d->dshift ? 0xc0 : 0x00;
    return int(((port - base) >> d->dshift) & 0x0f);
}

void write_chan(void *opaque, uint32_t port, uint32_t data)
{
    auto *d = static_cast<DmaController *>(opaque);
    int i = chan_offset(d, port);
    int ichan = (i >> 1) & 3, reg = i & 1;
    DmaChannel *r = &d->regs[ichan];
    if (take_flip_flop(d)) {
        r->base[reg] = uint16_t((r->base[reg] & 0x00ff) | ((data << 8) & 0xff00));
        // Only the high byte completes a value. Completing either register, address or count, also
        // sets the position back to 0.
        init_chan(d, ichan);
    } else {
        r->base[reg] = uint16_t((r->base[reg] & 0xff00) | (data & 0xff));
    }
}

// The count reads as what is left, in the controller's own units. On controller 1 with base count
// 0x1ff and position 0x100, 0x3fe - 0x100 = 0x2fe, which reads as 0x7f and then 0x01, that is
// 0x17f words. A finished transfer has gone one unit past the count and reads as 0xffff.
uint32_t read_chan(void *opaque, uint32_t port)
{
    auto *d = static_cast<DmaController *>(opaque);
    int i = chan_offset(d, port);
    DmaChannel *r = &d->regs[(i >> 1) & 3];
    int ff = take_flip_flop(d);
    int32_t val;
    if (i & 1)
        val = int32_t(uint32_t(r->base[DMA_COUNT]) << d->dshift) - r->now[DMA_COUNT];
    else if (r->mode & DMA_MODE_DECREMENT)
        val = r->now[DMA_ADDR] - r->now[DMA_COUNT];
    else
        val = r->now[DMA_ADDR] + r->now[DMA_COUNT];
    return (uint32_t(val) >> (d->dshift + (ff << 3))) & 0xff;
}

// Serves both machine reset and the guest's write to register 0x0d. All channels end up masked and
// raised requests are dropped, while addresses, counts, modes, pages and handlers stay.
void controller_reset(void *opaque)
{
    auto *d = static_cast<DmaController *>(opaque);
    d->flip_flop = 0;
    d->mask = 0xff;
    d->status = 0;
    d->command = 0;
}

void write_cont(void *opaque, uint32_t port, uint32_t data)
{
    auto *d = static_cast<DmaController *>(opaque);
    int ichan = int(data & 3);
    switch (chan_offset(d, port)) {
    case 0x08:
        if (data && (data & DMA_CMD_MEMORY_TO_MEMORY_AND_OTHERS)) {
            if (!d->command_reported) {
                d->command_reported = 1;
                fprintf(stderr, "dma: command %#x not supported\n", data);
            }
            // The whole write is dropped, so the command register keeps its earlier value.
            return;
        }
        d->command = uint8_t(data);
        break;
    case 0x09:
        if (data & 4)
            d->status |= uint8_t(1 << (ichan + 4));
        else
            d->status &= uint8_t(~(1 << (ichan + 4)));
        // Setting or clearing a software request also clears the channel's terminal-count bit.
        d->status &= uint8_t(~(1 << ichan));
        isa_dma_run();
        break;
    case 0x0a:
        if (data & 4)
            d->mask |= uint8_t(1 << ichan);
        else
            d->mask &= uint8_t(~(1 << ichan));
        // Unmasking may make a channel with a waiting request eligible, so the channels are run at
        // once.
        isa_dma_run();
        break;
    case 0x0b:
        d->regs[ichan].mode = uint8_t(data);
        break;
    case 0x0c:
        d->flip_flop = 0;
        break;
    case 0x0d:
        controller_reset(d);
        break;
    case 0x0e:
        d->mask = 0;
        isa_dma_run();
        break;
    case 0x0f:
        d->mask = uint8_t(data);
        isa_dma_run();
        break;
    default:
        break;
    }
}

uint32_t read_cont(void *opaque, uint32_t port)
{
    auto *d = static_cast<DmaController *>(opaque);
    switch (chan_offset(d, port)) {
    case 0x08: {
        uint32_t val = d->status;
        d->status &= 0xf0;  // reading clears the terminal-count bits
        return val;
    }
    case 0x0f:
        return d->mask;
    default:
        return 0;
    }
}

// Page ports: the low three bits of the port pick the channel.
constexpr int PAGE_PORT_CHANNEL[8] = {-1, 2, 3, 1, -1, -1, -1, 0};

template <bool High> void write_page(void *opaque, uint32_t port, uint32_t data)
{
    auto *d = static_cast<DmaController *>(opaque);
    int ichan = PAGE_PORT_CHANNEL[port & 7];
    // Keeps the -1 entries of the table from being used as an index into regs.
    if (ichan < 0) {
        fprintf(stderr, "dma: invalid channel %#x %#x\n", port, data);
        return;
    }
    (High ? d->regs[ichan].pageh : d->regs[ichan].page) = uint8_t(data);
}

template <bool High> uint32_t read_page(void *opaque, uint32_t port)
{
    auto *d = static_cast<DmaController *>(opaque);
    int ichan = PAGE_PORT_CHANNEL[port & 7];
    if (ichan < 0) {
        fprintf(stderr, "dma: invalid channel read %#x\n", port);
        return 0;
    }
    return High ? d->regs[ichan].pageh : d->regs[ichan].page;
}

void run_bh(void *) { isa_dma_run(); }

// The shift is part of the stream but fixed by the controller's wiring: a stream that gives
// another one is refused, and the controller keeps its own.
int dma_post_load(void *opaque, int)
{
    auto *d = static_cast<DmaController *>(opaque);
    int32_t wired = isa_dma && d == &isa_dma->controllers[1] ? 1 : 0;
    if (d->dshift != wired) {
        d->dshift = wired;
        return -EINVAL;
    }
    isa_dma_run();
    return 0;
}

using namespace pcfield;

// Handler and opaque pointers are not listed, so loading a state keeps those installed in the
// running process.
const StateField dma_regs_fields[] = {
    array("now", offsetof(DmaChannel, now), 4, 2, &vmstate_info_int32),
    array("base", offsetof(DmaChannel, base), 2, 2, &vmstate_info_uint16),
    u8("mode", offsetof(DmaChannel, mode)),
    u8("page", offsetof(DmaChannel, page)),
    u8("pageh", offsetof(DmaChannel, pageh)),
    u8("dack", offsetof(DmaChannel, dack)),
    u8("eop", offsetof(DmaChannel, eop)),
    {},
};

const StateDescription vmstate_dma_regs = {
    .name = "dma_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .fields = dma_regs_fields,
};

const StateField dma_fields[] = {
    u8("command", offsetof(DmaController, command)),
    u8("mask", offsetof(DmaController, mask)),
    u8("flip_flop", offsetof(DmaController, flip_flop)),
    i32("dshift", offsetof(DmaController, dshift)),
    structs("regs", offsetof(DmaController, regs), sizeof(DmaChannel), 4, &vmstate_dma_regs),
    {},
};

const StateDescription vmstate_dma = {
    .name = "dma",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .post_load = dma_post_load,
    .fields = dma_fields,
};

void controller_init(DmaController *d, uint32_t base, int dshift, int page_base, int pageh_base)
{
    d->dshift = dshift;
    for (uint32_t i = 0; i < 8; i++) {
        register_ioport_write(base + (i << dshift), 1, 1, write_chan, d);
        register_ioport_read(base + (i << dshift), 1, 1, read_chan, d);
    }
    static constexpr uint32_t page_ports[] = {1, 2, 3, 7};
    for (uint32_t p : page_ports) {
        register_ioport_write(uint32_t(page_base) + p, 1, 1, write_page<false>, d);
        register_ioport_read(uint32_t(page_base) + p, 1, 1, read_page<false>, d);
        // A negative pageh_base means no high page ports; pageh then stays 0 from the zeroed
        // allocation unless a loaded state sets it.
        if (pageh_base >= 0) {
            register_ioport_write(uint32_t(pageh_base) + p, 1, 1, write_page<true>, d);
            register_ioport_read(uint32_t(pageh_base) + p, 1, 1, read_page<true>, d);
        }
    }
    for (uint32_t i = 0; i < 8; i++) {
        register_ioport_write(base + ((i + 8) << dshift), 1, 1, write_cont, d);
        register_ioport_read(base + ((i + 8) << dshift), 1, 1, read_cont, d);
    }
    reset_handler_add(controller_reset, d);
    controller_reset(d);
    // The default handler needs its own channel as opaque, so the two fields are set as a pair.
    for (DmaChannel &r : d->regs) {
        r.transfer_handler = default_handler;
        r.opaque = &r;
    }
}

// Guest address of the block a copy of len bytes at pos covers, and whether it runs downwards.
uint64_t copy_start(int nchan, int pos, int len, bool *reverse)
{
    DmaChannel *r = channel_of(nchan);
    // The top bit of pageh is dropped, keeping the page part below 2 GB. With pageh 0x01, page
    // 0x23 and address 0x4000 the base is 0x01234000; pos 0x10 and len 0x20 start at 0x01234010
    // going up, or at 0x01233fd0 going down.
    uint32_t addr = (uint32_t(r->pageh & 0x7f) << 24) | (uint32_t(r->page) << 16) | uint32_t(r->now[DMA_ADDR]);
    *reverse = r->mode & DMA_MODE_DECREMENT;
    return *reverse ? uint32_t(addr - uint32_t(pos) - uint32_t(len)) : uint32_t(addr + uint32_t(pos));
}

}  // namespace

void isa_dma_run()
{
    IsaDmaState *s = isa_dma;
    if (!s || s->running)
        return;
    // Handlers may raise or drop requests, which calls back in here and returns at once. Masks and
    // requests are read afresh for each channel, so such a change is seen in this pass by later
    // channels and by earlier ones in the scheduled pass.
    s->running = 1;
    bool ran = false;
    for (int c = 0; c < 2; c++) {
        DmaController &d = s->controllers[c];
        for (int ichan = 0; ichan < 4; ichan++) {
            int mask = 1 << ichan;
            // Requests sit four bits above the mask bits: channel 2 of a controller is mask bit
            // 0x04 and status bit 0x40.
            if ((d.mask & mask) || !(d.status & (mask << 4)))
                continue;
            DmaChannel *r = &d.regs[ichan];
            // The count register holds one less than the number of units: 0x1ff means 512 bytes on
            // controller 0 and 1024 on controller 1.
            int size = (r->base[DMA_COUNT] + 1) << d.dshift;
            r->now[DMA_COUNT] = r->transfer_handler(r->opaque, c * 4 + ichan, r->now[DMA_COUNT], size);
            ran = true;
        }
    }
    s->running = 0;
    // A device whose request stays raised is called again on a later main-loop pass.
    if (ran)
        bh_schedule_idle(s->bh);
}

void isa_dma_create(int high_page_enable)
{
    auto *s = mem_new_zeroed<IsaDmaState>();
    isa_dma = s;
    controller_init(&s->controllers[0], 0x00, 0, 0x80, high_page_enable ? 0x480 : -1);
    controller_init(&s->controllers[1], 0xc0, 1, 0x88, high_page_enable ? 0x488 : -1);
    // Both controllers share one description, and the instance numbers 0 and 1 tell them apart.
    vmstate_register_description(0, &vmstate_dma, &s->controllers[0]);
    vmstate_register_description(1, &vmstate_dma, &s->controllers[1]);
    // Can come last because both controllers start masked with no requests, so no run reaches the
    // scheduling before this.
    s->bh = bh_new(run_bh, s);
}

void isa_dma_set_channel_handler(int nchan, IsaDmaTransferHandler handler, void *opaque)
{
    DmaChannel *r = channel_of(nchan);
    r->transfer_handler = handler;
    r->opaque = opaque;
}

int isa_dma_channel_mode(int nchan)
{
    return channel_of(nchan)->mode;
}

// The handler may be called before this returns, so the device must have its transfer state ready
// first. The request stays up until it is released, cleared through the request register, or
// dropped by a controller reset.
void isa_dma_hold_dreq(int nchan)
{
    isa_dma->controllers[(nchan >> 2) & 1].status |= uint8_t(1 << ((nchan & 3) + 4));
    isa_dma_run();
}

void isa_dma_release_dreq(int nchan)
{
    isa_dma->controllers[(nchan >> 2) & 1].status &= uint8_t(~(1 << ((nchan & 3) + 4)));
    isa_dma_run();
}

// Does not move the channel on: the position changes only through what the handler returns. A zero
// or negative length copies nothing and gives 0.
int isa_dma_read_guest(int nchan, void *buf, int pos, int len)
{
    if (len <= 0)
        return len < 0 ? 0 : len;
    bool reverse;
    uint64_t start = copy_start(nchan, pos, len, &reverse);
    auto *p = static_cast<uint8_t *>(buf);
    phys_mem_rw(start, p, len, 0);
    // Guest memory was read upwards from the block's lowest address, but the device expects the
    // byte at the top first, so the buffer is turned round in place.
    if (reverse)
        for (int i = 0, j = len - 1; i < j; i++, j--)
            std::swap(p[i], p[j]);
    return len;
}

int isa_dma_write_guest(int nchan, const void *buf, int pos, int len)
{
    if (len <= 0)
        return len < 0 ? 0 : len;
    bool reverse;
    uint64_t start = copy_start(nchan, pos, len, &reverse);
    const auto *p = static_cast<const uint8_t *>(buf);
    if (!reverse) {
        phys_mem_rw(start, const_cast<uint8_t *>(p), len, 1);
        return len;
    }
    // The caller's buffer is const, so the reversal is done on a copy.
    std::vector<uint8_t> flipped(p, p + len);
    for (int i = 0, j = len - 1; i < j; i++, j--)
        std::swap(flipped[i], flipped[j]);
    phys_mem_rw(start, flipped.data(), len, 1);
    return len;
}

void isa_dma_kick_cpu()
{
    if (cpu_current)
        cpu_request_exit(cpu_current);
}
