// Harness: bytes a control client sends, through the JSON lexer and message streamer in chunks
// of the sizes the first byte picks, each complete message through the parser, each value
// through the emitter, and the emitted text parsed once more, which must give a value again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/json-emitter.h"
#include "json/json-parser.h"
#include "json/ostring.h"

namespace {

// The emitter's output parses again, unless it outgrew what one message may hold; a float
// without decimals is written as an integer.
void check_reparses(const OObject *value)
{
    OString *text = oobject_render_json(value);
    if (text->length < JSON_MAX_MESSAGE_SIZE / 8) {
        OObject *again = oobject_from_json(ostring_cstr(text));
        int was = oobject_type(value), now = again ? oobject_type(again) : -1;
        if (now != was && !(was == OTYPE_OFLOAT && now == OTYPE_OINT)) {
            fprintf(stderr, "emitted JSON does not parse back: %s\n", ostring_cstr(text));
            abort();
        }
        oobject_decref(again);
    }
    oobject_decref(text);
}

void on_message(JsonStreamer *, OList *tokens)
{
    OObject *value = json_parse_tokens(tokens, nullptr);
    if (value) {
        check_reparses(value);
        oobject_decref(value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // Chunk sizes 1..16, or the whole input at once: a token or message cut anywhere.
    size_t chunk = data[0] & 0x10 ? size : size_t(data[0] & 0x0f) + 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    JsonStreamer streamer;
    json_streamer_init(&streamer, on_message);
    int ret = 0;
    while (left && ret == 0) {
        size_t n = left < chunk ? left : chunk;
        ret = json_streamer_feed(&streamer, text, n);
        text += n;
        left -= n;
    }
    if (ret == 0)
        json_streamer_flush(&streamer);
    json_streamer_destroy(&streamer);
    return 0;
}
