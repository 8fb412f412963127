// The LSI53C895A SCRIPTS processor: fetches the driver's instructions from script RAM or guest
// memory at DSP and runs block moves over the bus phases, selection and reselection waits,
// register arithmetic, transfer control, memory moves and register loads and stores.
#include <algorithm>
#include <cstdio>

#include "core/event-loop.h"
#include "exec/memory.h"
#include "hw/scsi/lsi53c895a.h"

namespace {

constexpr int LSI_LOOP_GUARD = 10000;
// A run yields to the main loop once its memory moves have copied this much: a move of up to
// 16 MB (to device memory, a register access per word) is copied over several passes.
constexpr uint32_t LSI_PASS_BYTES = 256 * 1024;

uint32_t sext24(uint32_t x) { return uint32_t(int32_t(x << 8) >> 8); }

void lsi_memcpy(uint32_t dest, uint32_t src, uint32_t count)
{
    uint8_t buf[4096];
    while (count) {
        uint32_t n = std::min<uint32_t>(count, sizeof(buf));
        phys_mem_read(src, buf, int(n));
        phys_mem_write(dest, buf, int(n));
        src += n;
        dest += n;
        count -= n;
    }
}

// The high address bits of a table-indirect move.
uint32_t table_high_address(LSIState *s, uint32_t word0)
{
    if ((s->ccntl1 & (LSI_CCNTL1_EN64TIBMV | LSI_CCNTL1_EN64DBMV)) == (LSI_CCNTL1_EN64TIBMV | LSI_CCNTL1_EN64DBMV))
        return word0 >> 24;
    if (!(s->ccntl1 & LSI_CCNTL1_EN64TIBMV))
        return 0;
    uint32_t selector = (word0 >> 24) & 0x1f;
    if (selector <= 0x0f)
        return s->scratch[2 + selector];
    switch (selector) {
    case 0x10: return s->mmrs;
    case 0x11: return s->mmws;
    case 0x12: return s->sfs;
    case 0x13: return s->drs;
    case 0x14: return s->sbms;
    case 0x15: return s->dbms;
    default:
        fprintf(stderr, "lsi_scsi: error: Illegal selector specified (0x%x > 0x15) for 64-bit DMA block move",
                selector);
        return 0;
    }
}

// Returns false when the instruction ended without the end-of-move bookkeeping.
bool lsi_block_move(LSIState *s, uint32_t insn, uint32_t addr)
{
    if (s->sist1 & LSI_SIST1_STO) {  // a selection timed out: stop at the next bus access
        lsi_stop_script(s);
        return false;
    }
    s->dbc = insn & 0xffffff;
    s->rbc = s->dbc;
    s->ia = s->dsp - 8;
    uint32_t addr_high = 0;
    if (insn & (1u << 29)) {
        addr = lsi_read_dword(s, addr);
    } else if (insn & (1u << 28)) {
        uint8_t entry[8];
        phys_mem_read(s->dsa + sext24(addr), entry, 8);
        uint32_t word0 = uint32_t(entry[0]) | uint32_t(entry[1]) << 8 | uint32_t(entry[2]) << 16 |
                         uint32_t(entry[3]) << 24;
        s->dbc = word0 & 0xffffff;
        s->rbc = s->dbc;
        addr = uint32_t(entry[4]) | uint32_t(entry[5]) << 8 | uint32_t(entry[6]) << 16 | uint32_t(entry[7]) << 24;
        addr_high = table_high_address(s, word0);
    } else if (s->ccntl1 & LSI_CCNTL1_EN64DBMV) {
        s->dbms = lsi_read_dword(s, s->dsp);
        s->dsp += 4;
        s->ia = s->dsp - 12;
    }
    if ((s->sstat1 & PHASE_MASK) != ((insn >> 24) & 7)) {
        lsi_script_scsi_interrupt(s, LSI_SIST0_MA, 0);
        return false;
    }
    s->dnad = addr;
    s->dnad64 = addr_high;
    switch (s->sstat1 & PHASE_MASK) {
    case PHASE_DO:
    case PHASE_DI:
        s->waiting = 2;
        lsi_do_dma(s, (s->sstat1 & PHASE_MASK) == PHASE_DO);
        if (s->waiting)
            s->waiting = 3;
        break;
    case PHASE_CMD: lsi_do_command(s); break;
    case PHASE_ST: lsi_do_status(s); break;
    case PHASE_MO: lsi_do_msgout(s); break;
    case PHASE_MI: lsi_do_msgin(s); break;
    default:
        // The reserved phases: the guest's script is wrong, the program runs on.
        fprintf(stderr, "lsi_scsi: error: Unimplemented phase %d\n", s->sstat1 & PHASE_MASK);
        lsi_script_dma_interrupt(s, LSI_DSTAT_IID);
        return false;
    }
    s->dfifo = uint8_t(s->dbc);
    s->ctest5 = uint8_t((s->ctest5 & 0xfc) | ((s->dbc >> 8) & 3));
    s->sbc = s->dbc;
    s->rbc -= s->dbc;
    s->ua = addr + s->dbc;
    return true;
}

void lsi_io(LSIState *s, uint32_t insn, uint32_t addr)
{
    int opcode = (insn >> 27) & 7;
    uint32_t id = insn & (1u << 25) ? lsi_read_dword(s, s->dsa + sext24(insn)) : insn;
    id = (id >> 16) & 0xf;
    if (insn & (1u << 26))
        addr = s->dsp + sext24(addr);
    s->dnad = addr;
    switch (opcode) {
    case 0:  // select
        s->sdid = uint8_t(id);
        if (s->scntl1 & LSI_SCNTL1_CON) {  // reselected meanwhile: the alternate address
            s->dsp = s->dnad;
            break;
        }
        s->sstat0 |= LSI_SSTAT0_WOA;
        s->scntl1 &= uint8_t(~LSI_SCNTL1_IARB);
        if (id >= LSI_MAX_DEVS || !s->bus.devs[id]) {
            lsi_bad_selection(s, id);
            break;
        }
        s->current_dev = s->bus.devs[id];
        s->select_tag = id << 8;
        s->scntl1 |= LSI_SCNTL1_CON;
        if (insn & (1u << 3))
            s->socl |= LSI_SOCL_ATN;
        lsi_set_phase(s, PHASE_MO);
        break;
    case 1:  // wait disconnect
        s->scntl1 &= uint8_t(~LSI_SCNTL1_CON);
        break;
    case 2:  // wait reselect
        if (!lsi_irq_on_rsl(s))
            lsi_wait_reselect(s);
        break;
    case 3:  // set
        if (insn & (1u << 3)) {
            s->socl |= LSI_SOCL_ATN;
            lsi_set_phase(s, PHASE_MO);
        }
        if (insn & (1u << 9)) {
            fprintf(stderr, "lsi_scsi: error: Target mode not implemented\n");
            lsi_script_dma_interrupt(s, LSI_DSTAT_IID);
            return;
        }
        if (insn & (1u << 10))
            s->carry = 1;
        break;
    case 4:  // clear
        if (insn & (1u << 3))
            s->socl &= uint8_t(~LSI_SOCL_ATN);
        if (insn & (1u << 10))
            s->carry = 0;
        break;
    }
}

void lsi_register_arithmetic(LSIState *s, uint32_t insn)
{
    int reg = int(((insn >> 16) & 0x7f) | (insn & 0x80));
    uint8_t data8 = uint8_t(insn >> 8);
    int opcode = (insn >> 27) & 7;
    int op = (insn >> 24) & 7;
    uint8_t op0 = 0, op1 = 0;
    switch (opcode) {
    case 5:  // register from SFBR
        op0 = s->sfbr;
        op1 = data8;
        break;
    case 6:  // SFBR from register
        if (op)
            op0 = lsi_reg_readb(s, reg);
        op1 = data8;
        break;
    case 7:  // read-modify-write
        if (op)
            op0 = lsi_reg_readb(s, reg);
        op1 = insn & (1u << 23) ? s->sfbr : data8;
        break;
    }
    switch (op) {
    case 0: op0 = op1; break;
    case 1: {
        int out = op0 >> 7;
        op0 = uint8_t(op0 << 1 | s->carry);
        s->carry = out;
        break;
    }
    case 2: op0 |= op1; break;
    case 3: op0 ^= op1; break;
    case 4: op0 &= op1; break;
    case 5: {
        int out = op0 & 1;
        op0 = uint8_t(op0 >> 1 | s->carry << 7);
        s->carry = out;
        break;
    }
    case 6:
        op0 = uint8_t(op0 + op1);
        s->carry = op0 < op1;
        break;
    case 7:
        op0 = uint8_t(op0 + op1 + s->carry);
        s->carry = s->carry ? op0 <= op1 : op0 < op1;
        break;
    }
    if (opcode == 6)
        s->sfbr = op0;
    else
        lsi_reg_writeb(s, reg, op0);
}

void lsi_transfer_control(LSIState *s, uint32_t insn, uint32_t addr)
{
    if ((insn & 0x002e0000) == 0)
        return;
    if (s->sist1 & LSI_SIST1_STO) {
        lsi_stop_script(s);
        return;
    }
    bool jmp = insn & (1u << 19);
    bool cond = jmp;
    if (cond == jmp && (insn & (1u << 21)))
        cond = s->carry != 0;
    if (cond == jmp && (insn & (1u << 17)))
        cond = (s->sstat1 & PHASE_MASK) == ((insn >> 24) & 7);
    if (cond == jmp && (insn & (1u << 18))) {
        uint8_t mask = uint8_t(~insn >> 8);
        cond = (s->sfbr & mask) == (insn & mask);
    }
    if (cond != jmp)
        return;
    if (insn & (1u << 23))
        addr = s->dsp + sext24(addr);
    switch ((insn >> 27) & 7) {
    case 0: s->dsp = addr; break;
    case 1:
        s->temp = s->dsp;
        s->dsp = addr;
        break;
    case 2: s->dsp = s->temp; break;
    case 3:
        if (insn & (1u << 20)) {
            s->istat0 |= LSI_ISTAT0_INTF;
            lsi_update_irq(s);
        } else {
            lsi_script_dma_interrupt(s, LSI_DSTAT_SIR);
        }
        break;
    default:
        lsi_script_dma_interrupt(s, LSI_DSTAT_IID);
        break;
    }
}

// The bytes a memory move copied (0 for loads and stores), at most budget: a move that has more
// left keeps DSP on itself, and the next pass goes on from move_done.
uint32_t lsi_memory_or_load_store(LSIState *s, uint32_t insn, uint32_t addr, uint32_t budget)
{
    if (!(insn & (1u << 29))) {
        uint32_t dest = lsi_read_dword(s, s->dsp);
        uint32_t count = insn & 0xffffff, done = std::min(s->move_done, count);
        uint32_t n = std::min(count - done, budget);
        lsi_memcpy(dest + done, addr + done, n);
        if (done + n < count) {
            s->move_done = done + n;
            s->dsp -= 8;
        } else {
            s->move_done = 0;
            s->dsp += 4;
        }
        return n;
    }
    if (insn & (1u << 28))
        addr = s->dsa + sext24(addr);
    int n = insn & 7;
    int reg = (insn >> 16) & 0xff;
    uint8_t data[7];
    if (insn & (1u << 24)) {
        phys_mem_read(addr, data, n);
        for (int i = 0; i < n; i++)
            lsi_reg_writeb(s, reg + i, data[i]);
    } else {
        for (int i = 0; i < n; i++)
            data[i] = lsi_reg_readb(s, reg + i);
        phys_mem_write(addr, data, n);
    }
    return 0;
}

// True when the loop guard ended the run.
bool lsi_loop_guard(LSIState *s, int insn_processed)
{
    if (insn_processed <= LSI_LOOP_GUARD || s->waiting)
        return false;
    // Some drivers make the device spin on a memory location; an unexpected disconnect is what
    // gets them out of it.
    if (!(s->sien0 & LSI_SIST0_UDC))
        fprintf(stderr, "inf. loop with UDC masked\n");
    lsi_script_scsi_interrupt(s, LSI_SIST0_UDC, 0);
    lsi_disconnect(s);
    return true;
}

} // namespace

uint32_t lsi_read_dword(LSIState *s, uint32_t addr)
{
    if ((addr & ~uint32_t(0x1fff)) == s->script_ram_base)
        return s->script_ram[(addr & 0x1fff) >> 2];
    return phys_load_u32(addr);
}

namespace {

void lsi_script_pass(LSIState *s)
{
    s->istat1 |= LSI_ISTAT1_SRUN;
    uint32_t moved = 0;
    for (;;) {
        s->script_insns++;
        uint32_t insn = lsi_read_dword(s, s->dsp);
        if (!insn) {
            // Empty words are skipped four bytes at a time; a script of nothing but them is
            // stopped by the loop guard too, or the run would never end.
            // A script waiting for reselection stops here as after any instruction: the guard
            // leaves a waiting script alone, and this loop would walk the whole address space.
            s->dsp += 4;
            if (lsi_loop_guard(s, s->script_insns) || s->waiting)
                return;
            continue;
        }
        uint32_t addr = lsi_read_dword(s, s->dsp + 4);
        s->dsps = addr;
        s->dcmd = uint8_t(insn >> 24);
        s->dsp += 8;
        switch (insn >> 30) {
        case 0: lsi_block_move(s, insn, addr); break;
        case 1:
            if (((insn >> 27) & 7) < 5)
                lsi_io(s, insn, addr);
            else
                lsi_register_arithmetic(s, insn);
            break;
        case 2: lsi_transfer_control(s, insn, addr); break;
        case 3: moved += lsi_memory_or_load_store(s, insn, addr, LSI_PASS_BYTES - moved); break;
        }
        if (lsi_loop_guard(s, s->script_insns))
            return;
        if (!(s->istat1 & LSI_ISTAT1_SRUN) || s->waiting)
            return;
        if (s->dcntl & LSI_DCNTL_SSM) {
            lsi_script_dma_interrupt(s, LSI_DSTAT_SSI);
            return;
        }
        if (moved >= LSI_PASS_BYTES) {
            bh_schedule(s->script_bh);
            return;
        }
    }
}

} // namespace

void lsi_execute_script(LSIState *s)
{
    s->script_insns = 0;
    lsi_script_pass(s);
}

void lsi_script_continue(void *opaque)
{
    auto *s = static_cast<LSIState *>(opaque);
    if ((s->istat1 & LSI_ISTAT1_SRUN) && !s->waiting)
        lsi_script_pass(s);
}
