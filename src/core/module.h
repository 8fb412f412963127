// The module-init registry: block drivers, device kinds and machine types register an init
// function from a start-up constructor; start-up runs each kind's list at its step.
#pragma once

enum ModuleInitKind {
    MODULE_INIT_BLOCK = 0,
    MODULE_INIT_DEVICE = 1,
    MODULE_INIT_MACHINE = 2,
};

struct ModuleInitEntry {
    void (*init)();
    ModuleInitEntry *next;
};

// module.cpp
void module_init_add(void (*init)(), ModuleInitKind kind);
void module_init_run(ModuleInitKind kind);
