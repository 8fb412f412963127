// What the integer instruction tests compare of EFLAGS: the flags each instruction leaves
// undefined (left out of the comparison with the host CPU), and, in one place, the flags where
// this engine differs from the host CPU on purpose, each with its reason.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "harness.h"

constexpr uint32_t FL_C = 0x001, FL_P = 0x004, FL_A = 0x010, FL_Z = 0x040, FL_S = 0x080, FL_O = 0x800;
constexpr uint32_t FL_ALL = HARNESS_ARITH_FLAGS | HARNESS_DF;

// ---- Undefined by the architecture ----
constexpr uint32_t FL_DEFINED_LOGIC = FL_ALL & ~FL_A;                       // AND OR XOR TEST: AF
constexpr uint32_t FL_DEFINED_MUL = FL_O | FL_C | HARNESS_DF;               // MUL IMUL: S Z A P
constexpr uint32_t FL_DEFINED_DIV = HARNESS_DF;                             // DIV IDIV: all six
constexpr uint32_t FL_DEFINED_SHIFT1 = FL_ALL & ~FL_A;                      // shifts by 1: AF
constexpr uint32_t FL_DEFINED_SHIFTN = FL_ALL & ~(FL_A | FL_O);             // other counts: AF, OF
constexpr uint32_t FL_DEFINED_ROTATE1 = FL_ALL;                             // rotates by 1: O and C
constexpr uint32_t FL_DEFINED_ROTATEN = FL_ALL & ~FL_O;                     // other counts: OF
constexpr uint32_t FL_DEFINED_BSF = FL_Z | HARNESS_DF;                      // BSF BSR: all but ZF
constexpr uint32_t FL_DEFINED_DAA = FL_ALL & ~FL_O;                         // DAA DAS: OF
constexpr uint32_t FL_DEFINED_AAA = FL_A | FL_C | HARNESS_DF;               // AAA AAS: O S Z P
constexpr uint32_t FL_DEFINED_AAM = FL_S | FL_Z | FL_P | HARNESS_DF;        // AAM AAD: O A C

// ---- Deliberate differences from the host CPU ----
// BT, BTS, BTR, BTC report the bit through the shift kind with a zero result: ZF = 1, PF = 1,
// SF = 0, AF = 0, OF = 0 afterwards. The host keeps ZF as it was (the others are undefined), so
// only CF is compared; the engine's own ZF = 1 is checked by an engine-only test.
constexpr uint32_t FL_DEFINED_BT = FL_C | HARNESS_DF;
// Byte and word SHL/SHR by a count of the operand width or more: the architecture leaves CF
// undefined, and the engine's CF is the last bit shifted out of the 32-bit temporary.
constexpr uint32_t FL_DEFINED_SHIFT_WIDE = FL_DEFINED_SHIFTN & ~FL_C;
// 16-bit SHLD/SHRD by more than 16: result and flags undefined; the engine shifts the 32-bit
// value source:destination (checked engine-only).
// F6 /1 and F7 /1 raise #UD in the engine; the host CPU takes them as TEST with an immediate.
// POPCNT needs F3 as its only repeat or lock prefix: F2 F3 0F B8 raises #UD in the engine,
// while the host CPU counts.
// BSWAP with a 16-bit operand size reverses the whole register in the engine; the host CPU's
// result is undefined (it clears the low word).
// Read-modify-write instructions whose operand page is absent fault in the engine on their
// read (error code without the write bit); the host reports a write. Such cases are checked in
// the engine alone.
// LZCNT (F3 0F BD with ABM) leaves every flag as it was in the engine; the host CPU sets CF and
// ZF from the count. F3 0F BC is BSF in the engine (no CPU model offers BMI1), TZCNT on hosts
// that have it.
