// SMBIOS data for the firmware (-smbios): fields of the type 0 and type 1 structures and whole
// structures from files, kept in one blob: a 16-bit entry count, then field entries
// {length, 0, type, offset, data} and table entries {length, 1, structure bytes}.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SMBIOS_FILE_MAX = 65532;  // a table entry's 16-bit length covers 3 + the file

// smbios.cpp
int smbios_option_parse(const char *text);
void smbios_field_add(int type, int offset, int len, const void *data);
// The machine UUID from its text (core/registry.h), also as the type 1 UUID field; -1 when the
// text is not a UUID (nothing is changed then).
int smbios_uuid_set(const char *text);
uint8_t *smbios_table_get(size_t *length);
