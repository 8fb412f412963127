// Boot order: the run-time boot-order hook that the board installs.
#pragma once

using BootOrderOperation = int (*)(void *opaque, const char *order);

// Boot order (boot-order.cpp)
void boot_order_handler_install(BootOrderOperation op, void *opaque);
// The hook's result, or -22 (invalid argument) when no board installed one.
int boot_order_change(const char *order);
