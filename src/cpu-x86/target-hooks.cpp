// The x86 CPU's answers to the engine (exec/cpu-target.h), installed at start-up.
#include "exec/cpu-target.h"

namespace {

// Gathers the x86 functions for paging, exceptions, interrupts and state handling in a constant
// table and points cpu_target_hooks at it.
const CpuTargetHooks x86_cpu_target_hooks = {
    .page_walk = x86_page_walk,
    .page_translate = x86_page_translate,
    .debug_page_walk = x86_debug_page_walk,
    .raise_exception_err = x86_raise_exception_err,
    .deliver_interrupt = x86_deliver_interrupt,
    .svm_check_intercept = x86_svm_check_intercept,
    .handle_init = x86_cpu_handle_init,
    .deliver_sipi = x86_cpu_deliver_sipi,
    .smm_enter = x86_smm_enter,
    .cc_compute_all = x86_cc_compute_all,
    .dump_state = x86_cpu_dump_state,
    .saved_state = &vmstate_x86_cpu,
};

// As a constructor this runs before main; the table holds only constant addresses, so it is valid
// by then.
__attribute__((constructor)) void x86_cpu_target_hooks_install() { cpu_target_hooks = &x86_cpu_target_hooks; }

} // namespace
