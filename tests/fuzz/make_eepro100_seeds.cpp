// Writes the seed corpus of the eepro100 harness: the sessions a guest driver has with each card
// (set-up, a transmitted frame in simple and flexible mode, frames received into its receive
// frame area), in the harness's action encoding with the cards' own register names. Usage:
// make_eepro100_seeds CORPUS_DIR (tests/fuzz/corpus).
#include <cstdint>
#include <string>
#include <vector>

#include "guest_board.h"
#include "hw/net/eepro100.h"
#include "seeds.h"

using fuzzboard::ActionWriter;
using Bytes = std::vector<uint8_t>;

namespace {

using seeds::frame;
using seeds::le;

// ---- eepro100: regions 0/1 the first card's memory and I/O windows, 2/3 the second's ----

constexpr uint16_t CB_EL = 0x8000, CB_I = 0x2000;
enum : uint8_t { CU_START = 0x10, CU_RESUME = 0x20, CU_STATSADDR = 0x40, CU_SHOWSTATS = 0x50, CU_CMD_BASE = 0x60,
                 CU_DUMPSTATS = 0x70, RU_START = 0x01, RU_RESUME = 0x02, RU_ABORT = 0x04, RU_ADDR_BASE = 0x06 };

void scb_command(ActionWriter &w, int window, uint32_t pointer, uint8_t command)
{
    w.write(window, SCB_POINTER, pointer, 4);
    w.write(window, SCB_CMD, command, 1);
}

Bytes eepro100_session(int card, bool flexible)
{
    constexpr uint32_t CBL = 0x1000, RFA = 0x3000, STATS = 0x5000, TBD = 0x6000, DATA = 0x7000;
    const int mem = 2 * card;
    ActionWriter w;
    w.write(mem, SCB_PORT, 0, 4);  // software reset
    w.time();
    scb_command(w, mem, 0, CU_CMD_BASE);
    scb_command(w, mem, 0, RU_ADDR_BASE);
    // Receive frame area: two descriptors, the second with EL.
    for (uint32_t i = 0; i < 2; i++) {
        Bytes rfd;
        le(rfd, 0, 0, 2), le(rfd, 2, i == 1 ? CB_EL : 0, 2), le(rfd, 4, RFA + 0x800 * (i + 1), 4);
        le(rfd, 8, 0xffffffff, 4), le(rfd, 12, 0, 2), le(rfd, 14, 1518, 2);
        w.ram(RFA + 0x800 * i, rfd);
    }
    scb_command(w, mem, RFA, RU_START);
    // Command blocks: individual address, configure, multicast, transmit, dump; the last with EL.
    Bytes cbl;
    uint32_t at = 0;
    auto block = [&](uint16_t command, const Bytes &params, bool last) {
        uint32_t size = 8 + uint32_t(params.size());
        le(cbl, at, 0, 2), le(cbl, at + 2, command | (last ? CB_EL : 0), 2), le(cbl, at + 4, CBL + at + size, 4);
        for (size_t i = 0; i < params.size(); i++)
            le(cbl, at + 8 + i, params[i], 1);
        at += size;
    };
    block(1, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, false);
    Bytes config(22, 0);
    config[0] = 22, config[1] = 8, config[6] = 0x32, config[15] = 0x48;
    block(2, config, false);
    block(3, {12, 0, 0x01, 0x00, 0x5e, 0, 0, 1, 0x01, 0x00, 0x5e, 0, 0, 2}, false);
    Bytes tx;
    Bytes payload = frame(true);
    if (flexible) {
        le(tx, 0, TBD, 4), le(tx, 4, 0, 2), tx.push_back(0xe0), tx.push_back(2);
        Bytes tbd;
        le(tbd, 0, DATA, 4), le(tbd, 4, 32, 2), le(tbd, 6, 0, 2), le(tbd, 8, DATA + 32, 4), le(tbd, 12, 32, 2);
        le(tbd, 14, 0x8000, 2);
        w.ram(TBD, tbd);
        w.ram(DATA, payload);
    } else {
        le(tx, 0, 0xffffffff, 4), le(tx, 4, 0x8000 | payload.size(), 2), tx.push_back(0xe0), tx.push_back(0);
        tx.insert(tx.end(), payload.begin(), payload.end());
    }
    block(uint16_t(4 | (flexible ? 0x0008 : 0) | CB_I), tx, false);
    block(6, {0x00, 0x80, 0, 0}, true);
    w.ram(CBL, cbl);
    scb_command(w, mem, CBL, CU_START);
    w.time();
    w.frame(frame(false));
    w.frame(frame(true, 200));
    w.time();
    scb_command(w, mem, STATS, CU_STATSADDR);
    scb_command(w, mem, 0, CU_DUMPSTATS);
    w.read(mem, SCB_STATUS, 2);
    w.write(mem, SCB_ACK, 0xff, 1);
    // The EEPROM by its serial port and the PHY by MDI, through the I/O window.
    constexpr uint32_t EECS = 0x02, EESK = 0x01, EEDI = 0x04, READ_WORD_0 = 0x180;
    for (int bit = 8; bit >= 0; bit--) {
        uint32_t di = (READ_WORD_0 >> bit) & 1 ? EEDI : 0;
        w.write(mem + 1, SCB_EEPROM, EECS | di, 1);
        w.write(mem + 1, SCB_EEPROM, EECS | EESK | di, 1);
    }
    w.read(mem + 1, SCB_EEPROM, 1);
    w.write(mem + 1, SCB_MDI, 0x08210000, 4);
    w.read(mem + 1, SCB_MDI, 4);
    return w.bytes;
}

void eepro100_seeds(const std::string &dir)
{
    write_seed(dir, "i82557b-simple", eepro100_session(0, false));
    write_seed(dir, "i82557b-flexible", eepro100_session(0, true));
    write_seed(dir, "i82550-simple", eepro100_session(1, false));
    write_seed(dir, "i82550-flexible", eepro100_session(1, true));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return seeds::usage("make_eepro100_seeds CORPUS_DIR");
    eepro100_seeds(std::string(argv[1]) + "/eepro100");
    return 0;
}
