// The error sink: a stack of targets whose top receives every error. Standard error serves
// until start-up pushes its own stream; a monitor pushes itself while it runs a command, so
// the command's errors reach its client (monitor.h installs such a target). Error objects
// (json/oerror.h) are offered to the target: a monitor keeps the first one of a command as its
// reply, a stream has them printed.
#pragma once

#include <cstdarg>
#include <cstdio>

struct OObject;

// What an error object becomes at the top of the stack.
enum ErrorOffer : int {
    ERROR_OFFER_PRINT = 0,   // a stream target: the caller prints it there
    ERROR_OFFER_KEPT = 1,    // the target holds the reference now
    ERROR_OFFER_DROPPED = 2, // the target already holds one: the caller lets it go unprinted
};

// A target other than a stream: where its messages go and what it does with error objects.
struct ErrorTargetOps {
    void (*vprint)(void *opaque, const char *fmt, va_list ap);
    ErrorOffer (*offer)(void *opaque, OObject *error);
};

// error.cpp
void error_sink_push_stderr(FILE *stream);
void error_sink_push(const ErrorTargetOps *ops, void *opaque);
void orva_errors_to_previous();
void orva_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ErrorOffer error_sink_offer(OObject *error);
