// JSON message streamer.
#include "json/json-streamer.h"

#include <cerrno>
#include <cstddef>

#include "json/odict.h"
#include "json/oint.h"

// Builds messages out of the lexer's tokens. Bytes fed in go through the embedded lexer, which
// calls back with each finished token that is not white space; the callback finds its streamer
// from the lexer's address, adds the token to the pending list and emits that list once both
// nesting counts are back at zero. The first error is stored, drops the pending message and blocks
// later input. Init must come first, and a flush at the end of the input finishes the last token.
void json_streamer_init(JsonStreamer *streamer, JsonStreamerEmit emit)
{
    streamer->emit = emit;
    streamer->brace_count = 0;
    streamer->bracket_count = 0;
    streamer->tokens = olist_create();
    streamer->token_bytes = 0;
    streamer->token_count = 0;
    streamer->error = 0;
    json_lexer_init(&streamer->lexer, json_streamer_process_token);
}

static JsonStreamer *json_streamer_of(JsonLexer *lexer)
{
    return reinterpret_cast<JsonStreamer *>(reinterpret_cast<char *>(lexer) -
                                            offsetof(JsonStreamer, lexer));
}

// Drops the pending message after a refused one: its memory must not stay held.
static int json_streamer_fail(JsonStreamer *streamer, int error)
{
    streamer->error = error;
    oobject_decref(streamer->tokens);
    streamer->tokens = olist_create();
    streamer->token_bytes = 0;
    streamer->token_count = 0;
    return error;
}

int json_streamer_process_token(JsonLexer *lexer, OString *token, JsonTokenType type, int x, int y)
{
    JsonStreamer *streamer = json_streamer_of(lexer);

    if (type == JSON_OPERATOR) {
        switch (ostring_cstr(token)[0]) {
        case '{': streamer->brace_count++; break;
        case '}': streamer->brace_count--; break;
        case '[': streamer->bracket_count++; break;
        case ']': streamer->bracket_count--; break;
        default: break;
        }
    }
    streamer->token_bytes += token->length;
    streamer->token_count++;
    // Tested before the token's dictionary is built. 1024 open braces and brackets together pass,
    // and one more is refused.
    if (streamer->brace_count + streamer->bracket_count > JSON_MAX_NESTING ||
        streamer->token_bytes > JSON_MAX_MESSAGE_SIZE ||
        streamer->token_count > JSON_MAX_MESSAGE_TOKENS)
        return json_streamer_fail(streamer, -EMSGSIZE);

    ODict *dict = odict_create();
    odict_store_obj(dict, "type", oint_create(type));
    // The token is borrowed from the lexer, which drops its own reference after this call, so the
    // dictionary needs one of its own.
    oobject_incref(token);
    odict_store_obj(dict, "token", token);
    odict_store_obj(dict, "x", oint_create(x));
    odict_store_obj(dict, "y", oint_create(y));
    olist_append_obj(streamer->tokens, dict);

    // Each count must be zero by itself: after [} the sum is 0, but the message stays pending.
    if (streamer->brace_count == 0 && streamer->bracket_count == 0) {
        OList *message = streamer->tokens;
        // The new list is in place before emit runs, so the finished message is no longer pending
        // during the callback.
        streamer->tokens = olist_create();
        streamer->token_bytes = 0;
        streamer->token_count = 0;
        streamer->emit(streamer, message);
        oobject_decref(message);
    }
    return 0;
}

int json_streamer_feed(JsonStreamer *streamer, const char *buffer, size_t size)
{
    if (streamer->error)
        return streamer->error;
    int ret = json_lexer_feed(&streamer->lexer, buffer, size);
    // After a refusal in json_streamer_process_token this repeats the cleanup on an empty list;
    // for the lexer's own errors it is the first cleanup.
    if (ret < 0)
        json_streamer_fail(streamer, ret);
    return ret;
}

int json_streamer_flush(JsonStreamer *streamer)
{
    if (streamer->error)
        return streamer->error;
    int ret = json_lexer_flush(&streamer->lexer);
    if (ret < 0)
        json_streamer_fail(streamer, ret);
    return ret;
}

void json_streamer_destroy(JsonStreamer *streamer)
{
    json_lexer_destroy(&streamer->lexer);
    oobject_decref(streamer->tokens);
    streamer->tokens = nullptr;
}
