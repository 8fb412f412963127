// ACPI tables the user adds with -acpitable.
#pragma once

// acpi.cpp
int acpi_table_option_parse(const char *text);
