// Drive configuration: the shorthand layouts, automatic places, every option's refusal with its
// message, cache and snapshot flags, serials, error actions, read-only and virtio drives.
#include <cerrno>
#include <cstring>
#include <string>

#include "block/drive.h"
#include "block_test_util.h"
#include "core/error.h"
#include "core/machine.h"
#include "core/option.h"

using namespace blocktest;

namespace {

// Feeds option strings through drive_add and drive_setup, then checks the returned configuration,
// the fatal flag and the printed text, or looks the drive up in the drive list. The drive and
// option lists are global, so SetUp provides a blank image and TearDown empties the lists for the
// next test. Inside one test the drives stay registered, and later steps depend on the places that
// earlier ones took. A null result can mean a refusal, an ignored drive or an empty medium, so the
// tests read the fatal flag or the list as well.
class DriveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_block_layer();
        image = dir.file("disk.img");
        // 64 sectors of 512 bytes make 32768 zero bytes, so the file carries no format's signature
        // at its start.
        write_file(image, std::vector<uint8_t>(64 * 512, 0));
    }

    void TearDown() override
    {
        // Each pass asks for the first entry again instead of following a link out of an entry
        // that was just released. The loop ends only because a release takes the drive off the
        // list.
        while (DriveConfig *d = drive_list_first())
            drive_release(d);
        while (orva_drive_opts.head)
            orva_opts_del(orva_drive_opts.head);
        while (orva_device_opts.head)
            orva_opts_del(orva_device_opts.head);
    }

    // Sets a drive up from a parameter string and returns what it printed.
    std::string setup(const std::string &params, DriveConfig **out = nullptr, int *fatal = nullptr,
                      MachineType *machine = nullptr)
    {
        // open_memstream allocates the buffer and sets both variables on a flush or close, so they
        // hold nothing dependable until the fclose below. The caller frees the buffer.
        char *text = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&text, &len);
        error_sink_push_stderr(mem);
        // The parameters go in as an argument of "%s", so a percent sign in a path is not read as
        // a conversion.
        OptionSet *opts = drive_add(nullptr, "%s", params.c_str());
        // -1 is neither of the values the tests expect from drive_setup, 0 and 1, so it shows that
        // the flag was not written, for instance because drive_add returned null.
        int fatal_error = -1;
        DriveConfig *d = opts ? drive_setup(opts, machine, &fatal_error) : nullptr;
        // The error sink must be switched back before the stream is closed, or later messages
        // would go to a closed FILE.
        orva_errors_to_previous();
        fclose(mem);
        std::string printed(text ? text : "");
        free(text);
        if (out)
            *out = d;
        if (fatal)
            *fatal = fatal_error;
        return printed;
    }

    ScratchDir dir;
    std::string image;
};

TEST_F(DriveTest, ShorthandLayoutTakesPlacesInOrder)
{
    // -hda -hdb -hdc -hdd then -cdrom: index 2 is taken, so the CD-ROM is ignored quietly.
    const char *formats[] = {"index=0,media=disk", "index=1,media=disk", "index=2,media=disk", "index=3,media=disk",
                             "index=2,media=cdrom"};
    // Two units share an IDE bus, so index 3 gives bus 3 / 2 = 1 and unit 3 % 2 = 1, hence
    // "ide1-hd1". The null entry marks the CD-ROM that gets no drive.
    const char *ids[] = {"ide0-hd0", "ide0-hd1", "ide1-hd0", "ide1-hd1", nullptr};
    for (int i = 0; i < 5; i++) {
        OptionSet *opts = drive_add(image.c_str(), "%s", formats[i]);
        ASSERT_NE(opts, nullptr);
        int fatal = -1;
        DriveConfig *d = drive_setup(opts, nullptr, &fatal);
        // Fatal stays 0 for the fifth round too, which tells an ignored default drive from a
        // refused one.
        EXPECT_EQ(fatal, 0);
        if (ids[i]) {
            ASSERT_NE(d, nullptr);
            EXPECT_STREQ(d->id, ids[i]);
            EXPECT_STREQ(bdrv_get_device_name(d->bdrv), ids[i]);
            EXPECT_NE(d->bdrv->driver, nullptr);
        } else {
            EXPECT_EQ(d, nullptr);
        }
    }
    EXPECT_EQ(drive_lookup(IF_IDE, 1, 1)->bdrv, bdrv_find("ide1-hd1"));
    EXPECT_EQ(drive_highest_bus(IF_IDE), 1);
    // -1 stands for an interface without drives, since 0 would be a real bus.
    EXPECT_EQ(drive_highest_bus(IF_SCSI), -1);
}

TEST_F(DriveTest, AutomaticPlaces)
{
    DriveConfig *d;
    // A SCSI bus takes units 0 to 6, so seven drives fill bus 0 and the eighth lands on bus 1,
    // unit 0.
    for (int i = 0; i < 8; i++)
        setup("if=scsi");
    ASSERT_NE(drive_lookup(IF_SCSI, 0, 6), nullptr);
    ASSERT_NE(drive_lookup(IF_SCSI, 1, 0), nullptr);
    EXPECT_STREQ(drive_lookup(IF_SCSI, 1, 0)->id, "scsi1-hd0");
    EXPECT_EQ(setup("index=5,if=ide,file=" + image, &d), "");
    ASSERT_NE(d, nullptr);
    // Index 5 on IDE is bus 5 / 2 = 2 and unit 5 % 2 = 1.
    EXPECT_EQ(d->bus, 2);
    EXPECT_EQ(d->unit, 1);
    int fatal;
    EXPECT_EQ(setup("if=floppy,unit=3,file=" + image, &d, &fatal), "");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->id, "floppy3");
    EXPECT_EQ(bdrv_get_type_hint(d->bdrv), BDRV_KIND_FLOPPY);
    // Without a file the drive exists with an empty medium: no result, not an error.
    EXPECT_EQ(setup("if=sd,index=0", &d, &fatal), "");
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(fatal, 0);
    ASSERT_NE(drive_lookup(IF_SD, 0, 0), nullptr);
    EXPECT_EQ(drive_lookup(IF_SD, 0, 0)->bdrv->driver, nullptr);
    // A machine that uses SCSI makes it the default interface.
    MachineType scsi_machine = {};
    // The other fields stay zero from the empty initialiser, so this flag alone changes the
    // default from IDE.
    scsi_machine.use_scsi = 1;
    EXPECT_EQ(setup("file=" + image, &d, &fatal, &scsi_machine), "");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, IF_SCSI);
    EXPECT_EQ(setup("id=mydisk,if=none,file=" + image, &d), "");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(drive_lookup_by_id("mydisk"), d);
}

TEST_F(DriveTest, OptionErrors)
{
    // The numeric cases sit just past an edge: 17 heads, 64 sectors, unit 2 on IDE. Cases without
    // "if=" run with no machine and so fall to IDE, which is why their messages name 'ide'. The
    // members are std::string because some rows are built from scratch paths.
    struct {
        std::string params;
        std::string message;
    } cases[] = {
        {"if=usb", "orva: unsupported bus type 'usb'\n"},
        {"cyls=0,heads=16,secs=63", "orva: 'ide' invalid physical cyls number\n"},
        {"cyls=16384,heads=16,secs=63", "orva: 'ide' invalid physical cyls number\n"},
        {"cyls=100,heads=17,secs=63", "orva: 'ide' invalid physical heads number\n"},
        {"cyls=100,heads=16,secs=64", "orva: 'ide' invalid physical secs number\n"},
        {"if=scsi,cyls=100,heads=0,secs=63", "orva: 'scsi' invalid physical heads number\n"},
        {"trans=lba", "orva: 'lba' trans must be used with cyls,heads and secs\n"},
        {"cyls=100,heads=16,secs=63,trans=big", "orva: 'big' invalid translation type\n"},
        {"media=cdrom,cyls=100,heads=16,secs=63", "orva: 'cdrom' invalid physical CHS format\n"},
        {"media=tape", "orva: 'tape' invalid media\n"},
        {"cache=sometimes", "orva: invalid cache option\n"},
        {"format=nonesuch", "orva: 'nonesuch' invalid format\n"},
        {"if=floppy,werror=stop", "werror is no supported by this format\n"},
        {"if=scsi,rerror=stop", "rerror is no supported by this format\n"},
        {"werror=bogus", "orva: 'bogus' invalid write error action\n"},
        {"rerror=enospc", "orva: 'enospc' invalid read error action\n"},
        {"addr=5", "addr is not supported\n"},
        {"index=1,bus=1", "orva: index cannot be used with bus and unit\n"},
        {"unit=2", "orva: unit 2 too big (max is 1)\n"},
        {"if=scsi,unit=7", "orva: unit 7 too big (max is 6)\n"},
        {"readonly=on,file=" + image, "orva: readonly flag not supported for drive with ide interface\n"},
        {"file=" + dir.file("missing.img"),
         "orva: could not open disk image " + dir.file("missing.img") + ": No such file or directory\n"},
    };
    for (auto &k : cases) {
        DriveConfig *d = nullptr;
        int fatal = -1;
        EXPECT_EQ(setup(k.params, &d, &fatal), k.message) << k.params;
        EXPECT_EQ(d, nullptr);
        // Null alone would also fit an empty medium, so the flag has to confirm the refusal.
        EXPECT_EQ(fatal, 1) << k.params;
    }
    // Without a SCSI generic node the pass-through drive fails to open like any missing file.
    if (access("/dev/sg0", F_OK) != 0) {
        // Run only where the node is absent, because on a host that has one the open could end
        // differently.
        EXPECT_EQ(setup("file=/dev/sg0,if=scsi"),
                  "orva: could not open disk image /dev/sg0: No such file or directory\n");
    }
    // format=? lists every format and fails.
    int fatal;
    std::string list = setup("format=?", nullptr, &fatal);
    EXPECT_EQ(fatal, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(list.rfind("orva: Supported formats:", 0), 0u);
    EXPECT_NE(list.find(" raw"), std::string::npos);
    EXPECT_NE(list.find(" ocow2"), std::string::npos);
    EXPECT_EQ(list.back(), '\n');
    // An id given twice.
    EXPECT_EQ(setup("id=twice"), "");
    std::string dup = setup("id=twice");
    EXPECT_NE(dup.find("drive_add: huh? duplicate? (id=twice)"), std::string::npos) << dup;
}

TEST_F(DriveTest, AcceptedOptionsAndTheirEffects)
{
    DriveConfig *d;
    struct {
        std::string params;
        int open_flags_cache; // the cache bits the image was opened with
    } caches[] = {
        {"", 0}, {"cache=writethrough", 0}, {"cache=writeback", BDRV_OPEN_WRITEBACK},
        {"cache=none", BDRV_OPEN_NOCACHE}, {"cache=off", BDRV_OPEN_NOCACHE},
        {"cache=none,snapshot=on", BDRV_OPEN_WRITEBACK},
    };
    for (auto &k : caches) {
        // SCSI gives each of the six drives the next free unit, 0 to 5 on bus 0, so they need no
        // index. The comma is added only when there are parameters to separate from "file=".
        ASSERT_EQ(setup("if=scsi," + k.params + (k.params.empty() ? "" : ",") + "file=" + image, &d), "") << k.params;
        ASSERT_NE(d, nullptr);
        bool snapshot = k.params.find("snapshot") != std::string::npos;
        EXPECT_EQ(d->bdrv->temporary, snapshot ? 1 : 0);
        // For the snapshot row the cache bits are not compared; its table value serves only the
        // write cache check below.
        if (!snapshot) {
            EXPECT_EQ(d->bdrv->open_flags & BDRV_OPEN_CACHE_MASK, k.open_flags_cache) << k.params;
        }
        // Either cache bit counts as a write cache: "cache=none" gives 1 just as "cache=writeback"
        // does, while writethrough and the default give 0.
        EXPECT_EQ(bdrv_enable_write_cache(d->bdrv), k.open_flags_cache ? 1 : 0) << k.params;
    }

    ASSERT_EQ(setup("if=ide,index=3,cyls=100,heads=16,secs=63,trans=lba,serial=ABCDEFGHIJKLMNOPQRSTUVWXYZ,"
                    "werror=stop,rerror=ignore,format=raw,file=" + image, &d), "");
    ASSERT_NE(d, nullptr);
    int c, h, s;
    bdrv_get_geometry_hint(d->bdrv, &c, &h, &s);
    EXPECT_EQ(c, 100);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(s, 63);
    EXPECT_EQ(bdrv_get_translation_hint(d->bdrv), BIOS_TRANSLATION_LBA);
    // The 26 letters given are cut to the first 20, ending at T.
    EXPECT_STREQ(drive_serial_of(d->bdrv), "ABCDEFGHIJKLMNOPQRST");
    // The second argument picks the direction: 0 answers for writes (werror=stop), 1 for reads
    // (rerror=ignore).
    EXPECT_EQ(drive_error_action_of(d->bdrv, 0), DRIVE_ERROR_STOP);
    EXPECT_EQ(drive_error_action_of(d->bdrv, 1), DRIVE_ERROR_IGNORE);

    // A block device that belongs to no drive gets the defaults: an empty serial, reads reported,
    // and writes stopped only when space runs out.
    BlockDeviceState *loose = bdrv_new("");
    EXPECT_STREQ(drive_serial_of(loose), "");
    EXPECT_EQ(drive_error_action_of(loose, 1), DRIVE_ERROR_REPORT);
    EXPECT_EQ(drive_error_action_of(loose, 0), DRIVE_ERROR_STOP_ENOSPC);
    bdrv_delete(loose);

    ASSERT_EQ(setup("media=cdrom,index=2", &d), "");
    // With no file, setup hands back null, so the drive is fetched by its place: index 2 is bus 1,
    // unit 0. The disk above took index 3, which leaves this place free.
    DriveConfig *cd = drive_lookup(IF_IDE, 1, 0);
    ASSERT_NE(cd, nullptr);
    EXPECT_STREQ(cd->id, "ide1-cd0");
    EXPECT_EQ(bdrv_get_type_hint(cd->bdrv), BDRV_KIND_CDROM);
    EXPECT_EQ(bdrv_is_removable(cd->bdrv), 1);

    // A read-only virtio drive opens its image read-only and asks for its device.
    ASSERT_EQ(setup("if=virtio,readonly=on,addr=0x5,file=" + image, &d), "");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bdrv_is_read_only(d->bdrv), 1);
    EXPECT_STREQ(d->devaddr, "0x5");
    // The virtio drive's own device entry is the newest, so it is read from the tail of the list.
    OptionSet *dev = orva_device_opts.tail;
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(orva_opt_get(dev, "driver"), "virtio-blk-pci");
    // A virtio id has no bus part: the interface name is followed directly by the number, as in
    // "floppy3".
    EXPECT_STREQ(orva_opt_get(dev, "drive"), "virtio0");
    EXPECT_STREQ(orva_opt_get(dev, "addr"), "0x5");
    uint8_t buf[512] = {};
    EXPECT_EQ(bdrv_write(d->bdrv, 0, buf, 1), -EACCES);

    // Releasing a drive takes its block device out of the list.
    drive_release(d);
    // From here d must not be used; both lookups go by name instead.
    EXPECT_EQ(bdrv_find("virtio0"), nullptr);
    EXPECT_EQ(drive_lookup_by_id("virtio0"), nullptr);
}

} // namespace
