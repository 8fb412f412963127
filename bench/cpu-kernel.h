/* The CPU benchmark's work, built both into a -bios program and into a native i386 program. */
#pragma once
#include <stdint.h>

/* How often both programs run the work: about half a second on a current host. */
#define BENCH_ROUNDS 40

/* Runs the work `rounds` times and returns a checksum of everything it computed. Each kind of
   work is a function of its own (noinline), so that profiles name it. */
uint32_t bench_cpu_kernel(unsigned rounds);
