// Snapshot commands over an in-memory snapshot-capable block driver: what each drive records, the
// machine state restored by loadvm, and the monitor's messages; an ocow2 image with guest RAM.
// Snapshots carry the RAM section, which is the engine's (exec), so these tests run with the
// closure of migration, the floor that holds both.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "block/block.h"
#include "block/drive.h"
#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/option.h"
#include "exec/memory.h"
#include "exec/ram-section.h"
#include "json/odict.h"
#include "json/ostring.h"
#include "monitor/monitor-io.h"
#include "state/savevm.h"
#include "state/snapshot.h"

namespace {

// Each image has a current VM-state area and a list of snapshots that copy it, as a real image
// format keeps the machine state with the snapshot that was taken.
struct FakeImage {
    std::vector<uint8_t> vmstate;
    std::vector<std::pair<SnapshotInfo, std::vector<uint8_t>>> snapshots;
    int next_id = 1;
};
std::map<BlockDeviceState *, FakeImage> images;

FakeImage &image(BlockDeviceState *bs)
{
    return images[bs];
}

int find(FakeImage &img, const char *name)
{
    for (size_t i = 0; i < img.snapshots.size(); i++)
        if (!strcmp(img.snapshots[i].first.id, name) || !strcmp(img.snapshots[i].first.name, name))
            return int(i);
    return -1;
}

BlockDriver fake_driver = {
    .format_name = "fake-snap",
    .snapshot_create =
        [](BlockDeviceState *bs, SnapshotInfo *sn) {
            FakeImage &img = image(bs);
            SnapshotInfo rec = *sn;
            if (!rec.id[0])
                snprintf(rec.id, sizeof(rec.id), "%d", img.next_id++);
            img.snapshots.push_back({rec, img.vmstate});
            return 0;
        },
    .snapshot_goto =
        [](BlockDeviceState *bs, const char *name) {
            FakeImage &img = image(bs);
            int i = find(img, name);
            if (i < 0)
                return -ENOENT;
            img.vmstate = img.snapshots[i].second;
            return 0;
        },
    .snapshot_delete =
        [](BlockDeviceState *bs, const char *name) {
            FakeImage &img = image(bs);
            int i = find(img, name);
            if (i < 0)
                return -ENOENT;
            img.snapshots.erase(img.snapshots.begin() + i);
            return 0;
        },
    .snapshot_list =
        [](BlockDeviceState *bs, SnapshotInfo **out) {
            FakeImage &img = image(bs);
            auto *list = static_cast<SnapshotInfo *>(mem_alloc(sizeof(SnapshotInfo) * (img.snapshots.size() + 1)));
            for (size_t i = 0; i < img.snapshots.size(); i++)
                list[i] = img.snapshots[i].first;
            *out = list;
            return int(img.snapshots.size());
        },
    .save_vmstate =
        [](BlockDeviceState *bs, const uint8_t *buf, int64_t pos, int size) {
            FakeImage &img = image(bs);
            if (img.vmstate.size() < size_t(pos + size))
                img.vmstate.resize(pos + size);
            memcpy(img.vmstate.data() + pos, buf, size);
            return size;
        },
    .load_vmstate =
        [](BlockDeviceState *bs, uint8_t *buf, int64_t pos, int size) {
            FakeImage &img = image(bs);
            if (pos >= int64_t(img.vmstate.size()))
                return 0;
            int n = std::min<int>(size, int(img.vmstate.size() - pos));
            memcpy(buf, img.vmstate.data() + pos, n);
            return n;
        },
};

std::string monitor_text;
int capture_write(CharDevice *, const uint8_t *buf, int len)
{
    monitor_text.append(reinterpret_cast<const char *>(buf), len);
    return len;
}

// The machine's state in this test: one value saved by callback.
uint32_t machine_value;
void value_save(StateStream *s, void *) { stream_put_be32(s, machine_value); }
int value_load(StateStream *s, void *, int)
{
    machine_value = stream_get_be32(s);
    return 0;
}

struct SnapshotFixture : testing::Test {
    CharDevice chr{};
    Monitor mon{};
    BlockDeviceState *hd0, *hd1, *cd;
    DriveConfig d0{}, d1{}, dcd{};

    void SetUp() override
    {
        chr.chr_write = capture_write;
        mon.chardev = &chr;
        monitor_text.clear();
        cd = bdrv_new("cd0");   // removable: never takes snapshots
        cd->driver = &fake_driver;
        cd->removable = 1;
        hd0 = bdrv_new("hd0");
        hd0->driver = &fake_driver;
        hd1 = bdrv_new("hd1");
        hd1->driver = &fake_driver;
        dcd.bdrv = cd, d0.bdrv = hd0, d1.bdrv = hd1;
        drive_list_append(&dcd);
        drive_list_append(&d0);
        drive_list_append(&d1);
        savevm_register_section("value", 0, 1, value_save, value_load, nullptr);
    }
    void TearDown() override
    {
        savevm_unregister_section("value", nullptr);
        for (DriveConfig *d : {&dcd, &d0, &d1})
            drive_list_remove(d);
        // Off the device list too, so a later test's "hd0" is its own disk. The fake images
        // are the test's, not the driver's to close.
        for (BlockDeviceState *bs : {cd, hd0, hd1}) {
            images.erase(bs);
            bs->driver = nullptr;
            bdrv_delete(bs);
        }
    }

    void save(const char *name)
    {
        ODict *args = odict_create();
        if (name)
            odict_store_obj(args, "name", ostring_create_from_cstr(name));
        savevm_snapshot(&mon, args);
        oobject_decref(args);
    }
};

} // namespace

TEST_F(SnapshotFixture, SaveThenLoadRestoresMachineState)
{
    EXPECT_EQ(snapshot_vmstate_drive(), hd0);
    machine_value = 1234;
    save("before");
    EXPECT_EQ(monitor_text, "");
    ASSERT_EQ(image(hd0).snapshots.size(), 1u);
    ASSERT_EQ(image(hd1).snapshots.size(), 1u);
    EXPECT_EQ(image(cd).snapshots.size(), 0u);
    EXPECT_GT(image(hd0).snapshots[0].first.vm_state_size, 8u);
    EXPECT_EQ(image(hd1).snapshots[0].first.vm_state_size, 0u);
    EXPECT_STREQ(image(hd0).snapshots[0].first.name, "before");

    machine_value = 99;
    save("after");
    EXPECT_EQ(loadvm_snapshot(&mon, "before"), 0);
    EXPECT_EQ(machine_value, 1234u);
    EXPECT_EQ(loadvm_snapshot(&mon, "after"), 0);
    EXPECT_EQ(machine_value, 99u);
}

// The VM-state drive is removed and freed; a removable drive added next may get its record's
// address (the allocator hands a freed block of the size back first): the choice moves on to the
// first usable drive rather than staying with whatever now lives at the old address.
TEST_F(SnapshotFixture, RemovedVmStateDriveIsChosenAgainEvenAtTheSameAddress)
{
    ASSERT_EQ(snapshot_vmstate_drive(), hd0);
    BlockDeviceState *old = hd0;
    drive_list_remove(&d0);
    images.erase(hd0);
    hd0->driver = nullptr;
    bdrv_delete(hd0);
    hd0 = bdrv_new("hd0");   // TearDown frees it
    hd0->driver = &fake_driver;
    hd0->removable = 1;      // a CD-ROM now: never the VM-state drive
    d0.bdrv = hd0;
    drive_list_append(&d0);
    SCOPED_TRACE(hd0 == old ? "at the freed address" : "at another address");
    EXPECT_EQ(snapshot_vmstate_drive(), hd1);
}

TEST_F(SnapshotFixture, SavingAnExistingNameReplacesItKeepingItsId)
{
    save("keep");
    std::string id = image(hd0).snapshots[0].first.id;
    save(id.c_str());   // found by id: takes over the old snapshot's name and id
    ASSERT_EQ(image(hd0).snapshots.size(), 1u);
    EXPECT_EQ(image(hd0).snapshots[0].first.id, id);
    EXPECT_STREQ(image(hd0).snapshots[0].first.name, "keep");

    save(nullptr);
    ASSERT_EQ(image(hd1).snapshots.size(), 2u);
    EXPECT_STREQ(image(hd1).snapshots[1].first.name, "");
}

TEST_F(SnapshotFixture, LoadFailuresAndDiskOnlySnapshots)
{
    save("s");
    // A snapshot without machine state (as another drive's image holds) is refused.
    SnapshotInfo disk_only = {};
    strcpy(disk_only.name, "disk-only");
    fake_driver.snapshot_create(hd0, &disk_only);
    fake_driver.snapshot_create(hd1, &disk_only);
    EXPECT_EQ(loadvm_snapshot(&mon, "disk-only"), -EINVAL);

    // Missing on another drive: a warning, and the load goes on.
    fake_driver.snapshot_delete(hd1, "s");
    monitor_text.clear();
    EXPECT_EQ(loadvm_snapshot(&mon, "s"), 0);
    EXPECT_EQ(monitor_text, "Warning: Could not find snapshot 's' on device 'hd1'\r\n");

    // Missing on the VM-state drive ends the load.
    monitor_text.clear();
    EXPECT_EQ(loadvm_snapshot(&mon, "nosuch"), -ENOENT);
    EXPECT_EQ(monitor_text, "Could not find snapshot 'nosuch' on device 'hd0'\r\n");
}

TEST_F(SnapshotFixture, InfoNamesOnlyTheVmStateDriveAndDelvmRemovesEverywhere)
{
    save("one");
    monitor_text.clear();
    snapshot_info_list(&mon);
    EXPECT_EQ(monitor_text.rfind("Snapshot devices: hd0\r\nSnapshot list (from hd0):\r\nID        TAG", 0), 0u)
        << monitor_text;
    EXPECT_NE(monitor_text.find("one"), std::string::npos);

    ODict *args = odict_create();
    odict_store_obj(args, "name", ostring_create_from_cstr("one"));
    snapshot_delete_all(&mon, args);
    oobject_decref(args);
    EXPECT_TRUE(image(hd0).snapshots.empty());
    EXPECT_TRUE(image(hd1).snapshots.empty());
}

namespace {

// A real image: snapshots of guest RAM and device state kept in an ocow2 file.
struct Ocow2SnapshotFixture : testing::Test {
    char dir[64] = "/tmp/orva-snap-XXXXXX";
    std::string path;
    BlockDeviceState *bs = nullptr;
    DriveConfig drive{};
    CharDevice chr{};
    Monitor mon{};
    static constexpr uint32_t RAM = 16 * 4096;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/disk.ocow2";
        if (!bdrv_find_format("ocow2"))
            bdrv_init();   // once per process: start-up tests may have run it already
        BlockDriver *drv = bdrv_find_format("ocow2");
        ASSERT_NE(drv, nullptr);
        ImageOptionParam *opts = image_options_parse("", drv->create_options, nullptr);
        image_option_set_int(opts, "size", 8 << 20);
        ASSERT_EQ(bdrv_create(drv, path.c_str(), opts), 0);
        image_options_free(opts);
        bs = bdrv_new("ide0-hd0");
        ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
        drive.bdrv = bs;
        drive_list_append(&drive);
        static uint32_t ram = [] {
            uint32_t off = ram_block_alloc(RAM);
            phys_mem_register_range(0, RAM, off, 0);
            return off;
        }();
        (void)ram;
        ram_section_register();
        savevm_register_section("value", 0, 1, value_save, value_load, nullptr);
        chr.chr_write = capture_write;
        mon.chardev = &chr;
        monitor_text.clear();
    }
    void TearDown() override
    {
        savevm_unregister_section("value", nullptr);
        savevm_unregister_section("ram", nullptr);
        drive_list_remove(&drive);
        bdrv_delete(bs);
        unlink(path.c_str());
        rmdir(dir);
    }
};

} // namespace

TEST_F(Ocow2SnapshotFixture, SavevmLoadvmRestoresRamAndDeviceState)
{
    for (uint32_t a = 0; a < RAM; a += 4)
        phys_store_u32(a, a * 2654435761u);
    machine_value = 7;
    ODict *args = odict_create();
    odict_store_obj(args, "name", ostring_create_from_cstr("boot"));
    savevm_snapshot(&mon, args);
    oobject_decref(args);
    EXPECT_EQ(monitor_text, "");

    for (uint32_t a = 0; a < RAM; a += 4)
        phys_store_u32(a, 0xdeadbeef);
    machine_value = 8;
    EXPECT_EQ(loadvm_snapshot(&mon, "boot"), 0) << monitor_text;
    EXPECT_EQ(machine_value, 7u);
    for (uint32_t a = 0; a < RAM; a += 4)
        ASSERT_EQ(phys_load_u32(a), a * 2654435761u) << a;

    monitor_text.clear();
    snapshot_info_list(&mon);
    EXPECT_NE(monitor_text.find("Snapshot devices: ide0-hd0\r\n"), std::string::npos) << monitor_text;
    EXPECT_NE(monitor_text.find("boot"), std::string::npos) << monitor_text;
}
