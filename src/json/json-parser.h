// JSON parser: turns the token list of one message into a value. The dialect: objects, arrays,
// strings in double or single quotes, integers, floats, true and false (no null), and with an
// argument list the %-escapes %p (a value, its reference handed over), %i (boolean), %d, %ld,
// %lld, %I64d (integers), %s (string) and %f (double), each taking the next argument in order.
#pragma once

#include <cstdarg>

#include "json/json-streamer.h"

// The state of one parse of a whole text (on the stack of the entry points).
struct JsonParseState {
    JsonStreamer streamer;
    va_list *ap;        // null when %-escapes are not allowed
    OObject *result;
};

// json-parser.cpp
// The value of the text's last message, or null when the text is not one complete value (a
// lexical error, a refused message or an unfinished one included). Parse errors are printed
// as "parse error: ...".
OObject *oobject_from_json(const char *text);
OObject *oobject_from_jsonv(const char *text, va_list *ap);
OObject *json_parse_formatted(const char *format, ...);
void json_parse_callback(JsonStreamer *streamer, OList *tokens);
OObject *json_parse_tokens(const OList *tokens, va_list *ap);
