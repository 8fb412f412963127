/* I/O and memory addresses that the firmware's ACPI tables and the DSDT share. */
#pragma once

#define ACPI_PM_BASE 0xb000           /* PM1 event (4), PM1 control (+4), PM timer (+8) */
#define ACPI_GPE0_BASE 0xafe0         /* GPE status (2 bytes) then GPE enable (2 bytes) */
#define ACPI_GPE0_LENGTH 4
#define ACPI_HOTPLUG_SLOTS 0xae00     /* slots up, slots down (32 bits each) */
#define ACPI_HOTPLUG_EJECT 0xae08
#define ACPI_SCI_IRQ 9
#define ACPI_SMI_CMD 0xb2
#define ACPI_ENABLE_VALUE 0xf1
#define ACPI_DISABLE_VALUE 0xf0
#define ACPI_HPET_BASE 0xfed00000
