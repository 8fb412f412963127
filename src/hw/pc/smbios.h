// SMBIOS data for the firmware: fields of the type 0 and type 1 structures and whole structures
// from files, kept in one blob.
#pragma once

#include <cstddef>
#include <cstdint>

// smbios.cpp
int smbios_option_parse(const char *text);
void smbios_field_add(int type, int offset, int len, const void *data);
uint8_t *smbios_table_get(size_t *length);
