// Module-init lists, one per kind, in registration order.
#include "core/module.h"

#include "core/cutils.h"

namespace {
struct ModuleInitList {
    ModuleInitEntry *head;
    ModuleInitEntry **tail;
};

// Set up on first use, so constructors that run before any other start-up code can register.
ModuleInitList *module_list(ModuleInitKind kind)
{
    static ModuleInitList lists[3] = {};
    ORVA_ASSERT(kind >= MODULE_INIT_BLOCK && kind <= MODULE_INIT_MACHINE);
    ModuleInitList *l = &lists[kind];
    if (!l->tail)
        l->tail = &l->head;
    return l;
}
} // namespace

void module_init_add(void (*init)(), ModuleInitKind kind)
{
    ModuleInitList *l = module_list(kind);
    auto *e = mem_new_zeroed<ModuleInitEntry>();
    e->init = init;
    *l->tail = e;
    l->tail = &e->next;
}

void module_init_run(ModuleInitKind kind)
{
    for (ModuleInitEntry *e = module_list(kind)->head; e; e = e->next)
        e->init();
}
