// JSON lexer: token boundaries, types, positions and refused input.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "json/json-lexer.h"

namespace {

// Feeds text to the JSON lexer and checks the tokens its callback delivers, their positions and
// the return codes. A lexer is initialised with a callback, fed whole buffers or single bytes,
// usually flushed to end the last token, and destroyed. The collect callback stores tokens in the
// Collector that surrounds the lexer, and lex wraps one complete run for the table of valid input.
// Tests that care about positions, refusals or size limits drive the lexer directly. Each test has
// its own lexer, so none depends on another.
struct Token {
    int type;
    std::string text;
    int x, y;
    // Lets whole token vectors be compared with one EXPECT_EQ, positions included.
    bool operator==(const Token &o) const
    {
        return type == o.type && text == o.text && x == o.x && y == o.y;
    }
};

// GoogleTest picks this operator up when a comparison fails and prints the token's fields with it;
// the type appears as its number.
std::ostream &operator<<(std::ostream &os, const Token &t)
{
    return os << "{" << t.type << " '" << t.text << "' " << t.x << "," << t.y << "}";
}

struct Collector {
    JsonLexer lexer;  // first, so the callback finds the collector
    std::vector<Token> tokens;
};

// The callback is given no user pointer, so it casts the lexer's address to that of the Collector,
// which works only while lexer is the first member. The text is copied, so the stored token does
// not rely on the OString afterwards. Returning 0 lets the feed go on.
int collect(JsonLexer *lexer, OString *token, JsonTokenType type, int x, int y)
{
    reinterpret_cast<Collector *>(lexer)->tokens.push_back({type, ostring_cstr(token), x, y});
    return 0;
}

struct LexResult {
    std::vector<std::pair<int, std::string>> tokens;  // type and text
    int feed;
    int flush;
};

// Runs one lexer from start to end and drops the positions. The bytewise form stops at the first
// nonzero return, so feed holds the code of the byte that failed.
LexResult lex(const std::string &input, bool bytewise = false)
{
    Collector c;
    json_lexer_init(&c.lexer, collect);
    int feed = 0;
    if (bytewise) {
        for (size_t i = 0; i < input.size() && feed == 0; i++)
            feed = json_lexer_feed(&c.lexer, &input[i], 1);
    } else {
        feed = json_lexer_feed(&c.lexer, input.data(), input.size());
    }
    // Flush comes before the tokens are copied, because it may deliver the last one: in "-0" no
    // byte follows to end the number.
    int flush = json_lexer_flush(&c.lexer);
    json_lexer_destroy(&c.lexer);
    LexResult r{{}, feed, flush};
    for (const Token &t : c.tokens)
        r.tokens.emplace_back(t.type, t.text);
    return r;
}

using Toks = std::vector<std::pair<int, std::string>>;

TEST(JsonLexer, TokensOfValidInput)
{
    struct Case {
        std::string input;
        Toks tokens;
    };
    // Token text is the raw input, with quotes and escapes still in place. The lexer does not
    // judge words either: "nul" is a valid keyword token here, and white space delivers nothing.
    const Case cases[] = {
        {"{\"a\": 1}", {{JSON_OPERATOR, "{"}, {JSON_STRING, "\"a\""}, {JSON_OPERATOR, ":"},
                        {JSON_INTEGER, "1"}, {JSON_OPERATOR, "}"}}},
        {"1 2 ", {{JSON_INTEGER, "1"}, {JSON_INTEGER, "2"}}},
        {"'it\\'s'", {{JSON_STRING, "'it\\'s'"}}},
        {"'say \"hi\"'", {{JSON_STRING, "'say \"hi\"'"}}},
        {"\"a\\\\b\"", {{JSON_STRING, "\"a\\\\b\""}}},
        {"\"a\\/b\"", {{JSON_STRING, "\"a\\/b\""}}},
        {"\"\\u00e9\\uABCD\"", {{JSON_STRING, "\"\\u00e9\\uABCD\""}}},
        {"'\\u00E9'", {{JSON_STRING, "'\\u00E9'"}}},
        {"\"\xc3\xa9\"", {{JSON_STRING, "\"\xc3\xa9\""}}},
        {"0.5e-3", {{JSON_FLOAT, "0.5e-3"}}},
        {"1E+10 2e5 3.25", {{JSON_FLOAT, "1E+10"}, {JSON_FLOAT, "2e5"}, {JSON_FLOAT, "3.25"}}},
        {"-0", {{JSON_INTEGER, "-0"}}},
        {"-12,0", {{JSON_INTEGER, "-12"}, {JSON_OPERATOR, ","}, {JSON_INTEGER, "0"}}},
        {"true false nul", {{JSON_KEYWORD, "true"}, {JSON_KEYWORD, "false"}, {JSON_KEYWORD, "nul"}}},
        {"%d %i %p %s %f %ld %lld %I64d",
         {{JSON_ESCAPE, "%d"}, {JSON_ESCAPE, "%i"}, {JSON_ESCAPE, "%p"}, {JSON_ESCAPE, "%s"},
          {JSON_ESCAPE, "%f"}, {JSON_ESCAPE, "%ld"}, {JSON_ESCAPE, "%lld"}, {JSON_ESCAPE, "%I64d"}}},
        {"[]{}", {{JSON_OPERATOR, "["}, {JSON_OPERATOR, "]"}, {JSON_OPERATOR, "{"}, {JSON_OPERATOR, "}"}}},
        {" \t\r\n", {}},
    };
    for (const Case &c : cases) {
        // Both ways of feeding must give the same tokens, so a token cut at any byte has to
        // survive between two calls.
        for (bool bytewise : {false, true}) {
            LexResult r = lex(c.input, bytewise);
            EXPECT_EQ(r.feed, 0) << c.input;
            EXPECT_EQ(r.flush, 0) << c.input;
            EXPECT_EQ(r.tokens, c.tokens) << c.input << (bytewise ? " (bytewise)" : "");
        }
    }
}

TEST(JsonLexer, TokenIsCompleteOnlyWhenItsSuccessorArrives)
{
    Collector c;
    json_lexer_init(&c.lexer, collect);
    EXPECT_EQ(json_lexer_feed(&c.lexer, "123", 3), 0);
    // Another digit could still follow "123", so the number stays pending until the flush ends it.
    EXPECT_TRUE(c.tokens.empty());
    EXPECT_EQ(json_lexer_flush(&c.lexer), 0);
    ASSERT_EQ(c.tokens.size(), 1u);
    EXPECT_EQ(c.tokens[0].text, "123");
    json_lexer_destroy(&c.lexer);
}

// Each refused input: the byte index at which the feed fails (-1 when the feed succeeds and
// the flush is refused), and the tokens delivered before.
TEST(JsonLexer, RefusedInput)
{
    struct Case {
        std::string input;
        int fail_at;
        Toks tokens;
    };
    // The index is that of the first byte that cannot continue: in "1.e5" it is 2, since a digit
    // must follow the point, and in "%I65d" it is 3, since 6 is accepted but 5 is not. In the case
    // with three bracket characters and a bad byte, the closing bracket is still pending when that
    // byte is refused, so only two tokens arrive.
    const Case cases[] = {
        {"1.e5", 2, {}},
        {"012", 1, {}},
        {"-a", 1, {}},
        {"%x", 1, {}},
        {"%I65d", 3, {}},
        {"\"\\x\"", 2, {}},
        {"'\\q'", 2, {}},
        {"\"\\u00g0\"", 5, {}},
        {"\xc3", 0, {}},
        {"1\xc3", 1, {}},
        {"[1]\xc3 ", 3, {{JSON_OPERATOR, "["}, {JSON_INTEGER, "1"}}},
        // A byte that ends a token but cannot start one is refused at the next byte or flush.
        {"1#", -1, {{JSON_INTEGER, "1"}}},
        {"1#2", 2, {{JSON_INTEGER, "1"}}},
        {"\"unterminated", -1, {}},
        {"True", 0, {}},
        {"1.", -1, {}},
        {"#", 0, {}},
    };
    for (const Case &c : cases) {
        Collector col;
        json_lexer_init(&col.lexer, collect);
        int fail_at = -1, ret = 0;
        // Feeding single bytes turns the loop index into the place of the failure; a whole-buffer
        // feed would return only the code.
        for (size_t i = 0; i < c.input.size(); i++) {
            ret = json_lexer_feed(&col.lexer, &c.input[i], 1);
            if (ret < 0) {
                fail_at = int(i);
                break;
            }
        }
        EXPECT_EQ(fail_at, c.fail_at) << c.input;
        if (fail_at >= 0) {
            EXPECT_EQ(ret, -EINVAL) << c.input;
            // A dead lexer refuses everything after.
            EXPECT_EQ(json_lexer_feed(&col.lexer, " ", 1), -EINVAL) << c.input;
        }
        // Flush is refused in both kinds of case, either because the lexer is already dead or
        // because the input ends where no token may end.
        EXPECT_EQ(json_lexer_flush(&col.lexer), -EINVAL) << c.input;
        Toks toks;
        for (const Token &t : col.tokens)
            toks.emplace_back(t.type, t.text);
        EXPECT_EQ(toks, c.tokens) << c.input;
        json_lexer_destroy(&col.lexer);
    }
}

TEST(JsonLexer, WholeBufferFeedStopsAtTheFirstRefusedByte)
{
    Collector c;
    json_lexer_init(&c.lexer, collect);
    // The five tokens are the two brackets, 1, the comma and 2. Had the feed gone on past the
    // refused byte, 3 and 4 would have been delivered too.
    EXPECT_EQ(json_lexer_feed(&c.lexer, "[1, 2] # 3 4 ", 13), -EINVAL);
    EXPECT_EQ(c.tokens.size(), 5u);  // nothing after the refused byte was looked at
    json_lexer_destroy(&c.lexer);
}

TEST(JsonLexer, PositionsAreThoseOfTheEndingByte)
{
    Collector c;
    json_lexer_init(&c.lexer, collect);
    const std::string input = "[1,\n  22 ]";
    EXPECT_EQ(json_lexer_feed(&c.lexer, input.data(), input.size()), 0);
    EXPECT_EQ(json_lexer_flush(&c.lexer), 0);
    // x counts the bytes of the line including the ending one, and a line feed sets it to 0 and
    // raises y before the token is delivered. On the second line two spaces and two digits bring x
    // to 4, so the space that ends 22 gives 5.
    std::vector<Token> expected = {
        {JSON_OPERATOR, "[", 2, 0},   // ended by '1', the second byte of the line
        {JSON_INTEGER, "1", 3, 0},    // ended by ','
        {JSON_OPERATOR, ",", 0, 1},   // ended by the line feed
        {JSON_INTEGER, "22", 5, 1},   // ended by the space after it
        {JSON_OPERATOR, "]", 7, 1},   // ended by the flush's NUL
    };
    EXPECT_EQ(c.tokens, expected);
    json_lexer_destroy(&c.lexer);
}

TEST(JsonLexer, CallbackErrorStopsTheFeed)
{
    // The lexer must stay the first member here as well: the callback is a plain function that
    // cannot capture, so it reaches the counter by casting the lexer's address.
    struct Stopper {
        JsonLexer lexer;
        int calls = 0;
    } s;
    json_lexer_init(&s.lexer, [](JsonLexer *lexer, OString *, JsonTokenType, int, int) {
        return ++reinterpret_cast<Stopper *>(lexer)->calls == 2 ? -EMSGSIZE : 0;
    });
    // The second space ends the token 2, whose callback returns the error, and the feed passes
    // that code on unchanged. The later feed gives -EINVAL instead, the answer of a dead lexer.
    EXPECT_EQ(json_lexer_feed(&s.lexer, "1 2 3 4 ", 8), -EMSGSIZE);
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(json_lexer_feed(&s.lexer, "5 ", 2), -EINVAL);
    json_lexer_destroy(&s.lexer);
}

TEST(JsonLexer, OversizedTokenIsRefused)
{
    Collector c;
    json_lexer_init(&c.lexer, collect);
    // One quote and the limit minus 2 letters make limit minus 1 bytes, so the closing quote
    // brings the token to exactly the limit.
    std::string big = "\"" + std::string(JSON_MAX_MESSAGE_SIZE - 2, 'x');
    EXPECT_EQ(json_lexer_feed(&c.lexer, big.data(), big.size()), 0);
    EXPECT_EQ(json_lexer_feed(&c.lexer, "\"", 1), 0);  // exactly the limit
    EXPECT_EQ(json_lexer_flush(&c.lexer), 0);
    ASSERT_EQ(c.tokens.size(), 1u);
    EXPECT_EQ(c.tokens[0].text.size(), JSON_MAX_MESSAGE_SIZE);

    json_lexer_destroy(&c.lexer);
    json_lexer_init(&c.lexer, collect);
    // One quote and a full limit of letters are one byte too many, so the feed fails before any
    // closing quote is seen.
    big = "\"" + std::string(JSON_MAX_MESSAGE_SIZE, 'x');
    EXPECT_EQ(json_lexer_feed(&c.lexer, big.data(), big.size()), -EMSGSIZE);
    EXPECT_EQ(json_lexer_flush(&c.lexer), -EINVAL);
    json_lexer_destroy(&c.lexer);

    // A run of white space is a token too and is bounded the same way.
    json_lexer_init(&c.lexer, collect);
    big = std::string(JSON_MAX_MESSAGE_SIZE + 1, ' ');
    EXPECT_EQ(json_lexer_feed(&c.lexer, big.data(), big.size()), -EMSGSIZE);
    json_lexer_destroy(&c.lexer);
}

}  // namespace
