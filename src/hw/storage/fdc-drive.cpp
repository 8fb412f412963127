// Floppy drives: the format table that a medium's size is matched against, head/track/sector
// positioning, medium changes, and the drive kind the board puts into the CMOS.
#include <iterator>

#include "block/block.h"
#include "hw/pc/state-fields.h"
#include "hw/storage/fdc.h"

using namespace pcfield;

// Works out a drive's geometry from its medium and turns head, track and sector into a linear
// sector number. fdrive_revalidate takes the block layer's geometry hint or else finds a row here
// by drive kind and total size; the result bounds fdrive_seek and scales fdrive_sector. Row order
// matters, since the first fit wins, and the row with FDRIVE_DRV_NONE must stay last because the
// search stops there.
const FDFormat fd_formats[] = {
    // 1.44 MB class 3.5-inch drives
    {FDRIVE_DRV_144, 2, 18, 80, 1, "1.44 MB 3\"1/2"},
    {FDRIVE_DRV_144, 2, 20, 80, 1, "1.6 MB 3\"1/2"},
    {FDRIVE_DRV_144, 2, 21, 80, 1, "1.68 MB 3\"1/2"},
    {FDRIVE_DRV_144, 2, 21, 82, 1, "1.72 MB 3\"1/2"},
    {FDRIVE_DRV_144, 2, 21, 83, 1, "1.74 MB 3\"1/2"},
    {FDRIVE_DRV_144, 2, 22, 80, 1, "1.76 MB 3\"1/2"},
    {FDRIVE_DRV_144, 2, 23, 80, 1, "1.84 MB 3\"1/2"},
    {FDRIVE_DRV_144, 2, 24, 80, 1, "1.92 MB 3\"1/2"},
    // 2.88 MB class
    {FDRIVE_DRV_288, 1, 36, 80, 1, "2.88 MB 3\"1/2"},
    {FDRIVE_DRV_288, 1, 39, 80, 1, "3.12 MB 3\"1/2"},
    {FDRIVE_DRV_288, 1, 40, 80, 1, "3.2 MB 3\"1/2"},
    {FDRIVE_DRV_288, 1, 44, 80, 1, "3.52 MB 3\"1/2"},
    {FDRIVE_DRV_288, 1, 48, 80, 1, "3.84 MB 3\"1/2"},
    // 720 kB class in 1.44 MB drives
    {FDRIVE_DRV_144, 3, 9, 80, 1, "720 kB 3\"1/2"},
    {FDRIVE_DRV_144, 3, 10, 80, 1, "800 kB 3\"1/2"},
    {FDRIVE_DRV_144, 3, 10, 82, 1, "820 kB 3\"1/2"},
    {FDRIVE_DRV_144, 3, 10, 83, 1, "830 kB 3\"1/2"},
    {FDRIVE_DRV_144, 3, 13, 80, 1, "1.04 MB 3\"1/2"},
    {FDRIVE_DRV_144, 3, 14, 80, 1, "1.12 MB 3\"1/2"},
    // 1.2 MB 5.25-inch drives
    {FDRIVE_DRV_120, 1, 15, 80, 1, "1.2 kB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 18, 80, 1, "1.44 MB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 18, 82, 1, "1.48 MB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 18, 83, 1, "1.49 MB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 20, 80, 1, "1.6 MB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 9, 80, 1, "720 kB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 11, 80, 1, "880 kB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 9, 40, 1, "360 kB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 9, 40, 0, "180 kB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 10, 41, 1, "410 kB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 10, 42, 1, "420 kB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 8, 40, 1, "320 kB 5\"1/4"},
    {FDRIVE_DRV_120, 1, 8, 40, 0, "160 kB 5\"1/4"},
    // 360 kB single-sided in a 1.44 MB drive
    {FDRIVE_DRV_144, 3, 9, 80, 0, "360 kB 3\"1/2"},
    {FDRIVE_DRV_NONE, 5, 255, 255, 0, nullptr},
};
static_assert(std::size(fd_formats) == 34, "33 formats and the end row");

namespace {

// Only the position is saved; the geometry is derived from the medium by fdrive_revalidate.
const StateField fdrive_fields[] = {
    u8("head", offsetof(FDriveState, head)),
    u8("track", offsetof(FDriveState, track)),
    u8("sect", offsetof(FDriveState, sect)),
    {},
};

}  // namespace

const StateDescription vmstate_fdrive = {
    .name = "fdrive", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = fdrive_fields};

// A single-sided medium has one head per track: counting two there would put every track but the
// first past its place in the image (and past the image's end in its second half).
int fdrive_sector(const FDriveState *drv)
{
    int heads = drv->double_sided ? 2 : 1;
    // Sectors count from 1, hence the final minus one. With 18 sectors and two heads, track 1,
    // head 0, sector 1 gives (1 * 2 + 0) * 18 + 1 - 1 = 36.
    return (drv->track * heads + drv->head) * drv->last_sector + drv->sect - 1;
}

void fdrive_revalidate(FDriveState *drv)
{
    if (!drv->bdev || !bdrv_is_inserted(drv->bdev)) {
        // Zero geometry makes fdrive_seek refuse tracks and sectors above 0 until a medium
        // arrives; the kind is kept.
        drv->last_sector = 0;
        drv->max_track = 0;
        drv->double_sided = 0;
        return;
    }
    drv->read_only = uint8_t(bdrv_is_read_only(drv->bdev));
    int cylinders, heads, sectors;
    bdrv_get_geometry_hint(drv->bdev, &cylinders, &heads, &sectors);
    if (!cylinders || !heads || !sectors) {
        uint64_t nb_sectors;
        bdrv_get_geometry(drv->bdev, &nb_sectors);
        int match = -1, first_match = -1;
        for (int i = 0; fd_formats[i].drive != FDRIVE_DRV_NONE; i++) {
            const FDFormat &f = fd_formats[i];
            if (drv->kind != f.drive && drv->kind != FDRIVE_DRV_NONE)
                continue;
            // A 2880-sector image fits 2 heads * 80 tracks * 18 sectors in the first row. The
            // 5.25-inch row of the same size is reached only when the kind is already
            // FDRIVE_DRV_120.
            if (nb_sectors == uint64_t(f.max_head + 1) * f.max_track * f.last_sector) {
                match = i;
                break;
            }
            if (first_match < 0)
                first_match = i;
        }
        // No size fits: the first row of the drive's kind is used, or row 1 when the kind has no
        // row.
        if (match < 0)
            match = first_match < 0 ? 1 : first_match;
        const FDFormat &f = fd_formats[match];
        heads = f.max_head + 1;
        cylinders = f.max_track;
        sectors = f.last_sector;
        // Fixes the kind for later media. After a 2880-sector image has made it FDRIVE_DRV_144, a
        // 2400-sector one no longer reaches the 5.25-inch rows and falls back to the first row.
        drv->kind = f.drive;
    }
    drv->double_sided = heads != 1;
    drv->max_track = uint8_t(cylinders);
    drv->last_sector = uint8_t(sectors);
}

int fdrive_media_changed(FDriveState *drv)
{
    if (!drv->bdev)
        return 0;
    int ret = bdrv_media_changed(drv->bdev);
    if (ret)
        fdrive_revalidate(drv);
    return ret;
}

// Returns 1 when the drive moved to another track, 2 for a track or head outside the medium, 3 for
// a sector past the track's end, and 0 otherwise. On 2 and 3 the position is left alone.
int fdrive_seek(FDriveState *drv, uint8_t head, uint8_t track, uint8_t sect)
{
    if (track > drv->max_track || (head != 0 && !drv->double_sided))
        return 2;
    if (sect > drv->last_sector)
        return 3;
    FDriveState target = *drv;
    target.head = head;
    target.track = track;
    target.sect = sect;
    if (fdrive_sector(&target) == fdrive_sector(drv))
        return 0;
    int moved = drv->track != track;
    drv->head = head;
    drv->track = track;
    drv->sect = sect;
    return moved;
}

void fdrive_recalibrate(FDriveState *drv)
{
    drv->head = 0;
    drv->track = 0;
    // Sector numbers start at 1; a 0 here would make fdrive_sector give -1.
    drv->sect = 1;
}

int fdctrl_drive_type(FDCtrlState *s, int n)
{
    // Indexes the drives directly, without the boot-select exchange that drive_at applies; the
    // mask keeps n to 0 or 1.
    return s->drives[n & 1].kind;
}
