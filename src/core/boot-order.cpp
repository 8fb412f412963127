// Boot order: the run-time boot-order hook.
#include "core/boot-order.h"

#include <cerrno>

// Keeps a single hook with its opaque pointer; a later install replaces both, and a change request
// returns the hook's own result.
static BootOrderOperation boot_order_op;
static void *boot_order_opaque;

void boot_order_handler_install(BootOrderOperation op, void *opaque)
{
    boot_order_op = op;
    boot_order_opaque = opaque;
}

int boot_order_change(const char *order)
{
    if (!boot_order_op)
        return -EINVAL;
    return boot_order_op(boot_order_opaque, order);
}
