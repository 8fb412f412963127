/* The machine's DSDT: the PCI root with its interrupt routing through the four PIIX3 links, the
   ISA devices, the HPET, the PCI hot-plug slots and their GPE, and soft-off. The processors are
   in the SSDT the firmware makes at POST for the CPUs it found (acpi.c).
   Run through the C preprocessor (for the repeated slot list) and then iasl. */
#include "acpi-layout.h"

DefinitionBlock ("dsdt.aml", "DSDT", 1, "ORVA", "ORVADSDT", 1)
{
    /* Soft-off: SLP_TYP 0 in PM1 control. */
    Name (_S5, Package (0x04) { 0x00, 0x00, 0x00, 0x00 })

    /* The interrupt model the OS picked; the links serve both. */
    Name (PICM, 0x00)
    Method (_PIC, 1, NotSerialized) { Store (Arg0, PICM) }

    Scope (\_SB)
    {
        /* The HPET block answers with Intel's vendor ID in its capability register when present. */
        Device (HPET)
        {
            Name (_HID, EisaId ("PNP0103"))
            Name (_UID, 0x00)
            OperationRegion (HPTR, SystemMemory, ACPI_HPET_BASE, 0x0400)
            Field (HPTR, DWordAcc, NoLock, Preserve)
            {
                HCAP, 32
            }
            Method (_STA, 0, NotSerialized)
            {
                If (LEqual (ShiftRight (HCAP, 16), 0x8086)) { Return (0x0F) }
                Return (0x00)
            }
            Name (_CRS, ResourceTemplate ()
            {
                Memory32Fixed (ReadOnly, ACPI_HPET_BASE, 0x00000400)
            })
        }

        Device (PCI0)
        {
            Name (_HID, EisaId ("PNP0A03"))
            Name (_UID, 0x01)
            Name (_BBN, 0x00)
            Name (_CRS, ResourceTemplate ()
            {
                WordBusNumber (ResourceProducer, MinFixed, MaxFixed, PosDecode,
                    0x0000, 0x0000, 0x00FF, 0x0000, 0x0100)
                IO (Decode16, 0x0CF8, 0x0CF8, 0x01, 0x08)
                WordIO (ResourceProducer, MinFixed, MaxFixed, PosDecode, EntireRange,
                    0x0000, 0x0000, 0x0CF7, 0x0000, 0x0CF8)
                WordIO (ResourceProducer, MinFixed, MaxFixed, PosDecode, EntireRange,
                    0x0000, 0x0D00, 0xFFFF, 0x0000, 0xF300)
                DWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, Cacheable, ReadWrite,
                    0x00000000, 0x000A0000, 0x000BFFFF, 0x00000000, 0x00020000)
                /* Guest RAM below 4 GB ends at 0xe0000000 at most; the frame buffer and the BARs
                   live above it, below the I/O APIC. */
                DWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, NonCacheable, ReadWrite,
                    0x00000000, 0xE0000000, 0xFEBFFFFF, 0x00000000, 0x1EC00000)
            })

            /* Slot s, pin p (0 = INTA) raises PIRQ (s - 1 + p) mod 4. */
#define PRT_PIN(s, p, link) Package (0x04) { 0x##s##FFFF, p, link, 0x00 },
#define PRT_SLOT(s, a, b, c, d) PRT_PIN(s, 0, a) PRT_PIN(s, 1, b) PRT_PIN(s, 2, c) PRT_PIN(s, 3, d)
            Name (_PRT, Package ()
            {
                PRT_SLOT(0001, LNKA, LNKB, LNKC, LNKD) PRT_SLOT(0002, LNKB, LNKC, LNKD, LNKA)
                PRT_SLOT(0003, LNKC, LNKD, LNKA, LNKB) PRT_SLOT(0004, LNKD, LNKA, LNKB, LNKC)
                PRT_SLOT(0005, LNKA, LNKB, LNKC, LNKD) PRT_SLOT(0006, LNKB, LNKC, LNKD, LNKA)
                PRT_SLOT(0007, LNKC, LNKD, LNKA, LNKB) PRT_SLOT(0008, LNKD, LNKA, LNKB, LNKC)
                PRT_SLOT(0009, LNKA, LNKB, LNKC, LNKD) PRT_SLOT(000A, LNKB, LNKC, LNKD, LNKA)
                PRT_SLOT(000B, LNKC, LNKD, LNKA, LNKB) PRT_SLOT(000C, LNKD, LNKA, LNKB, LNKC)
                PRT_SLOT(000D, LNKA, LNKB, LNKC, LNKD) PRT_SLOT(000E, LNKB, LNKC, LNKD, LNKA)
                PRT_SLOT(000F, LNKC, LNKD, LNKA, LNKB) PRT_SLOT(0010, LNKD, LNKA, LNKB, LNKC)
                PRT_SLOT(0011, LNKA, LNKB, LNKC, LNKD) PRT_SLOT(0012, LNKB, LNKC, LNKD, LNKA)
                PRT_SLOT(0013, LNKC, LNKD, LNKA, LNKB) PRT_SLOT(0014, LNKD, LNKA, LNKB, LNKC)
                PRT_SLOT(0015, LNKA, LNKB, LNKC, LNKD) PRT_SLOT(0016, LNKB, LNKC, LNKD, LNKA)
                PRT_SLOT(0017, LNKC, LNKD, LNKA, LNKB) PRT_SLOT(0018, LNKD, LNKA, LNKB, LNKC)
                PRT_SLOT(0019, LNKA, LNKB, LNKC, LNKD) PRT_SLOT(001A, LNKB, LNKC, LNKD, LNKA)
                PRT_SLOT(001B, LNKC, LNKD, LNKA, LNKB) PRT_SLOT(001C, LNKD, LNKA, LNKB, LNKC)
                PRT_SLOT(001D, LNKA, LNKB, LNKC, LNKD) PRT_SLOT(001E, LNKB, LNKC, LNKD, LNKA)
                PRT_SLOT(001F, LNKC, LNKD, LNKA, LNKB)
            })

            /* The PIIX3 function: its PIRQ route registers and the ISA devices behind it. */
            Device (ISA)
            {
                Name (_ADR, 0x00010000)
                OperationRegion (PIRQ, PCI_Config, 0x60, 0x04)
                Field (PIRQ, ByteAcc, NoLock, Preserve)
                {
                    PRQA, 8,
                    PRQB, 8,
                    PRQC, 8,
                    PRQD, 8
                }

                Device (RTC)
                {
                    Name (_HID, EisaId ("PNP0B00"))
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x0070, 0x0070, 0x10, 0x02)
                        IRQNoFlags () {8}
                    })
                }

                Device (KBD)
                {
                    Name (_HID, EisaId ("PNP0303"))
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x0060, 0x0060, 0x01, 0x01)
                        IO (Decode16, 0x0064, 0x0064, 0x01, 0x01)
                        IRQNoFlags () {1}
                    })
                }

                Device (MOU)
                {
                    Name (_HID, EisaId ("PNP0F13"))
                    Name (_CRS, ResourceTemplate ()
                    {
                        IRQNoFlags () {12}
                    })
                }

                Device (FDC0)
                {
                    Name (_HID, EisaId ("PNP0700"))
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x03F2, 0x03F2, 0x00, 0x04)
                        IO (Decode16, 0x03F7, 0x03F7, 0x00, 0x01)
                        IRQNoFlags () {6}
                        DMA (Compatibility, NotBusMaster, Transfer8) {2}
                    })
                }

                /* The PM function's device-resource bytes say which serial and parallel ports
                   the board built. */
                Device (COM1)
                {
                    Name (_HID, EisaId ("PNP0501"))
                    Name (_UID, 0x01)
                    Method (_STA, 0, NotSerialized)
                    {
                        If (And (\_SB.PCI0.PM.DRSC, 0x08)) { Return (0x0F) }
                        Return (0x00)
                    }
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x03F8, 0x03F8, 0x00, 0x08)
                        IRQNoFlags () {4}
                    })
                }

                Device (COM2)
                {
                    Name (_HID, EisaId ("PNP0501"))
                    Name (_UID, 0x02)
                    Method (_STA, 0, NotSerialized)
                    {
                        If (And (\_SB.PCI0.PM.DRSC, 0x10)) { Return (0x0F) }
                        Return (0x00)
                    }
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x02F8, 0x02F8, 0x00, 0x08)
                        IRQNoFlags () {3}
                    })
                }

                Device (LPT)
                {
                    Name (_HID, EisaId ("PNP0400"))
                    Method (_STA, 0, NotSerialized)
                    {
                        If (And (\_SB.PCI0.PM.DRSA, 0x80)) { Return (0x0F) }
                        Return (0x00)
                    }
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x0378, 0x0378, 0x08, 0x08)
                        IRQNoFlags () {7}
                    })
                }
            }

            /* The PIIX4 power-management function. */
            Device (PM)
            {
                Name (_ADR, 0x00010003)
                OperationRegion (DRES, PCI_Config, 0x5C, 0x0C)
                Field (DRES, ByteAcc, NoLock, Preserve)
                {
                    Offset (0x03),
                    DRSA, 8,    /* 0x5f */
                    Offset (0x0B),
                    DRSC, 8     /* 0x67 */
                }
            }

            /* Hot-plug: the board's slot bitmaps and the eject register. */
            OperationRegion (PCST, SystemIO, ACPI_HOTPLUG_SLOTS, 0x08)
            Field (PCST, DWordAcc, NoLock, WriteAsZeros)
            {
                PCIU, 32,
                PCID, 32
            }
            OperationRegion (SEJ, SystemIO, ACPI_HOTPLUG_EJECT, 0x04)
            Field (SEJ, DWordAcc, NoLock, WriteAsZeros)
            {
                B0EJ, 32
            }

#define SLOT(h, l) \
            Device (S##h##l) \
            { \
                Name (_ADR, 0x##h##l##0000) \
                Name (_SUN, 0x##h##l) \
                Method (_EJ0, 1, NotSerialized) \
                { \
                    Store (ShiftLeft (One, 0x##h##l), B0EJ) \
                } \
            }
            /* Slot 1 (the ISA bridge and its functions) cannot be ejected. */
            SLOT(0, 2) SLOT(0, 3) SLOT(0, 4) SLOT(0, 5) SLOT(0, 6) SLOT(0, 7)
            SLOT(0, 8) SLOT(0, 9) SLOT(0, A) SLOT(0, B) SLOT(0, C) SLOT(0, D) SLOT(0, E) SLOT(0, F)
            SLOT(1, 0) SLOT(1, 1) SLOT(1, 2) SLOT(1, 3) SLOT(1, 4) SLOT(1, 5) SLOT(1, 6) SLOT(1, 7)
            SLOT(1, 8) SLOT(1, 9) SLOT(1, A) SLOT(1, B) SLOT(1, C) SLOT(1, D) SLOT(1, E) SLOT(1, F)

            /* Device check for every slot that came up, eject request for every one going down. */
#define SLOT_NOTIFY(h, l) \
                If (And (Local0, ShiftLeft (One, 0x##h##l))) { Notify (S##h##l, 0x01) } \
                If (And (Local1, ShiftLeft (One, 0x##h##l))) { Notify (S##h##l, 0x03) }
            Method (PCNF, 0, NotSerialized)
            {
                Store (PCIU, Local0)
                Store (PCID, Local1)
                SLOT_NOTIFY(0, 2) SLOT_NOTIFY(0, 3) SLOT_NOTIFY(0, 4) SLOT_NOTIFY(0, 5)
                SLOT_NOTIFY(0, 6) SLOT_NOTIFY(0, 7) SLOT_NOTIFY(0, 8) SLOT_NOTIFY(0, 9)
                SLOT_NOTIFY(0, A) SLOT_NOTIFY(0, B) SLOT_NOTIFY(0, C) SLOT_NOTIFY(0, D)
                SLOT_NOTIFY(0, E) SLOT_NOTIFY(0, F) SLOT_NOTIFY(1, 0) SLOT_NOTIFY(1, 1)
                SLOT_NOTIFY(1, 2) SLOT_NOTIFY(1, 3) SLOT_NOTIFY(1, 4) SLOT_NOTIFY(1, 5)
                SLOT_NOTIFY(1, 6) SLOT_NOTIFY(1, 7) SLOT_NOTIFY(1, 8) SLOT_NOTIFY(1, 9)
                SLOT_NOTIFY(1, A) SLOT_NOTIFY(1, B) SLOT_NOTIFY(1, C) SLOT_NOTIFY(1, D)
                SLOT_NOTIFY(1, E) SLOT_NOTIFY(1, F)
            }
        }

        /* The four PCI interrupt links, one per PIIX3 route register: bit 7 disables the
           route, the low four bits name the ISA IRQ. */
#define LINK(name, uid, reg) \
        Device (name) \
        { \
            Name (_HID, EisaId ("PNP0C0F")) \
            Name (_UID, uid) \
            Name (_PRS, ResourceTemplate () \
            { \
                Interrupt (ResourceConsumer, Level, ActiveHigh, Shared, , , ) {5, 9, 10, 11} \
            }) \
            Method (_STA, 0, NotSerialized) \
            { \
                If (And (\_SB.PCI0.ISA.reg, 0x80)) { Return (0x09) } \
                Return (0x0B) \
            } \
            Method (_DIS, 0, NotSerialized) \
            { \
                Or (\_SB.PCI0.ISA.reg, 0x80, \_SB.PCI0.ISA.reg) \
            } \
            Method (_CRS, 0, Serialized) \
            { \
                Name (BUF, ResourceTemplate () \
                { \
                    Interrupt (ResourceConsumer, Level, ActiveHigh, Shared, , , ) {0} \
                }) \
                CreateDWordField (BUF, 0x05, IRQV) \
                If (LNot (And (\_SB.PCI0.ISA.reg, 0x80))) \
                { \
                    And (\_SB.PCI0.ISA.reg, 0x0F, IRQV) \
                } \
                Return (BUF) \
            } \
            Method (_SRS, 1, NotSerialized) \
            { \
                CreateDWordField (Arg0, 0x05, IRQV) \
                Store (IRQV, \_SB.PCI0.ISA.reg) \
            } \
        }
        LINK(LNKA, 0x00, PRQA)
        LINK(LNKB, 0x01, PRQB)
        LINK(LNKC, 0x02, PRQC)
        LINK(LNKD, 0x03, PRQD)
    }

    /* The hot-plug GPE (bit 1 of the board's GPE block). */
    Scope (\_GPE)
    {
        Method (_E01, 0, NotSerialized)
        {
            \_SB.PCI0.PCNF ()
        }
    }
}
