// Random op programs (globals, locals, temporaries, constants, labels and forward branches,
// helper calls of every class, host and guest memory) generated and run natively, then
// compared with an interpreter of the same op list.
#include <cstring>
#include <functional>
#include <map>

#include "cpu-x86/cpu.h"
#include "tcg_test.h"

namespace {

struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 11);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

const uint32_t kInteresting[] = {0, 1, 2, 31, 32, 0x7f, 0x80, 0xff, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe};

uint32_t random_value(Rng &r)
{
    return r.chance(50) ? kInteresting[r.below(sizeof kInteresting / 4)] : r.next();
}

// The state helpers see: the running code's, or the interpreter's copy.
TestEnv *helper_env;

#define NOINLINE __attribute__((noinline))
NOINLINE uint32_t h0(uint32_t a, uint32_t b) { return a * 31 + (b ^ 0x5a5a); }
NOINLINE __attribute__((regparm(1))) uint32_t h1(uint32_t a, uint32_t b) { return a * 31 + (b ^ 0x5a5a); }
NOINLINE __attribute__((regparm(2))) uint32_t h2(uint32_t a, uint32_t b) { return a * 31 + (b ^ 0x5a5a); }
NOINLINE __attribute__((regparm(3))) uint32_t h3(uint32_t a, uint32_t b) { return a * 31 + (b ^ 0x5a5a); }
NOINLINE __attribute__((regparm(3))) uint64_t hq(uint32_t a, uint64_t b, uint32_t c) { return b * a + c; }
NOINLINE uint32_t h_rw(uint32_t a)
{
    helper_env->g[15] = helper_env->g[15] * 3 + helper_env->g[14] + a;
    return helper_env->g[13] ^ a;
}

struct HelperKind {
    const void *fn;
    uint32_t cls;
    int nargs;
    unsigned size_mask;
    bool wide_result;
    bool touches_globals;
};
const HelperKind kHelpers[] = {
    {reinterpret_cast<const void *>(h0), 0, 2, 0, false, false},
    {reinterpret_cast<const void *>(h1), 1, 2, 0, false, false},
    {reinterpret_cast<const void *>(h2), 2, 2, 0, false, false},
    {reinterpret_cast<const void *>(h3), 3, 2, 0, false, false},
    {reinterpret_cast<const void *>(hq), 3, 3, 1 | (2u << 1), true, false},
    {reinterpret_cast<const void *>(h_rw), 0, 1, 0, false, true},
};

uint64_t call_helper(const HelperKind &h, const uint32_t *w)
{
    if (h.fn == reinterpret_cast<const void *>(h0)) return h0(w[0], w[1]);
    if (h.fn == reinterpret_cast<const void *>(h1)) return h1(w[0], w[1]);
    if (h.fn == reinterpret_cast<const void *>(h2)) return h2(w[0], w[1]);
    if (h.fn == reinterpret_cast<const void *>(h3)) return h3(w[0], w[1]);
    if (h.fn == reinterpret_cast<const void *>(hq)) return hq(w[0], w[1] | static_cast<uint64_t>(w[2]) << 32, w[3]);
    return h_rw(w[0]);
}

// ---- program generator ----

struct Generator {
    Rng r;
    std::vector<int> defined; // non-local temporaries holding a value in this basic block
    std::vector<int> locals;
    std::vector<int> pending_labels;

    int any_global() { return tcg_g[r.below(TEST_NB_GLOBALS)]; }

    // A temporary to read (for_write false: a constant may be made for it) or to write: a
    // global, a local, a temporary of this basic block, or a new one.
    int operand(bool for_write)
    {
        switch (r.below(5)) {
        case 0: return any_global();
        case 1: return locals[r.below(locals.size())];
        case 2:
            if (!defined.empty())
                return defined[r.below(defined.size())];
            [[fallthrough]];
        case 3: {
            int t = for_write ? tcg_new_temp32(0) : tcg_const_temp32(random_value(r));
            defined.push_back(t);
            return t;
        }
        default: return r.chance(50) ? tcg_q : tcg_q + 1;
        }
    }
    int value() { return operand(false); }
    int dest() { return operand(true); }

    // A second destination distinct from the first.
    int other_dest(int first)
    {
        int d = dest();
        if (d == first) {
            d = tcg_new_temp32(0);
            defined.push_back(d);
        }
        return d;
    }

    void end_basic_block() { defined.clear(); }

    int guest_address(int align)
    {
        uint32_t off = r.below(TEST_GUEST_SIZE - 16);
        if (r.chance(70))
            off &= ~static_cast<uint32_t>(align - 1);
        int t = tcg_const_temp32(TEST_GUEST_BASE + off);
        defined.push_back(t);
        return t;
    }

    void one_op()
    {
        static const TcgOpcode binops[] = {TCG_OP_ADD_I32, TCG_OP_SUB_I32, TCG_OP_MUL_I32, TCG_OP_AND_I32, TCG_OP_OR_I32,
                                           TCG_OP_XOR_I32, TCG_OP_SHL_I32, TCG_OP_SHR_I32, TCG_OP_SAR_I32};
        switch (r.below(21)) {
        case 0: {
            int s = value();
            tcg_emit_op(TCG_OP_MOV_I32, dest(), s);
            break;
        }
        case 1:
            tcg_emit_op(TCG_OP_MOVI_I32, dest(), random_value(r));
            break;
        case 2:
        case 3:
        case 4: {
            int a = value(), b = value();
            tcg_emit_op(binops[r.below(9)], dest(), a, b);
            break;
        }
        case 5: {
            int al = value(), ah = value(), bl = value(), bh = value();
            int lo = dest(), hi = other_dest(lo);
            tcg_emit_op(r.chance(50) ? TCG_OP_ADD2_I32 : TCG_OP_SUB2_I32, lo, hi, al, ah, bl, bh);
            break;
        }
        case 6: {
            int a = value(), b = value();
            int lo = dest(), hi = other_dest(lo);
            tcg_emit_op(TCG_OP_MULU2_I32, lo, hi, a, b);
            break;
        }
        case 7: {
            static const TcgOpcode loads[] = {TCG_OP_LD8U_I32, TCG_OP_LD8S_I32, TCG_OP_LD16U_I32, TCG_OP_LD16S_I32, TCG_OP_LD_I32};
            static const TcgOpcode stores[] = {TCG_OP_ST8_I32, TCG_OP_ST16_I32, TCG_OP_ST_I32};
            uint32_t offset = static_cast<uint32_t>(offsetof(TestEnv, mem)) + 4 * r.below(8);
            if (r.chance(50))
                tcg_emit_op(loads[r.below(5)], dest(), tcg_env, offset);
            else
                tcg_emit_op(stores[r.below(3)], value(), tcg_env, offset);
            break;
        }
        case 8: {
            const HelperKind &h = kHelpers[r.below(sizeof kHelpers / sizeof kHelpers[0])];
            int args[3];
            for (int i = 0; i < h.nargs; i++) {
                if (h.size_mask & (2u << i)) {
                    int t = tcg_new_temp64(0);
                    tcg_emit_op(TCG_OP_MOV_I32, t, value());
                    tcg_emit_op(TCG_OP_MOV_I32, t + 1, value());
                    defined.push_back(t);
                    defined.push_back(t + 1);
                    args[i] = t;
                } else {
                    args[i] = value();
                }
            }
            uint32_t flags = h.cls;
            if (!h.touches_globals && r.chance(50))
                flags |= TCG_CALL_CONST;
            if (!h.touches_globals && r.chance(30))
                flags |= TCG_CALL_PURE;
            int fn = tcg_const_temp32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h.fn)));
            int ret = h.wide_result ? tcg_new_temp64(0) : dest();
            tcg_emit_call(&tcg_ctx, fn, flags, h.size_mask, ret, h.nargs, args);
            if (h.wide_result) {
                defined.push_back(ret);
                defined.push_back(ret + 1);
            }
            break;
        }
        case 9: {
            int label = tcg_new_label();
            int a = value(), b = value();
            tcg_emit_op(TCG_OP_BRCOND_I32, a, b, r.below(10), label);
            pending_labels.push_back(label);
            end_basic_block();
            break;
        }
        case 10:
            if (!pending_labels.empty()) {
                size_t i = r.below(pending_labels.size());
                tcg_emit_op(TCG_OP_SET_LABEL, pending_labels[i]);
                pending_labels.erase(pending_labels.begin() + i);
                end_basic_block();
            }
            break;
        case 11: {
            static const TcgOpcode ops[] = {TCG_OP_ORVA_LD8U, TCG_OP_ORVA_LD8S, TCG_OP_ORVA_LD16U, TCG_OP_ORVA_LD16S, TCG_OP_ORVA_LD32U};
            static const int align[] = {1, 1, 2, 2, 4};
            int k = r.below(5);
            int addr = guest_address(align[k]);
            tcg_emit_op(ops[k], dest(), addr, r.below(2));
            break;
        }
        case 12: {
            static const TcgOpcode ops[] = {TCG_OP_ORVA_ST8, TCG_OP_ORVA_ST16, TCG_OP_ORVA_ST32};
            int k = r.below(3);
            int addr = guest_address(1 << k);
            tcg_emit_op(ops[k], value(), addr, r.below(2));
            break;
        }
        case 13: {
            int addr = guest_address(8);
            if (r.chance(50)) {
                int lo = dest(), hi = other_dest(lo);
                tcg_emit_op(TCG_OP_ORVA_LD64, lo, hi, addr, r.below(2));
            } else {
                int lo = value(), hi = value();
                tcg_emit_op(TCG_OP_ORVA_ST64, lo, hi, addr, r.below(2));
            }
            break;
        }
        case 15: {
            int label = tcg_new_label();
            int al = value(), ah = value(), bl = value(), bh = value();
            tcg_emit_op(TCG_OP_BRCOND2_I32, al, ah, bl, bh, r.below(10), label);
            pending_labels.push_back(label);
            end_basic_block();
            break;
        }
        case 16: {
            int label = tcg_new_label();
            tcg_emit_op(TCG_OP_BR, label);
            pending_labels.push_back(label);
            end_basic_block();
            break;
        }
        case 17: {
            int a = value(), b = value();
            tcg_emit_op(TCG_OP_SETCOND_I32, dest(), a, b, r.below(10));
            break;
        }
        case 18: {
            int a = value(), b = value(), x = value(), y = value();
            tcg_emit_op(TCG_OP_MOVCOND_I32, dest(), a, b, x, y, r.below(10));
            break;
        }
        case 19: {
            // the carry of a lazy flag record, its kind mostly one the guest makes (not a 64-bit
            // one, whose carry nothing defines) or else past the last
            int kind = value();
            if (r.chance(80)) {
                uint32_t k = r.below(CC_OP_NB + 2);
                if (k >= CC_OP_MULB && k <= CC_OP_SARQ && (k - CC_OP_MULB) % 4 == 3)
                    k--;
                kind = dest();
                tcg_emit_op(TCG_OP_MOVI_I32, kind, k);
            }
            int src = value(), dst = value();
            tcg_emit_op(TCG_OP_LAZY_CARRY_I32, dest(), kind, src, dst);
            break;
        }
        case 14:
            if (!defined.empty() && r.chance(50)) {
                size_t i = r.below(defined.size());
                int t = defined[i];
                defined.erase(defined.begin() + i);
                tcg_emit_op(TCG_OP_DISCARD, t);
            }
            break;
        default:
            if (r.chance(30) && !defined.empty()) {
                int t = defined.back();
                // Pairs stay allocated; a single released temporary is reused by a later request.
                if (t >= tcg_ctx.nb_globals && tcg_ctx.temps[t].base_type == TCG_TYPE_I32 &&
                    (t == tcg_ctx.nb_globals || tcg_ctx.temps[t - 1].base_type != TCG_TYPE_I64)) {
                    defined.pop_back();
                    tcg_release_temp(t);
                }
            }
            break;
        }
    }

    void program(int length)
    {
        for (int i = 0; i < 4; i++) {
            int l = tcg_new_temp32(1);
            tcg_emit_op(TCG_OP_MOV_I32, l, any_global());
            locals.push_back(l);
        }
        for (int i = 0; i < length && !tcg_op_buffer_full(); i++)
            one_op();
        for (int l : pending_labels)
            tcg_emit_op(TCG_OP_SET_LABEL, l);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[r.below(TEST_NB_GLOBALS)], locals[r.below(4)]);
        tcg_emit_op(TCG_OP_EXIT_TB, 0x77);
        tcg_emit_end();
    }
};

// ---- interpreter ----

struct Interpreter {
    TestEnv env;
    std::vector<uint8_t> ram;
    uint32_t t[TCG_MAX_TEMPS] = {};

    uint32_t *slot(int i)
    {
        for (int k = 0; k < TEST_NB_GLOBALS; k++)
            if (i == tcg_g[k])
                return &env.g[k];
        if (i == tcg_q || i == tcg_q + 1)
            return &env.q[i - tcg_q];
        return &t[i];
    }
    uint32_t get(uint32_t i) { return *slot(static_cast<int>(i)); }
    void set(uint32_t i, uint32_t v) { *slot(static_cast<int>(i)) = v; }

    template <typename T>
    T host_read(uint32_t off)
    {
        T v;
        memcpy(&v, reinterpret_cast<uint8_t *>(&env) + off, sizeof v);
        return v;
    }
    template <typename T>
    void host_write(uint32_t off, T v)
    {
        memcpy(reinterpret_cast<uint8_t *>(&env) + off, &v, sizeof v);
    }
    uint64_t guest_read(uint32_t addr, int size)
    {
        uint64_t v = 0;
        memcpy(&v, &ram[addr - TEST_GUEST_BASE], size);
        return v;
    }
    void guest_write(uint32_t addr, int size, uint64_t v) { memcpy(&ram[addr - TEST_GUEST_BASE], &v, size); }

    uint32_t run(const std::vector<uint16_t> &ops, const std::vector<uint32_t> &params)
    {
        std::vector<size_t> start(ops.size());
        std::map<uint32_t, size_t> label_at;
        size_t p = 0;
        for (size_t i = 0; i < ops.size(); i++) {
            start[i] = p;
            if (ops[i] == TCG_OP_CALL)
                p += (params[p] >> 16) + (params[p] & 0xffff) + 3;
            else
                p += tcg_op_defs[ops[i]].words;
            if (ops[i] == TCG_OP_SET_LABEL)
                label_at[params[start[i]]] = i;
        }
        for (size_t pc = 0; pc < ops.size();) {
            const uint32_t *a = &params[start[pc]];
            int opc = ops[pc];
            pc++;
            switch (opc) {
            case TCG_OP_END: return 0;
            case TCG_OP_EXIT_TB: return a[0];
            case TCG_OP_MOVI_I32: set(a[0], a[1]); break;
            case TCG_OP_MOV_I32: set(a[0], get(a[1])); break;
            case TCG_OP_ADD_I32: set(a[0], get(a[1]) + get(a[2])); break;
            case TCG_OP_SUB_I32: set(a[0], get(a[1]) - get(a[2])); break;
            case TCG_OP_MUL_I32: set(a[0], get(a[1]) * get(a[2])); break;
            case TCG_OP_AND_I32: set(a[0], get(a[1]) & get(a[2])); break;
            case TCG_OP_OR_I32: set(a[0], get(a[1]) | get(a[2])); break;
            case TCG_OP_XOR_I32: set(a[0], get(a[1]) ^ get(a[2])); break;
            case TCG_OP_SHL_I32: set(a[0], get(a[1]) << (get(a[2]) & 31)); break;
            case TCG_OP_SHR_I32: set(a[0], get(a[1]) >> (get(a[2]) & 31)); break;
            case TCG_OP_SAR_I32: set(a[0], static_cast<uint32_t>(static_cast<int32_t>(get(a[1])) >> (get(a[2]) & 31))); break;
            case TCG_OP_ADD2_I32:
            case TCG_OP_SUB2_I32: {
                uint64_t x = get(a[2]) | static_cast<uint64_t>(get(a[3])) << 32;
                uint64_t y = get(a[4]) | static_cast<uint64_t>(get(a[5])) << 32;
                uint64_t z = opc == TCG_OP_ADD2_I32 ? x + y : x - y;
                set(a[0], static_cast<uint32_t>(z));
                set(a[1], static_cast<uint32_t>(z >> 32));
                break;
            }
            case TCG_OP_MULU2_I32: {
                uint64_t z = static_cast<uint64_t>(get(a[2])) * get(a[3]);
                set(a[0], static_cast<uint32_t>(z));
                set(a[1], static_cast<uint32_t>(z >> 32));
                break;
            }
            case TCG_OP_LD8U_I32: set(a[0], host_read<uint8_t>(a[2])); break;
            case TCG_OP_LD8S_I32: set(a[0], static_cast<uint32_t>(host_read<int8_t>(a[2]))); break;
            case TCG_OP_LD16U_I32: set(a[0], host_read<uint16_t>(a[2])); break;
            case TCG_OP_LD16S_I32: set(a[0], static_cast<uint32_t>(host_read<int16_t>(a[2]))); break;
            case TCG_OP_LD_I32: set(a[0], host_read<uint32_t>(a[2])); break;
            case TCG_OP_ST8_I32: host_write<uint8_t>(a[2], static_cast<uint8_t>(get(a[0]))); break;
            case TCG_OP_ST16_I32: host_write<uint16_t>(a[2], static_cast<uint16_t>(get(a[0]))); break;
            case TCG_OP_ST_I32: host_write<uint32_t>(a[2], get(a[0])); break;
            case TCG_OP_BRCOND_I32:
                if (test_cond_holds(a[2], get(a[0]), get(a[1]), false))
                    pc = label_at.at(a[3]);
                break;
            case TCG_OP_BRCOND2_I32: {
                uint64_t x = get(a[0]) | static_cast<uint64_t>(get(a[1])) << 32;
                uint64_t y = get(a[2]) | static_cast<uint64_t>(get(a[3])) << 32;
                bool holds = test_cond_holds(a[4], x, y, true);
                if (holds)
                    pc = label_at.at(a[5]);
                break;
            }
            case TCG_OP_SETCOND_I32: set(a[0], test_cond_holds(a[3], get(a[1]), get(a[2]), false)); break;
            case TCG_OP_MOVCOND_I32:
                set(a[0], test_cond_holds(a[5], get(a[1]), get(a[2]), false) ? get(a[3]) : get(a[4]));
                break;
            case TCG_OP_LAZY_CARRY_I32: set(a[0], x86_cc_carry_of(get(a[1]), get(a[2]), get(a[3]))); break;
            case TCG_OP_BR: pc = label_at.at(a[0]); break;
            case TCG_OP_ORVA_LD8U: set(a[0], static_cast<uint32_t>(guest_read(get(a[1]), 1))); break;
            case TCG_OP_ORVA_LD8S: set(a[0], static_cast<uint32_t>(static_cast<int8_t>(guest_read(get(a[1]), 1)))); break;
            case TCG_OP_ORVA_LD16U: set(a[0], static_cast<uint32_t>(guest_read(get(a[1]), 2))); break;
            case TCG_OP_ORVA_LD16S: set(a[0], static_cast<uint32_t>(static_cast<int16_t>(guest_read(get(a[1]), 2)))); break;
            case TCG_OP_ORVA_LD32U: set(a[0], static_cast<uint32_t>(guest_read(get(a[1]), 4))); break;
            case TCG_OP_ORVA_LD64: {
                uint64_t v = guest_read(get(a[2]), 8);
                set(a[0], static_cast<uint32_t>(v));
                set(a[1], static_cast<uint32_t>(v >> 32));
                break;
            }
            case TCG_OP_ORVA_ST8: guest_write(get(a[1]), 1, get(a[0])); break;
            case TCG_OP_ORVA_ST16: guest_write(get(a[1]), 2, get(a[0])); break;
            case TCG_OP_ORVA_ST32: guest_write(get(a[1]), 4, get(a[0])); break;
            case TCG_OP_ORVA_ST64: guest_write(get(a[2]), 8, get(a[0]) | static_cast<uint64_t>(get(a[1])) << 32); break;
            case TCG_OP_CALL: {
                int nb_o = static_cast<int>(a[0] >> 16), nb_i = static_cast<int>(a[0] & 0xffff);
                const uint32_t *ins = a + 1 + nb_o;
                uintptr_t fn = get(ins[nb_i - 1]);
                uint32_t words[4] = {};
                for (int i = 0; i < nb_i - 1 && i < 4; i++)
                    words[i] = get(ins[i]);
                const HelperKind *h = nullptr;
                for (const HelperKind &k : kHelpers)
                    if (reinterpret_cast<uintptr_t>(k.fn) == fn)
                        h = &k;
                if (!h)
                    abort();
                helper_env = &env;
                uint64_t v = call_helper(*h, words);
                if (nb_o > 0)
                    set(a[1], static_cast<uint32_t>(v));
                if (nb_o > 1)
                    set(a[2], static_cast<uint32_t>(v >> 32));
                break;
            }
            default: break; // labels, discard, nops
            }
        }
        return 0;
    }
};

// absolute_env: the code addresses the state at its fixed address (ebp is then allocated too).
void run_random_programs(bool absolute_env)
{
    for (uint64_t seed = 1; seed <= 10000; seed++) {
        tcg_test_setup();
        tcg_ctx.lazy_carry_helper = reinterpret_cast<const void *>(x86_cc_carry_of);
        tcg_begin_block(&tcg_ctx);
        Generator gen{{seed * 0x9e3779b97f4a7c15ull}, {}, {}, {}};
        Rng init{seed * 7919 + 1};
        for (uint32_t &g : test_env.g)
            g = random_value(init);
        test_env.q[0] = random_value(init);
        test_env.q[1] = random_value(init);
        for (uint32_t &m : test_env.mem)
            m = random_value(init);
        for (size_t i = 0; i < TEST_GUEST_SIZE; i += 4) {
            uint32_t v = init.next();
            memcpy(test_guest_ram + i, &v, 4);
        }
        // Some pages take the slow paths.
        for (int m = 0; m < 2; m++)
            for (uint32_t page = 0; page < TEST_GUEST_SIZE / 4096; page++)
                if (init.chance(30))
                    test_env.tlb[m][((TEST_GUEST_BASE >> 12) + page) & 0xff].read_tag |= 0x20;
        gen.program(20 + static_cast<int>(seed % 120));
        std::string listing = test_dump_ops();

        Interpreter interp;
        interp.env = test_env;
        interp.ram.assign(test_guest_ram, test_guest_ram + TEST_GUEST_SIZE);
        std::vector<uint16_t> ops(op_codes, op_codes_ptr + 1);
        std::vector<uint32_t> params(op_params, op_params_ptr);
        uint32_t want = interp.run(ops, params);

        uint8_t *code = test_code_buffer();
        helper_env = &test_env;
        tcg_set_env_address(&tcg_ctx, absolute_env ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&test_env)) : 0);
        tcg_generate_code(&tcg_ctx, code);
        tcg_set_env_address(&tcg_ctx, 0);
        uint32_t got = static_cast<uint32_t>(tcg_enter_code(&test_env, code));

        bool same = got == want && memcmp(test_env.g, interp.env.g, sizeof test_env.g) == 0 &&
                    memcmp(test_env.q, interp.env.q, sizeof test_env.q) == 0 &&
                    memcmp(test_env.mem, interp.env.mem, sizeof test_env.mem) == 0 &&
                    memcmp(test_guest_ram, interp.ram.data(), TEST_GUEST_SIZE) == 0;
        if (!same) {
            std::string diff;
            for (int i = 0; i < TEST_NB_GLOBALS; i++)
                if (test_env.g[i] != interp.env.g[i])
                    diff += "  g" + std::to_string(i) + ": generated " + std::to_string(test_env.g[i]) +
                            ", interpreter " + std::to_string(interp.env.g[i]) + "\n";
            ADD_FAILURE() << "seed " << seed << " exit " << got << " vs " << want << "\n" << diff << listing;
            return;
        }
    }
}

TEST(TcgRandomTest, ProgramsAgreeWithTheInterpreter) { run_random_programs(false); }

TEST(TcgRandomTest, ProgramsAgreeWithTheInterpreterWithTheStateAtItsAddress) { run_random_programs(true); }

} // namespace
