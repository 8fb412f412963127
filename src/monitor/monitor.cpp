// Monitor core: the error-sink stack.
#include "monitor/monitor.h"

#include <cstdarg>
#include <vector>

#include "core/cutils.h"

namespace {

struct ErrorSink {
    FILE *stream;
};

std::vector<ErrorSink> &error_sinks()
{
    static std::vector<ErrorSink> sinks;
    return sinks;
}

}  // namespace

void error_sink_push_stderr(FILE *stream)
{
    error_sinks().push_back(ErrorSink{stream});
}

void orva_errors_to_previous()
{
    ORVA_ASSERT(!error_sinks().empty());
    error_sinks().pop_back();
}

// Start-up pushes standard error first; code that runs before it (or in a unit test that
// pushed nothing) still gets its message on standard error rather than losing it.
void orva_error(const char *fmt, ...)
{
    FILE *stream = error_sinks().empty() ? stderr : error_sinks().back().stream;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stream, fmt, ap);
    va_end(ap);
}
