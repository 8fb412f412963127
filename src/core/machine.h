#include "core/settings.h"
// Machine types: what a board registers (its name, its builder and the defaults it turns off)
// and the list start-up chooses from.
#pragma once

struct GlobalPropertyDefault;
struct Settings;

// Builds the whole machine from the start-up settings.
using MachineInitOperation = void (*)(const Settings &settings);

struct MachineType {
    const char *name;
    const char *alias;
    const char *desc;
    MachineInitOperation init;
    int use_scsi;   // drives without "if=" default to SCSI
    int max_cpus;   // 0 taken as 1
    unsigned no_serial : 1, no_parallel : 1, use_virtcon : 1, no_vga : 1, no_floppy : 1, no_cdrom : 1,
        no_sdcard : 1;
    int is_default;
    GlobalPropertyDefault *compat_props; // null-ended, or none
    MachineType *next;
};

// machine.cpp
extern MachineType *first_machine;   // registration order
extern MachineType *current_machine; // the machine being run, once start-up has built it
int machine_type_register(MachineType *m);
MachineType *machine_find_default();
