// -acpitable. The ACPI table builder is not built yet, so every table is refused.
#include "hw/pc/acpi.h"

#include <cstdio>

int acpi_table_option_parse(const char *)
{
    fprintf(stderr, "orva: ACPI tables from the command line are not built yet\n");
    return -1;
}
