// "lsi53c895a": the LSI53C895A PCI SCSI adapter. The register file in I/O and memory space,
// script RAM, the interrupt logic, the SCSI side of each bus phase, disconnection with a queue of
// commands and their reselection, the soft reset and the "lsiscsi" saved state.
#include "hw/scsi/lsi53c895a.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/module.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

namespace {

// The bus is embedded in the adapter, so its qdev parent leads back to the LSIState.
// lsi_command_complete depends on this because the SCSI layer hands it only the bus.
LSIState *lsi_of_bus(SCSIBus *bus) { return odev_outer<LSIState>(bus->qbus.parent); }

// Puts the register file back to its starting values. It runs at init and when the driver sets bit
// 0x40 of register 0x14. The script RAM, the command queue and the connected command are not
// touched here.
void lsi_soft_reset(LSIState *s)
{
    // A pass that is already scheduled would otherwise carry on the script after its registers
    // were cleared.
    if (s->script_bh)
        bh_cancel(s->script_bh);
    s->move_done = 0;
    s->carry = 0;
    s->waiting = 0;
    s->dsa = s->temp = s->dnad = s->dbc = 0;
    memset(s->scratch, 0, sizeof(s->scratch));
    s->istat0 = s->istat1 = s->dcmd = s->dstat = s->dien = 0;
    s->sist0 = s->sist1 = s->sien0 = s->sien1 = 0;
    s->mbox0 = s->mbox1 = s->dfifo = 0;
    s->ctest2 = s->ctest3 = s->ctest4 = s->ctest5 = 0;
    s->ccntl0 = s->ccntl1 = 0;
    s->dsp = s->dsps = 0;
    s->dmode = s->dcntl = 0;
    s->scntl0 = 0xc0;
    s->scntl1 = s->scntl2 = s->scntl3 = 0;
    s->sstat0 = s->sstat1 = 0;
    // Bits 0x60 are clear here, so lsi_irq_on_rsl stays false until the driver writes this
    // register as well as sien0.
    s->scid = 7;
    s->sxfer = s->socl = 0;
    s->stest1 = s->stest2 = s->stest3 = 0;
    s->sidl = s->stime0 = 0;
    // 0x80 is 1 << 7, the bit for the id 7 that scid has just been given.
    s->respid0 = 0x80;
    s->respid1 = 0;
    s->mmrs = s->mmws = s->sfs = s->drs = s->sbms = s->dbms = s->dnad64 = 0;
    s->pmjad1 = s->pmjad2 = s->rbc = s->ua = s->ia = s->sbc = s->csbc = 0;
    s->sbr = 0;
}

// Appends one byte to the MESSAGE IN bytes that lsi_do_msgin later hands to the script. With
// LSI_MSG_MAX bytes already stored, the new byte is dropped and the earlier ones stay.
void lsi_add_msg_byte(LSIState *s, uint8_t data)
{
    if (s->msg_len >= LSI_MSG_MAX) {
        fprintf(stderr, "lsi_scsi: error: MSG IN data too long\n");
        return;
    }
    s->msg[s->msg_len++] = data;
}

// Continues a run that waited for the target, unless the data move that started the wait is
// still on the stack.
void lsi_resume_script(LSIState *s)
{
    // For the value 2 only the flag is cleared: the move further up the call stack carries on by
    // itself, and lsi_execute_script is not entered a second time from inside itself. Any other
    // value means the run has returned and must be started again here.
    if (s->waiting != 2) {
        s->waiting = 0;
        lsi_execute_script(s);
    } else {
        s->waiting = 0;
    }
}

// Handles a target that leaves the data phase before the move is finished. The script either jumps
// to a handler address or stops with a phase mismatch interrupt; in both cases the new phase is
// set last.
void lsi_bad_phase(LSIState *s, int out, int new_phase)
{
    if (s->ccntl0 & LSI_CCNTL0_ENPMJ) {
        // The condition groups as (PMJCTL or out) ? pmjad1 : pmjad2. With PMJCTL clear, a data-out
        // move jumps to pmjad1 and a data-in move to pmjad2; with it set, both go to pmjad1.
        s->dsp = (s->ccntl0 & LSI_CCNTL0_PMJCTL) || out ? s->pmjad1 : s->pmjad2;
    } else {
        lsi_script_scsi_interrupt(s, LSI_SIST0_MA, 0);
        lsi_stop_script(s);
    }
    lsi_set_phase(s, new_phase);
}

// Moves the connected command to the end of the queue, so lsi_first_pending later finds the oldest
// one first. The caller must have a command in s->current.
void lsi_queue_command(LSIState *s)
{
    LSIRequest *p = s->current;
    p->next = nullptr;
    LSIRequest **tail = &s->queue;
    while (*tail)
        tail = &(*tail)->next;
    *tail = p;
    // The bus side is free again: lsi_do_command and lsi_reselect both refuse to work while a
    // command is current.
    s->current = nullptr;
    // Zero means that the target has announced nothing yet, so the reselection code passes over
    // this entry until lsi_queue_tag stores a count.
    p->pending = 0;
    p->out = (s->sstat1 & PHASE_MASK) == PHASE_DO;
}

// Forgets the queued command of a tag on a target: the target cancels it when the tag comes again.
void lsi_queue_drop(LSIState *s, SCSIDevice *dev, uint32_t tag)
{
    // q points at the link that leads to the entry, so removing the head needs no special case.
    // After a removal q stays where it is, which lets two matching entries in a row both be
    // dropped.
    for (LSIRequest **q = &s->queue; *q;) {
        LSIRequest *p = *q;
        if (p->dev == dev && p->tag == tag) {
            *q = p->next;
            mem_free(p);
        } else {
            q = &p->next;
        }
    }
}

// Connects a queued command again, as if its target had reselected the adapter: it leaves the
// queue, becomes current, and the identify and tag bytes are prepared for the script. If another
// command is connected nothing changes and p keeps its pending count for a later try.
void lsi_reselect(LSIState *s, LSIRequest *p)
{
    // Only one command is connected at a time: the others wait in the queue.
    if (s->current)
        return;
    for (LSIRequest **q = &s->queue; *q; q = &(*q)->next) {
        if (*q == p) {
            *q = p->next;
            break;
        }
    }
    p->next = nullptr;
    s->current = p;
    // Bits 8 to 11 of a tag hold the target id and the low byte holds the tag number the driver
    // sent. A tag ending in 0x0305 gives id 3, so ssid becomes 0x83 and the tag message below
    // carries 0x05.
    uint32_t id = (p->tag >> 8) & 0xf;
    s->ssid = uint8_t(id | 0x80);
    if (!s->dcntl)
        s->sfbr = uint8_t(1 << (id & 7));
    s->scntl1 |= LSI_SCNTL1_CON;
    lsi_set_phase(s, PHASE_MI);
    // lsi_do_msgin uses this once the script has read the whole message: 2 moves on to data out, 3
    // to data in.
    s->msg_action = p->out ? 2 : 3;
    // The count announced while the command was queued becomes the amount the next data move may
    // transfer.
    p->dma_len = p->pending;
    lsi_add_msg_byte(s, 0x80);
    // Only a command that was sent with a tag message gets one back; an untagged one is announced
    // by the identify byte alone.
    if (p->tag & LSI_TAG_VALID) {
        lsi_add_msg_byte(s, 0x20);
        lsi_add_msg_byte(s, uint8_t(p->tag));
    }
    // Raised last, because it ends in lsi_update_irq, which looks for pending commands itself. By
    // now CON is set and this command has left the queue, so it cannot be picked a second time.
    if (lsi_irq_on_rsl(s))
        lsi_script_scsi_interrupt(s, LSI_SIST0_RSL, 0);
}

// A target can be unplugged while the adapter still names it: only a device in a bus slot is
// used (the pointer is compared, never followed, before that).
bool lsi_target_present(LSIState *s, const SCSIDevice *dev)
{
    for (const SCSIDevice *d : s->bus.devs)
        if (d && d == dev)
            return true;
    return false;
}

// Returns the oldest queued command whose target has announced data, or null. Entries with a
// pending count of zero are still waiting for their target.
LSIRequest *lsi_first_pending(LSIState *s)
{
    for (LSIRequest *p = s->queue; p; p = p->next)
        if (p->pending)
            return p;
    return nullptr;
}

// A target announced data for a queued (disconnected) command. True when it stays queued.
bool lsi_queue_tag(LSIState *s, uint32_t tag, uint32_t arg)
{
    for (LSIRequest *p = s->queue; p; p = p->next) {
        if (p->tag != tag)
            continue;
        // The new count replaces the old one; the two are not added.
        if (p->pending)
            fprintf(stderr, "lsi_scsi: error: Multiple IO pending for tag %d\n", tag);
        p->pending = arg;
        // Reselect at once only if no command is connected and the driver can take it: either the
        // script is waiting for a reselection, or reselection interrupts are on, the bus is free
        // and no earlier interrupt is still reported in istat0.
        if (!s->current && (s->waiting == 1 || (lsi_irq_on_rsl(s) && !(s->scntl1 & LSI_SCNTL1_CON) &&
                                                !(s->istat0 & (LSI_ISTAT0_SIP | LSI_ISTAT0_DIP))))) {
            lsi_reselect(s, p);
            // False tells lsi_command_complete that the command is now s->current and that it can
            // go on with the data.
            return false;
        }
        // The count stays in pending, and lsi_wait_reselect or lsi_update_irq picks the command up
        // later.
        return true;
    }
    fprintf(stderr, "lsi_scsi: error: IO with unknown tag %d\n", tag);
    // An unknown tag also answers true, so the caller drops the event instead of using s->current,
    // which may be null.
    return true;
}

// Called by the targets through the bus, either with SCSI_REASON_DONE and a status in arg, or with
// the number of bytes that are ready to move. It can run inside lsi_do_command or lsi_do_dma, when
// the target answers at once, or later while the script waits.
void lsi_command_complete(SCSIBus *bus, int reason, uint32_t tag, uint32_t arg)
{
    LSIState *s = lsi_of_bus(bus);
    // Read before the phase is changed below, since lsi_bad_phase and lsi_do_dma need the
    // direction of the interrupted move.
    int out = (s->sstat1 & PHASE_MASK) == PHASE_DO;
    if (reason == SCSI_REASON_DONE) {
        // Kept until the script reaches the status phase, where lsi_do_status writes its low byte
        // to memory.
        s->sense = int32_t(arg);
        s->command_complete = 2;
        // The script is still waiting in a move with bytes left. If it asked for 512 bytes and the
        // target ended after 36, dbc is 476 and the mismatch must be reported so that the driver
        // sees the short count.
        if (s->waiting && s->dbc != 0)
            lsi_bad_phase(s, out, PHASE_ST);  // a short transfer
        else
            lsi_set_phase(s, PHASE_ST);
        // A queued command that its target ends on its own leaves the queue too.
        LSIRequest *done = s->current && s->current->tag == tag ? s->current : nullptr;
        if (done) {
            // Cleared before the script resumes, because the script may send its next command
            // straight away and lsi_do_command rejects one while another is current.
            s->current = nullptr;
        } else {
            for (LSIRequest **q = &s->queue; *q; q = &(*q)->next) {
                if ((*q)->tag == tag) {
                    done = *q;
                    *q = done->next;
                    break;
                }
            }
        }
        mem_free(done);
        lsi_resume_script(s);
        return;
    }
    // The data belongs to a command that is not connected, or the script waits for a reselection.
    // The test for a null current comes before its tag is read.
    if (s->waiting == 1 || !s->current || tag != s->current->tag ||
        (lsi_irq_on_rsl(s) && !(s->scntl1 & LSI_SCNTL1_CON))) {
        if (lsi_queue_tag(s, tag, arg))
            return;
    }
    // Either the connected command matched the tag, or lsi_queue_tag has just reselected the
    // matching one.
    s->current->dma_len = arg;
    // Tells lsi_do_command that the target answered inside its own call, so it must not
    // disconnect.
    s->command_complete = 1;
    // With no wait in progress, the script fetches the data when it reaches its next data move.
    if (!s->waiting)
        return;
    // A script waiting for reselection, or a move with nothing left to transfer, just runs on.
    // Otherwise the suspended move continues with the new data.
    if (s->waiting == 1 || s->dbc == 0)
        lsi_resume_script(s);
    else
        lsi_do_dma(s, out);
}

// Takes the next MESSAGE OUT byte from guest memory and moves dnad and dbc along, so the registers
// show how far the message has been read.
uint8_t lsi_get_msgbyte(LSIState *s)
{
    // A message cut short by the count reads as zero instead of running the count below zero.
    if (!s->dbc)
        return 0;
    uint8_t data = uint8_t(phys_load_u8(s->dnad));
    s->dnad++;
    s->dbc--;
    return data;
}

void lsi_skip_msgbytes(LSIState *s, uint32_t n)
{
    // Both counters are unsigned. Skipping 2 bytes with dbc at 1 skips one and leaves 0, where a
    // plain subtraction would wrap to 0xffffffff.
    n = std::min(n, s->dbc);
    s->dnad += n;
    s->dbc -= n;
}

// ---- register file ----

// The 32-bit register holding the byte at offset (byte index in *shift), or null.
uint32_t *lsi_reg32(LSIState *s, int offset, int *shift)
{
    *shift = (offset & 3) * 8;
    // Offset 0x2e gives base 0x2c and shift 16, which is the third byte of dsp.
    int base = offset & ~3;
    // This range covers scratch[1] to scratch[17], so 0x60 is scratch[2]. scratch[0] sits apart at
    // 0x34.
    if (base >= 0x5c && base <= 0x9c)
        return &s->scratch[1 + (base - 0x5c) / 4];
    switch (base) {
    case 0x10: return &s->dsa;
    case 0x1c: return &s->temp;
    case 0x28: return &s->dnad;
    case 0x2c: return &s->dsp;
    case 0x30: return &s->dsps;
    case 0x34: return &s->scratch[0];
    case 0xa0: return &s->mmrs;
    case 0xa4: return &s->mmws;
    case 0xa8: return &s->sfs;
    case 0xac: return &s->drs;
    case 0xb0: return &s->sbms;
    case 0xb4: return &s->dbms;
    case 0xb8: return &s->dnad64;
    case 0xc0: return &s->pmjad1;
    case 0xc4: return &s->pmjad2;
    case 0xc8: return &s->rbc;
    case 0xcc: return &s->ua;
    case 0xd4: return &s->ia;
    case 0xd8: return &s->sbc;
    case 0xdc: return &s->csbc;
    // Null lets the byte handlers report the access: a read then returns 0 and a write is dropped.
    default: return nullptr;
    }
}

void lsi_unhandled_write(int offset, uint8_t val)
{
    fprintf(stderr, "lsi_scsi: error: Unhandled writeb 0x%x = 0x%x\n", offset, val);
}

// ---- guest access: I/O ports, the memory window and script RAM ----

uint32_t lsi_io_readb(void *opaque, uint32_t port)
{
    auto *s = static_cast<LSIState *>(opaque);
    // Only the low byte selects a register. In the 0x400-byte memory window the register file
    // therefore repeats every 256 bytes, and offset 0x104 reaches the same register as 0x04.
    return lsi_reg_readb(s, int(port & 0xff));
}
uint32_t lsi_io_readw(void *opaque, uint32_t port)
{
    // Wide reads are made of byte reads, each with its own side effects: a word read at 0x42
    // returns and clears both sist0 and sist1.
    return lsi_io_readb(opaque, port) | lsi_io_readb(opaque, port + 1) << 8;
}
uint32_t lsi_io_readl(void *opaque, uint32_t port)
{
    return lsi_io_readw(opaque, port) | lsi_io_readw(opaque, port + 2) << 16;
}
void lsi_io_writeb(void *opaque, uint32_t port, uint32_t val)
{
    lsi_reg_writeb(static_cast<LSIState *>(opaque), int(port & 0xff), uint8_t(val));
}
void lsi_io_writew(void *opaque, uint32_t port, uint32_t val)
{
    // The low byte is written first, and the order matters for registers that act on their last
    // byte.
    lsi_io_writeb(opaque, port, val & 0xff);
    lsi_io_writeb(opaque, port + 1, val >> 8);
}
void lsi_io_writel(void *opaque, uint32_t port, uint32_t val)
{
    // A 32-bit write to dsp at 0x2c reaches 0x2f last. That byte can start the script, and by then
    // the three lower bytes are in place.
    lsi_io_writew(opaque, port, val & 0xffff);
    lsi_io_writew(opaque, port + 2, val >> 16);
}

// The memory window uses the same handlers as the I/O ports, so both views share all register side
// effects.
uint32_t lsi_mmio_readb(void *opaque, uint64_t addr) { return lsi_io_readb(opaque, uint32_t(addr)); }
uint32_t lsi_mmio_readw(void *opaque, uint64_t addr) { return lsi_io_readw(opaque, uint32_t(addr)); }
uint32_t lsi_mmio_readl(void *opaque, uint64_t addr) { return lsi_io_readl(opaque, uint32_t(addr)); }
void lsi_mmio_writeb(void *opaque, uint64_t addr, uint32_t v) { lsi_io_writeb(opaque, uint32_t(addr), v); }
void lsi_mmio_writew(void *opaque, uint64_t addr, uint32_t v) { lsi_io_writew(opaque, uint32_t(addr), v); }
void lsi_mmio_writel(void *opaque, uint64_t addr, uint32_t v) { lsi_io_writel(opaque, uint32_t(addr), v); }

uint32_t lsi_ram_readb(void *opaque, uint64_t addr)
{
    auto *s = static_cast<LSIState *>(opaque);
    // Script RAM is an array of 32-bit words with the lowest address in the low bits. Address
    // 0x1006 picks word 0x401 and shifts by 16. The mask 0x1fff keeps the index inside the 8 KB.
    return (s->script_ram[(addr & 0x1fff) >> 2] >> ((addr & 3) * 8)) & 0xff;
}
uint32_t lsi_ram_readw(void *opaque, uint64_t addr)
{
    auto *s = static_cast<LSIState *>(opaque);
    uint32_t v = s->script_ram[(addr & 0x1fff) >> 2];
    // Bit 1 of the address picks the upper or lower half of the word; bit 0 is ignored.
    return addr & 2 ? v >> 16 : v & 0xffff;
}
uint32_t lsi_ram_readl(void *opaque, uint64_t addr)
{
    return static_cast<LSIState *>(opaque)->script_ram[(addr & 0x1fff) >> 2];
}
void lsi_ram_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    uint32_t &w = static_cast<LSIState *>(opaque)->script_ram[(addr & 0x1fff) >> 2];
    int shift = int(addr & 3) * 8;
    // Clears just the addressed byte before merging the new one, leaving the other three as they
    // were.
    w = (w & ~(0xffu << shift)) | (val & 0xff) << shift;
}
void lsi_ram_writew(void *opaque, uint64_t addr, uint32_t val)
{
    uint32_t &w = static_cast<LSIState *>(opaque)->script_ram[(addr & 0x1fff) >> 2];
    w = addr & 2 ? (w & 0xffff) | (val & 0xffff) << 16 : (w & 0xffff0000) | (val & 0xffff);
}
void lsi_ram_writel(void *opaque, uint64_t addr, uint32_t val)
{
    static_cast<LSIState *>(opaque)->script_ram[(addr & 0x1fff) >> 2] = val;
}

// Called with the port base when BAR 0 is mapped. Each access width needs its own registration,
// and all of them end in the byte handlers.
void lsi_io_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    auto *s = odev_outer<LSIState>(&dev->odev);
    uint32_t port = uint32_t(addr);
    register_ioport_write(port, 256, 1, lsi_io_writeb, s);
    register_ioport_read(port, 256, 1, lsi_io_readb, s);
    register_ioport_write(port, 256, 2, lsi_io_writew, s);
    register_ioport_read(port, 256, 2, lsi_io_readw, s);
    register_ioport_write(port, 256, 4, lsi_io_writel, s);
    register_ioport_read(port, 256, 4, lsi_io_readl, s);
}

void lsi_mmio_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    auto *s = odev_outer<LSIState>(&dev->odev);
    // Accesses to this range go to the handlers that lsi_scsi_init registered under mmio_io_slot,
    // so the slot must exist before the BAR is mapped.
    phys_mem_register_range(addr, 0x400, uint32_t(s->mmio_io_slot), 0);
}

void lsi_ram_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    auto *s = odev_outer<LSIState>(&dev->odev);
    s->script_ram_base = uint32_t(addr);
    phys_mem_register_range(addr, 0x2000, uint32_t(s->ram_io_slot), 0);
}

// ---- saved state ----

using namespace pcfield;

// The member's name is also the field's name in the description, so renaming a member renames its
// field.
#define LSI_U8(f) u8(#f, offsetof(LSIState, f))
#define LSI_U32(f) u32(#f, offsetof(LSIState, f))

// The order of the entries is the layout of the stream, and lsi_load takes only the one version,
// so adding, removing or moving an entry makes older saved states unreadable. The queue and the
// current command have no entry here. The empty entry ends the list.
const StateField lsi_fields[] = {
    structs("dev", offsetof(LSIState, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    i32("carry", offsetof(LSIState, carry)), i32("sense", offsetof(LSIState, sense)),
    i32("msg_action", offsetof(LSIState, msg_action)), i32("msg_len", offsetof(LSIState, msg_len)),
    buffer("msg", offsetof(LSIState, msg), LSI_MSG_MAX), i32("waiting", offsetof(LSIState, waiting)),
    LSI_U32(dsa), LSI_U32(temp), LSI_U32(dnad), LSI_U32(dbc),
    LSI_U8(istat0), LSI_U8(istat1), LSI_U8(dcmd), LSI_U8(dstat), LSI_U8(dien), LSI_U8(sist0), LSI_U8(sist1),
    LSI_U8(sien0), LSI_U8(sien1), LSI_U8(mbox0), LSI_U8(mbox1), LSI_U8(dfifo), LSI_U8(ctest2), LSI_U8(ctest3),
    LSI_U8(ctest4), LSI_U8(ctest5), LSI_U8(ccntl0), LSI_U8(ccntl1),
    LSI_U32(dsp), LSI_U32(dsps),
    LSI_U8(dmode), LSI_U8(dcntl), LSI_U8(scntl0), LSI_U8(scntl1), LSI_U8(scntl2), LSI_U8(scntl3), LSI_U8(sstat0),
    LSI_U8(sstat1), LSI_U8(scid), LSI_U8(sxfer), LSI_U8(socl), LSI_U8(sdid), LSI_U8(ssid), LSI_U8(sfbr),
    LSI_U8(stest1), LSI_U8(stest2), LSI_U8(stest3), LSI_U8(sidl), LSI_U8(stime0), LSI_U8(respid0), LSI_U8(respid1),
    LSI_U32(mmrs), LSI_U32(mmws), LSI_U32(sfs), LSI_U32(drs), LSI_U32(sbms), LSI_U32(dbms), LSI_U32(dnad64),
    LSI_U32(pmjad1), LSI_U32(pmjad2), LSI_U32(rbc), LSI_U32(ua), LSI_U32(ia), LSI_U32(sbc), LSI_U32(csbc),
    buffer("scratch", offsetof(LSIState, scratch), sizeof(LSIState::scratch)),
    LSI_U8(sbr),
    buffer("script_ram", offsetof(LSIState, script_ram), sizeof(LSIState::script_ram)),
    {},
};

#undef LSI_U8
#undef LSI_U32

// The message queue is an 8-byte array: a longer count from a stream would read past it.
int lsi_post_load(void *opaque, int)
{
    auto *s = static_cast<LSIState *>(opaque);
    if (s->msg_len < 0 || s->msg_len > LSI_MSG_MAX) {
        fprintf(stderr, "lsi_scsi: error: the saved state has %d MESSAGE IN bytes\n", s->msg_len);
        return -EINVAL;
    }
    // A run that was waiting needs no bottom half: a target's data or a register write by the
    // driver wakes it.
    if ((s->istat1 & LSI_ISTAT1_SRUN) && !s->waiting)
        bh_schedule(s->script_bh);  // saved between two passes of a run
    return 0;
}

const StateDescription vmstate_lsi_scsi = {
    .name = "lsiscsi", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = lsi_post_load, .fields = lsi_fields};

// A queued command or data in flight lives in the targets' buffers, which the stream does not
// carry: such a save is refused rather than written incomplete.
void lsi_save(StateStream *f, void *opaque)
{
    auto *s = static_cast<LSIState *>(opaque);
    if (s->queue || (s->current && (s->current->dma_buf || s->current->dma_len))) {
        fprintf(stderr, "lsi_scsi: error: cannot save the state while a SCSI command is in progress\n");
        // The stream is marked as failed and none of the adapter's fields are written.
        stream_set_error(f);
        return;
    }
    vmstate_save_fields(f, &vmstate_lsi_scsi, s);
}

int lsi_load(StateStream *f, void *opaque, int version_id)
{
    // Any other version, older or newer, is refused before a field is read.
    if (version_id != vmstate_lsi_scsi.version_id)
        return -EINVAL;
    return vmstate_load_fields(f, &vmstate_lsi_scsi, opaque, version_id);
}

// Gives each adapter its own section number in the saved state. lsi_scsi_exit does not lower it,
// so a number is not used again after an unplug.
int lsi_instance = 0;

// ---- the PCI function ----

int lsi_scsi_init(PCIDevice *dev)
{
    auto *s = odev_outer<LSIState>(&dev->odev);
    uint8_t *cfg = dev->config;
    pci_set_word(cfg + PCI_VENDOR_ID, 0x1000);
    pci_set_word(cfg + PCI_DEVICE_ID, 0x0012);
    pci_set_word(cfg + PCI_CLASS_DEVICE, 0x0100);  // SCSI storage
    pci_set_word(cfg + PCI_SUBSYSTEM_ID, 0x1000);
    cfg[0x0d] = 0xff;  // latency timer
    // Pin 1 is INTA, which matches the intx[0] line that lsi_update_irq drives.
    cfg[PCI_INTERRUPT_PIN] = 1;

    // The three entries of each table serve byte, word and 32-bit accesses, in that order.
    static constexpr IoMemReadFn mmio_reads[3] = {lsi_mmio_readb, lsi_mmio_readw, lsi_mmio_readl};
    static constexpr IoMemWriteFn mmio_writes[3] = {lsi_mmio_writeb, lsi_mmio_writew, lsi_mmio_writel};
    static constexpr IoMemReadFn ram_reads[3] = {lsi_ram_readb, lsi_ram_readw, lsi_ram_readl};
    static constexpr IoMemWriteFn ram_writes[3] = {lsi_ram_writeb, lsi_ram_writew, lsi_ram_writel};
    s->mmio_io_slot = io_mem_register(mmio_reads, mmio_writes, s);
    s->ram_io_slot = io_mem_register(ram_reads, ram_writes, s);
    // The register file appears twice, as 256 I/O ports in BAR 0 and as memory in BAR 1; BAR 2 is
    // the 8 KB script RAM.
    pci_declare_bar(dev, 0, 256, PCI_BAR_SPACE_IO, lsi_io_map);
    pci_declare_bar(dev, 1, 0x400, 0, lsi_mmio_map);
    pci_declare_bar(dev, 2, 0x2000, 0, lsi_ram_map);
    s->script_bh = bh_new(lsi_script_continue, s);
    lsi_soft_reset(s);
    // From here on the targets report data and completion through lsi_command_complete.
    scsi_bus_create(&s->bus, &dev->odev, 1, LSI_MAX_DEVS, lsi_command_complete);
    savevm_register_section("lsiscsi", lsi_instance++, vmstate_lsi_scsi.version_id, lsi_save, lsi_load, s);
    // Only an adapter present at startup picks up the legacy drives; a hotplugged one starts with
    // an empty bus.
    if (!dev->odev.hotplugged)
        scsi_bus_legacy_attach(&s->bus);
    return 0;
}

int lsi_scsi_exit(PCIDevice *dev)
{
    auto *s = odev_outer<LSIState>(&dev->odev);
    // Taken out first, so that no save can reach the state while it is being torn down.
    savevm_unregister_section("lsiscsi", s);
    bh_delete(s->script_bh);
    s->script_bh = nullptr;
    io_mem_unregister(s->mmio_io_slot);
    io_mem_unregister(s->ram_io_slot);
    // next is read before the entry is freed, since p must not be followed afterwards.
    for (LSIRequest *p = s->queue, *next; p; p = next) {
        next = p->next;
        mem_free(p);
    }
    s->queue = nullptr;
    mem_free(s->current);
    s->current = nullptr;
    return 0;
}

PCIDeviceKind lsi_kind = {
    .odev = {.name = "lsi53c895a", .alias = "lsi", .size = sizeof(LSIState)},
    .pci_init = lsi_scsi_init,
    .pci_exit = lsi_scsi_exit,
};

void lsi_register() { pci_register_kind(&lsi_kind); }

// Runs before main and only adds lsi_register to the list of device initialisers; the kind itself
// is registered when that stage is run.
__attribute__((constructor)) void lsi_module() { module_init_add(lsi_register, MODULE_INIT_DEVICE); }

} // namespace

// ---- interrupts and the bus phases ----

bool lsi_irq_on_rsl(LSIState *s) { return (s->sien0 & LSI_SIST0_RSL) && (s->scid & 0x60); }

// Only the running flag is cleared and dsp is left alone. Writes to dsp or dcntl and lsi_post_load
// read this flag to tell whether a run is active.
void lsi_stop_script(LSIState *s) { s->istat1 &= uint8_t(~LSI_ISTAT1_SRUN); }

// Replaces the phase bits and keeps the rest of sstat1.
void lsi_set_phase(LSIState *s, int phase) { s->sstat1 = uint8_t((s->sstat1 & ~PHASE_MASK) | phase); }

void lsi_disconnect(LSIState *s)
{
    s->scntl1 &= uint8_t(~LSI_SCNTL1_CON);
    s->sstat1 &= uint8_t(~PHASE_MASK);
}

// Reports a selection timeout when no target answers, then frees the bus. This interrupt alone
// leaves the script's running flag as it was.
void lsi_bad_selection(LSIState *s, uint32_t)
{
    lsi_script_scsi_interrupt(s, 0, LSI_SIST1_STO);
    lsi_disconnect(s);
}

// Works out the interrupt line and the summary bits in istat0 from the status registers. It must
// run after any change to a status or enable register, or the line would keep its old level.
void lsi_update_irq(LSIState *s)
{
    int level = 0;
    if (s->dstat) {
        if (s->dstat & s->dien)
            level = 1;
        // The summary bit is set even when the interrupt is not enabled, so a driver that polls
        // istat0 sees the event although the line stays low. The SCSI half below works the same
        // way.
        s->istat0 |= LSI_ISTAT0_DIP;
    } else {
        s->istat0 &= uint8_t(~LSI_ISTAT0_DIP);
    }
    if (s->sist0 || s->sist1) {
        if ((s->sist0 & s->sien0) || (s->sist1 & s->sien1))
            level = 1;
        s->istat0 |= LSI_ISTAT0_SIP;
    } else {
        s->istat0 &= uint8_t(~LSI_ISTAT0_SIP);
    }
    if (s->istat0 & LSI_ISTAT0_INTF)
        level = 1;
    irq_set_level(s->dev.intx[0], level);
    // With the line low and the bus free, the next command with data waiting can be announced. So
    // when the driver reads sist0 and thereby clears the last interrupt, that read may itself
    // start another reselection and raise the line again.
    if (!level && lsi_irq_on_rsl(s) && !(s->scntl1 & LSI_SCNTL1_CON))
        if (LSIRequest *p = lsi_first_pending(s))
            lsi_reselect(s, p);
}

void lsi_script_scsi_interrupt(LSIState *s, int stat0, int stat1)
{
    // Causes pile up until the driver reads the registers; a new one does not erase an earlier
    // one.
    s->sist0 |= uint8_t(stat0);
    s->sist1 |= uint8_t(stat1);
    // Fatal or enabled interrupts stop the processor; a selection timeout alone does not: the
    // next instruction that uses the bus stops on it.
    uint32_t mask0 = s->sien0 | 0x8fu;
    // The bits 0x8f and 0xfc stop the script even with all enables off. STO is taken out last, so
    // enabling it in sien1 raises the line but still does not stop the script.
    uint32_t mask1 = (s->sien1 | 0xfcu) & ~uint32_t(LSI_SIST1_STO);
    if ((s->sist0 & mask0) || (s->sist1 & mask1))
        lsi_stop_script(s);
    lsi_update_irq(s);
}

// Unlike a SCSI interrupt, this one stops the script in every case, whether or not dien enables
// it.
void lsi_script_dma_interrupt(LSIState *s, int stat)
{
    s->dstat |= uint8_t(stat);
    lsi_update_irq(s);
    lsi_stop_script(s);
}

void lsi_wait_reselect(LSIState *s)
{
    if (LSIRequest *p = lsi_first_pending(s))
        lsi_reselect(s, p);
    // lsi_reselect fills s->current if a command had data ready. If none had, the value 1 parks
    // the script until lsi_queue_tag reselects a command or the driver sets SIGP.
    if (!s->current)
        s->waiting = 1;
}

// Moves as much as both sides allow between guest memory and the target's buffer. It is also
// called again from lsi_command_complete when the target has its next piece ready.
void lsi_do_dma(LSIState *s, int out)
{
    LSIRequest *r = s->current;
    if (!r || !r->dma_len)
        return;  // no command, or its target has no data yet
    // The script's count and the target's count are independent. With dbc at 512 and dma_len at
    // 4096, 512 bytes move, 3584 stay for later moves and the script goes on.
    uint32_t count = std::min(s->dbc, r->dma_len);
    uint64_t addr = s->dnad;
    // The upper address half comes from the first source that applies: dnad64 if the 64-bit mode
    // bit is set, else dbms, else sbms. With none of them the address stays within 32 bits.
    if (s->ccntl1 & LSI_CCNTL1_EN64TIBMV)
        addr |= uint64_t(s->dnad64) << 32;
    else if (s->dbms)
        addr |= uint64_t(s->dbms) << 32;
    else if (s->sbms)
        addr |= uint64_t(s->sbms) << 32;
    SCSIDevice *dev = r->dev;
    if (!lsi_target_present(s, dev))
        return;
    // The buffer is asked for once per piece of data; later moves in the same piece continue from
    // the advanced pointer.
    if (!r->dma_buf)
        r->dma_buf = dev->info->get_buf(dev, r->tag);
    if (!r->dma_buf)
        return;
    // The registers are brought up to date before the target is called below, because it may
    // answer at once and lsi_command_complete then decides by dbc.
    s->csbc += count;
    s->dnad += count;
    s->dbc -= count;
    // The last argument is true for data in, where guest memory is the side being written.
    phys_mem_rw(addr, r->dma_buf, int(count), !out);
    r->dma_len -= count;
    if (r->dma_len == 0) {
        // Forgotten so that the target's next piece fetches its own buffer.
        r->dma_buf = nullptr;
        // The target may finish the command inside this call, which frees r, so r is not used
        // after it.
        if (out)
            dev->info->write_data(dev, r->tag);
        else
            dev->info->read_data(dev, r->tag);
    } else {
        // Data left at the target means that the script's count was the smaller one and is now
        // zero, so the move is complete.
        r->dma_buf += count;
        lsi_resume_script(s);
    }
}

// Reads the command block from guest memory, sends it to the selected target and chooses the next
// phase. A target that has not answered by the end of the call gets its command disconnected and
// queued.
void lsi_do_command(LSIState *s)
{
    // Zeroed, so a 6-byte command reaches the target with zeros behind it. The count is cut to the
    // size of this buffer.
    uint8_t buf[16] = {};
    if (s->dbc > 16)
        s->dbc = 16;
    phys_mem_read(s->dnad, buf, int(s->dbc));
    s->sfbr = buf[0];
    // Cleared before the target is called; a nonzero value afterwards shows that it answered
    // during the call.
    s->command_complete = 0;
    SCSIDevice *dev = s->current_dev;
    if (!lsi_target_present(s, dev)) {
        lsi_bad_selection(s, s->select_tag >> 8);
        return;
    }
    if (s->current) {
        // The script sends a second command while the first is connected.
        fprintf(stderr, "lsi_scsi: error: COMMAND phase while a command is in progress\n");
        lsi_script_dma_interrupt(s, LSI_DSTAT_IID);
        return;
    }
    // Each time a tag comes again the queue would otherwise keep one more entry, without end.
    lsi_queue_drop(s, dev, s->select_tag);
    auto *r = static_cast<LSIRequest *>(mem_alloc_zeroed(sizeof(LSIRequest)));
    r->tag = s->select_tag;
    r->dev = dev;
    // Set before send_command, because a target that answers at once is matched against the
    // current command's tag.
    s->current = r;
    int32_t n = dev->info->send_command(dev, r->tag, buf, s->current_lun);
    // The sign gives the direction: positive for data to the host, negative for data from it, zero
    // for no data.
    if (n > 0) {
        lsi_set_phase(s, PHASE_DI);
        dev->info->read_data(dev, r->tag);
    } else if (n < 0) {
        lsi_set_phase(s, PHASE_DO);
        dev->info->write_data(dev, r->tag);
    }
    // The answer has already set the phase or the data count. After a completion r has also been
    // freed, so this return comes before r is read.
    if (s->command_complete)
        return;
    if (n && s->current == r && !r->dma_len) {
        // The target delivers later: disconnect and wait for its reselection.
        lsi_add_msg_byte(s, 0x02);  // save data pointer
        lsi_add_msg_byte(s, 0x04);  // disconnect
        lsi_set_phase(s, PHASE_MI);
        // Once the script has read both message bytes, lsi_do_msgin frees the bus.
        s->msg_action = 1;
        lsi_queue_command(s);
    } else if (!n) {
        lsi_set_phase(s, PHASE_DI);  // wait for the status
    }
}

void lsi_do_status(LSIState *s)
{
    if (s->dbc != 1)
        fprintf(stderr, "lsi_scsi: error: Bad Status move\n");
    // One byte is written whatever the script asked for, and dbc is set to match.
    s->dbc = 1;
    uint8_t status = uint8_t(s->sense);
    s->sfbr = status;
    phys_mem_write(s->dnad, &status, 1);
    lsi_set_phase(s, PHASE_MI);
    // After the command complete byte has been read, the bus is freed.
    s->msg_action = 1;
    lsi_add_msg_byte(s, 0x00);  // command complete
}

// Hands the stored message bytes to the script, in as many moves as it needs, and follows
// msg_action only when the last byte is gone.
void lsi_do_msgin(LSIState *s)
{
    s->sfbr = s->msg[0];
    uint32_t len = std::min(uint32_t(s->msg_len), s->dbc);
    phys_mem_write(s->dnad, s->msg, int(len));
    if (len)
        s->sidl = s->msg[len - 1];  // Linux drivers read the last byte there
    s->msg_len -= int32_t(len);
    if (s->msg_len) {
        // With 3 bytes stored and a move of 1, the other 2 slide to the front and the phase stays
        // MESSAGE IN, so the next move starts with the right byte.
        memmove(s->msg, s->msg + len, size_t(s->msg_len));
        return;
    }
    switch (s->msg_action) {
    case 0: lsi_set_phase(s, PHASE_CMD); break;
    case 1: lsi_disconnect(s); break;
    case 2: lsi_set_phase(s, PHASE_DO); break;
    case 3: lsi_set_phase(s, PHASE_DI); break;
    }
}

// Reads the driver's messages until the count is used up. In the switch, continue goes on to the
// next message, while break falls out to the reject below.
void lsi_do_msgout(LSIState *s)
{
    while (s->dbc) {
        uint8_t msg = lsi_get_msgbyte(s);
        s->sfbr = msg;
        switch (msg) {
        case 0x04:
            lsi_disconnect(s);
            continue;
        case 0x08:
            lsi_set_phase(s, PHASE_CMD);
            continue;
        // An extended message is the byte 0x01, a length, a code and its parameters. For codes
        // other than 1 and 3, msg now holds the code, which is what the error line prints.
        case 0x01: {
            lsi_get_msgbyte(s);  // length
            msg = lsi_get_msgbyte(s);
            if (msg == 1) {  // synchronous transfer request, ignored
                lsi_skip_msgbytes(s, 2);
                continue;
            }
            if (msg == 3) {  // wide transfer request, ignored
                lsi_skip_msgbytes(s, 1);
                continue;
            }
            break;
        }
        case 0x21:
        case 0x22:
            fprintf(stderr, msg == 0x21 ? "lsi_scsi: error: HEAD queue not implemented\n"
                                        : "lsi_scsi: error: ORDERED queue not implemented\n");
            [[fallthrough]];
        case 0x20:
            // Adds the tag number to a select_tag that already carries the target id: 0x0300 with
            // tag byte 5 becomes 0x0305 plus the valid bit. Head and ordered tags are handled as
            // simple ones after their error line.
            s->select_tag |= lsi_get_msgbyte(s) | LSI_TAG_VALID;
            continue;
        default:
            if (msg & 0x80) {  // identify
                s->current_lun = msg & 7;
                lsi_set_phase(s, PHASE_CMD);
                continue;
            }
            break;
        }
        fprintf(stderr, "lsi_scsi: error: Unimplemented message 0x%02x\n", msg);
        // The rest of the message is left unread. The script reads the reject byte next, and
        // msg_action 0 then leads to the command phase.
        lsi_set_phase(s, PHASE_MI);
        lsi_add_msg_byte(s, 0x07);  // message reject
        s->msg_action = 0;
        return;
    }
}

// Reads one byte of the register file. Reads of 0x0c, 0x1a, 0x42 and 0x43 also change state, so a
// driver's stray read there can lose an interrupt cause.
uint8_t lsi_reg_readb(LSIState *s, int offset)
{
    switch (offset) {
    case 0x00: return s->scntl0;
    case 0x01: return s->scntl1;
    case 0x02: return s->scntl2;
    case 0x03: return s->scntl3;
    case 0x04: return s->scid;
    case 0x05: return s->sxfer;
    case 0x06: return s->sdid;
    case 0x07: return 0x7f;  // GPREG0
    case 0x08: return 0;
    case 0x0a: return s->ssid;
    case 0x0b: return 0;  // SBCL
    case 0x0c: {
        uint8_t tmp = s->dstat | 0x80;  // DMA FIFO empty
        // While INTF is set the causes in dstat survive the read; otherwise reading clears them.
        if (!(s->istat0 & LSI_ISTAT0_INTF))
            s->dstat = 0;
        lsi_update_irq(s);
        return tmp;
    }
    case 0x0d: return s->sstat0;
    case 0x0e: return s->sstat1;
    case 0x0f: return s->scntl1 & LSI_SCNTL1_CON ? 0 : 2;
    case 0x14: return s->istat0;
    case 0x15: return s->istat1;
    case 0x16: return s->mbox0;
    case 0x17: return s->mbox1;
    case 0x18: return 0xff;
    case 0x19: return 0;
    case 0x1a: {
        uint8_t tmp = s->ctest2 | 0x01 | 0x10;  // DACK, CM
        // Reading takes the signal: SIGP is reported as 0x40 once and cleared in istat0.
        if (s->istat0 & LSI_ISTAT0_SIGP) {
            s->istat0 &= uint8_t(~LSI_ISTAT0_SIGP);
            tmp |= 0x40;
        }
        return tmp;
    }
    case 0x1b: return s->ctest3;
    case 0x20: return 0;
    case 0x21: return s->ctest4;
    case 0x22: return s->ctest5;
    case 0x23: return 0;
    // The count is 24 bits wide as the driver sees it; the fourth byte at 0x27 is the opcode in
    // dcmd.
    case 0x24: case 0x25: case 0x26: return uint8_t(s->dbc >> ((offset - 0x24) * 8));
    case 0x27: return s->dcmd;
    case 0x38: return s->dmode;
    case 0x39: return s->dien;
    case 0x3a: return s->sbr;
    case 0x3b: return s->dcntl;
    case 0x40: return s->sien0;
    case 0x41: return s->sien1;
    case 0x42: {
        // Saved first, because the register is cleared by the read. The update that follows lowers
        // the line if this was the last enabled cause.
        uint8_t tmp = s->sist0;
        s->sist0 = 0;
        lsi_update_irq(s);
        return tmp;
    }
    case 0x43: {
        uint8_t tmp = s->sist1;
        s->sist1 = 0;
        lsi_update_irq(s);
        return tmp;
    }
    case 0x46: return 0x0f;  // MACNTL
    case 0x47: return 0x0f;  // GPCNTL0
    case 0x48: return s->stime0;
    case 0x4a: return s->respid0;
    case 0x4b: return s->respid1;
    case 0x4d: return s->stest1;
    case 0x4e: return s->stest2;
    case 0x4f: return s->stest3;
    case 0x50: return s->sidl;
    case 0x52: return 0xe0;  // STEST4
    case 0x56: return s->ccntl0;
    case 0x57: return s->ccntl1;
    case 0x58: return (s->sstat1 & PHASE_MASK) == PHASE_MI ? s->msg[0] : 0;
    case 0x59: return 0;
    default:
        break;
    }
    // Set by lsi_reg32 and read only when that returned a register.
    int shift;
    if (uint32_t *reg = offset >= 0 && offset <= 0xff ? lsi_reg32(s, offset, &shift) : nullptr)
        return uint8_t(*reg >> shift);
    // A driver reading a register that is not there gets 0; the program runs on.
    fprintf(stderr, "lsi_scsi: error: readb 0x%x\n", offset);
    return 0;
}

// Writes one byte of the register file. Some writes can start the script (0x14, 0x2f, 0x3b), raise
// or drop the interrupt line, or reset the chip, so s may have changed a good deal on return.
void lsi_reg_writeb(LSIState *s, int offset, uint8_t val)
{
    switch (offset) {
    case 0x00:
        s->scntl0 = val;
        if (val & 0x20)
            fprintf(stderr, "lsi_scsi: error: Start sequence not implemented\n");
        return;
    case 0x01:
        s->scntl1 = val & uint8_t(~0x01);
        if (val & LSI_SCNTL1_IARB)
            fprintf(stderr, "lsi_scsi: error: Immediate Arbritration not implemented\n");
        if (val & 0x08) {  // assert SCSI RST
            // The reset bit in sstat0 stays set until the driver writes this register with bit
            // 0x08 clear.
            s->sstat0 |= 0x02;
            lsi_script_scsi_interrupt(s, LSI_SIST0_RST, 0);
        } else {
            s->sstat0 &= uint8_t(~0x02);
        }
        return;
    case 0x02: s->scntl2 = val & 0xf6; return;
    case 0x03: s->scntl3 = val; return;
    case 0x04: s->scid = val; return;
    case 0x05: s->sxfer = val; return;
    case 0x06:
        if ((val & 0xf) != (s->ssid & 0xf))
            fprintf(stderr, "lsi_scsi: error: Destination ID does not match SSID\n");
        s->sdid = val & 0xf;
        return;
    case 0x07: return;
    case 0x08: s->sfbr = val; return;
    case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f: return;
    case 0x14:
        // The driver controls the upper four bits only; the lower four are status and keep their
        // values.
        s->istat0 = uint8_t((s->istat0 & 0x0f) | (val & 0xf0));
        if (val & 0x80)  // ABRT
            lsi_script_dma_interrupt(s, LSI_DSTAT_ABRT);
        // Writing a one clears INTF, and the line is worked out again without it.
        if (val & LSI_ISTAT0_INTF) {
            s->istat0 &= uint8_t(~LSI_ISTAT0_INTF);
            lsi_update_irq(s);
        }
        // SIGP wakes a script that is parked waiting for a reselection, and the run continues at
        // the address in dnad.
        if (s->waiting == 1 && (val & LSI_ISTAT0_SIGP)) {
            s->waiting = 0;
            s->dsp = s->dnad;
            lsi_execute_script(s);
        }
        // Comes last, so the reset also wipes the bits this same write has just stored.
        if (val & 0x40)  // SRST
            lsi_soft_reset(s);
        return;
    case 0x16: s->mbox0 = val; return;
    case 0x17: s->mbox1 = val; return;
    case 0x1a: s->ctest2 = val & 0x08; return;
    case 0x1b: s->ctest3 = val & 0x0f; return;
    case 0x21:
        if (val & 7)
            fprintf(stderr, "lsi_scsi: error: Unimplemented CTEST4-FBL 0x%x\n", val);
        s->ctest4 = val;
        return;
    case 0x22:
        if (val & 0xc0)
            fprintf(stderr, "lsi_scsi: error: CTEST5 DMA increment not implemented\n");
        s->ctest5 = val;
        return;
    case 0x24: case 0x25: case 0x26: {
        int shift = (offset - 0x24) * 8;
        // Only the low 24 bits can be reached: value 0x02 at offset 0x25 sets bits 8 to 15, which
        // counts as 0x200 bytes.
        s->dbc = (s->dbc & ~(0xffu << shift)) | uint32_t(val) << shift;
        return;
    }
    case 0x2f:
        // The top byte of dsp is the trigger, so the driver has to write the lower three first.
        // Bit 0x01 of dmode holds the start back until the start bit in dcntl is written, and a
        // script already running is not entered again.
        s->dsp = (s->dsp & 0x00ffffff) | uint32_t(val) << 24;
        if (!(s->dmode & 0x01) && !(s->istat1 & LSI_ISTAT1_SRUN))
            lsi_execute_script(s);
        return;
    case 0x38:
        if (val & 0x30)
            fprintf(stderr, "lsi_scsi: error: IO mappings not implemented\n");
        s->dmode = val;
        return;
    case 0x39:
        s->dien = val;
        // A cause that was already recorded may become enabled by this write, and the line must
        // follow at once.
        lsi_update_irq(s);
        return;
    case 0x3a: s->sbr = val; return;
    case 0x3b:
        // The mask 0xbb leaves out the start bit 0x04, so it acts on this write but is never
        // stored.
        s->dcntl = val & 0xbb;
        if ((val & 0x04) && !(s->istat1 & LSI_ISTAT1_SRUN))  // STD
            lsi_execute_script(s);
        return;
    case 0x40:
        s->sien0 = val;
        // Besides moving the line, turning on the reselection interrupt here can connect a queued
        // command that already has data.
        lsi_update_irq(s);
        return;
    case 0x41:
        s->sien1 = val;
        lsi_update_irq(s);
        return;
    case 0x47: return;
    case 0x48: s->stime0 = val; return;
    case 0x49:
        if (val & 0xf)  // the general purpose timer expires at once
            lsi_script_scsi_interrupt(s, 0, LSI_SIST1_GEN);
        return;
    case 0x4a: s->respid0 = val; return;
    case 0x4b: s->respid1 = val; return;
    case 0x4d: s->stest1 = val; return;
    case 0x4e:
        if (val & 1)
            fprintf(stderr, "lsi_scsi: error: Low level mode not implemented\n");
        s->stest2 = val;
        return;
    case 0x4f:
        if (val & 0x41)
            fprintf(stderr, "lsi_scsi: error: SCSI FIFO test mode not implemented\n");
        s->stest3 = val;
        return;
    case 0x56: s->ccntl0 = val; return;
    case 0x57: s->ccntl1 = val; return;
    default:
        break;
    }
    // The remaining offsets go through lsi_reg32 one byte at a time, and the other three bytes of
    // the register are kept.
    int shift;
    if (uint32_t *reg = offset >= 0 && offset <= 0xff ? lsi_reg32(s, offset, &shift) : nullptr) {
        *reg = (*reg & ~(0xffu << shift)) | uint32_t(val) << shift;
        return;
    }
    lsi_unhandled_write(offset, val);
}
