// A host time source the test moves by hand, installed for the lifetime of a fixture.
#pragma once

#include <cstdint>

#include "core/timer.h"

struct FakeHostTime {
    static inline int64_t monotonic = 1000000000;   // ns
    static inline int64_t time_of_day = 1700000000LL * 1000000000LL;
    static inline int64_t tsc = 5000000;
    static inline bool monotonic_available = true;

    static int64_t read_monotonic() { return monotonic_available ? monotonic : -1; }
    static int64_t read_time_of_day() { return time_of_day; }
    static int64_t read_tsc() { return tsc; }

    static constexpr HostTimeSource source = {read_monotonic, read_time_of_day, read_tsc};

    // Moves every host clock forward by the same amount.
    static void advance_ns(int64_t ns)
    {
        monotonic += ns;
        time_of_day += ns;
        tsc += ns;
    }
};
