// Names every translated block for the host's profiler (built with -DORVA_PERF_MAP=ON only): perf
// reads /tmp/perf-PID.map and shows samples in generated code as the guest address of their block.
#include "exec/perf-map.h"

#ifdef ORVA_PERF_MAP
#include <cstdio>
#include <unistd.h>

void perf_map_note_block(const void *host_code, unsigned size, uint32_t guest_pc)
{
    static FILE *map;
    if (!map) {
        char name[64];
        snprintf(name, sizeof name, "/tmp/perf-%d.map", int(getpid()));
        map = fopen(name, "w");
        if (!map)
            return;
    }
    fprintf(map, "%lx %x guest_%08x\n", (unsigned long)(uintptr_t)host_code, size, guest_pc);
    fflush(map);
}
#endif
