// The lane walk the MMX, SSE and SSE4 integer helpers share.
#pragma once

#include <cstring>

template <class T, class V> constexpr int simd_lanes = (int)(sizeof(V) / sizeof(T));

// Lane-wise operation; every lane is computed from the operands as they were on entry, so the
// destination may be the source.
template <class T, class V, class F> void simd_map2(V *d, const V *s, F f)
{
    constexpr int n = simd_lanes<T, V>;
    T a[n], b[n], r[n];
    memcpy(a, d, sizeof(a));
    memcpy(b, s, sizeof(b));
    for (int i = 0; i < n; i++)
        r[i] = (T)f(a[i], b[i]);
    memcpy(d, r, sizeof(r));
}
