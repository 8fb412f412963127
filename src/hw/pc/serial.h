// The 16550A UART: divisor latch, interrupt enable and identification, 16-byte receive and
// transmit FIFOs with trigger levels and the character timeout, line control with break, modem
// control with loopback, line and modem status, scratch. The "isa-serial" ISA device, a
// device-less port-mapped form and a memory-mapped form share one core. Not modelled: DMA mode
// signalling (the DMA bit is only kept), parity and framing errors on received bytes.
#pragma once

#include <cstdint>

struct CharDevice;
struct ClockTimer;
struct IrqLine;
struct StateDescription;

constexpr int UART_FIFO_LENGTH = 16;
constexpr uint32_t SERIAL_BAUD_BASE = 115200;

// Register bits the board, the tests and the firmware agree on.
enum : uint8_t {
    UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
    UART_IIR_NO_INT = 0x01, UART_IIR_MSI = 0x00, UART_IIR_THRI = 0x02, UART_IIR_RDI = 0x04,
    UART_IIR_RLSI = 0x06, UART_IIR_CTI = 0x0c, UART_IIR_ID = 0x0e, UART_IIR_FE = 0xc0,
    UART_LCR_DLAB = 0x80, UART_LCR_SB = 0x40, UART_LCR_EPS = 0x10, UART_LCR_PARITY = 0x08,
    UART_LCR_STOP = 0x04, UART_LCR_WLEN = 0x03,
    UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
    UART_MCR_LOOP = 0x10,
    UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08, UART_LSR_BI = 0x10,
    UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_INT_ANY = 0x1e,
    UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
    UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
    UART_MSR_ANY_DELTA = 0x0f,
    UART_FCR_FE = 0x01, UART_FCR_RFR = 0x02, UART_FCR_XFR = 0x04, UART_FCR_DMS = 0x08, UART_FCR_ITL = 0xc0,
    UART_FCR_KEPT = 0xc9,
};

struct SerialFifo {
    uint8_t data[UART_FIFO_LENGTH];
    uint8_t count;
    uint8_t itl;   // receive trigger level: 1, 4, 8 or 14
    uint8_t tail;  // next byte out
    uint8_t head;  // next free place
};

struct SerialState {
    uint16_t divider;
    uint8_t rbr;  // receive buffer without the FIFO
    uint8_t thr;
    uint8_t tsr;  // transmit shift register
    uint8_t ier;
    uint8_t iir;
    uint8_t lcr;
    uint8_t mcr;
    uint8_t lsr;
    uint8_t msr;
    uint8_t scr;
    uint8_t fcr;
    uint8_t fcr_vmstate;  // fcr as saved
    int thr_ipending;
    int timeout_ipending;
    IrqLine *irq;
    CharDevice *chr;
    int last_break_enable;
    int it_shift;  // memory-mapped form: register i at address + (i << it_shift)
    uint32_t baudbase;
    SerialFifo recv_fifo;
    SerialFifo xmit_fifo;
    uint64_t char_transmit_time;  // ns per character
    int64_t last_xmit_ts;
    int poll_msl;  // -1 the back-end has no modem lines, 0 off, 1 on
    ClockTimer *fifo_timeout_timer;
    ClockTimer *transmit_timer;
    ClockTimer *modem_status_poll;
};

// ---- serial.cpp ----
extern const StateDescription vmstate_serial;

// Register access at offset 0-7 (the port and memory handlers call these).
uint32_t serial_ioport_read(void *opaque, uint32_t addr);
void serial_ioport_write(void *opaque, uint32_t addr, uint32_t value);
void serial_reset(void *opaque);
// Stores a new baud base and recomputes the line parameters.
void serial_set_baud_base(SerialState *s, uint32_t frequency);

// "isa-serial" with that index and back-end, initialised; none when initialisation fails.
SerialState *serial_isa_create(int index, CharDevice *chr);
// Without the device model: ports base..base+7.
SerialState *serial_legacy_create(uint32_t base, IrqLine *irq, uint32_t baudbase, CharDevice *chr);
// Memory-mapped: register i at address + (i << it_shift); mapped only when ioregister is set.
SerialState *serial_mm_create(uint64_t base, int it_shift, IrqLine *irq, uint32_t baudbase, CharDevice *chr,
                              int ioregister);
