// Every ModRM and SIB encoding, generated: LEA with random register values for the address
// arithmetic, and loads through FS (base: the data region) with register values that keep the
// offset inside its 64 KB, in 32- and 16-bit addressing; engine against host CPU.
#include <random>
#include <vector>

#include "harness.h"

namespace {

struct Generated {
    std::vector<uint8_t> bytes;
    Snippet snippet;
};

// The encodings of one addressing size: ModRM (mod 0-2, reg 0) with its SIB byte and a
// displacement of the right size; disp_limit bounds 32-bit displacements.
std::vector<std::vector<uint8_t>> forms(bool addr32, std::mt19937 &rng, uint32_t disp_limit)
{
    std::vector<std::vector<uint8_t>> out;
    for (int mod = 0; mod < 3; mod++) {
        for (int rm = 0; rm < 8; rm++) {
            const int sibs = addr32 && rm == 4 ? 256 : 1;
            for (int sib = 0; sib < sibs; sib++) {
                std::vector<uint8_t> f = {uint8_t(mod << 6 | rm)};
                int disp = 0;
                if (addr32) {
                    int base = rm;
                    if (rm == 4) {
                        f.push_back(uint8_t(sib));
                        base = sib & 7;
                    }
                    disp = mod == 1 ? 1 : (mod == 2 || (mod == 0 && base == 5)) ? 4 : 0;
                } else {
                    disp = mod == 1 ? 1 : (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
                }
                uint32_t d = disp == 4 ? rng() % disp_limit : rng();
                for (int i = 0; i < disp; i++)
                    f.push_back(uint8_t(d >> (8 * i)));
                out.push_back(f);
            }
        }
    }
    return out;
}

void run_all(const char *what, const std::vector<uint8_t> &prefix, bool addr32, uint32_t reg_mask,
             uint32_t disp_limit, unsigned seed, uint32_t reg_min = 0)
{
    std::mt19937 rng(seed);
    for (const std::vector<uint8_t> &form : forms(addr32, rng, disp_limit)) {
        Generated g;
        g.bytes = prefix;
        g.bytes.insert(g.bytes.end(), form.begin(), form.end());
        g.snippet = {what, g.bytes.data(), g.bytes.data() + g.bytes.size(), "(generated; see the bytes)"};
        HarnessRegs r;
        uint32_t *regs[8] = {&r.eax, &r.ecx, &r.edx, &r.ebx, &r.esp, &r.ebp, &r.esi, &r.edi};
        for (uint32_t *p : regs)
            *p = (rng() & reg_mask) | reg_min;
        HarnessCase c{.name = what, .code = g.snippet, .regs = r};
        ::testing::AssertionResult ok = harness_check(c);
        EXPECT_TRUE(ok) << what << ", seed " << seed;
        if (!ok)
            return; // one full report is enough
    }
}

TEST(Addressing, LeaOfEveryEncodingComputesTheHostsOffset)
{
    for (unsigned seed : {1u, 2u}) {
        run_all("lea eax, m (32-bit addressing)", {0x8d}, true, 0xffffffff, 0xffffffff, seed);
        run_all("lea eax, m (16-bit addressing)", {0x67, 0x8d}, false, 0xffffffff, 0, seed);
        run_all("lea ax, m (16-bit addressing)", {0x66, 0x67, 0x8d}, false, 0xffffffff, 0, seed);
    }
}

TEST(Addressing, LoadsOfEveryEncodingReadTheHostsBytes)
{
    // Offsets stay inside FS's 64 KB limit: registers from 0x100 to 0x7ff (a byte displacement
    // cannot take them below 0; scaled by 8 and added to a base they stay under 0x4800) and
    // 32-bit displacements under 0x7000.
    run_all("mov eax, fs:m (32-bit addressing)", {0x64, 0x8b}, true, 0x7ff, 0x7000, 3, 0x100);
    // 16-bit sums wrap at 64 KB by themselves: any register values.
    run_all("mov eax, fs:m (16-bit addressing)", {0x64, 0x67, 0x8b}, false, 0xffffffff, 0, 4);
    run_all("mov al, fs:m (16-bit addressing)", {0x64, 0x67, 0x8a}, false, 0xffffffff, 0, 5);
    run_all("mov fs:m, eax (16-bit addressing)", {0x64, 0x67, 0x89}, false, 0xffffffff, 0, 6);
}

} // namespace
