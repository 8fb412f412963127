#include "core/settings.h"
// Start-up: the machine choice, the default devices and back-ends, the NUMA distribution, the
// display step and the start-up sequence that consumes the settings (core/settings.h).
#pragma once

struct MachineType;
struct OptionSet;

// startup.cpp: what the command line chooses for start-up alone.
extern MachineType *selected_machine; // the -M choice (start: the default machine)
extern OptionSet *hda_opts;           // the hard-disk-0 option set that -hdachs amends

// startup.cpp: start-up steps.
int device_defaults_clear(OptionSet *opts, void *opaque);
// Step 11: the deferred back-ends and monitor of the defaults still standing.
void startup_add_default_backends();
void numa_distribute();
void numa_assign_cpus();
int orva_main(int argc, char **argv);
// What orva_main runs once the machine is built: main_loop, or a harness that drives the built
// machine itself (a fuzz target).
extern void (*startup_main_loop)();
