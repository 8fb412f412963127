// The system bus (MMIO regions in the physical map, interrupt outputs) and the ISA bus (its
// bridge, interrupt claims and conflicts, and its lines in the device tree).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/module.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/isa.h"
#include "hw/core/sysbus.h"
#include "hw_test_util.h"

namespace {

constexpr uint64_t ADDR_A = 0xd0000000;
constexpr uint64_t ADDR_B = 0xd0100000;

uint32_t read_ff(void *, uint64_t) { return 0xff; }
void write_none(void *, uint64_t, uint32_t) {}

struct MmioDevice {
    SysBusDevice busdev;
    IrqLine *irq[3];
    std::vector<std::string> *log;
};

std::vector<std::string> calls;

void mmio_map_cb(SysBusDevice *, uint64_t addr)
{
    // The old range must already be released when the new one is placed.
    calls.push_back("map " + std::to_string(addr) + " old " +
                    (phys_page_lookup(ADDR_A) == PHYS_UNASSIGNED ? "free" : "mapped"));
}

int slot_value;

int mmio_init(SysBusDevice *dev)
{
    auto *d = reinterpret_cast<MmioDevice *>(dev);
    sysbus_init_mmio(dev, 0x2000, slot_value);
    sysbus_init_mmio_cb(dev, 0x1000, mmio_map_cb);
    for (IrqLine *&line : d->irq)
        sysbus_init_irq(dev, &line);
    return 0;
}

int passer_init(SysBusDevice *) { return 0; }

SysBusDeviceKind mmio_kind = {.odev = {.name = "mmio-test", .size = sizeof(MmioDevice)}, .init = mmio_init};
SysBusDeviceKind passer_kind = {.odev = {.name = "passer", .size = sizeof(SysBusDevice)}, .init = passer_init};

void record_line(void *, int n, int level) { calls.push_back("irq " + std::to_string(n) + "=" + std::to_string(level)); }

class SysBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sysbus_register_withprop(&mmio_kind);
        sysbus_register_withprop(&passer_kind);
        const IoMemReadFn reads[3] = {read_ff, read_ff, read_ff};
        const IoMemWriteFn writes[3] = {write_none, write_none, write_none};
        slot_value = io_mem_register(reads, writes, nullptr);
    }
    void SetUp() override { calls.clear(); }
};

TEST_F(SysBusTest, RegionsMapRemapAndReleaseTheirRanges)
{
    // Nothing there to begin with: a device of a test before may have left a window in the range.
    phys_mem_register_range(ADDR_A, uint32_t(ADDR_B + 0x20000 - ADDR_A), PHYS_UNASSIGNED, 0);
    IrqLine **lines = irq_allocate_lines(record_line, nullptr, 4);
    DeviceState *dev = sysbus_create_varargs("mmio-test", ADDR_A, lines[2], lines[0]);
    auto *d = reinterpret_cast<MmioDevice *>(dev);
    SysBusDevice *s = &d->busdev;
    EXPECT_EQ(phys_page_lookup(ADDR_A), static_cast<uint32_t>(slot_value));
    EXPECT_EQ(phys_page_lookup(ADDR_A + 0x1000), static_cast<uint32_t>(slot_value));
    EXPECT_EQ(phys_page_lookup(ADDR_A + 0x2000), PHYS_UNASSIGNED);
    EXPECT_EQ(s->mmio[1].addr, SYSBUS_UNMAPPED);
    EXPECT_EQ(phys_load_u8(ADDR_A), 0xffu);

    // Outputs 0 and 1 were connected from the list, output 2 stays open.
    irq_raise(d->irq[0]);
    irq_raise(d->irq[1]);
    irq_raise(d->irq[2]);
    EXPECT_EQ(calls, (std::vector<std::string>{"irq 2=1", "irq 0=1"}));

    calls.clear();
    sysbus_mmio_map(s, 1, ADDR_B + 0x10000);
    sysbus_mmio_map(s, 1, ADDR_B + 0x10000);  // same address: nothing again
    EXPECT_EQ(calls.size(), 1u);
    sysbus_mmio_map(s, 0, ADDR_B);
    EXPECT_EQ(phys_page_lookup(ADDR_A), PHYS_UNASSIGNED);
    EXPECT_EQ(phys_page_lookup(ADDR_B + 0x1000), static_cast<uint32_t>(slot_value));

    MonitorCapture m;
    odev_info_tree(&m.mon);
    std::string tree = m.text();
    EXPECT_NE(tree.find("    mmio 00000000d0100000/0000000000002000\n"
                        "    mmio 00000000d0110000/0000000000001000\n"),
              std::string::npos)
        << tree;
    odev_destroy(dev);
    irq_free_lines(lines);
}

TEST_F(SysBusTest, CallbackRegionSeesTheOldRangeReleasedFirst)
{
    DeviceState *dev = sysbus_create_with_irqs("mmio-test", SYSBUS_UNMAPPED, nullptr);
    SysBusDevice *s = sysbus_from_odev(dev);
    EXPECT_EQ(s->mmio[0].addr, SYSBUS_UNMAPPED);
    sysbus_mmio_map(s, 0, ADDR_A);
    calls.clear();
    // Region 1 is the callback one; moving region 0 away from A first frees A.
    sysbus_mmio_map(s, 0, ADDR_B);
    sysbus_mmio_map(s, 1, ADDR_A);
    EXPECT_EQ(calls, (std::vector<std::string>{"map " + std::to_string(ADDR_A) + " old free"}));
    odev_destroy(dev);
}

TEST_F(SysBusTest, PassedOutputsStoreIntoTheTarget)
{
    IrqLine **lines = irq_allocate_lines(record_line, nullptr, 3);
    DeviceState *inner = sysbus_create_with_irqs("mmio-test", SYSBUS_UNMAPPED, nullptr);
    DeviceState *outer = odev_create(nullptr, "passer");
    odev_init_or_exit(outer);
    sysbus_pass_irq(sysbus_from_odev(outer), sysbus_from_odev(inner));
    sysbus_connect_irq(sysbus_from_odev(outer), 2, lines[1]);
    irq_raise(reinterpret_cast<MmioDevice *>(inner)->irq[2]);
    EXPECT_EQ(calls, (std::vector<std::string>{"irq 1=1"}));
    EXPECT_DEATH(sysbus_connect_irq(sysbus_from_odev(outer), 3, lines[0]), "no interrupt output 3");
    EXPECT_DEATH(sysbus_mmio_map(sysbus_from_odev(outer), 0, 0), "no MMIO region 0");
    EXPECT_DEATH(sysbus_pass_irq(sysbus_from_odev(inner), sysbus_from_odev(outer)), "passes its outputs");
    SysBusDevice *s = sysbus_from_odev(inner);
    EXPECT_DEATH(
        {
            for (int i = 0; i < SYSBUS_MAX_MMIO; i++)
                sysbus_init_mmio(s, 0x1000, slot_value);
        },
        "more than 32 MMIO regions");
    irq_free_lines(lines);
}

struct IsaTestDevice {
    ISADeviceState isa;
    IrqLine *irq_a;
    IrqLine *irq_b;
};

std::vector<int> isa_irqs_to_take;

int isa_test_init(ISADeviceState *dev)
{
    auto *d = reinterpret_cast<IsaTestDevice *>(dev);
    IrqLine **places[] = {&d->irq_a, &d->irq_b};
    for (size_t i = 0; i < isa_irqs_to_take.size(); i++)
        isa_init_irq(dev, places[i], isa_irqs_to_take[i]);
    return 0;
}

ISADeviceKind isa_test_kind = {.odev = {.name = "isa-test", .size = sizeof(IsaTestDevice)}, .init = isa_test_init};

class IsaBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A suite before this one may have left its bus behind with its numbers claimed (the
        // parallel port's 7, a sound card's 5): these tests claim on a bus of their own.
        isa_bus_free();
        isa_register_kind(&isa_test_kind);
        if (!odev_find_kind("isabus-bridge"))  // another suite in this process may have registered the kinds
            module_init_run(MODULE_INIT_DEVICE);
    }
    // The suite's tests share one bus; the suites after it build their own.
    static void TearDownTestSuite() { isa_bus_free(); }
    void SetUp() override { calls.clear(); }
    IsaTestDevice *make(std::vector<int> irqs)
    {
        isa_irqs_to_take = std::move(irqs);
        return reinterpret_cast<IsaTestDevice *>(isa_new_device_init("isa-test"));
    }
    static ISABus *bus()
    {
        if (!isa_bus_get()) {
            isa_bus_create(nullptr);
            isa_bus_set_irqs(irq_allocate_lines(record_line, nullptr, ISA_NUM_IRQ));
        }
        return isa_bus_get();
    }
};

TEST_F(IsaBusTest, DeviceWithoutAnIsaBusIsAHardwareError)
{
    // In a fresh image of the test program: the suite's other tests keep their bus.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(isa_new_device("isa-test"), "Tried to create isa device isa-test with no isa bus present.");
}

TEST_F(IsaBusTest, BridgeAndBusAreMadeOnceAndNamedFromTheTree)
{
    ISABus *b = bus();
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->odev.name, "isa.0");
    EXPECT_STREQ(b->odev.parent->info->name, "isabus-bridge");
    EXPECT_EQ(b->odev.parent->parent_bus, odev_main_system_bus());
    testing::internal::CaptureStderr();
    EXPECT_EQ(isa_bus_create(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't create a second ISA bus\n");
}

TEST_F(IsaBusTest, ClaimsDeliverTheBoardLinesAndShowInTheTree)
{
    ISABus *b = bus();
    uint32_t before = b->assigned;  // the conflicts test may have claimed its number first
    IsaTestDevice *one = make({4});
    IsaTestDevice *two = make({3, 5});
    IsaTestDevice *none = make({});
    EXPECT_EQ(one->isa.nirqs, 1);
    EXPECT_EQ(two->isa.isairq[1], 5);
    EXPECT_EQ(none->isa.isairq[0], -1);
    EXPECT_EQ(one->irq_a, b->irqs[4]);
    irq_raise(two->irq_b);
    EXPECT_EQ(calls, (std::vector<std::string>{"irq 5=1"}));
    EXPECT_EQ(isa_claim_irq(9), b->irqs[9]);
    EXPECT_EQ(b->assigned, before | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 9));

    MonitorCapture m;
    odev_info_tree(&m.mon);
    std::string tree = m.text();
    EXPECT_NE(tree.find("bus: isa.0\n      type ISA\n"
                        "      dev: isa-test, id \"\"\n"
                        "      dev: isa-test, id \"\"\n        isa irqs 3,5\n"
                        "      dev: isa-test, id \"\"\n        isa irq 4\n"),
              std::string::npos)
        << tree;
}

TEST_F(IsaBusTest, ConflictsAndBadNumbersStopTheProgram)
{
    bus();
    make({7});  // a number no other test here takes, so the tests also run in one process
    struct {
        std::vector<int> irqs;
        const char *message;
    } device_cases[] = {
        {{7}, "isa irq 7 already assigned"},
        {{16}, "isa irq 16 invalid"},
        {{-1}, "isa irq -1 invalid"},
    };
    for (auto &c : device_cases)
        EXPECT_EXIT(make(c.irqs), testing::ExitedWithCode(1), c.message);
    EXPECT_EXIT(isa_claim_irq(7), testing::ExitedWithCode(1), "isa irq 7 already assigned");
    EXPECT_EXIT(isa_claim_irq(100), testing::ExitedWithCode(1), "isa irq 100 invalid");
    EXPECT_DEATH(
        {
            IsaTestDevice *d = make({});
            IrqLine *x;
            for (int n = 10; n < 13; n++)
                isa_init_irq(&d->isa, &x, n);
        },
        "more than two interrupts");
}

}  // namespace
