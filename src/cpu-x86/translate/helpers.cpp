// The helper registry: the address of every run-time helper that translated code calls, the
// registration of their names for op dumps, and the one way of calling one. Signatures are fixed
// at the call sites; here only the addresses count.
#include <cstdio>
#include <cstdlib>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

struct HelperRow {
    uintptr_t func;
    const char *name;
};

const HelperRow helper_rows[] = {
#define X86_HELPER(name) {reinterpret_cast<uintptr_t>(&name), #name},
#define X86_HELPER_UNBUILT(name) {0, #name},
#include "cpu-x86/translate/helpers.def"
#undef X86_HELPER
#undef X86_HELPER_UNBUILT
};
static_assert(sizeof(helper_rows) / sizeof(helper_rows[0]) == X86_HELPER_COUNT);
static_assert(X86_HELPER_COUNT == 503, "the translator calls 503 helpers");

} // namespace

uintptr_t x86_helper_address(X86Helper helper)
{
    return helper_rows[helper].func;
}

const char *x86_helper_name(X86Helper helper) { return helper_rows[helper].name; }

void x86_register_helpers()
{
    for (const HelperRow &row : helper_rows)
        if (row.func)
            tcg_add_helper_name(reinterpret_cast<const void *>(row.func), row.name);
}

void emit_helper_call(X86Helper helper, int ret, int nargs, const int *args, uint32_t flags, unsigned size_mask)
{
    uintptr_t func = x86_helper_address(helper);
    if (!func) {
        fprintf(stderr, "orva: fatal: the translator calls the helper %s, which is not built yet\n",
                x86_helper_name(helper));
        abort();
    }
    int f = tcg_const_temp32(uint32_t(func));
    tcg_emit_call(&tcg_ctx, f, flags, size_mask, ret, nargs, args);
    tcg_release_temp(f);
}

void emit_helper_call_i(X86Helper helper, int ret, uint32_t arg0)
{
    int args[1] = {tcg_const_temp32(arg0)};
    emit_helper_call(helper, ret, 1, args);
}

void emit_helper_call_ii(X86Helper helper, int ret, uint32_t arg0, uint32_t arg1)
{
    int args[2] = {tcg_const_temp32(arg0), tcg_const_temp32(arg1)};
    emit_helper_call(helper, ret, 2, args);
}
