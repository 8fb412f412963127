// A Microwire serial EEPROM of the 93C46/93C56/93C66 kind (16 to 256 words), driven bit by bit
// through its chip-select, clock and data-in wires by the card that holds it; the data-out wire
// is read back. Writes only clear bits, as on parts that need an erase first.
#pragma once

#include <cstdint>

// One allocation: the header, then `size` words.
struct Eeprom93xx {
    uint8_t tick;       // clock edges counted in the current chip-select cycle
    uint8_t address;    // as clocked in; words are taken modulo size
    uint8_t command;    // 0 extended, 1 write, 2 read, 3 erase
    uint8_t writeable;
    uint8_t eecs;       // last levels of the wires
    uint8_t eesk;
    uint8_t eedo;       // data out; 1 while idle (the output floats high)
    uint8_t addrbits;   // 6 for 16- and 64-word parts, 8 for 128- and 256-word parts
    uint16_t size;
    uint16_t data;      // shift register of the data phase
    uint16_t contents[];
};

// ---- eeprom93xx.cpp ----
// A part of 16, 64, 128 or 256 words, zero-filled, its state saved as "eeprom" (each further
// EEPROM under the next instance number).
Eeprom93xx *eeprom93xx_new(uint16_t words);
void eeprom93xx_free(Eeprom93xx *eeprom);
// One change of the three input wires, each 0 or 1.
void eeprom93xx_write(Eeprom93xx *eeprom, int eecs, int eesk, int eedi);
// The data-out level.
uint16_t eeprom93xx_read(Eeprom93xx *eeprom);
// The words themselves, for the owner to fill.
uint16_t *eeprom93xx_data(Eeprom93xx *eeprom);
