// JSON message streamer: message boundaries over arbitrary chunks, and the bounds on one message.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "json/json-streamer.h"
#include "json/odict.h"

namespace {

// Feeds JSON text to the streamer in pieces of varying size and compares the token lists its
// callback receives. The fixture sets up the streamer with collect, which reads the tokens of a
// message and appends one entry to messages and one to types. A test feeds text, flushes when the
// last token may still be open, and then checks these vectors. After a refused input, later feeds
// and the flush give the same error code again.
struct Messages {
    JsonStreamer streamer;  // first, so the callback finds the collector
    std::vector<std::vector<std::string>> messages;  // token texts of each message
    std::vector<std::vector<int64_t>> types;
};

void collect(JsonStreamer *streamer, OList *tokens)
{
    // The cast needs a streamer embedded in a Messages; collect cannot serve a JsonStreamer that
    // stands alone.
    Messages *m = reinterpret_cast<Messages *>(streamer);
    std::pair<std::vector<std::string>, std::vector<int64_t>> out;
    olist_foreach(tokens, [](OObject *elem, void *opaque) {
        ODict *t = oobject_as_odict(elem);
        auto *o = static_cast<std::pair<std::vector<std::string>, std::vector<int64_t>> *>(opaque);
        o->first.push_back(odict_get_string(t, "token"));
        o->second.push_back(odict_get_int64(t, "type"));
        EXPECT_TRUE(odict_has_key(t, "x"));
        EXPECT_TRUE(odict_has_key(t, "y"));
    }, &out);
    // One entry per call, so messages.size() counts deliveries and types stays parallel to
    // messages.
    m->messages.push_back(out.first);
    m->types.push_back(out.second);
}

struct JsonStreamerTest : ::testing::Test {
    Messages m;
    void SetUp() override { json_streamer_init(&m.streamer, collect); }
    void TearDown() override { json_streamer_destroy(&m.streamer); }
    int feed(const std::string &s) { return json_streamer_feed(&m.streamer, s.data(), s.size()); }
};


TEST_F(JsonStreamerTest, ObjectFedByteByByteIsOneMessage)
{
    const std::string input = "{\"a\": 1}";
    for (char c : input)
        EXPECT_EQ(json_streamer_feed(&m.streamer, &c, 1), 0);
    EXPECT_TRUE(m.messages.empty());  // the closing brace ends at its successor
    EXPECT_EQ(json_streamer_flush(&m.streamer), 0);
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_EQ(m.messages[0], (std::vector<std::string>{"{", "\"a\"", ":", "1", "}"}));
    EXPECT_EQ(m.types[0], (std::vector<int64_t>{JSON_OPERATOR, JSON_STRING, JSON_OPERATOR,
                                                 JSON_INTEGER, JSON_OPERATOR}));
}

TEST_F(JsonStreamerTest, MessageBoundaries)
{
    // The trailing space ends the 2, which could otherwise go on as 25 in the next chunk.
    EXPECT_EQ(feed("1 2 "), 0);
    EXPECT_EQ(m.messages.size(), 2u);
    // The list makes 11 tokens, as brackets, braces, commas and the colon count too. The cut word
    // tr stays pending until the next chunk supplies ue.
    EXPECT_EQ(feed("[1, {\"k\": [2]}] 'x' tr"), 0);
    EXPECT_EQ(feed("ue {"), 0);
    ASSERT_EQ(m.messages.size(), 5u);
    EXPECT_EQ(m.messages[2].size(), 11u);
    EXPECT_EQ(m.messages[3], (std::vector<std::string>{"'x'"}));
    EXPECT_EQ(m.messages[4], (std::vector<std::string>{"true"}));
    EXPECT_EQ(feed("}"), 0);
    EXPECT_EQ(json_streamer_flush(&m.streamer), 0);
    EXPECT_EQ(m.messages.size(), 6u);
}

TEST_F(JsonStreamerTest, StrayClosingBraceHoldsMessagesBack)
{
    // The result fits a nesting count of -1 after the stray brace: 1 and 2 arrive below zero and
    // are held, then the opening brace brings the count back to 0 and releases all four tokens
    // together.
    EXPECT_EQ(feed("} 1 2 { "), 0);
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_EQ(m.messages[0], (std::vector<std::string>{"}", "1", "2", "{"}));
}

TEST_F(JsonStreamerTest, LexicalErrorIsReportedAndKillsTheStream)
{
    // The space after \x01 also ends the hex escape; \x012 would be one different character.
    EXPECT_EQ(feed("[1, \x01 2]"), -EINVAL);
    EXPECT_EQ(feed("3 "), -EINVAL);
    EXPECT_EQ(json_streamer_flush(&m.streamer), -EINVAL);
    EXPECT_TRUE(m.messages.empty());
}

TEST_F(JsonStreamerTest, NestingUpToTheLimitIsDelivered)
{
    std::string deep = std::string(JSON_MAX_NESTING, '[') + std::string(JSON_MAX_NESTING, ']');
    EXPECT_EQ(feed(deep), 0);
    EXPECT_EQ(json_streamer_flush(&m.streamer), 0);
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_EQ(m.messages[0].size(), 2u * JSON_MAX_NESTING);
}

TEST_F(JsonStreamerTest, RefusedMessages)
{
    struct Case {
        const char *what;
        std::string input;
    };
    std::string many_strings = "[";
    const std::string chunk(1000, 'y');
    // With a limit of 2500 this would run three times and add 3000 bytes of string content, so the
    // content alone passes the limit.
    for (size_t i = 0; i * chunk.size() <= JSON_MAX_MESSAGE_SIZE; i++)
        many_strings += "\"" + chunk + "\",";
    std::string many_tokens = "{";
    for (size_t i = 0; i <= JSON_MAX_MESSAGE_TOKENS; i++)
        many_tokens += "1,";
    std::string after_stray = "}";
    for (size_t i = 0; i <= JSON_MAX_MESSAGE_TOKENS; i++)
        after_stray += "7 ";
    const Case cases[] = {
        {"too deep, arrays", std::string(JSON_MAX_NESTING + 1, '[') + " "},
        {"too deep, objects", std::string(JSON_MAX_NESTING / 2, '[') +
                                  [] {
                                      std::string s;
                                      // One object more than half the limit: for an even limit of
                                      // 8, 4 arrays and 5 objects reach depth 9, though neither
                                      // kind alone exceeds 8.
                                      for (int i = 0; i <= JSON_MAX_NESTING / 2; i++)
                                          s += "{\"a\":";
                                      return s + " ";
                                  }()},
        {"too many bytes", many_strings},
        {"too many tokens", many_tokens},
        {"never-ending message after a stray brace", after_stray},
    };
    for (const Case &c : cases) {
        // Each case needs its own streamer, because a refusal sticks.
        Messages mm;
        json_streamer_init(&mm.streamer, collect);
        // This message is complete before the refusal and must survive it, hence the count of one
        // below.
        EXPECT_EQ(json_streamer_feed(&mm.streamer, "[0] ", 4), 0) << c.what;
        EXPECT_EQ(json_streamer_feed(&mm.streamer, c.input.data(), c.input.size()), -EMSGSIZE)
            << c.what;
        // The stream stays refused: a message was cut, so what follows cannot be trusted.
        EXPECT_EQ(json_streamer_feed(&mm.streamer, "]", 1), -EMSGSIZE) << c.what;
        EXPECT_EQ(json_streamer_flush(&mm.streamer), -EMSGSIZE) << c.what;
        EXPECT_EQ(mm.messages.size(), 1u) << c.what;
        EXPECT_TRUE(olist_is_empty(mm.streamer.tokens)) << c.what;  // the cut message is freed
        json_streamer_destroy(&mm.streamer);
    }
}

TEST_F(JsonStreamerTest, InitAfterDestroyStartsAfresh)
{
    // Leaves an open list behind, whose tokens must not turn up in front of the 2.
    EXPECT_EQ(feed("[1, "), 0);
    json_streamer_destroy(&m.streamer);
    json_streamer_init(&m.streamer, collect);
    EXPECT_EQ(feed("2 "), 0);
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_EQ(m.messages[0], (std::vector<std::string>{"2"}));
}

}  // namespace
