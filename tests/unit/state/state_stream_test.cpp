// State streams: buffering, big-endian access, errors and the host transports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "state/state-stream.h"

namespace {

// A transport that records every call and can be told to fail or to have nothing yet.
struct RecordingTransport {
    struct Put {
        int64_t pos;
        int size;
    };
    std::vector<Put> puts;
    std::vector<uint8_t> data;   // what a reader delivers
    size_t read_pos = 0;
    int put_result = 0;          // 0: take everything
    bool eagain_once = false;
    int gets = 0;

    static int put(void *o, const uint8_t *buf, int64_t pos, int size)
    {
        auto *t = static_cast<RecordingTransport *>(o);
        t->puts.push_back({pos, size});
        if (buf)
            t->data.insert(t->data.end(), buf, buf + size);
        return t->put_result ? t->put_result : size;
    }
    static int get(void *o, uint8_t *buf, int64_t, int size)
    {
        auto *t = static_cast<RecordingTransport *>(o);
        t->gets++;
        if (t->eagain_once) {
            t->eagain_once = false;
            return -EAGAIN;
        }
        int n = static_cast<int>(std::min<size_t>(size, t->data.size() - t->read_pos));
        memcpy(buf, t->data.data() + t->read_pos, n);
        t->read_pos += n;
        return n;
    }
};

StateStream *writer(RecordingTransport &t)
{
    return stream_open_ops(&t, RecordingTransport::put, nullptr, nullptr, nullptr, nullptr, nullptr);
}

StateStream *reader(RecordingTransport &t)
{
    return stream_open_ops(&t, nullptr, RecordingTransport::get, nullptr, nullptr, nullptr, nullptr);
}

std::string temp_path()
{
    char tmpl[] = "/tmp/orva-stream-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    return tmpl;
}

} // namespace

TEST(StateStream, FullBufferFlushesOnceAndNextByteStartsFreshBuffer)
{
    RecordingTransport t;
    StateStream *s = writer(t);
    std::vector<uint8_t> block(STREAM_BUFFER_SIZE, 0x5a);
    stream_put_bytes(s, block.data(), static_cast<int>(block.size()));
    ASSERT_EQ(t.puts.size(), 1u);
    EXPECT_EQ(t.puts[0].pos, 0);
    EXPECT_EQ(t.puts[0].size, STREAM_BUFFER_SIZE);
    stream_put_u8(s, 1);
    EXPECT_EQ(stream_tell(s), STREAM_BUFFER_SIZE + 1);
    EXPECT_EQ(stream_close(s), 0);
    ASSERT_EQ(t.puts.size(), 2u);
    EXPECT_EQ(t.puts[1].pos, STREAM_BUFFER_SIZE);
    EXPECT_EQ(t.puts[1].size, 1);
}

TEST(StateStream, IntegersAreBigEndianAndRoundTrip)
{
    RecordingTransport t;
    StateStream *w = writer(t);
    stream_put_u8(w, 0x12);
    stream_put_be16(w, 0x3456);
    stream_put_be32(w, 0x789abcde);
    stream_put_be64(w, 0x0102030405060708ULL);
    EXPECT_EQ(stream_tell(w), 15);
    stream_close(w);
    const std::vector<uint8_t> expect = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde,
                                         1,    2,    3,    4,    5,    6,    7,    8};
    EXPECT_EQ(t.data, expect);

    StateStream *r = reader(t);
    EXPECT_EQ(stream_get_u8(r), 0x12);
    EXPECT_EQ(stream_get_be16(r), 0x3456u);
    EXPECT_EQ(stream_get_be32(r), 0x789abcdeu);
    EXPECT_EQ(stream_get_be64(r), 0x0102030405060708ULL);
    EXPECT_FALSE(stream_has_error(r));
    stream_close(r);
}

TEST(StateStream, ShortReadGivesHighBytesAndSetsError)
{
    RecordingTransport t;
    t.data = {0xab, 0xcd};
    StateStream *r = reader(t);
    EXPECT_EQ(stream_get_be32(r), 0xabcd0000u);
    EXPECT_TRUE(stream_has_error(r));
    stream_close(r);
}

// A loader that keeps reading past the end (a count from a hostile stream) must not ask the
// transport again for every byte: the end, like any failure, is final.
TEST(StateStream, ReadsPastTheEndDoNotAskTheTransportAgain)
{
    RecordingTransport t;
    t.data = {7};
    StateStream *r = reader(t);
    EXPECT_EQ(stream_get_u8(r), 7);
    for (int i = 0; i < 100000; i++)
        EXPECT_EQ(stream_get_u8(r), 0);
    uint8_t buf[64];
    EXPECT_EQ(stream_get_bytes(r, buf, sizeof(buf)), 0);
    EXPECT_TRUE(stream_has_error(r));
    EXPECT_EQ(t.gets, 2);
    stream_close(r);
}

TEST(StateStream, EagainIsNotAnError)
{
    RecordingTransport t;
    t.data = {1, 2, 3};
    t.eagain_once = true;
    StateStream *r = reader(t);
    uint8_t buf[3];
    EXPECT_EQ(stream_get_bytes(r, buf, 3), 0);
    EXPECT_FALSE(stream_has_error(r));
    EXPECT_EQ(stream_get_bytes(r, buf, 3), 3);
    EXPECT_EQ(buf[2], 3);
    stream_close(r);
}

TEST(StateStream, FailedPutIsStickyAndDropsData)
{
    RecordingTransport t;
    t.put_result = -EIO;
    StateStream *s = writer(t);
    std::vector<uint8_t> block(STREAM_BUFFER_SIZE + 10, 1);
    stream_put_bytes(s, block.data(), static_cast<int>(block.size()));
    EXPECT_TRUE(stream_has_error(s));
    EXPECT_EQ(t.puts.size(), 1u);    // the rest of the block is not offered
    stream_put_be32(s, 7);           // single bytes still go into the buffer
    stream_close(s);
    EXPECT_TRUE(t.puts.size() == 2u && t.puts[1].size == 4);
}

TEST(StateStream, SeekFlushesWriterAndDropsReaderBuffer)
{
    RecordingTransport t;
    StateStream *w = writer(t);
    stream_put_be32(w, 1);
    EXPECT_EQ(stream_seek(w, 100, SEEK_SET), 100);
    EXPECT_EQ(stream_seek(w, 4, SEEK_CUR), 104);
    EXPECT_EQ(stream_seek(w, 0, 2), -1);
    stream_put_u8(w, 9);
    stream_close(w);
    ASSERT_EQ(t.puts.size(), 2u);
    EXPECT_EQ(t.puts[1].pos, 104);
}

TEST(StateStream, BadModesAreRefusedWithTheirMessages)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(orva_fopen("/tmp/x", "r"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva_fdopen: Argument validity check failed\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(orva_popen(stdout, "rb"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva_popen: Argument validity check failed\n");
    EXPECT_EQ(stream_set_rate_limit(nullptr, 5), 0);
}

TEST(StateStream, FileRoundTripAcrossBufferBoundary)
{
    std::string path = temp_path();
    StateStream *w = orva_fopen(path.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    for (unsigned i = 0; i < 20000; i++)
        stream_put_be32(w, i * 2654435761u);
    EXPECT_FALSE(stream_has_error(w));
    EXPECT_EQ(stream_close(w), 0);

    StateStream *r = orva_fopen(path.c_str(), "rb");
    ASSERT_NE(r, nullptr);
    for (unsigned i = 0; i < 20000; i++)
        ASSERT_EQ(stream_get_be32(r), i * 2654435761u) << i;
    EXPECT_FALSE(stream_has_error(r));
    stream_get_u8(r);
    EXPECT_TRUE(stream_has_error(r));   // end of data
    stream_close(r);
    unlink(path.c_str());
}

TEST(StateStream, FileWriteFailureIsReported)
{
    // /dev/full accepts the open and fails every write with ENOSPC.
    StateStream *w = orva_fopen("/dev/full", "wb");
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> block(STREAM_BUFFER_SIZE, 3);
    stream_put_bytes(w, block.data(), static_cast<int>(block.size()));
    EXPECT_TRUE(stream_has_error(w));
    stream_close(w);
}

TEST(StateStream, CommandAndSocketTransports)
{
    StateStream *r = stream_open_command("printf 'ORVM'", "r");
    ASSERT_NE(r, nullptr);
    EXPECT_GE(stream_fd(r), 0);
    EXPECT_EQ(stream_get_be32(r), 0x4f52564du);
    EXPECT_EQ(stream_close(r), 0);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "\x00\x00\x01\x02", 4), 4);
    close(sv[1]);
    StateStream *sock = stream_open_socket(sv[0]);
    EXPECT_EQ(stream_fd(sock), sv[0]);
    EXPECT_EQ(stream_get_be32(sock), 0x102u);
    EXPECT_EQ(stream_close(sock), 0);
    EXPECT_EQ(close(sv[0]), 0);   // the socket stream leaves its descriptor open
}

TEST(StateStreamDeathTest, WritingIntoUnreadInputAborts)
{
    RecordingTransport t;
    t.data = {1, 2, 3, 4};
    EXPECT_DEATH(
        {
            StateStream *s = stream_open_ops(&t, RecordingTransport::put, RecordingTransport::get, nullptr,
                                             nullptr, nullptr, nullptr);
            stream_get_u8(s);
            stream_put_u8(s, 1);
        },
        "Attempted to write to buffer while read buffer is not empty");
}
