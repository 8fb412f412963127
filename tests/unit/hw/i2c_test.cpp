// The I2C bus, the SMBus protocol engine behind a small register-file slave driven through the
// host commands, the bus's saved state, and the SSI bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../core/memory_transport.h"
#include "hw/core/i2c.h"
#include "hw/core/smbus.h"
#include "hw/core/ssi.h"
#include "state/savevm.h"

namespace {

// Shared by the log slave's callbacks, which receive nothing but a slave pointer. Tests compare it
// entry by entry, so both the order and the exact text of the strings matter.
std::vector<std::string> log_;

// A plain I2C slave that logs what the bus does to it.
struct LogSlave {
    // Must stay the first member: log_recv casts the i2c_slave pointer it is given straight to
    // LogSlave.
    i2c_slave i2c;
    int next_byte;
};

int log_init(i2c_slave *) { return 0; }
// Address and event are printed in decimal, so a write start to 0x20 reads "32 event 1". In the
// expected logs 0 is a read start, 1 a write start, 2 the finish and 3 a NACK.
void log_event(i2c_slave *s, int event) { log_.push_back(std::to_string(s->address) + " event " + std::to_string(event)); }
// Hands out 0, 1, 2 and so on from a new slave. Reads add nothing to log_, so the tests check them
// by their return values.
int log_recv(i2c_slave *s)
{
    auto *d = reinterpret_cast<LogSlave *>(s);
    return d->next_byte++;
}
// The 0 returned here is the acknowledge that i2c_send_byte passes back to the caller.
int log_send(i2c_slave *s, uint8_t b)
{
    log_.push_back(std::to_string(s->address) + " got " + std::to_string(b));
    return 0;
}

// The size is that of the whole LogSlave, because log_recv reaches past the i2c part.
I2CSlaveKind log_kind = {.odev = {.name = "i2c-log", .size = sizeof(LogSlave)},
                         .init = log_init, .event = log_event, .recv = log_recv, .send = log_send};

// An SMBus slave with 256 registers; the guard catches writes past the protocol buffer.
struct RegSlave {
    // First for the casts in the reg_ callbacks, with guard right behind it so that a write
    // running off the end of the protocol state changes a known value.
    SMBusDevice smbus;
    uint32_t guard;
    uint8_t regs[256];
    uint8_t last_sent;
    std::vector<std::string> *calls;
};

// One entry per callback made by the protocol engine, except reg_receive_byte, which logs nothing.
std::vector<std::string> smbus_calls;

void reg_quick(SMBusDevice *, uint8_t read) { smbus_calls.push_back("quick " + std::to_string(read)); }
// Keeps the value for reg_receive_byte, so a send followed by a receive echoes the same byte.
void reg_send_byte(SMBusDevice *dev, uint8_t val)
{
    reinterpret_cast<RegSlave *>(dev)->last_sent = val;
    smbus_calls.push_back("send " + std::to_string(val));
}
uint8_t reg_receive_byte(SMBusDevice *dev) { return reinterpret_cast<RegSlave *>(dev)->last_sent; }
// cmd is the first register and the bytes go to consecutive ones, wrapping from 0xff to 0. The
// call is logged before the loop, so a write of length 0 still leaves a trace.
void reg_write(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    auto *r = reinterpret_cast<RegSlave *>(dev);
    smbus_calls.push_back("write " + std::to_string(cmd) + " len " + std::to_string(len));
    for (int i = 0; i < len; i++)
        r->regs[(cmd + i) & 0xff] = buf[i];
}
// The engine calls this once per byte, with n counting up from 0 within the transfer: a word read
// at 0x20 logs "read 32+0" and then "read 32+1".
uint8_t reg_read(SMBusDevice *dev, uint8_t cmd, int n)
{
    smbus_calls.push_back("read " + std::to_string(cmd) + "+" + std::to_string(n));
    return reinterpret_cast<RegSlave *>(dev)->regs[(cmd + n) & 0xff];
}

SMBusDeviceKind reg_kind = {.i2c = {.odev = {.name = "smbus-regs", .size = sizeof(RegSlave)}},
                            .quick_cmd = reg_quick, .send_byte = reg_send_byte, .receive_byte = reg_receive_byte,
                            .write_data = reg_write, .read_data = reg_read};
// Only the reads: every other operation is missing and skipped.
SMBusDeviceKind bare_kind = {.i2c = {.odev = {.name = "smbus-bare", .size = sizeof(RegSlave)}}};

class I2CTest : public ::testing::Test {
protected:
    // The kinds are static objects that outlive each test, so registering them once serves the
    // whole suite.
    static void SetUpTestSuite()
    {
        i2c_register_slave(&log_kind);
        smbus_register_device(&reg_kind);
        smbus_register_device(&bare_kind);
    }
    void SetUp() override
    {
        // Both logs are globals and would otherwise carry entries over from the test before.
        log_.clear();
        smbus_calls.clear();
        bus = i2c_bus_create(nullptr, nullptr);
    }
    void TearDown() override { odev_bus_free(&bus->odev); }
    RegSlave *regs(uint8_t addr) { return reinterpret_cast<RegSlave *>(i2c_create_slave(bus, "smbus-regs", addr)); }
    i2c_bus *bus = nullptr;
};

TEST_F(I2CTest, TransfersReachTheNewestSlaveWithTheAddress)
{
    EXPECT_STREQ(bus->odev.name, "i2c.0");
    i2c_create_slave(bus, "i2c-log", 0x20);
    // Same address as the slave above; the start must pick this one, the later created.
    DeviceState *newer = i2c_create_slave(bus, "i2c-log", 0x20);
    EXPECT_EQ(i2c_bus_busy(bus), 0);
    EXPECT_EQ(i2c_begin_transfer(bus, 0x120, 0), 0);  // the low 8 bits select
    EXPECT_EQ(bus->current_dev, i2c_from_odev(newer));
    EXPECT_EQ(i2c_bus_busy(bus), 1);
    EXPECT_EQ(i2c_send_byte(bus, 7), 0);
    EXPECT_EQ(i2c_begin_transfer(bus, 0x20, 1), 0);  // repeated start: no finish in between
    EXPECT_EQ(i2c_recv_byte(bus), 0);
    EXPECT_EQ(i2c_recv_byte(bus), 1);
    i2c_nack(bus);
    i2c_finish_transfer(bus);
    EXPECT_EQ(i2c_bus_busy(bus), 0);
    // The two reads are absent because log_recv does not log. No "event 2" stands between the
    // write start and the read start, which shows the repeated start did not finish the first
    // transfer.
    EXPECT_EQ(log_, (std::vector<std::string>{"32 event 1", "32 got 7", "32 event 0", "32 event 3", "32 event 2"}));
}

TEST_F(I2CTest, StartToAnAbsentAddressLeavesNoCurrentSlave)
{
    i2c_create_slave(bus, "i2c-log", 0x30);
    ASSERT_EQ(i2c_begin_transfer(bus, 0x30, 0), 0);
    EXPECT_EQ(i2c_begin_transfer(bus, 0x31, 0), 1);
    // The bytes that follow must not reach the slave of the earlier start.
    EXPECT_EQ(i2c_send_byte(bus, 9), -1);
    EXPECT_EQ(i2c_recv_byte(bus), -1);
    i2c_nack(bus);
    i2c_finish_transfer(bus);
    // Just the first start is logged: the failed start drops the slave at 0x30 without a finish
    // event, and the later NACK and finish do not reach it either.
    EXPECT_EQ(log_, (std::vector<std::string>{"48 event 1"}));
}

TEST_F(I2CTest, HostCommandsDriveTheSmbusEngine)
{
    RegSlave *r = regs(0x50);
    smbus_host_write_byte(bus, 0x50, 0x10, 0xab);
    EXPECT_EQ(r->regs[0x10], 0xab);
    EXPECT_EQ(smbus_host_read_byte(bus, 0x50, 0x10), 0xab);
    smbus_host_write_word(bus, 0x50, 0x20, 0x1234);
    EXPECT_EQ(smbus_host_read_word(bus, 0x50, 0x20), 0x1234);
    smbus_host_send_byte(bus, 0x50, 0x42);
    EXPECT_EQ(smbus_host_receive_byte(bus, 0x50), 0x42);
    smbus_host_quick_command(bus, 0x50, 0);
    smbus_host_quick_command(bus, 0x50, 1);
    // The word read arrives as two single-byte reads, and the receive command has no entry of its
    // own.
    EXPECT_EQ(smbus_calls, (std::vector<std::string>{"write 16 len 1", "read 16+0", "write 32 len 2", "read 32+0",
                                                     "read 32+1", "send 66", "quick 0", "quick 1"}));
    EXPECT_EQ(r->smbus.mode, SMBUS_IDLE);
}

TEST_F(I2CTest, BlockTransfersAreBoundedAt32Bytes)
{
    RegSlave *r = regs(0x51);
    // Longer than a block can be, with values starting at 1 so that a copied byte differs from an
    // untouched register, which holds 0.
    uint8_t data[40];
    for (int i = 0; i < 40; i++)
        data[i] = static_cast<uint8_t>(i + 1);
    smbus_host_write_block(bus, 0x7e, 0x80, data, 4);  // nobody answers
    i2c_create_slave(bus, "i2c-log", 0x54);
    smbus_host_write_block(bus, 0x54, 0x80, data, 40);
    // On the wire the count comes before the data, and the bytes stop at 32.
    EXPECT_EQ(log_.size(), 36u);
    EXPECT_EQ(log_[1], "84 got 128");
    EXPECT_EQ(log_[2], "84 got 32");
    EXPECT_EQ(log_[3], "84 got 1");
    EXPECT_EQ(log_[34], "84 got 32");

    // An SMBus device gets the data alone: the count is not a data byte.
    smbus_host_write_block(bus, 0x51, 0x80, data, 40);
    EXPECT_EQ(smbus_calls.back(), "write 128 len 32");
    EXPECT_EQ(r->regs[0x80], 1);
    EXPECT_EQ(r->regs[0x80 + 31], 32);
    // Register 0xa0 is the first one past the block; data[32] would have put 33 here.
    EXPECT_EQ(r->regs[0x80 + 32], 0);
    // Only that transfer: a word write after it keeps both its bytes.
    smbus_host_write_word(bus, 0x51, 0x70, 0x0201);
    EXPECT_EQ(smbus_calls.back(), "write 112 len 2");
    EXPECT_EQ(r->regs[0x70], 1);
    EXPECT_EQ(r->regs[0x71], 2);
    smbus_host_write_block(bus, 0x51, 0x60, data, 0);
    EXPECT_EQ(smbus_calls.back(), "write 96 len 0");

    uint8_t out[SMBUS_BLOCK_MAX] = {};
    r->regs[0x7f] = 32;  // a block read's first byte is the count
    smbus_calls.clear();
    // Registers 0x80 to 0x9f still hold 1 to 32 from the block write above, so they follow the
    // count in 0x7f as the block's data.
    EXPECT_EQ(smbus_host_read_block(bus, 0x51, 0x7f, out), 32);
    EXPECT_EQ(memcmp(out, data, 32), 0);
    r->regs[0x90] = 40;  // a device claiming more than a block holds
    smbus_calls.clear();
    EXPECT_EQ(smbus_host_read_block(bus, 0x51, 0x90, out), 0);
    // Reading stops after the count: 40 exceeds 32, so no data byte is requested and the result is
    // 0.
    EXPECT_EQ(smbus_calls, (std::vector<std::string>{"read 144+0"}));
    EXPECT_EQ(r->smbus.mode, SMBUS_IDLE);  // still NACKed and finished
    EXPECT_EQ(smbus_host_read_block(bus, 0x7f, 0x90, out), 0);  // nobody answers
}

TEST_F(I2CTest, OverlongWriteIsCutAtTheBufferAndRefused)
{
    RegSlave *r = regs(0x52);
    r->guard = 0x5a5a5a5a;
    ASSERT_EQ(i2c_begin_transfer(bus, 0x52, 0), 0);
    std::vector<int> acks;
    for (int i = 0; i < 40; i++)
        acks.push_back(i2c_send_byte(bus, static_cast<uint8_t>(0x10 + i)));
    i2c_finish_transfer(bus);
    EXPECT_EQ(std::count(acks.begin(), acks.begin() + SMBUS_BUF_LEN, 0), SMBUS_BUF_LEN);
    EXPECT_EQ(std::count(acks.begin() + SMBUS_BUF_LEN, acks.end(), 1), 40 - SMBUS_BUF_LEN);
    // All kept bytes arrive in one call. The first is taken as the command, 0x10, which leaves 33
    // of data.
    EXPECT_EQ(smbus_calls, (std::vector<std::string>{"write 16 len 33"}));
    EXPECT_EQ(r->guard, 0x5a5a5a5au);
    EXPECT_EQ(r->smbus.command, 0x10);
}

TEST_F(I2CTest, ProtocolErrorsConfuseTheDeviceUntilTheNextFinish)
{
    RegSlave *r = regs(0x53);
    // The steps run in order on one device, each starting in the mode the previous one left. They
    // call the engine's entry points directly, because the bus would not produce some of these
    // sequences. An empty message means the step must print nothing.
    struct Step {
        void (*act)(i2c_slave *);
        const char *message;
        int mode_after;
    } steps[] = {
        {[](i2c_slave *s) { EXPECT_EQ(smbus_i2c_recv(s), 0); }, "smbus: error: Unexpected read in state 0\n",
         SMBUS_CONFUSED},
        {[](i2c_slave *s) { smbus_i2c_event(s, I2C_START_SEND); },
         "smbus: error: Unexpected send start condition in state -1\n", SMBUS_CONFUSED},
        {[](i2c_slave *s) { smbus_i2c_event(s, I2C_FINISH); }, "", SMBUS_IDLE},
        {[](i2c_slave *s) {
             // With no byte sent in between there is no command to read from, so the restart is an
             // error.
             smbus_i2c_event(s, I2C_START_SEND);
             smbus_i2c_event(s, I2C_START_RECV);
         },
         "smbus: error: Read after write with no data\n", SMBUS_CONFUSED},
        {[](i2c_slave *s) { smbus_i2c_event(s, I2C_NACK); }, "smbus: error: Unexpected NACK in state -1\n",
         SMBUS_CONFUSED},
        {[](i2c_slave *s) { smbus_i2c_event(s, I2C_START_RECV); },
         "smbus: error: Unexpected recv start condition in state -1\n", SMBUS_CONFUSED},
        {[](i2c_slave *s) { smbus_i2c_event(s, I2C_FINISH); }, "", SMBUS_IDLE},
        {[](i2c_slave *s) { smbus_i2c_send(s, 1); }, "smbus: error: Unexpected write in state 0\n", SMBUS_IDLE},
        {[](i2c_slave *s) {
             // The byte 5 serves as the command, so the restart into reading is valid. The error
             // comes from finishing without a NACK first, and the device still returns to idle.
             smbus_i2c_event(s, I2C_START_SEND);
             smbus_i2c_send(s, 5);
             smbus_i2c_event(s, I2C_START_RECV);
             smbus_i2c_event(s, I2C_FINISH);
         },
         "smbus: error: Unexpected stop during receive\n", SMBUS_IDLE},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        SCOPED_TRACE(i);
        testing::internal::CaptureStderr();
        steps[i].act(&r->smbus.i2c);
        // Compares the entire output, so a second message or a stray one fails the step too.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), steps[i].message);
        EXPECT_EQ(r->smbus.mode, steps[i].mode_after);
    }
}

TEST_F(I2CTest, MissingOperationsAreSkipped)
{
    DeviceState *bare = i2c_create_slave(bus, "smbus-bare", 0x54);
    smbus_host_write_byte(bus, 0x54, 1, 2);
    smbus_host_quick_command(bus, 0x54, 1);
    // With no callback to supply data, reads give 0, while the engine still walks through the
    // transfer and ends idle.
    EXPECT_EQ(smbus_host_receive_byte(bus, 0x54), 0);
    EXPECT_EQ(smbus_host_read_word(bus, 0x54, 3), 0);
    EXPECT_EQ(smbus_from_odev(bare)->mode, SMBUS_IDLE);
}

// Wraps the common slave state as a struct at offset 0, where LogSlave keeps it, so the test can
// save and load one slave by itself. The empty entry ends the list.
const StateField slave_fields[] = {
    {.name = "i2c", .offset = 0, .size = sizeof(i2c_slave), .type = nullptr, .flags = FIELD_STRUCT,
     .sub = &vmstate_i2c_slave},
    {},
};
const StateDescription slave_vmsd = {.name = "test-slave", .version_id = 1, .fields = slave_fields};

TEST_F(I2CTest, SavedStateRestoresTheAddressedSlave)
{
    DeviceState *a = i2c_create_slave(bus, "i2c-log", 0x40);
    i2c_create_slave(bus, "i2c-log", 0x41);
    SavevmSection *bus_section = nullptr;
    // Matching the name alone could find another bus's section, so the opaque pointer must be this
    // bus as well.
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        if (!strcmp(se->idstr, "i2c_bus") && se->opaque == bus)
            bus_section = se;
    ASSERT_NE(bus_section, nullptr);
    EXPECT_EQ(bus_section->version_id, 1);

    ASSERT_EQ(i2c_begin_transfer(bus, 0x40, 0), 0);
    MemoryTransport saved;
    StateStream *w = saved.writer();
    vmstate_save_section(w, bus_section);
    vmstate_save_fields(w, &slave_vmsd, a);
    stream_close(w);
    // The first byte is the address the bus is talking to, the second the slave's own address.
    EXPECT_EQ(saved.bytes, (std::vector<uint8_t>{0x40, 0x40}));

    i2c_finish_transfer(bus);
    // Selects the other slave before loading, so the final check cannot pass on a leftover
    // pointer.
    ASSERT_EQ(i2c_begin_transfer(bus, 0x41, 0), 0);
    StateStream *r = saved.reader();
    ASSERT_EQ(vmstate_load_section(r, bus_section, 1), 0);
    // Loading the bus brings back an address but no pointer. The slave becomes current when its
    // own state is loaded and its address matches, so the bus has to be loaded before its slaves.
    EXPECT_EQ(bus->current_dev, nullptr);
    ASSERT_EQ(vmstate_load_fields(r, &slave_vmsd, a, 1), 0);
    stream_close(r);
    EXPECT_EQ(bus->current_dev, i2c_from_odev(a));

    i2c_finish_transfer(bus);
    MemoryTransport idle;
    w = idle.writer();
    vmstate_save_section(w, bus_section);
    stream_close(w);
    // 255 stands for a bus with no transfer in progress.
    EXPECT_EQ(idle.bytes, (std::vector<uint8_t>{255}));
}

struct EchoSlave {
    // First member, since echo_transfer casts the SSISlave pointer to EchoSlave.
    SSISlave ssi;
    uint32_t last;
};

int echo_init(SSISlave *) { return 0; }
// Replies with the word of the previous exchange, so answers lag by one: sending 0x1234 returns 0,
// and sending 0x99 then returns 0x1234.
uint32_t echo_transfer(SSISlave *s, uint32_t v)
{
    auto *e = reinterpret_cast<EchoSlave *>(s);
    uint32_t out = e->last;
    e->last = v;
    return out;
}

SSISlaveKind echo_kind = {.odev = {.name = "ssi-echo", .size = sizeof(EchoSlave)}, .init = echo_init,
                          .transfer = echo_transfer};

TEST(SSIBus, OneSlaveExchangesWords)
{
    ssi_register_slave(&echo_kind);
    DeviceBus *bus = ssi_bus_create(nullptr, nullptr);
    EXPECT_STREQ(bus->name, "ssi.0");
    EXPECT_EQ(ssi_transfer(bus, 5), 0u);  // empty bus
    ssi_create_slave(bus, "ssi-echo");
    EXPECT_EQ(ssi_transfer(bus, 0x1234), 0u);
    EXPECT_EQ(ssi_transfer(bus, 0x99), 0x1234u);
    // The bus takes a single slave. The death test runs the second creation in a child process, so
    // the abort does not end the test program.
    EXPECT_DEATH(ssi_create_slave(bus, "ssi-echo"), "Too many devices on SSI bus");
}

}  // namespace
