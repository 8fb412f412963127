// The shared fixture of the code-generator tests: set-up, fake slow paths, running code, objdump.
#include "tcg_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

TestEnv test_env;
int tcg_g[TEST_NB_GLOBALS];
int tcg_q;
int tcg_env;

uint8_t test_guest_ram[TEST_GUEST_SIZE];
int test_slow_loads, test_slow_stores;
int test_last_slow_mode;
// Written from assembly by its bare symbol name, so it needs external linkage and must keep this
// exact name.
uintptr_t test_store64_entry_esp;
std::vector<uintptr_t> test_slow_returns;
uint32_t test_slow_globals[TEST_NB_GLOBALS];

static uint8_t *guest_host(uint32_t addr)
{
    // The subtraction is unsigned, so an address below the base wraps to a huge offset and the one
    // comparison rejects both sides: 0x3fffffff gives 0xffffffff.
    uint32_t off = addr - TEST_GUEST_BASE;
    if (off >= TEST_GUEST_SIZE)
        abort();
    return test_guest_ram + off;
}

template <typename T>
static T guest_read(uint32_t addr)
{
    T v;
    // Copying by bytes lets a test use unaligned guest addresses without an ill-formed pointer
    // cast.
    memcpy(&v, guest_host(addr), sizeof v);
    return v;
}

template <typename T>
static void guest_write(uint32_t addr, T v)
{
    memcpy(guest_host(addr), &v, sizeof v);
}

// regparm(3) passes the first three integer words in eax, edx and ecx. noinline keeps a real
// function entry, which the return address recorded in each slow path depends on.
#define RP3 __attribute__((regparm(3), noinline))

// The slow paths the generated code calls on a TLB miss: each counts the call, notes the MMU
// index, its return address and the globals' memory homes, and accesses the test's guest RAM
// at the access width T.
template <typename T, typename R>
static R RP3 fake_load(uint32_t addr, int mode)
{
    test_slow_loads++;
    test_last_slow_mode = mode;
    test_slow_returns.push_back(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    // Taken before the access, this snapshot shows which globals the generated code had already
    // written back to memory when it made the call.
    memcpy(test_slow_globals, test_env.g, sizeof test_slow_globals);
    // T is unsigned, so a narrow load reaches R zero-extended: the byte 0x80 comes back as
    // 0x00000080.
    return guest_read<T>(addr);
}
template <typename T>
static void RP3 fake_store(uint32_t addr, uint32_t v, int mode)
{
    test_slow_stores++;
    test_last_slow_mode = mode;
    test_slow_returns.push_back(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    memcpy(test_slow_globals, test_env.g, sizeof test_slow_globals);
    // Only the low bits of v are stored: with T = uint8_t, 0x1234 writes 0x34.
    guest_write<T>(addr, static_cast<T>(v));
}
// C linkage gives the symbol the plain name the stub jumps to. addr and the two halves of v use up
// the three registers, so mode arrives on the stack.
extern "C" void RP3 test_fake_store64(uint32_t addr, uint64_t v, int mode)
{
    test_slow_stores++;
    test_last_slow_mode = mode;
    test_slow_returns.push_back(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    memcpy(test_slow_globals, test_env.g, sizeof test_slow_globals);
    guest_write<uint64_t>(addr, v);
}

// The 64-bit store routine is entered through this stub, which records esp on entry so the
// tests can check the stack alignment the generated call keeps.
extern "C" void test_store64_entry();
// The stub pushes nothing and leaves by a jump, not a call, so the return address and the stacked
// mode stay where test_fake_store64 expects them. The recorded esp points at the return address:
// if the stack was 16-byte aligned before the call, its last hex digit is c.
asm(".text\n"
    ".globl test_store64_entry\n"
    "test_store64_entry:\n"
    "  movl %esp, test_store64_entry_esp\n"
    "  jmp test_fake_store64\n");

// Records esp on entry and returns: called from generated code to check the stack alignment.
uintptr_t test_probe_esp;
asm(".text\n"
    ".globl test_esp_probe\n"
    "test_esp_probe:\n"
    "  movl %esp, test_probe_esp\n"
    "  ret\n");

void tcg_test_map_guest_pages()
{
    for (auto &mode : test_env.tlb)
        for (TestTlbEntry &e : mode) {
            // A page address has its low 12 bits clear, so this tag can't equal one and the entry
            // counts as empty.
            e.read_tag = e.write_tag = e.code_tag = 0xffffffff;
            e.addend = e.addend_hi = 0xffffffff;
        }
    for (int m = 0; m < 2; m++)
        for (uint32_t off = 0; off < TEST_GUEST_SIZE; off += 4096) {
            uint32_t page = TEST_GUEST_BASE + off;
            // The page number's low bits pick the entry; the mask works only while TCG_TLB_SIZE is
            // a power of two.
            TestTlbEntry &e = test_env.tlb[m][((page) >> 12) & (TCG_TLB_SIZE - 1)];
            e.read_tag = e.write_tag = e.code_tag = page;
            // Host minus guest address, modulo 2^32, so adding it to a guest address yields the
            // host one. With the RAM at 0x08050000 the addend is 0xc8050000, and 0x40000010 plus
            // that wraps to 0x08050010.
            e.addend = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(test_guest_ram + off) - page);
            e.addend_hi = 0;
        }
}

void tcg_test_setup()
{
    static bool done = false;
    if (!done) {
        done = true;
        tcg_init(&tcg_ctx);
        tcg_set_spill_frame(&tcg_ctx, TCG_REG_EBP, offsetof(TestEnv, scratch), sizeof test_env.scratch);
        TcgGuestMemory guest{};
        guest.tlb_offset = offsetof(TestEnv, tlb);
        guest.memo_offset = offsetof(TestEnv, memo);
        // The index is the base-2 logarithm of the access width in bytes: 0 for 1 byte up to 3 for
        // 8.
        guest.load[0] = reinterpret_cast<const void *>(fake_load<uint8_t, uint32_t>);
        guest.load[1] = reinterpret_cast<const void *>(fake_load<uint16_t, uint32_t>);
        guest.load[2] = reinterpret_cast<const void *>(fake_load<uint32_t, uint32_t>);
        guest.load[3] = reinterpret_cast<const void *>(fake_load<uint64_t, uint64_t>);
        guest.store[0] = reinterpret_cast<const void *>(fake_store<uint8_t>);
        guest.store[1] = reinterpret_cast<const void *>(fake_store<uint16_t>);
        guest.store[2] = reinterpret_cast<const void *>(fake_store<uint32_t>);
        guest.store[3] = reinterpret_cast<const void *>(test_store64_entry);
        tcg_set_guest_memory(&tcg_ctx, guest);
        tcg_env = tcg_new_global_reg(TCG_REG_EBP, "env");
        for (int i = 0; i < TEST_NB_GLOBALS; i++) {
            char name[8];
            snprintf(name, sizeof name, "g%d", i);
            tcg_g[i] = tcg_new_global_mem32(TCG_REG_EBP, static_cast<int32_t>(offsetof(TestEnv, g) + 4 * i), name);
        }
        tcg_q = tcg_new_global_mem64(TCG_REG_EBP, offsetof(TestEnv, q), "q");
    }
    // This wipes the TLB and the memos too, so both must be refilled afterwards; a tag left at
    // zero would be that of guest page 0.
    memset(&test_env, 0, sizeof test_env);
    for (auto &mode : test_env.memo)
        for (TestTlbEntry &m : mode)
            m.read_tag = m.write_tag = m.code_tag = 0xffffffff;
    tcg_test_map_guest_pages();
    memset(test_guest_ram, 0, sizeof test_guest_ram);
    test_slow_loads = test_slow_stores = 0;
    // No mode has index -1, so this value means no slow path has run since set-up.
    test_last_slow_mode = -1;
    // tcg_ctx outlives each test, so pointers set by one test are dropped before the next
    // generates code.
    tcg_ctx.jump_slots = nullptr;
    tcg_ctx.jump_patch_offset = nullptr;
    tcg_ctx.jump_return_offset = nullptr;
}

uint8_t *test_code_buffer()
{
    // Mapped on first use and kept for the life of the process; callers share the one buffer.
    static uint8_t *buf = [] {
        void *p = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        return static_cast<uint8_t *>(p);
    }();
    return buf;
}

int test_generate(uint8_t *code)
{
    // Appends to the current op list, so call this once per tcg_begin_block.
    tcg_emit_end();
    return tcg_generate_code(&tcg_ctx, code);
}

uint32_t test_run()
{
    uint8_t *code = test_code_buffer();
    // Code goes to the start of the shared buffer, overwriting what an earlier run left there.
    test_generate(code);
    return static_cast<uint32_t>(tcg_enter_code(&test_env, code));
}

std::vector<std::string> test_objdump(const uint8_t *code, size_t size)
{
    std::vector<std::string> out;
    char path[] = "/tmp/tcg-objdump-XXXXXX";
    // mkstemp rewrites the X's in place, which is why path is a writable array.
    int fd = mkstemp(path);
    if (fd < 0)
        return out;
    if (write(fd, code, size) != static_cast<ssize_t>(size)) {
        close(fd);
        unlink(path);
        return out;
    }
    close(fd);
    std::string cmd = std::string("objdump -D -b binary -m i386 -M intel ") + path + " 2>/dev/null";
    // popen starts a shell, so it succeeds even without objdump; the loop then reads no lines and
    // the result stays empty.
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        char line[512];
        bool in_data = false;
        while (fgets(line, sizeof line, p)) {
            // objdump presents a raw binary as one .data section; the lines before this label are
            // headers.
            if (strstr(line, "<.data>:")) {
                in_data = true;
                continue;
            }
            if (!in_data)
                continue;
            // "   0:\t89 45 00             \tmov    DWORD PTR [ebp+0x0],eax"
            char *tab1 = strchr(line, '\t');
            // The text follows the second tab. A long instruction's leftover bytes go on a line of
            // their own with no second tab, which is skipped.
            char *tab2 = tab1 ? strchr(tab1 + 1, '\t') : nullptr;
            if (!tab2)
                continue;
            std::string text;
            for (char *c = tab2 + 1; *c && *c != '\n'; c++) {
                if (*c == ' ' && (text.empty() || text.back() == ' '))
                    continue;
                text += *c;
            }
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            out.push_back(text);
        }
        pclose(p);
    }
    unlink(path);
    return out;
}

bool test_cond_holds(uint32_t cond, uint64_t a, uint64_t b, bool wide)
{
    if (!wide) {
        a = static_cast<uint32_t>(a);
        b = static_cast<uint32_t>(b);
    }
    // Going through int32_t sign-extends narrow values. For a = 0xffffffff and b = 1, sa is -1, so
    // COND_LT holds and COND_LTU doesn't; with wide set, sa is 4294967295 and neither holds.
    int64_t sa = wide ? static_cast<int64_t>(a) : static_cast<int32_t>(a);
    int64_t sb = wide ? static_cast<int64_t>(b) : static_cast<int32_t>(b);
    switch (cond) {
    case COND_EQ: return a == b;
    case COND_NE: return a != b;
    case COND_LT: return sa < sb;
    case COND_GE: return sa >= sb;
    case COND_LE: return sa <= sb;
    case COND_GT: return sa > sb;
    case COND_LTU: return a < b;
    case COND_GEU: return a >= b;
    case COND_LEU: return a <= b;
    case COND_GTU: return a > b;
    default: abort();
    }
}

std::string test_dump_ops()
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    tcg_dump_ops(&tcg_ctx, f);
    // buf and size are only valid once the stream is flushed or closed, so this must precede
    // building the string; the buffer is then the caller's to free.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}
