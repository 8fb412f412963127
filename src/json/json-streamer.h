// JSON message streamer: groups the lexer's tokens into complete messages by counting braces
// and brackets, so raw bytes may arrive in any chunks and each complete top-level value is
// delivered once as a list of token dictionaries {"type", "token", "x", "y"}.
#pragma once

#include "json/json-lexer.h"
#include "json/olist.h"

// Bounds on one pending message, since the control protocol feeds the streamer from any
// client: the bytes of its tokens (JSON_MAX_MESSAGE_SIZE, json-lexer.h), its token count (each
// token is a dictionary of a few kilobytes) and its nesting depth. A message beyond them is
// refused with -EMSGSIZE.
constexpr size_t JSON_MAX_MESSAGE_TOKENS = 16384;
constexpr int JSON_MAX_NESTING = 1024;

struct JsonStreamer;

// Receives each complete message; the list is borrowed (take a reference to keep it).
using JsonStreamerEmit = void (*)(JsonStreamer *streamer, OList *tokens);

struct JsonStreamer {
    JsonStreamerEmit emit;
    JsonLexer lexer;
    int brace_count;    // may go negative after a stray closing brace
    int bracket_count;
    OList *tokens;      // the pending message
    size_t token_bytes; // bytes of the pending message's tokens
    size_t token_count;
    int error;          // 0, or the negative errno value that stopped the streamer
};

// json-streamer.cpp
// A streamer is used again after json_streamer_destroy and json_streamer_init. After an error
// every feed and flush returns it: a stream in which a message was cut cannot be resynchronised.
void json_streamer_init(JsonStreamer *streamer, JsonStreamerEmit emit);
int json_streamer_feed(JsonStreamer *streamer, const char *buffer, size_t size);
int json_streamer_flush(JsonStreamer *streamer);
void json_streamer_destroy(JsonStreamer *streamer);
int json_streamer_process_token(JsonLexer *lexer, OString *token, JsonTokenType type, int x, int y);
