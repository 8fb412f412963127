// Virtio core against a guest-side driver in test RAM: direct and indirect chains, ring errors
// that mark the device broken until reset, batched returns, interrupt suppression, configuration
// bounds, reset, and saved state with crafted streams refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc_test_util.h"
#include "virtio_test_util.h"

using namespace virtiotest;

namespace {

// Stands in for the bus side of the device: the pointer given to virtio_transport_bind comes back
// as arg, so each test collects the raised vectors in its own list, in order of delivery.
struct Signals {
    std::vector<uint16_t> vectors;
    static void signal(void *arg, uint16_t vector) { static_cast<Signals *>(arg)->vectors.push_back(vector); }
};
// Only the interrupt callback is filled in. The other five slots are null, so raised vectors are
// all that a test can observe of the transport.
const VirtioTransportOps signal_ops = {Signals::signal, nullptr, nullptr, nullptr, nullptr, nullptr};

// Despite its name it offers bits 0 and 2. The round trip test relies on both facts: feature 4
// must load, and 0x100 must be refused with 0x5 in the message.
uint32_t no_features(VirtioDeviceState *) { return 0x5; }

// Builds a bare device with 6 configuration bytes and two queues, of 4 and 8 entries. No queue has
// a ring until a test calls ring(), which lets tests check the state before the driver has set
// one.
struct Core : ::testing::Test {
    uint8_t *ram = storagetest::guest_memory();
    VirtioDeviceState *dev = nullptr;
    VirtioQueueState *q = nullptr;
    Signals sig;
    int kicks = 0;
    // The queue handler gets no opaque pointer, so it finds the running fixture here. SetUp points
    // it at the new fixture before any kick can happen.
    static inline Core *self;

    static void handler(VirtioDeviceState *, VirtioQueueState *) { self->kicks++; }

    void SetUp() override
    {
        self = this;
        dev = virtio_device_new("virtio-test", 9, 6, sizeof(VirtioDeviceState));
        dev->get_features_hook = no_features;
        q = virtio_queue_add(dev, 4, handler);
        virtio_queue_add(dev, 8, handler);
        virtio_transport_bind(dev, &signal_ops, &sig);
    }
    void TearDown() override
    {
        // virtio_device_free leaves the structure itself allocated, so free must come second; the
        // other order would hand it released memory.
        virtio_device_free(dev);
        free(dev);
    }
    // Attaches queue 0 to a zeroed four-entry ring. With the default base the avail ring starts at
    // 0x100040 and the used ring, rounded up to a page, at 0x101000. A device reset drops the
    // address, so a test must call this again afterwards.
    GuestRing ring(uint64_t base = 0x100000) const
    {
        virtio_queue_set_ring(dev, 0, base);
        return GuestRing(base, 4);
    }
};

// A chain error: message once, the device broken (pops and kicks do nothing) until a reset.
void expect_ring_error(Core &t, VirtioRequest &r, const char *message)
{
    // Popping twice while comparing with a single message proves that the second pop is silent as
    // well as empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(virtio_queue_pop(t.q, &r), 0u);
    EXPECT_EQ(virtio_queue_pop(t.q, &r), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    EXPECT_TRUE(t.dev->broken);
    t.kicks = 0;
    virtio_queue_kick(t.dev, 0);
    EXPECT_EQ(t.kicks, 0);
    // Besides clearing broken, the reset detaches the ring, so the caller has to set up a new one
    // before using the queue again.
    virtio_device_reset(t.dev);
    EXPECT_FALSE(t.dev->broken);
}

TEST_F(Core, DirectChainIsMappedInPlaceAndReturnedWithItsLength)
{
    GuestRing g = ring();
    VirtioRequest r{};
    EXPECT_EQ(virtio_queue_pop(q, &r), 0u);  // empty: nothing changes
    EXPECT_EQ(q->last_avail_index, 0);
    memcpy(ram + 0x200000, "head", 4);
    // Takes descriptors 0 to 2 of the four, one readable and two writable. Pop returns the number
    // of buffers, 3, and splits them by direction.
    unsigned head = g.post({{0x200000, 4, false}, {0x201000, 100, true}, {0x202000, 1, true}});
    ASSERT_EQ(virtio_queue_pop(q, &r), 3u);
    EXPECT_EQ(r.head, head);
    ASSERT_EQ(r.out_count, 1u);
    ASSERT_EQ(r.in_count, 2u);
    // The buffer pointer is the guest address offset into test RAM, so the data is not copied: the
    // memset below writes straight into guest memory.
    EXPECT_EQ(r.out_buffers[0].base, ram + 0x200000);
    EXPECT_EQ(r.in_buffers[1].base, ram + 0x202000);
    EXPECT_EQ(r.in_guest_addr[0], 0x201000u);
    EXPECT_EQ(q->in_flight, 1);
    memset(r.in_buffers[0].base, 0xab, 100);
    // The length is what the device wrote across both writable buffers, 100 + 1. Push also
    // publishes the used entry and takes the request out of in_flight.
    virtio_queue_push(q, &r, 101);
    EXPECT_EQ(g.used_idx(), 1);
    EXPECT_EQ(g.used_id(0), head);
    EXPECT_EQ(g.used_len(0), 101u);
    EXPECT_EQ(q->in_flight, 0);
}

TEST_F(Core, IndirectTableGivesItsEntries)
{
    GuestRing g = ring();
    // The chain costs one ring descriptor of length 32, two 16-byte entries. Pop must count the
    // table's entries and not that descriptor.
    g.post_indirect(0x300000, {{0x200000, 16, false}, {0x201000, 512, true}});
    VirtioRequest r{};
    ASSERT_EQ(virtio_queue_pop(q, &r), 2u);
    EXPECT_EQ(r.out_count, 1u);
    EXPECT_EQ(r.in_count, 1u);
    EXPECT_EQ(r.in_buffers[0].len, 512u);
}

TEST_F(Core, RingErrorsLeaveTheProgramRunningAndTheDeviceBrokenUntilReset)
{
    // Each corrupt function gets a freshly zeroed ring and spoils it in one way. The message is
    // compared in full, so it also tells which check caught the error.
    struct Case {
        const char *name;
        void (*corrupt)(GuestRing &g);
        const char *message;
    };
    const Case cases[] = {
        {"index too far ahead", [](GuestRing &g) { g.set_avail_idx(5); }, "Guest moved used index from 0 to 5"},
        {"head past the ring",
         [](GuestRing &g) {
             // Writes slot 0 of the avail ring, which follows two 16-bit header fields. Valid
             // heads in this ring are 0 to 3.
             phys_store_u16(g.avail() + 4, 7);
             g.set_avail_idx(1);
         },
         "Guest says index 7 is available"},
        {"indirect length 24",
         [](GuestRing &g) {
             // Descriptors are 16 bytes, so 24 would be one and a half of them.
             GuestRing::write_desc(g.base, 0, 0x300000, 24, VRING_DESC_F_INDIRECT, 0);
             g.publish(0);
         },
         "Invalid size for indirect buffer table\n"},
        {"self loop in a ring of 4",
         [](GuestRing &g) {
             // Descriptor 0 names itself as its successor, so only a bound on the steps taken can
             // end the walk.
             GuestRing::write_desc(g.base, 0, 0x200000, 8, VRING_DESC_F_NEXT, 0);
             g.publish(0);
         },
         "Looped descriptor"},
        {"next outside the table",
         [](GuestRing &g) {
             // 4 is the first index outside a table of four.
             GuestRing::write_desc(g.base, 0, 0x200000, 8, VRING_DESC_F_NEXT, 4);
             g.publish(0);
         },
         "Desc next is 4"},
        {"buffer in a device window",
         [](GuestRing &g) { g.post({{storagetest::MMIO_BASE, 16, false}}); },
         "virtio: trying to map MMIO memory\n"},
        {"buffer running off the end of RAM",
         [](GuestRing &g) { g.post({{storagetest::RAM_SIZE - 8, 16, true}}); },
         "virtio: trying to map MMIO memory\n"},
        {"buffer above 4 GB", [](GuestRing &g) { g.post({{0x100000000ull, 16, true}}); },
         "virtio: trying to map MMIO memory\n"},
        {"1025 device-writable buffers in an indirect table",
         [](GuestRing &g) {
             // One more than the 1024 per direction that the next test accepts. It shares the
             // loop's message although no descriptor repeats.
             std::vector<Buf> bufs(1025, Buf{0x200000, 1, true});
             g.post_indirect(0x300000, bufs);
         },
         "Looped descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed on every pass, because the reset that ended the previous case left the queue
        // without a ring.
        GuestRing g = ring();
        c.corrupt(g);
        VirtioRequest r{};
        expect_ring_error(*this, r, c.message);
        // After the reset the queue is back to no ring: a notification does nothing.
        virtio_queue_kick(dev, 0);
        EXPECT_EQ(kicks, 0);
    }
}

TEST_F(Core, ChainsOf1024BuffersEachWayFit)
{
    GuestRing g = ring();
    // The limit holds for each direction separately: 1024 writable and 1024 readable buffers pass
    // in one table of 2048 entries, or 32768 bytes.
    std::vector<Buf> bufs(1024, Buf{0x200000, 1, true});
    bufs.insert(bufs.end(), 1024, Buf{0x201000, 1, false});
    g.post_indirect(0x300000, bufs);
    auto r = std::make_unique<VirtioRequest>();
    ASSERT_EQ(virtio_queue_pop(q, r.get()), 2048u);
    EXPECT_EQ(r->in_count, 1024u);
    EXPECT_EQ(r->out_count, 1024u);
}

TEST_F(Core, QueuesOfSizeZeroIgnoreAddressesAndNotifications)
{
    virtio_queue_set_ring(dev, 5, 0x100000);
    EXPECT_EQ(dev->queues[5].desc_addr, 0u);
    virtio_queue_kick(dev, 5);
    virtio_queue_kick(dev, 0);   // no ring yet
    virtio_queue_kick(dev, 16);  // no such queue
    virtio_queue_kick(dev, 0xffff);
    EXPECT_EQ(kicks, 0);
    // The same kick now reaches the handler, which shows that the earlier silence came from the
    // missing ring.
    ring();
    virtio_queue_kick(dev, 0);
    EXPECT_EQ(kicks, 1);
}

TEST_F(Core, FilledRequestsArePublishedByOneFlush)
{
    GuestRing g = ring();
    unsigned a = g.post({{0x201000, 8, true}});
    unsigned b = g.post({{0x202000, 8, true}});
    VirtioRequest ra{}, rb{};
    ASSERT_EQ(virtio_queue_pop(q, &ra), 1u);
    ASSERT_EQ(virtio_queue_pop(q, &rb), 1u);
    // The last argument is the distance from the current used index, so ra goes to slot 1 and rb
    // to slot 0. Neither is visible to the guest until the flush moves the index by 2.
    virtio_queue_fill(q, &ra, 3, 1);
    virtio_queue_fill(q, &rb, 5, 0);
    EXPECT_EQ(g.used_idx(), 0);
    virtio_queue_flush(q, 2);
    EXPECT_EQ(g.used_idx(), 2);
    EXPECT_EQ(g.used_id(0), b);
    EXPECT_EQ(g.used_id(1), a);
    EXPECT_EQ(g.used_len(1), 3u);
}

TEST_F(Core, SuppressedInterruptsComeBackWhenTheQueueDrainsWithNotifyOnEmpty)
{
    GuestRing g = ring();
    g.set_avail_flags(VRING_AVAIL_F_NO_INTERRUPT);
    virtio_queue_interrupt(dev, q);
    EXPECT_TRUE(sig.vectors.empty());  // suppressed, no notify-on-empty
    // With this feature the guest's suppression flag is overridden, but only once nothing is in
    // flight and nothing waits in the avail ring. The steps below remove those two obstacles one
    // at a time.
    dev->driver_features = 1u << VIRTIO_F_NOTIFY_ON_EMPTY;
    g.post({{0x201000, 8, true}});
    g.post({{0x202000, 8, true}});
    VirtioRequest r{};
    ASSERT_EQ(virtio_queue_pop(q, &r), 1u);
    virtio_queue_interrupt(dev, q);  // in flight and one waiting
    virtio_queue_push(q, &r, 0);
    virtio_queue_interrupt(dev, q);  // one waiting
    EXPECT_TRUE(sig.vectors.empty());
    ASSERT_EQ(virtio_queue_pop(q, &r), 1u);
    virtio_queue_push(q, &r, 0);
    q->msix_vector = 3;
    virtio_queue_interrupt(dev, q);
    EXPECT_EQ(sig.vectors, (std::vector<uint16_t>{3}));
    EXPECT_EQ(dev->isr, VIRTIO_ISR_QUEUE);
}

TEST_F(Core, ConfigurationChangeNeedsDriverOk)
{
    virtio_config_changed(dev);
    EXPECT_TRUE(sig.vectors.empty());
    dev->status = VIRTIO_STATUS_DRIVER_OK;
    dev->config_msix_vector = 1;
    virtio_config_changed(dev);
    EXPECT_EQ(sig.vectors, (std::vector<uint16_t>{1}));
    // Bit 0 is the queue interrupt and bit 1 the configuration change. No queue interrupt was
    // raised here, so the configuration change alone sets both.
    EXPECT_EQ(dev->isr, 3);
}

TEST_F(Core, ConfigurationAccessStaysInsideTheArea)
{
    virtio_config_write32(dev, 0, 0x44332211);
    virtio_config_write16(dev, 4, 0x6655);
    // Bytes 4 and 5 exist but 6 and 7 do not. The whole write is dropped rather than cut to two
    // bytes, so 0x6655 survives.
    virtio_config_write32(dev, 4, 0xdeadbeef);  // past the 6 bytes: dropped
    EXPECT_EQ(virtio_config_read32(dev, 0), 0x44332211u);
    EXPECT_EQ(virtio_config_read16(dev, 4), 0x6655u);
    EXPECT_EQ(virtio_config_read32(dev, 4), 0xFFFFFFFFu);
    EXPECT_EQ(virtio_config_read8(dev, 6), 0xFFFFFFFFu);
    // Offset plus length wraps to 0 in 32 bits here, so a bounds check that adds them carelessly
    // would let this through.
    EXPECT_EQ(virtio_config_read8(dev, 0xFFFFFFFF), 0xFFFFFFFFu);
}

TEST_F(Core, AvailBytesWalksWithoutTaking)
{
    GuestRing g = ring();
    g.post({{0x201000, 100, true}, {0x202000, 50, true}});
    g.post_indirect(0x300000, {{0x203000, 4000, true}});
    // The arguments are the writable and readable bytes wanted. The direct chain gives 100 + 50 =
    // 150 and the indirect one 4000 more, so 4150 is the most that succeeds, and one readable byte
    // cannot be had at all.
    EXPECT_EQ(virtio_queue_avail_bytes(q, 150, 0), 1);
    EXPECT_EQ(virtio_queue_avail_bytes(q, 4150, 0), 1);
    EXPECT_EQ(virtio_queue_avail_bytes(q, 4151, 0), 0);
    EXPECT_EQ(virtio_queue_avail_bytes(q, 0, 1), 0);
    EXPECT_EQ(q->last_avail_index, 0);
}

// ---- saved state ----

struct Bytes {
    std::vector<uint8_t> data;
    // Read position, used only by get; put appends and ignores the offset it is given.
    size_t pos = 0;
    static int put(void *o, const uint8_t *b, int64_t, int n)
    {
        auto *m = static_cast<Bytes *>(o);
        m->data.insert(m->data.end(), b, b + n);
        return n;
    }
    // Gives a short count near the end of the data and 0 after it, which is how the stream learns
    // that the input has run out.
    static int get(void *o, uint8_t *b, int64_t, int n)
    {
        auto *m = static_cast<Bytes *>(o);
        size_t k = std::min<size_t>(size_t(n), m->data.size() - m->pos);
        memcpy(b, m->data.data() + m->pos, k);
        m->pos += k;
        return int(k);
    }
};

Bytes save_of(VirtioDeviceState *dev)
{
    Bytes b;
    StateStream *s = stream_open_ops(&b, Bytes::put, nullptr, nullptr, nullptr, nullptr, nullptr);
    virtio_state_save(dev, s);
    stream_close(s);
    return b;
}

// Takes the bytes by value, so one saved stream can be loaded repeatedly and is read from its
// start each time.
int load_into(VirtioDeviceState *dev, Bytes b)
{
    b.pos = 0;
    StateStream *s = stream_open_ops(&b, nullptr, Bytes::get, nullptr, nullptr, nullptr, nullptr);
    int ret = virtio_state_load(dev, s);
    stream_close(s);
    return ret;
}

TEST_F(Core, StateRoundTripsAndCountsQueuesBeforeTheFirstUnused)
{
    virtio_queue_add(dev, 0, handler);  // slot 2 stays unused
    dev->queues[3].size = 64;           // beyond the gap: not saved
    ring();
    q->last_avail_index = 3;
    dev->status = 7;
    dev->queue_select = 1;
    dev->driver_features = 4;
    virtio_config_write16(dev, 2, 0xbeef);
    Bytes b = save_of(dev);
    // u8 u8 be16 be32 | be32 6 config bytes | n | per queue be32 be64 be16
    ASSERT_EQ(b.data.size(), 8u + 4 + 6 + 4 + 2 * 14);
    // Low byte of the big-endian queue count, which begins at offset 18. Counting stops at the
    // empty slot 2, so queue 3 is left out.
    EXPECT_EQ(b.data[8 + 4 + 6 + 3], 2);

    VirtioDeviceState *fresh = virtio_device_new("virtio-test", 9, 6, sizeof(VirtioDeviceState));
    fresh->get_features_hook = no_features;
    virtio_queue_add(fresh, 4, handler);
    virtio_queue_add(fresh, 8, handler);
    ASSERT_EQ(load_into(fresh, b), 0);
    EXPECT_EQ(fresh->status, 7);
    EXPECT_EQ(fresh->queue_select, 1);
    EXPECT_EQ(fresh->queues[0].desc_addr, 0x100000u);
    // The used ring's address is not in the stream, whose 14 bytes per queue hold size, ring
    // address and index. Loading has to derive it again from the ring address.
    EXPECT_EQ(fresh->queues[0].used_addr, 0x101000u);
    EXPECT_EQ(fresh->queues[0].last_avail_index, 3);
    EXPECT_EQ(virtio_config_read16(fresh, 2), 0xbeefu);

    // Crafted streams: each field that does not fit this device is refused.
    struct Craft {
        const char *name;
        // Offset into the saved stream: queue select at 2, features at 4, configuration size at 8,
        // queue count at 18 and the first queue's size at 22, all big-endian.
        size_t at;
        std::vector<uint8_t> bytes;
        int result;
    };
    const Craft crafts[] = {
        {"queue select 16", 2, {0, 16}, -EINVAL},
        {"unsupported feature", 4, {0, 0, 1, 0}, -1},
        {"configuration size 7", 8, {0, 0, 0, 7}, -EINVAL},
        {"three queues", 18, {0, 0, 0, 3}, -EINVAL},
        {"queue size 5", 22, {0, 0, 0, 5}, -EINVAL},
    };
    for (const Craft &c : crafts) {
        SCOPED_TRACE(c.name);
        // Starting from the good stream each time leaves exactly one wrong field, so the result
        // belongs to that field's check.
        Bytes bad = b;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.data.begin() + long(c.at));
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_into(fresh, bad), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        // Only the feature case returns -1. Its bytes spell 0x100, a bit outside the offered 0x5,
        // and both values must appear in the message.
        if (c.result == -1) {
            EXPECT_EQ(err, "Features 0x100 unsupported. Allowed features: 0x5\n");
        }
    }
    virtio_device_free(fresh);
    free(fresh);
}

}  // namespace
