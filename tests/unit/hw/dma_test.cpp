// The ISA DMA controllers on the board, programmed through their ports as a guest driver does,
// with a test device owning the channel and moving bytes through the copy operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "board_child.h"
#include "core/event-loop.h"
#include "exec/memory.h"
#include "hw/pc/dma.h"
#include "pc_test_util.h"

using namespace boardchild;

namespace {

using IsaDma = boardchild::FreshBoardChild;

// A channel owner that moves `chunk` bytes per call between its buffer and guest memory, like
// the floppy controller does, and drops its request when the transfer is complete.
struct TestOwner {
    // Starts at -1 because 0 is a valid channel number, so a check on it cannot pass before a call
    // is made.
    int nchan = -1;
    int calls = 0;
    int last_len = -1;
    // With 0 a call moves nothing and returns the position it was given, so the transfer never
    // completes and the request stays up until the test releases it.
    int chunk = 16;
    // True copies buf out to guest memory, as a disk read does; false fills buf from guest memory.
    bool to_memory = true;
    // Indexed by transfer position with no bound check, so a test with a nonzero chunk must keep
    // the bytes it moves within 2048.
    uint8_t buf[2048];

    // Gets the position reached so far and the whole length in bytes, and returns the new
    // position, which comes back as pos on the next call. That is how 512 bytes in chunks of 16
    // take 32 calls.
    static int transfer(void *opaque, int nchan, int pos, int len)
    {
        auto *o = static_cast<TestOwner *>(opaque);
        o->calls++;
        o->nchan = nchan;
        o->last_len = len;
        // The last piece is cut to what is left: at pos 504 of 512 a chunk of 16 becomes 8.
        int n = len - pos < o->chunk ? len - pos : o->chunk;
        if (o->to_memory)
            isa_dma_write_guest(nchan, o->buf + pos, pos, n);
        else
            isa_dma_read_guest(nchan, o->buf + pos, pos, n);
        pos += n;
        // Without this the channel would be called again on later passes with nothing left to
        // move.
        if (pos >= len)
            isa_dma_release_dreq(nchan);
        return pos;
    }
};

// Main-loop passes; idle bottom halves do not count as work, so a fixed number of them.
void run_pending_passes()
{
    // 100 is well above the 31 passes the longest transfer here needs after its first call, so a
    // call count checked afterwards also shows that the calls stopped.
    for (int i = 0; i < 100; i++)
        bh_run_pending();
}

// Channel 2 set up as a floppy driver does for a read into memory at 0x12345.
void program_channel2(uint16_t count, uint8_t mode)
{
    ioport_write_byte(0x0a, 0x06);  // mask channel 2
    ioport_write_byte(0x0b, mode);
    // Resets the byte pointer so that the next write to port 4 is taken as a low byte. Ports 4 and
    // 5 share the pointer, and the two address writes bring it back to low for the count.
    ioport_write_byte(0x0c, 0);
    ioport_write_byte(0x04, 0x45);
    ioport_write_byte(0x04, 0x23);
    // The page register supplies bits 16 to 23: page 0x01 with address 0x2345 gives 0x12345.
    ioport_write_byte(0x81, 0x01);
    // The controller counts one less than the bytes to move, so 511 is sent as 0xff, 0x01 and
    // means 512 bytes.
    ioport_write_byte(0x05, count & 0xff);
    ioport_write_byte(0x05, count >> 8);
    ioport_write_byte(0x0a, 0x02);  // unmask
}

// Reads a channel's current 16-bit address or count, low byte first.
uint16_t read_word_port(uint32_t port)
{
    // This resets the byte pointer of the first controller only. A port of the second one, such as
    // 0xc6, starts at its low byte because the earlier accesses there came in pairs.
    ioport_write_byte(0x0c, 0);
    // Kept apart from the second read because C++ does not fix the order in which the operands of
    // | are evaluated.
    uint16_t lo = uint16_t(ioport_read_byte(port));
    return uint16_t(lo | ioport_read_byte(port) << 8);
}

size_t count_of(const std::string &text, const char *what)
{
    size_t n = 0;
    // Moves on by one character, so overlapping matches count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The first of the 32 calls happens inside isa_dma_hold_dreq and the other 31 on later passes. The
// count then reads 0xffff, one below zero, and the address 0x2545.
TEST_F(IsaDma, Channel2MovesAFloppyReadIntoMemory)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            static TestOwner owner;
            for (int i = 0; i < 512; i++)
                owner.buf[i] = uint8_t(i * 7);
            isa_dma_set_channel_handler(2, TestOwner::transfer, &owner);
            program_channel2(511, 0x46);
            CHILD_CHECK(isa_dma_channel_mode(2) == 0x46);
            CHILD_CHECK(owner.calls == 0);
            isa_dma_hold_dreq(2);
            CHILD_CHECK(owner.calls == 1 && owner.nchan == 2 && owner.last_len == 512);
            run_pending_passes();  // the request stays raised: called again on later passes
            CHILD_CHECK(owner.calls == 32);
            uint8_t mem[512];
            phys_mem_read(0x12345, mem, 512);
            CHILD_CHECK(memcmp(mem, owner.buf, 512) == 0);
            CHILD_CHECK(read_word_port(0x05) == uint16_t(511 - 512));  // base count - n
            CHILD_CHECK(read_word_port(0x04) == uint16_t(0x2345 + 512));
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// Releasing the request after one call leaves a partial transfer: 10 of 100 bytes give count 89
// and address 0x010a. On channel 5 the count 0x1ff means 512 words, so the owner sees 0x400 bytes,
// and word address 0x1000 on page 3 is byte 0x32000. Moving 4 bytes lowers that count by 2.
TEST_F(IsaDma, CountAndAddressAfterNBytesAndSixteenBitSizes)
{
    // The wide owner's first call has chunk 0 and so leaves the position at 0, which is why the
    // later 4-byte call starts at buf[0] and at 0x32000.
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            static TestOwner owner;
            owner.chunk = 10;
            owner.to_memory = false;
            phys_mem_write(0x40100, "0123456789abcdefghij", 20);
            isa_dma_set_channel_handler(1, TestOwner::transfer, &owner);
            ioport_write_byte(0x0c, 0);
            ioport_write_byte(0x02, 0x00);  // channel 1 address 0x0100
            ioport_write_byte(0x02, 0x01);
            ioport_write_byte(0x83, 0x04);  // page 4
            ioport_write_byte(0x03, 99);
            ioport_write_byte(0x03, 0);
            ioport_write_byte(0x0a, 0x01);
            isa_dma_hold_dreq(1);
            CHILD_CHECK(owner.calls == 1 && owner.last_len == 100);
            CHILD_CHECK(memcmp(owner.buf, "0123456789", 10) == 0);
            isa_dma_release_dreq(1);
            CHILD_CHECK(read_word_port(0x03) == 99 - 10);
            CHILD_CHECK(read_word_port(0x02) == 0x0100 + 10);

            // Channel 5: 16-bit, its count and address in words.
            static TestOwner wide;
            wide.chunk = 0;
            isa_dma_set_channel_handler(5, TestOwner::transfer, &wide);
            ioport_write_byte(0xd8, 0);
            ioport_write_byte(0xc4, 0x00);
            ioport_write_byte(0xc4, 0x10);  // word address 0x1000: byte 0x2000 in the page
            ioport_write_byte(0xc6, 0xff);
            ioport_write_byte(0xc6, 0x01);
            ioport_write_byte(0x8b, 0x03);
            ioport_write_byte(0xd4, 0x01);  // unmask channel 5
            isa_dma_hold_dreq(5);
            CHILD_CHECK(wide.calls == 1 && wide.nchan == 5 && wide.last_len == 0x400);
            isa_dma_release_dreq(5);
            wide.chunk = 4;
            wide.to_memory = true;
            memcpy(wide.buf, "WXYZ", 4);
            isa_dma_hold_dreq(5);
            isa_dma_release_dreq(5);
            char seen[5] = {};
            phys_mem_read(0x32000, seen, 4);
            CHILD_CHECK(strcmp(seen, "WXYZ") == 0);
            CHILD_CHECK(read_word_port(0xc6) == 0x1ff - 2);  // in words
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// A request raised while the channel is masked is remembered in the status, bit 4 plus the channel
// number (0x40 for channel 2), and runs as soon as the mask is lifted. Port 9 takes the channel in
// its low two bits and 4 to set the request, so 0x06 raises channel 2 and 0x02 drops it.
TEST_F(IsaDma, MasterResetMasksTheControllerUntilUnmasked)
{
    // Chunk 0 keeps the owner from dropping the request itself, so each further call comes from a
    // port write made by the test.
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            static TestOwner owner;
            owner.chunk = 0;
            isa_dma_set_channel_handler(2, TestOwner::transfer, &owner);
            program_channel2(15, 0x46);
            ioport_write_byte(0x0d, 0);
            CHILD_CHECK(ioport_read_byte(0x0f) == 0xff);
            isa_dma_hold_dreq(2);
            run_pending_passes();
            CHILD_CHECK(owner.calls == 0);
            CHILD_CHECK((ioport_read_byte(0x08) & 0xf0) == 0x40);  // the request shows in the status
            ioport_write_byte(0x0a, 0x02);
            CHILD_CHECK(owner.calls == 1);
            // A request through port 9 and the all-masks ports run it too.
            isa_dma_release_dreq(2);
            ioport_write_byte(0x0f, 0x0f);
            ioport_write_byte(0x09, 0x06);
            CHILD_CHECK(owner.calls == 1);
            ioport_write_byte(0x0e, 0);
            CHILD_CHECK(owner.calls == 2);
            ioport_write_byte(0x09, 0x02);
            CHILD_CHECK((ioport_read_byte(0x08) & 0x40) == 0);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(IsaDma, CommandsAndUnregisteredChannelsReportOnce)
{
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            std::string err = output_of(2, [] {
                // This value is accepted and must still be in the command register at the end,
                // after the refused 0x10.
                ioport_write_byte(0x08, 0x04);
                for (int i = 0; i < 3; i++)
                    ioport_write_byte(0x08, 0x10);
                // Goes to the second controller, so it leaves the command of controllers[0] alone.
                ioport_write_byte(0xd0, 0x01);
                ioport_write_byte(0x0a, 0x00);  // channel 0 unmasked, no device behind it
                // Several requests and many passes on the same channel must still give a single
                // line. The reported length of 1 is a count of 0 plus one.
                for (int i = 0; i < 3; i++) {
                    isa_dma_hold_dreq(0);
                    run_pending_passes();
                }
                isa_dma_release_dreq(0);
                ioport_write_byte(0x0a, 0x03);
                // Channel 3 gets its own report even though channel 0 has had one, and raising the
                // request is enough to cause it without a main-loop pass.
                isa_dma_hold_dreq(3);
                isa_dma_release_dreq(3);
            });
            CHILD_CHECK(isa_dma->controllers[0].command == 0x04);
            CHILD_CHECK(count_of(err, "dma: command 0x10 not supported\n") == 1);
            CHILD_CHECK(count_of(err, "dma: command 0x1 not supported\n") == 1);
            CHILD_CHECK(count_of(err, "dma: unregistered DMA channel used nchan=0 dma_pos=0 dma_len=1\n") == 1);
            CHILD_CHECK(count_of(err, "nchan=3") == 1);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// In decrement mode the byte at position p lands at 0x12345 - 1 - p: A goes to 0x12344 and H to
// 0x1233d, so memory reads HGFEDCBA upwards. Reading back uses the same mapping, so the device
// sees its own order again, also from position 4.
TEST_F(IsaDma, DecrementModeCopiesDownwardsInOneOrder)
{
    // The copy operations take the position as an argument and use the programmed address and
    // mode, so no owner or request is needed here.
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            program_channel2(7, 0x66);  // decrement
            isa_dma_write_guest(2, "ABCD", 0, 4);
            isa_dma_write_guest(2, "EFGH", 4, 4);
            char mem[9] = {};
            phys_mem_read(0x12345 - 8, mem, 8);
            CHILD_CHECK(strcmp(mem, "HGFEDCBA") == 0);
            char back[9] = {};
            isa_dma_read_guest(2, back, 0, 8);
            CHILD_CHECK(strcmp(back, "ABCDEFGH") == 0);
            char tail[5] = {};
            isa_dma_read_guest(2, tail, 4, 4);
            CHILD_CHECK(strcmp(tail, "EFGH") == 0);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

// The state is saved with channel 2 unmasked, then the reset and zero count overwrite it, so the
// values checked after the load must come from the stream. Loading also has to run a channel whose
// request is already raised: count 0x1234 gives the owner a length of 0x1235.
TEST_F(IsaDma, SavedStateRoundTripRunsTheChannels)
{
    // Chunk must be 0 here, since 0x1235 bytes is more than the owner's buffer holds.
    EXPECT_EXIT(
        {
            build_board(64 * 1024, 1);
            DmaController *c0 = &isa_dma->controllers[0];
            SavevmSection *se = section_of("dma", c0);
            CHILD_CHECK(se && se->instance_id == 0 && section_of("dma", &isa_dma->controllers[1]));
            static TestOwner owner;
            owner.chunk = 0;
            program_channel2(0x1234, 0x56);
            StateBytes bytes;
            bytes.save(se->vmsd, c0);
            ioport_write_byte(0x0d, 0);
            ioport_write_byte(0x0c, 0);
            ioport_write_byte(0x05, 0);
            ioport_write_byte(0x05, 0);
            isa_dma_set_channel_handler(2, TestOwner::transfer, &owner);
            c0->status |= 0x40;  // the owner's request is raised (status is not saved)
            CHILD_CHECK(owner.calls == 0);
            CHILD_CHECK(bytes.load(se->vmsd, c0, 1) == 0);
            CHILD_CHECK(c0->regs[2].base[DMA_COUNT] == 0x1234 && c0->regs[2].mode == 0x56);
            CHILD_CHECK(c0->regs[2].page == 1 && c0->mask == 0xfb);
            CHILD_CHECK(owner.calls == 1 && owner.last_len == 0x1235);
            // Controller 0's stream says shift 0: the second controller refuses it.
            DmaController *c1 = &isa_dma->controllers[1];
            CHILD_CHECK(bytes.load(se->vmsd, c1, 1) < 0 && c1->dshift == 1);
            child_done();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
