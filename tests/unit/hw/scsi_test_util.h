// Test helpers for SCSI: a host adapter stand-in that records every completion callback, and SCSI
// drives over the in-memory test disk, owned by the devices they are attached to.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "hw/scsi/scsi.h"
#include "pci_test_util.h"
#include "storage_test_util.h"

namespace scsitest {

struct Event {
    int reason;
    uint32_t tag;
    uint32_t arg;
};

// A configured SCSI drive on a MemDisk whose byte i holds (i * 7 + i / 512) & 0xff. The drive
// record and block device are freed by the device's exit (drive_release), so they live on the heap.
struct ScsiDrive {
    storagetest::MemDisk disk;
    DriveConfig *conf;
    BlockDeviceState *bs;

    ScsiDrive(int64_t sectors, int bus, int unit, bool cdrom = false, const char *name = "scsidisk")
    {
        disk.data.resize(size_t(sectors > (1 << 16) ? 0 : sectors) * 512);  // large disks are never read
        for (size_t i = 0; i < disk.data.size(); i++)
            disk.data[i] = uint8_t(i * 7 + i / 512);
        bs = bdrv_new(name);
        bs->driver = &storagetest::memdisk_driver;
        bs->driver_state = &disk;
        bs->total_sectors = sectors;
        if (cdrom)
            bdrv_set_type_hint(bs, BDRV_KIND_CDROM);
        conf = static_cast<DriveConfig *>(mem_alloc_zeroed(sizeof(DriveConfig)));
        conf->bdrv = bs;
        conf->type = IF_SCSI;
        conf->bus = bus;
        conf->unit = unit;
        conf->on_read_error = DRIVE_ERROR_REPORT;
        conf->on_write_error = DRIVE_ERROR_STOP_ENOSPC;
        drive_list_append(conf);
    }
    // A drive no device took: released as a device's exit would, its block device no longer
    // reaching the disk.
    void forget()
    {
        bs->driver = nullptr;
        bs->driver_state = nullptr;
        drive_release(conf);
        conf = nullptr;
        bs = nullptr;
    }
    ScsiDrive(const ScsiDrive &) = delete;
    ScsiDrive &operator=(const ScsiDrive &) = delete;
};

// The bus inside a stand-in adapter: tagged queueing on, 7 ids. Destroys its targets and frees
// the bus at the end.
struct ScsiHost {
    SCSIBus bus{};
    std::vector<Event> events;

    explicit ScsiHost(int tcq = 1)
    {
        pcitest::register_device_kinds();
        scsi_bus_create(&bus, nullptr, tcq, 7, complete);
    }
    ~ScsiHost()
    {
        for (SCSIDevice *dev : bus.devs)
            if (dev)
                destroy(dev);
        odev_bus_free(&bus.qbus);
    }
    ScsiHost(const ScsiHost &) = delete;
    ScsiHost &operator=(const ScsiHost &) = delete;

    // The test disk is not the block device's to free.
    static void destroy(SCSIDevice *dev)
    {
        if (dev->conf && dev->conf->bdrv) {
            dev->conf->bdrv->driver = nullptr;
            dev->conf->bdrv->driver_state = nullptr;
        }
        odev_destroy(&dev->qdev);
    }

    static void complete(SCSIBus *bus, int reason, uint32_t tag, uint32_t arg)
    {
        reinterpret_cast<ScsiHost *>(bus)->events.push_back({reason, tag, arg});
    }

    static void cancel(SCSIDevice *dev, uint32_t tag) { dev->info->cancel_io(dev, tag); }

    SCSIDevice *attach(ScsiDrive &drive, int unit) { return scsi_bus_attach_drive(&bus, drive.conf, unit); }

    int32_t send(SCSIDevice *dev, uint32_t tag, std::initializer_list<uint8_t> cdb, int lun = 0)
    {
        uint8_t buf[16] = {};
        std::copy(cdb.begin(), cdb.end(), buf);
        events.clear();
        return dev->info->send_command(dev, tag, buf, lun);
    }

    // The status of a command that completed at once (with no data), or -1.
    int status_now() const
    {
        return events.size() == 1 && events[0].reason == SCSI_REASON_DONE ? int(events[0].arg) : -1;
    }

    // Reads a data-in command to its end: every chunk appended to data; returns the status.
    int read_all(SCSIDevice *dev, uint32_t tag, std::vector<uint8_t> *data)
    {
        for (int guard = 0; guard < 10000; guard++) {
            events.clear();
            dev->info->read_data(dev, tag);
            storagetest::run_bottom_halves();
            for (const Event &e : events) {
                if (e.reason == SCSI_REASON_DONE)
                    return int(e.arg);
                uint8_t *buf = dev->info->get_buf(dev, tag);
                if (data && buf)
                    data->insert(data->end(), buf, buf + e.arg);
            }
        }
        return -1;
    }

    // Writes a data-out command to its end from data (byte i of the command is data[i]).
    int write_all(SCSIDevice *dev, uint32_t tag, const std::vector<uint8_t> &data)
    {
        size_t pos = 0;
        events.clear();
        dev->info->write_data(dev, tag);
        storagetest::run_bottom_halves();
        for (int guard = 0; guard < 10000; guard++) {
            if (events.empty())
                return -1;
            Event e = events.back();
            if (e.reason == SCSI_REASON_DONE)
                return int(e.arg);
            uint8_t *buf = dev->info->get_buf(dev, tag);
            memcpy(buf, data.data() + pos, e.arg);
            pos += e.arg;
            events.clear();
            dev->info->write_data(dev, tag);
            storagetest::run_bottom_halves();
        }
        return -1;
    }
};

} // namespace scsitest
