// Snapshots of the whole machine. Drives with snapshot support are not built yet, so loading a
// snapshot finds no drive to load it from.
#include "core/savevm.h"

#include <cerrno>
#include <cstdio>

int loadvm_snapshot(Monitor *, const char *name)
{
    fprintf(stderr, "No block device supports snapshots: cannot load snapshot '%s'\n", name);
    return -ENOTSUP;
}
