// Lazy condition codes at translation time: the flush of the kind known while translating into
// the cc_op global, and the two emitters that compute flags from the lazy record.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

void emit_flush_cc_op(X86DecodeContext &s)
{
    if (s.static_cc_op != CC_OP_DYNAMIC)
        emit_movi(cpu_cc_op, uint32_t(s.static_cc_op));
}

namespace {

void compute(X86Helper helper, int dst)
{
    int args[1] = {cpu_cc_op};
    emit_helper_call(helper, S1, 1, args, TCG_CALL_PURE);
    emit_mov(dst, S1);
}

} // namespace

void emit_compute_flags(int dst) { compute(HELPER_cc_compute_all, dst); }

void emit_compute_carry(int dst) { compute(HELPER_cc_compute_c, dst); }
