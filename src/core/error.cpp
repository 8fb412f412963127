// The error-sink stack: stream targets and the targets higher floors push, errors printed or
// offered to the top one.
#include "core/error.h"

#include "core/cutils.h"

namespace {

// One entry of the error-sink stack: a stdio stream, or a target with its operations.
struct ErrorTarget {
    FILE *stream;
    const ErrorTargetOps *ops;
    void *opaque;
    ErrorTarget *next;
};

ErrorTarget *error_sinks;

// The stream messages go to: the top target's, else standard error.
FILE *error_sink_stream() { return error_sinks && error_sinks->stream ? error_sinks->stream : stderr; }

void push(FILE *stream, const ErrorTargetOps *ops, void *opaque)
{
    auto *t = static_cast<ErrorTarget *>(mem_alloc_zeroed(sizeof(ErrorTarget)));
    t->stream = stream;
    t->ops = ops;
    t->opaque = opaque;
    t->next = error_sinks;
    error_sinks = t;
}

} // namespace

void error_sink_push_stderr(FILE *stream) { push(stream, nullptr, nullptr); }

void error_sink_push(const ErrorTargetOps *ops, void *opaque) { push(nullptr, ops, opaque); }

void orva_errors_to_previous()
{
    ORVA_ASSERT(error_sinks);
    ErrorTarget *t = error_sinks;
    error_sinks = t->next;
    mem_free(t);
}

// Start-up pushes standard error first; code that runs before it (or in a unit test that
// pushed nothing) still gets its message on standard error rather than losing it.
void orva_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (error_sinks && error_sinks->ops)
        error_sinks->ops->vprint(error_sinks->opaque, fmt, ap);
    else
        vfprintf(error_sink_stream(), fmt, ap);
    va_end(ap);
}

ErrorOffer error_sink_offer(OObject *error)
{
    if (error_sinks && error_sinks->ops)
        return error_sinks->ops->offer(error_sinks->opaque, error);
    return ERROR_OFFER_PRINT;
}
