// Writes the seed corpora of the floppy and esp harnesses: a driver's sessions with the floppy
// controller (set-up, seeks, reads and writes by ISA DMA and by programmed I/O, READ ID, FORMAT
// TRACK, the configuration and status commands) and with the ESP adapter (selections by FIFO and
// by DMA carrying the SCSI disk's and CD-ROM's commands, the data and status phases), in the
// harnesses' action encoding. Usage: make_storage_seeds CORPUS_DIR (tests/fuzz/corpus).
#include <cstdint>
#include <string>
#include <vector>

#include "guest_board.h"
#include "hw/scsi/esp.h"
#include "seeds.h"

using fuzzboard::ActionWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- floppy: region 0 the controller (0x3f0-0x3f7), 1 the first DMA controller, 2 its pages ----

enum : uint32_t { FD_DOR = 2, FD_TDR = 3, FD_MSR = 4, FD_DSR = 4, FD_FIFO = 5, FD_DIR = 7, FD_CCR = 7 };

void fd_command(ActionWriter &w, const Bytes &bytes)
{
    for (uint8_t b : bytes) {
        w.read(0, FD_MSR, 1);
        w.write(0, FD_FIFO, b, 1);
    }
}

void fd_results(ActionWriter &w, int n)
{
    for (int i = 0; i < n; i++)
        w.read(0, FD_MSR, 1), w.read(0, FD_FIFO, 1);
}

// Channel 2 of the first controller: mode (0x46 device to memory, 0x4a memory to device),
// address and count, then unmasked.
void isa_dma_channel2(ActionWriter &w, uint32_t mode, uint32_t address, uint32_t count)
{
    w.write(1, 0x0a, 0x06, 1);
    w.write(1, 0x0c, 0, 1);
    w.write(1, 0x0b, mode, 1);
    w.write(1, 0x04, address & 0xff, 1), w.write(1, 0x04, (address >> 8) & 0xff, 1);
    w.write(2, 0x01, address >> 16, 1);
    w.write(1, 0x05, (count - 1) & 0xff, 1), w.write(1, 0x05, (count - 1) >> 8, 1);
    w.write(1, 0x0a, 0x02, 1);
}

void fd_setup(ActionWriter &w, int drive, uint32_t rate, bool pio)
{
    w.write(0, FD_DOR, 0x00, 1);
    w.write(0, FD_DOR, uint32_t(0x0c | drive | 0x10 << drive), 1);
    w.time();
    fd_command(w, {0x08}), fd_results(w, 2);  // sense the reset's interrupt
    w.write(0, FD_CCR, rate, 1);
    fd_command(w, {0x03, 0xdf, uint8_t(pio ? 0x03 : 0x02)});  // SPECIFY
    fd_command(w, {0x07, uint8_t(drive)});            // RECALIBRATE
    w.time();
    fd_command(w, {0x08}), fd_results(w, 2);
    w.read(0, FD_DIR, 1);
}

void floppy_seeds(const std::string &dir)
{
    {
        // Read and write sectors by DMA, multi-track, across the track's end.
        ActionWriter w;
        fd_setup(w, 0, 0, false);
        fd_command(w, {0x0f, 0x00, 5}), w.time(), fd_command(w, {0x08}), fd_results(w, 2);  // SEEK to 5
        isa_dma_channel2(w, 0x46, 0x2000, 2 * 512);
        fd_command(w, {0xe6, 0x00, 5, 0, 17, 2, 18, 0x1b, 0xff});  // READ, MT MFM SK, sectors 17-18
        w.time();
        fd_results(w, 7);
        w.ram(0x4000, Bytes(512, 0xe5));
        isa_dma_channel2(w, 0x4a, 0x4000, 512);
        fd_command(w, {0xc5, 0x04, 5, 1, 1, 2, 1, 0x1b, 0xff});    // WRITE, head 1, sector 1
        w.time();
        fd_results(w, 7);
        write_seed(dir, "dma-read-write", w.bytes);
    }
    {
        // Programmed I/O: SPECIFY with non-DMA, one sector read through the FIFO.
        ActionWriter w;
        fd_setup(w, 0, 0, true);
        fd_command(w, {0x46, 0x00, 0, 0, 1, 2, 1, 0x1b, 0xff});
        for (int i = 0; i < 520; i++)
            w.read(0, FD_FIFO, 1);
        fd_results(w, 7);
        write_seed(dir, "pio-read", w.bytes);
    }
    {
        // The 2.88 MB drive: READ ID, FORMAT TRACK by DMA, relative seek, scan, verify status.
        ActionWriter w;
        fd_setup(w, 1, 3, false);
        fd_command(w, {0x4a, 0x01});
        w.time(100);
        fd_results(w, 7);
        Bytes ids;
        for (uint8_t s = 1; s <= 36; s++)
            ids.insert(ids.end(), {2, 0, s, 2});
        w.ram(0x6000, ids);
        isa_dma_channel2(w, 0x4a, 0x6000, uint32_t(ids.size()));
        fd_command(w, {0x4d, 0x01, 2, 36, 0x54, 0xf6});
        w.time();
        fd_results(w, 7);
        fd_command(w, {0x8f, 0x01, 3}), w.time(), fd_command(w, {0x08}), fd_results(w, 2);
        isa_dma_channel2(w, 0x4a, 0x6000, 512);
        fd_command(w, {0x11, 0x01, 2, 0, 1, 2, 36, 0x1b, 0xff});  // SCAN EQUAL
        w.time();
        fd_results(w, 7);
        fd_command(w, {0x04, 0x01}), fd_results(w, 1);            // SENSE DRIVE STATUS
        write_seed(dir, "drive-b-format-scan", w.bytes);
    }
    {
        // The configuration and status commands, then resets by DSR and DOR mid-command.
        ActionWriter w;
        fd_setup(w, 0, 0, false);
        fd_command(w, {0x10}), fd_results(w, 1);              // VERSION
        fd_command(w, {0x13, 0x00, 0x57, 0x00});              // CONFIGURE
        fd_command(w, {0x94}), fd_results(w, 1);              // LOCK
        fd_command(w, {0x0e}), fd_results(w, 10);             // DUMPREG
        fd_command(w, {0x12, 0x83});                          // PERPENDICULAR MODE
        fd_command(w, {0x18}), fd_results(w, 1);              // PART ID
        fd_command(w, {0x2e}), fd_results(w, 16);             // SAVE
        fd_command(w, {0x4e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // RESTORE
        fd_command(w, {0x14}), fd_results(w, 1);              // UNLOCK
        fd_command(w, {0xe6, 0x00, 0});                       // a READ cut short
        w.write(0, FD_DSR, 0x80, 1);
        w.time();
        fd_command(w, {0x08}), fd_results(w, 2);
        fd_command(w, {0x4a, 0x00});                          // READ ID, then a reset before it ends
        w.write(0, FD_DOR, 0x00, 1);
        w.time(100);
        w.write(0, FD_TDR, 0x04, 1), w.read(0, FD_TDR, 1);
        write_seed(dir, "commands-and-resets", w.bytes);
    }
}

// ---- esp: region 0 the registers (index << 2), 1 the DMA engine's address port ----

uint32_t esp_reg(int index) { return uint32_t(index) << 2; }

enum : uint32_t { CMD_FLUSH = 0x01, CMD_RESET = 0x02, CMD_BUSRESET = 0x03, CMD_TI = 0x10, CMD_ICCS = 0x11,
                  CMD_MSGACC = 0x12, CMD_SELATN = 0x42, CMD_SEL = 0x41, CMD_DMA = 0x80 };

void esp_cmd(ActionWriter &w, uint32_t cmd) { w.write(0, esp_reg(ESP_CMD), cmd, 1); }
void esp_status(ActionWriter &w)
{
    w.read(0, esp_reg(ESP_RSTAT), 1), w.read(0, esp_reg(ESP_RSEQ), 1), w.read(0, esp_reg(ESP_RINTR), 1);
}

// One command to a target: the identify byte and CDB by the FIFO (or by DMA from 0x1000), the
// data phase by DMA at 0x4000 (count bytes), then status and message.
void esp_scsi(ActionWriter &w, int target, const Bytes &cdb, uint32_t count, bool dma_select, const Bytes &out = {})
{
    w.write(0, esp_reg(ESP_WBUSID), uint32_t(target), 1);
    Bytes command = {0x80};
    command.insert(command.end(), cdb.begin(), cdb.end());
    if (dma_select) {
        w.ram(0x1000, command);
        w.write(1, 0, 0x1000, 4);
        w.write(0, esp_reg(ESP_TCLO), uint32_t(command.size()), 1), w.write(0, esp_reg(ESP_TCMID), 0, 1);
        esp_cmd(w, CMD_SELATN | CMD_DMA);
    } else {
        esp_cmd(w, CMD_FLUSH);
        for (uint8_t b : command)
            w.write(0, esp_reg(ESP_FIFO), b, 1);
        esp_cmd(w, CMD_SELATN);
    }
    w.time();
    esp_status(w);
    if (count) {
        if (!out.empty())
            w.ram(0x4000, out);
        w.write(1, 0, 0x4000, 4);
        w.write(0, esp_reg(ESP_TCLO), count & 0xff, 1), w.write(0, esp_reg(ESP_TCMID), count >> 8, 1);
        esp_cmd(w, CMD_TI | CMD_DMA);
        w.time();
        esp_status(w);
    }
    esp_cmd(w, CMD_ICCS);
    w.time();
    w.read(0, esp_reg(ESP_FIFO), 1), w.read(0, esp_reg(ESP_FIFO), 1);
    esp_status(w);
    esp_cmd(w, CMD_MSGACC);
    esp_status(w);
}

void esp_seeds(const std::string &dir)
{
    struct Case {
        const char *name;
        int target;
        Bytes cdb;
        uint32_t count;
        Bytes out;
    };
    Bytes block(512, 0x5a);
    const Case cases[] = {
        {"disk-inquiry", 0, {0x12, 0, 0, 0, 36, 0}, 36, {}},
        {"disk-read-capacity", 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {}},
        {"disk-read6", 0, {0x08, 0, 0, 4, 2, 0}, 1024, {}},
        {"disk-read10-past-end", 0, {0x28, 0, 0, 0, 0x07, 0xff, 0, 0, 4, 0}, 2048, {}},
        {"disk-write10", 0, {0x2a, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512, block},
        {"disk-mode-sense", 0, {0x1a, 0, 0x3f, 0, 0xff, 0}, 255, {}},
        {"disk-mode-sense10", 0, {0x5a, 0, 0x08, 0, 0, 0, 0, 0x01, 0x00, 0}, 256, {}},
        {"disk-request-sense", 0, {0x03, 0, 0, 0, 18, 0}, 18, {}},
        {"disk-read16", 0, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0}, 1024, {}},
        {"disk-verify-sync", 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}},
        {"disk-report-luns", 0, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, {}},
        {"cd-inquiry", 2, {0x12, 0, 0, 0, 96, 0}, 96, {}},
        {"cd-read-toc", 2, {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804, {}},
        {"cd-read12", 2, {0xa8, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0}, 2048, {}},
        {"cd-get-configuration", 2, {0x46, 0x02, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, 256, {}},
        {"cd-start-stop", 2, {0x1b, 0, 0, 0, 0x02, 0}, 0, {}},
        {"cd-test-unit-ready", 2, {0x00, 0, 0, 0, 0, 0}, 0, {}},
        {"no-target", 5, {0x00, 0, 0, 0, 0, 0}, 0, {}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        ActionWriter w;
        esp_cmd(w, CMD_RESET);
        w.write(0, esp_reg(ESP_CFG1), 0x07, 1);
        esp_scsi(w, c.target, c.cdb, c.count, i % 2 == 1, c.out);
        write_seed(dir, c.name, w.bytes);
    }
    // By programmed I/O: a command whose data phase the FIFO carries, a bus reset after.
    ActionWriter w;
    esp_cmd(w, CMD_RESET);
    esp_scsi(w, 0, {0x12, 0, 0, 0, 8, 0}, 0, false);
    esp_cmd(w, CMD_TI);
    for (int i = 0; i < 8; i++)
        w.read(0, esp_reg(ESP_FIFO), 1);
    esp_cmd(w, CMD_BUSRESET);
    esp_status(w);
    write_seed(dir, "pio-and-bus-reset", w.bytes);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return seeds::usage("make_storage_seeds CORPUS_DIR");
    std::string corpus = argv[1];
    floppy_seeds(corpus + "/floppy");
    esp_seeds(corpus + "/esp");
    return 0;
}
