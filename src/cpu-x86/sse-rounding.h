// The rounding direction of the SSE floating-point helpers: MXCSR's RC field as LDMXCSR, FXRSTOR
// or a saved state left it, independent of the x87 control word that shares the host's rounding
// setting; and additions and products that keep their operands' order.
#pragma once

#include <cfenv>
#include <emmintrin.h>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"

// For the life of the guard the host rounds as the guest's MXCSR says; the direction the x87
// side set is back afterwards. The SSE helpers never leave through a guest exception, so the
// destructor always runs. When both agree (the usual case) it costs one control-word read. A
// guard inside another (a helper built on a rounded primitive) leaves the outer one's setting.
class SseRounding {
public:
    SseRounding()
    {
        if (depth_++)
            return;
        X86CPUState *env = cpu_current;
        const int mode = int((env->mxcsr >> 3) & 0xc00);
        env->sse_fpstatus.rounding_mode = mode;
        const int current = fegetround();
        if (mode != current) {
            saved_ = current;
            fesetround(mode);
        }
    }
    ~SseRounding()
    {
        depth_--;
        if (saved_ >= 0)
            fesetround(saved_);
    }
    SseRounding(const SseRounding &) = delete;
    SseRounding &operator=(const SseRounding &) = delete;

private:
    static inline thread_local int depth_ = 0;
    int saved_ = -1;
};

// a + b and a * b with a as the instruction's first operand, whose NaN wins when both are NaNs;
// the plain operators let the compiler swap the two.
// Always inlined: a float returned from a call would pass through the x87 stack.
[[gnu::always_inline]] inline float sse_add(float a, float b) { return _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(a), _mm_set_ss(b))); }
[[gnu::always_inline]] inline double sse_add(double a, double b) { return _mm_cvtsd_f64(_mm_add_sd(_mm_set_sd(a), _mm_set_sd(b))); }
[[gnu::always_inline]] inline float sse_mul(float a, float b) { return _mm_cvtss_f32(_mm_mul_ss(_mm_set_ss(a), _mm_set_ss(b))); }
[[gnu::always_inline]] inline double sse_mul(double a, double b) { return _mm_cvtsd_f64(_mm_mul_sd(_mm_set_sd(a), _mm_set_sd(b))); }
