// Keysym-name tables for keyboard layouts: the Latin-1 rows every front-end shares.
#pragma once

#include <span>
#include <vector>

#include "ui/keymaps.h"

// The 191 Latin-1 characters 0x20-0x7e and 0xa0-0xff by their X11 names, then 4 aliases.
constexpr int LATIN1_KEYSYM_NAME_COUNT = 195;
extern const KeysymName latin1_keysym_names[LATIN1_KEYSYM_NAME_COUNT];

// The Latin-1 rows, then a front-end's own rows, then the row without a name that ends a table.
std::vector<KeysymName> keysym_table_build(std::span<const KeysymName> own);
