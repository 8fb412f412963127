// JSON lexer: the state table and the byte-by-byte feed.
#include "json/json-lexer.h"

#include <array>
#include <cerrno>

namespace {

using StateRow = std::array<uint8_t, 256>;
using StateTable = std::array<StateRow, JSON_LEXER_STATE_COUNT>;

// Both ends are included, and later calls overwrite earlier ones, so make_table lays down broad
// ranges first and the exceptions after them.
constexpr void set_range(StateRow &row, int lo, int hi, int to)
{
    for (int c = lo; c <= hi; c++)
        row[c] = uint8_t(to);
}

constexpr void set_chars(StateRow &row, const char *chars, int to)
{
    for (; *chars; chars++)
        row[static_cast<unsigned char>(*chars)] = uint8_t(to);
}

constexpr void set_hex(StateRow &row, int to)
{
    set_range(row, '0', '9', to);
    set_range(row, 'A', 'F', to);
    set_range(row, 'a', 'f', to);
}

// A state that ends a token on any ASCII byte and refuses bytes 0x80..0xFF.
constexpr void set_terminal(StateRow &row, int token_type)
{
    // NUL lies in this range, so the byte fed by json_lexer_flush also ends a token.
    set_range(row, 0x00, 0x7f, token_type);
}

constexpr const char STRING_ESCAPES[] = "\"'\\/bfnrt";
constexpr const char WHITE_SPACE[] = "\t\n\r ";

// The states of a string in one kind of quotes: its body, the byte after a backslash and the
// four hex digits of a \u escape.
constexpr void set_string_states(StateTable &t, char quote, int ucode0, int ucode1, int ucode2,
                                 int ucode3, int escape, int body)
{
    // The digit states chain from ucode0 to ucode3, and the fourth digit returns to the body; any
    // other byte keeps the error entry.
    set_hex(t[ucode0], ucode1);
    set_hex(t[ucode1], ucode2);
    set_hex(t[ucode2], ucode3);
    set_hex(t[ucode3], body);
    set_chars(t[escape], STRING_ESCAPES, body);
    t[escape]['u'] = uint8_t(ucode0);
    // NUL stays out, so a flush inside an open string is an error and not a token. The quote and
    // the backslash must be set after this range, which would otherwise overwrite them.
    set_range(t[body], 0x01, 0xff, body);
    t[body][static_cast<unsigned char>(quote)] = IN_DONE_STRING;
    t[body]['\\'] = uint8_t(escape);
}

constexpr StateTable make_table()
{
    StateTable t{};  // every unlisted transition is the error state 0

    set_terminal(t[IN_DONE_STRING], JSON_STRING);

    set_string_states(t, '"', IN_DQ_UCODE0, IN_DQ_UCODE1, IN_DQ_UCODE2, IN_DQ_UCODE3,
                      IN_DQ_STRING_ESCAPE, IN_DQ_STRING);
    set_string_states(t, '\'', IN_SQ_UCODE0, IN_SQ_UCODE1, IN_SQ_UCODE2, IN_SQ_UCODE3,
                      IN_SQ_STRING_ESCAPE, IN_SQ_STRING);

    // Numbers: no leading zeros, a 0 may only be followed by a fraction.
    set_terminal(t[IN_ZERO], JSON_INTEGER);
    // Replaces the terminal entries for digits: 01 fails at the 1 instead of giving the two tokens
    // 0 and 1.
    set_range(t[IN_ZERO], '0', '9', IN_ERROR);
    t[IN_ZERO]['.'] = IN_MANTISSA;

    set_terminal(t[IN_DIGITS], JSON_FLOAT);
    set_range(t[IN_DIGITS], '0', '9', IN_DIGITS);

    set_range(t[IN_DIGIT], '0', '9', IN_DIGITS);

    set_range(t[IN_EXP_E], '0', '9', IN_DIGITS);
    t[IN_EXP_E]['+'] = IN_DIGIT;
    t[IN_EXP_E]['-'] = IN_DIGIT;

    // There are no terminal entries here: a number cannot end right after its point, while 1.5
    // moves on to IN_MANTISSA_DIGITS and can.
    set_range(t[IN_MANTISSA], '0', '9', IN_MANTISSA_DIGITS);

    set_terminal(t[IN_MANTISSA_DIGITS], JSON_FLOAT);
    set_range(t[IN_MANTISSA_DIGITS], '0', '9', IN_MANTISSA_DIGITS);
    t[IN_MANTISSA_DIGITS]['e'] = IN_EXP_E;
    t[IN_MANTISSA_DIGITS]['E'] = IN_EXP_E;

    set_terminal(t[IN_NONZERO_NUMBER], JSON_INTEGER);
    set_range(t[IN_NONZERO_NUMBER], '0', '9', IN_NONZERO_NUMBER);
    t[IN_NONZERO_NUMBER]['.'] = IN_MANTISSA;
    t[IN_NONZERO_NUMBER]['e'] = IN_EXP_E;
    t[IN_NONZERO_NUMBER]['E'] = IN_EXP_E;

    t[IN_NEG_NONZERO_NUMBER]['0'] = IN_ZERO;
    set_range(t[IN_NEG_NONZERO_NUMBER], '1', '9', IN_NONZERO_NUMBER);

    // Keywords: runs of lower-case letters, judged by the parser.
    set_terminal(t[IN_KEYWORD], JSON_KEYWORD);
    set_range(t[IN_KEYWORD], 'a', 'z', IN_KEYWORD);

    // Escapes: %d %f %i %p %s %ld %lld %I64d.
    t[IN_ESCAPE]['l'] = IN_ESCAPE_L;
    t[IN_ESCAPE]['I'] = IN_ESCAPE_I;
    set_chars(t[IN_ESCAPE], "dfips", IN_ESCAPE_DONE);
    t[IN_ESCAPE_L]['l'] = IN_ESCAPE_LL;
    t[IN_ESCAPE_L]['d'] = IN_ESCAPE_DONE;
    t[IN_ESCAPE_LL]['d'] = IN_ESCAPE_DONE;
    t[IN_ESCAPE_I]['6'] = IN_ESCAPE_I6;
    t[IN_ESCAPE_I6]['4'] = IN_ESCAPE_I64;
    t[IN_ESCAPE_I64]['d'] = IN_ESCAPE_DONE;
    set_terminal(t[IN_ESCAPE_DONE], JSON_ESCAPE);

    set_terminal(t[IN_WHITESPACE], JSON_SKIP);
    set_chars(t[IN_WHITESPACE], WHITE_SPACE, IN_WHITESPACE);

    set_terminal(t[IN_OPERATOR_DONE], JSON_OPERATOR);

    // The start state has no terminal entries: a byte not set below, NUL included, leads to the
    // error state.
    StateRow &s = t[IN_START];
    s['"'] = IN_DQ_STRING;
    s['\''] = IN_SQ_STRING;
    s['0'] = IN_ZERO;
    set_range(s, '1', '9', IN_NONZERO_NUMBER);
    s['-'] = IN_NEG_NONZERO_NUMBER;
    set_range(s, 'a', 'z', IN_KEYWORD);
    s['%'] = IN_ESCAPE;
    set_chars(s, WHITE_SPACE, IN_WHITESPACE);
    set_chars(s, ",:[]{}", IN_OPERATOR_DONE);
    return t;
}

// An entry below JSON_OPERATOR is the next state, and one from it upwards is the type of a
// finished token; both fit in uint8_t.
constexpr StateTable json_lexer_table = make_table();

static_assert(json_lexer_table[IN_START]['{'] == IN_OPERATOR_DONE);
static_assert(json_lexer_table[IN_ERROR]['{'] == IN_ERROR);

}  // namespace

// There is no range check: state must be an index from 0 to 32.
int json_lexer_next_state(int state, unsigned char byte)
{
    return json_lexer_table[state][byte];
}

void json_lexer_init(JsonLexer *lexer, JsonLexerEmit emit)
{
    lexer->emit = emit;
    lexer->state = IN_START;
    lexer->token = ostring_create();
    lexer->x = 0;
    lexer->y = 0;
}

// One byte can both end a token and begin the next. In "12," the comma finds JSON_INTEGER in the
// table, 12 is emitted, and the comma is looked up again from IN_START and becomes the first byte
// of the new token.
static int json_lexer_feed_char(JsonLexer *lexer, unsigned char c)
{
    lexer->x++;
    if (c == '\n') {
        lexer->x = 0;
        lexer->y++;
    }

    int state = json_lexer_table[lexer->state][c];
    if (state >= JSON_OPERATOR) {
        int ret = 0;
        if (state != JSON_SKIP)
            ret = lexer->emit(lexer, lexer->token, JsonTokenType(state), lexer->x, lexer->y);
        // A fresh string is made instead of emptying the old one, since emit may have kept a
        // reference to it.
        oobject_decref(lexer->token);
        lexer->token = ostring_create();
        if (ret < 0) {
            lexer->state = IN_ERROR;
            return ret;
        }
        // Not tested here: a byte that cannot start a token leaves the error state, and the
        // next byte (or the flush) is refused.
        state = json_lexer_table[IN_START][c];
    } else if (state == IN_ERROR) {
        lexer->state = IN_ERROR;
        return -EINVAL;
    }
    lexer->state = state;

    // The NUL of a flush ends a token but does not become part of one.
    if (c != '\0') {
        // Tested before the append, so a token holds at most 1048576 bytes. White space is
        // gathered in the token too, so a longer run of blanks is refused as well.
        if (lexer->token->length >= JSON_MAX_MESSAGE_SIZE) {
            lexer->state = IN_ERROR;
            return -EMSGSIZE;
        }
        ostring_append_char(lexer->token, c);
    }
    return 0;
}

int json_lexer_feed(JsonLexer *lexer, const char *buffer, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        int ret = json_lexer_feed_char(lexer, static_cast<unsigned char>(buffer[i]));
        if (ret < 0)
            return ret;
    }
    return 0;
}

// NUL cannot start a token, so a flush always leaves the lexer in the error state, and it must be
// set up again before it takes more input. A flush with nothing read since json_lexer_init returns
// -EINVAL.
int json_lexer_flush(JsonLexer *lexer)
{
    return json_lexer_feed_char(lexer, '\0');
}

void json_lexer_destroy(JsonLexer *lexer)
{
    oobject_decref(lexer->token);
    lexer->token = nullptr;
}
