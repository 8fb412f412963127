// ACPI tables the user adds with -acpitable, kept in one blob for the firmware: a 16-bit table
// count, then each table as a 16-bit length followed by its 36-byte header and contents.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ACPI_TABLE_HEADER_SIZE = 36;
constexpr size_t ACPI_TABLE_MAX = 65535;  // the blob's lengths are 16 bits

// acpi.cpp
// The blob and its length; none until a table is added.
extern uint8_t *acpi_tables;
extern size_t acpi_tables_len;
// One -acpitable option: 0, or -1 (after freeing every table collected so far).
int acpi_table_option_parse(const char *text);
