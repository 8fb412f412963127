// The machine type list boards register with, and the default among them.
#include "core/machine.h"

MachineType *first_machine;
MachineType *current_machine;

int machine_type_register(MachineType *m)
{
    MachineType **pp = &first_machine;
    while (*pp)
        pp = &(*pp)->next;
    m->next = nullptr;
    *pp = m;
    return 0;
}

MachineType *machine_find_default()
{
    for (MachineType *m = first_machine; m; m = m->next)
        if (m->is_default)
            return m;
    return nullptr;
}
