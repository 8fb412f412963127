/* The CPU self-test's instruction kernels (cpu-kernels.c): cpu_kernels runs them all and writes
   one line per case, to COM1 in the guest and into the buffer of the native build. */
#ifndef CPU_KERNELS_H
#define CPU_KERNELS_H

struct kernel_out {
    unsigned len;
#ifdef KERNELS_NATIVE
    char buf[1 << 16];
#endif
};

/* The 16-bit build of the same kernels, linked beside the 32-bit one, has its own entry name. */
#ifdef GUEST_CODE16
#define cpu_kernels cpu_kernels16
#endif
void cpu_kernels(struct kernel_out *o);

#endif
