// JSON lexer: turns a byte stream into tokens with a fixed table of 33 states x 256 bytes.
// Besides standard JSON it takes single-quoted strings and %-escapes ("%d", "%s", ...) that the
// formatted parser replaces by arguments. A token is complete when the byte after it arrives
// (or at flush, which feeds a NUL byte).
#pragma once

#include "json/ostring.h"

// One message (and so one token) may hold at most this many bytes; the control protocol feeds
// the lexer from any client, so a token may not grow without limit.
constexpr size_t JSON_MAX_MESSAGE_SIZE = 1u << 20;

enum JsonTokenType : int {
    JSON_OPERATOR = 100,
    JSON_INTEGER = 101,
    JSON_FLOAT = 102,
    JSON_KEYWORD = 103,
    JSON_STRING = 104,
    JSON_ESCAPE = 105,
    JSON_SKIP = 106,  // white space, never passed on
};

// States: 0 is the error state (never left), 1..31 are inner states, 32 is the start state.
enum JsonLexerState : int {
    IN_ERROR = 0,
    IN_DONE_STRING = 1,
    IN_DQ_UCODE3 = 2,
    IN_DQ_UCODE2 = 3,
    IN_DQ_UCODE1 = 4,
    IN_DQ_UCODE0 = 5,
    IN_DQ_STRING_ESCAPE = 6,
    IN_DQ_STRING = 7,
    IN_SQ_UCODE3 = 8,
    IN_SQ_UCODE2 = 9,
    IN_SQ_UCODE1 = 10,
    IN_SQ_UCODE0 = 11,
    IN_SQ_STRING_ESCAPE = 12,
    IN_SQ_STRING = 13,
    IN_ZERO = 14,
    IN_DIGITS = 15,
    IN_DIGIT = 16,
    IN_EXP_E = 17,
    IN_MANTISSA = 18,
    IN_MANTISSA_DIGITS = 19,
    IN_NONZERO_NUMBER = 20,
    IN_NEG_NONZERO_NUMBER = 21,
    IN_KEYWORD = 22,
    IN_ESCAPE = 23,
    IN_ESCAPE_L = 24,
    IN_ESCAPE_LL = 25,
    IN_ESCAPE_I = 26,
    IN_ESCAPE_I6 = 27,
    IN_ESCAPE_I64 = 28,
    IN_ESCAPE_DONE = 29,
    IN_WHITESPACE = 30,
    IN_OPERATOR_DONE = 31,
    IN_START = 32,
    JSON_LEXER_STATE_COUNT = 33,
};

struct JsonLexer;

// Receives each complete token: its text (borrowed: take a reference to keep it), its type and
// the position (x: bytes seen on the line, y: line feeds seen) of the byte that ended it.
// Returns 0 to go on, or a negative errno value that stops the feed and kills the lexer.
using JsonLexerEmit = int (*)(JsonLexer *lexer, OString *token, JsonTokenType type, int x, int y);

struct JsonLexer {
    JsonLexerEmit emit;
    int state;
    OString *token;
    int x, y;
};

// json-lexer.cpp
void json_lexer_init(JsonLexer *lexer, JsonLexerEmit emit);
int json_lexer_feed(JsonLexer *lexer, const char *buffer, size_t size);
int json_lexer_flush(JsonLexer *lexer);
void json_lexer_destroy(JsonLexer *lexer);
int json_lexer_next_state(int state, unsigned char byte);
