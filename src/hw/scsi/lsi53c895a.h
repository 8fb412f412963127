// The LSI53C895A PCI SCSI adapter's state, shared by its register file and bus phases
// (lsi53c895a.cpp) and its SCRIPTS processor (lsi53c895a-scripts.cpp). Not modelled: target
// mode, the SCSI FIFO test and low-level modes, start sequences, immediate arbitration.
#pragma once

#include <cstdint>

#include "hw/pci/pci.h"
#include "hw/scsi/scsi.h"

// SSTAT1 phase bits.
enum LSIPhase : int {
    PHASE_DO = 0,
    PHASE_DI = 1,
    PHASE_CMD = 2,
    PHASE_ST = 3,
    PHASE_MO = 6,
    PHASE_MI = 7,
};
constexpr uint8_t PHASE_MASK = 7;

constexpr uint8_t LSI_SCNTL1_CON = 0x10;
constexpr uint8_t LSI_SOCL_ATN = 0x08;
constexpr uint8_t LSI_SSTAT0_WOA = 0x04;
constexpr uint8_t LSI_SCNTL1_IARB = 0x02;
constexpr uint8_t LSI_ISTAT0_DIP = 0x01;
constexpr uint8_t LSI_ISTAT0_SIP = 0x02;
constexpr uint8_t LSI_ISTAT0_INTF = 0x04;
constexpr uint8_t LSI_ISTAT0_SIGP = 0x20;
constexpr uint8_t LSI_ISTAT1_SRUN = 0x02;
constexpr uint8_t LSI_DSTAT_IID = 0x01;
constexpr uint8_t LSI_DSTAT_SIR = 0x04;
constexpr uint8_t LSI_DSTAT_SSI = 0x08;
constexpr uint8_t LSI_DSTAT_ABRT = 0x10;
constexpr uint8_t LSI_SIST0_RST = 0x02;
constexpr uint8_t LSI_SIST0_UDC = 0x04;
constexpr uint8_t LSI_SIST0_RSL = 0x10;
constexpr uint8_t LSI_SIST0_MA = 0x80;
constexpr uint8_t LSI_SIST1_GEN = 0x02;
constexpr uint8_t LSI_SIST1_STO = 0x04;
constexpr uint8_t LSI_DCNTL_SSM = 0x10;
constexpr uint8_t LSI_CCNTL0_ENPMJ = 0x80;
constexpr uint8_t LSI_CCNTL0_PMJCTL = 0x40;
constexpr uint8_t LSI_CCNTL1_EN64DBMV = 0x01;
constexpr uint8_t LSI_CCNTL1_EN64TIBMV = 0x02;
constexpr uint32_t LSI_TAG_VALID = 1u << 16;
constexpr int LSI_MAX_DEVS = 7;
constexpr int LSI_MSG_MAX = 8;

// One command between selection and status: current, or queued while its target is
// disconnected.
struct LSIRequest {
    uint32_t tag;
    SCSIDevice *dev;
    uint32_t dma_len;  // bytes ready in the target's buffer
    uint8_t *dma_buf;  // position in it, or null before the first move of a chunk
    uint32_t pending;  // data announced while disconnected
    int out;
    LSIRequest *next;
};

struct BottomHalf;

struct LSIState {
    PCIDevice dev;
    int mmio_io_slot;
    int ram_io_slot;
    uint32_t script_ram_base;

    int32_t carry;
    int32_t sense;
    int32_t msg_action;
    int32_t msg_len;
    uint8_t msg[LSI_MSG_MAX];
    int32_t waiting;
    SCSIBus bus;
    SCSIDevice *current_dev;
    int32_t current_lun;
    uint32_t select_tag;
    int command_complete;
    LSIRequest *queue;
    LSIRequest *current;

    uint32_t dsa, temp, dnad, dbc;
    uint8_t istat0, istat1, dcmd, dstat, dien, sist0, sist1, sien0, sien1, mbox0, mbox1, dfifo, ctest2, ctest3,
        ctest4, ctest5, ccntl0, ccntl1;
    uint32_t dsp, dsps;
    uint8_t dmode, dcntl, scntl0, scntl1, scntl2, scntl3, sstat0, sstat1, scid, sxfer, socl, sdid, ssid, sfbr,
        stest1, stest2, stest3, sidl, stime0, respid0, respid1;
    uint32_t mmrs, mmws, sfs, drs, sbms, dbms, dnad64, pmjad1, pmjad2, rbc, ua, ia, sbc, csbc;
    uint32_t scratch[18];  // SCRATCHA, SCRATCHB .. SCRATCHR
    uint8_t sbr;
    uint32_t script_ram[2048];

    // A run that has moved a pass's worth of bytes yields to the main loop and goes on from this
    // bottom half; the loop guard's instruction count carries over, and a memory move cut by the
    // pass resumes at move_done bytes. None is saved: a run loaded running and not waiting is
    // resumed by the load (a cut move from its start).
    BottomHalf *script_bh;
    int script_insns;
    uint32_t move_done;
};
ODEV_CHECK_EMBEDDED(LSIState, dev);

// lsi53c895a.cpp: registers, interrupts and the bus phases the SCRIPTS processor drives.
uint8_t lsi_reg_readb(LSIState *s, int offset);
void lsi_reg_writeb(LSIState *s, int offset, uint8_t val);
void lsi_script_scsi_interrupt(LSIState *s, int stat0, int stat1);
void lsi_script_dma_interrupt(LSIState *s, int stat);
void lsi_update_irq(LSIState *s);
void lsi_stop_script(LSIState *s);
void lsi_set_phase(LSIState *s, int phase);
void lsi_disconnect(LSIState *s);
void lsi_bad_selection(LSIState *s, uint32_t id);
bool lsi_irq_on_rsl(LSIState *s);
void lsi_wait_reselect(LSIState *s);
void lsi_do_dma(LSIState *s, int out);
void lsi_do_command(LSIState *s);
void lsi_do_status(LSIState *s);
void lsi_do_msgin(LSIState *s);
void lsi_do_msgout(LSIState *s);

// lsi53c895a-scripts.cpp
uint32_t lsi_read_dword(LSIState *s, uint32_t addr);
// Starts a run (or resumes one that waited for the target).
void lsi_execute_script(LSIState *s);
// script_bh's callback: goes on with a run that yielded, if it is still running.
void lsi_script_continue(void *opaque);
