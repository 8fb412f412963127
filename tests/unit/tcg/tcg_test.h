// Shared fixture of the code-generator tests: a small CPU-state stand-in reached through ebp,
// memory globals over it, a soft TLB with fake slow paths, and an executable code buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "tcg/tcg-target.h"

struct TestTlbEntry {
    uint32_t read_tag, write_tag, code_tag, pad0;
    uint32_t addend, addend_hi, pad1, pad2;
};
static_assert(sizeof(TestTlbEntry) == 32);

constexpr int TEST_NB_GLOBALS = 16;

// A guest access kind, for tables of cases.
struct TestAccess {
    TcgOpcode opc;
    int size; // bytes
    bool store;
};

struct TestEnv {
    uint32_t g[TEST_NB_GLOBALS]; // memory globals g0 .. g15
    uint32_t q[2];               // 64-bit memory global q (q_0, q_1)
    uint32_t scratch[128];       // spill frame
    uint32_t mem[8];             // host memory reached by ld/st ops
    uint32_t pad[2];
    TestTlbEntry tlb[2][TCG_TLB_SIZE];
    TestTlbEntry memo[2][TCG_MEMO_SLOTS]; // the page memos of each mode, empty after set-up
};
static_assert(offsetof(TestEnv, tlb[1][0]) - offsetof(TestEnv, tlb[0][0]) == TCG_TLB_MODE_STRIDE);

extern TestEnv test_env;
extern int tcg_g[TEST_NB_GLOBALS]; // global indices
extern int tcg_q;                  // first half of the 64-bit global
extern int tcg_env;                // the "env" fixed-register global

// Slow-path call counts and the guest memory they serve (one 64 KB page range at
// TEST_GUEST_BASE, backed by test_guest_ram).
constexpr uint32_t TEST_GUEST_BASE = 0x40000000;
constexpr size_t TEST_GUEST_SIZE = 0x10000;
extern uint8_t test_guest_ram[TEST_GUEST_SIZE];
extern int test_slow_loads, test_slow_stores;
extern int test_last_slow_mode;
extern uintptr_t test_store64_entry_esp;
extern std::vector<uintptr_t> test_slow_returns; // return addresses of the slow-path calls
extern uint32_t test_slow_globals[TEST_NB_GLOBALS]; // test_env.g as the last slow-path call saw it
extern uintptr_t test_probe_esp;
extern "C" void test_esp_probe(); // records esp on entry into test_probe_esp

// Sets the code generator up once per process (globals cannot be removed), clears the state
// stand-in and maps the guest pages of both modes in the TLB.
void tcg_test_setup();
void tcg_test_map_guest_pages();

uint8_t *test_code_buffer(); // 1 MiB, executable

// Generates the op list built since tcg_begin_block (adding "end") and returns its code size.
int test_generate(uint8_t *code);
// Generates and runs it; returns the exit_tb value.
uint32_t test_run();

// Disassembles bytes with objdump (Intel syntax), one instruction text per entry with runs of
// blanks folded; empty when objdump is not available.
std::vector<std::string> test_objdump(const uint8_t *code, size_t size);

// The reference meaning of a compare condition, on 32-bit values or (wide) 64-bit ones.
bool test_cond_holds(uint32_t cond, uint64_t a, uint64_t b, bool wide);

// The op dump of the current op list, as text.
std::string test_dump_ops();

class TcgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcg_test_setup();
        tcg_begin_block(&tcg_ctx);
    }
};
