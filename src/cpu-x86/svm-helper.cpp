// Secure virtual machine extensions: the intercept checks helpers and translated code make while
// a nested guest runs.
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"

namespace {

constexpr uint32_t VMCB_MSRPM_BASE_PA = 0x048;
constexpr int SVM_INTERCEPT_MSR_PROT = 28;

// Whether the MSR permission map intercepts this access to the MSR in ECX (param 0 read, 1 write).
bool msr_intercepted(X86CPUState *env, uint64_t param)
{
    if (!(env->intercept & (1ULL << SVM_INTERCEPT_MSR_PROT)))
        return false;
    const uint32_t ecx = env->regs[R_ECX];
    uint32_t start;
    if (ecx <= 0x1fff)
        start = ecx * 2;
    else if (ecx >= 0xc0000000 && ecx <= 0xc0001fff)
        start = (ecx - 0xc0000000 + 8192) * 2;
    else if (ecx >= 0xc0010000 && ecx <= 0xc0011fff)
        start = (ecx - 0xc0010000 + 16384) * 2;
    else
        return true;
    uint64_t map = phys_load_u64(env->vm_vmcb + VMCB_MSRPM_BASE_PA);
    uint32_t byte = phys_load_u8(map + start / 8);
    return (byte >> ((start & 7) + (uint32_t)param)) & 1;
}

} // namespace

void x86_svm_check_intercept(X86CPUState *env, uint32_t code, uint64_t param)
{
    if (!(env->hflags & HFLAG_SVMI))
        return;
    bool hit;
    if (code <= 0x08)
        hit = (env->intercept_cr_read >> code) & 1;
    else if (code >= 0x10 && code <= 0x18)
        hit = (env->intercept_cr_write >> (code - 0x10)) & 1;
    else if (code >= 0x20 && code <= 0x27)
        hit = (env->intercept_dr_read >> (code - 0x20)) & 1;
    else if (code >= 0x30 && code <= 0x37)
        hit = (env->intercept_dr_write >> (code - 0x30)) & 1;
    else if (code >= 0x40 && code <= 0x5f)
        hit = (env->intercept_exceptions >> (code - 0x40)) & 1;
    else if (code == SVM_EXIT_MSR)
        hit = msr_intercepted(env, param);
    else
        hit = code >= 0x60 && code - 0x60 < 64 && ((env->intercept >> (code - 0x60)) & 1);
    if (hit)
        x86_vmexit(env, code, param);
}

void svm_check_intercept_param(uint32_t exit_code, uint64_t param)
{
    x86_svm_check_intercept(cpu_current, exit_code, param);
}

void x86_vmexit(X86CPUState *env, uint32_t exit_code, uint64_t exit_info_1)
{
    // Nothing enters SVM guest mode yet (VMRUN is not modelled), so no intercept can be hit.
    cpu_fatal_abort(env, "#VMEXIT (code 0x%x, info 0x%llx) without SVM guest support", exit_code,
                    (unsigned long long)exit_info_1);
}
