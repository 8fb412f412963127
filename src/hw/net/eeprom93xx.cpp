// The 93Cxx serial EEPROM: the start bit, opcode, address and data phases of each chip-select
// cycle, the write-enable latch, and its saved state.
#include "hw/net/eeprom93xx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "hw/pc/state-fields.h"

namespace {

enum : uint8_t { OP_EXTENDED = 0, OP_WRITE = 1, OP_READ = 2, OP_ERASE = 3 };
enum : uint8_t { EXT_WRITE_DISABLE = 0, EXT_WRITE_ALL = 1, EXT_ERASE_ALL = 2, EXT_WRITE_ENABLE = 3 };

constexpr int VERSION_OLD_SIZE = 20061112;

bool is_old_size_form(void *, int version_id) { return version_id == VERSION_OLD_SIZE; }

// The size of streams of version 20061112: one byte widened to 16 bits and one ignored byte. It
// must name the part being loaded, as the later u16 form does: a larger size would make the
// words that follow run past this part's.
int get_size_from_u8(StateStream *s, void *element, size_t)
{
    uint16_t v = uint16_t(stream_get_u8(s));
    stream_get_u8(s);
    uint16_t cur;
    memcpy(&cur, element, sizeof(cur));
    return v == cur ? 0 : -EINVAL;
}

// Nothing saves in the old form; reaching this is a programming error.
void put_size_as_u8(StateStream *, void *, size_t)
{
    fprintf(stderr, "uint16_from_uint8 is used only for backwards compatibility.\n");
    fprintf(stderr, "Never should be used to write a new state.\n");
    abort();
}

const StateFieldType info_size_from_u8 = {"uint16_from_uint8", get_size_from_u8, put_size_as_u8};

using namespace pcfield;
#define EE_FIELD(f) u8(#f, offsetof(Eeprom93xx, f))

const StateField eeprom_fields[] = {
    EE_FIELD(tick), EE_FIELD(address), EE_FIELD(command), EE_FIELD(writeable),
    EE_FIELD(eecs), EE_FIELD(eesk), EE_FIELD(eedo), EE_FIELD(addrbits),
    {.name = "size", .offset = offsetof(Eeprom93xx, size), .size = 2, .type = &info_size_from_u8,
     .flags = FIELD_SINGLE, .exists = is_old_size_form},
    {.name = "size", .offset = offsetof(Eeprom93xx, size), .size = 2, .type = &vmstate_info_uint16_equal,
     .flags = FIELD_SINGLE, .first_version = VERSION_OLD_SIZE + 1},
    u16("data", offsetof(Eeprom93xx, data)),
    {.name = "contents", .offset = offsetof(Eeprom93xx, contents), .size = 2, .count = 256,
     .count_offset = offsetof(Eeprom93xx, size), .type = &vmstate_info_uint16, .flags = FIELD_VARRAY_UINT16},
    {},
};

#undef EE_FIELD

const StateDescription vmstate_eeprom = {
    .name = "eeprom", .version_id = VERSION_OLD_SIZE + 1, .minimum_version_id = VERSION_OLD_SIZE,
    .minimum_version_id_old = VERSION_OLD_SIZE, .fields = eeprom_fields};

}  // namespace

Eeprom93xx *eeprom93xx_new(uint16_t words)
{
    uint8_t addrbits;
    switch (words) {
    case 16:
    case 64: addrbits = 6; break;
    case 128:
    case 256: addrbits = 8; break;
    default:
        // No caller passes another size: this is a programming error, reported as an assertion
        // whether or not assertions are compiled in.
        fprintf(stderr, "%s: Assertion `%s' failed.\n", __func__,
                "!\"Unsupported EEPROM size, fallback to 64 words!\"");
        abort();
    }
    size_t bytes = sizeof(Eeprom93xx) + size_t(words) * 2;
    auto *e = static_cast<Eeprom93xx *>(mem_alloc(bytes));
    memset(e, 0, bytes);
    e->size = words;
    e->addrbits = addrbits;
    e->eedo = 1;
    vmstate_register_description(-1, &vmstate_eeprom, e);
    return e;
}

void eeprom93xx_free(Eeprom93xx *eeprom)
{
    if (!eeprom)
        return;
    vmstate_unregister_description(&vmstate_eeprom, eeprom);
    mem_free(eeprom);
}

void eeprom93xx_write(Eeprom93xx *e, int eecs, int eesk, int eedi)
{
    uint8_t tick = e->tick, address = e->address, command = e->command, eedo = e->eedo;
    const uint8_t addrbits = e->addrbits;
    if (!e->eecs && eecs) {
        tick = 0;
        command = 0;
        address = 0;
    } else if (e->eecs && !eecs) {
        // The end of a cycle commits an erase or a fully clocked write.
        if (e->writeable) {
            uint8_t sub = uint8_t(address >> (addrbits - 2));
            if (command == OP_EXTENDED && sub == EXT_ERASE_ALL) {
                for (int i = 0; i < e->size; i++)
                    e->contents[i] = 0xffff;
            } else if (command == OP_ERASE) {
                e->contents[address % e->size] = 0xffff;
            } else if (tick >= addrbits + 20) {
                if (command == OP_WRITE) {
                    e->contents[address % e->size] &= e->data;
                } else if (command == OP_EXTENDED && sub == EXT_WRITE_ALL) {
                    for (int i = 0; i < e->size; i++)
                        e->contents[i] &= e->data;
                }
            }
        }
        eedo = 1;
    } else if (eecs && !e->eesk && eesk) {
        if (tick == 0) {
            tick = eedi ? 2 : 1;   // a leading 0 is the expected first start bit
        } else if (tick == 1) {
            if (eedi)
                tick = 2;          // a longer start may be clocked as more zeros
        } else if (tick < 4) {
            command = uint8_t(command << 1 | eedi);
            tick++;
        } else if (tick < 4 + addrbits) {
            address = uint8_t(address << 1 | eedi);
            tick++;
            if (tick == 4 + addrbits) {
                if (command == OP_READ)
                    eedo = 0;      // the dummy zero before the data
                // The word address wraps at the part's size; the sub-command of an extended
                // command is read from the bits as clocked in (on a 16- or 128-word part the
                // reduced address would lose it).
                if (command == OP_EXTENDED) {
                    uint8_t sub = uint8_t(address >> (addrbits - 2));
                    if (sub == EXT_WRITE_DISABLE)
                        e->writeable = 0;
                    else if (sub == EXT_WRITE_ENABLE)
                        e->writeable = 1;
                } else {
                    e->data = e->contents[address % e->size];
                }
            }
        } else if (tick < 20 + addrbits) {
            if (command == OP_READ)
                eedo = uint8_t((e->data >> 15) & 1);
            e->data = uint16_t(e->data << 1 | eedi);
            tick++;
        }
    }
    e->tick = tick;
    e->address = address;
    e->command = command;
    e->eedo = eedo;
    e->eecs = uint8_t(eecs);
    e->eesk = uint8_t(eesk);
}

uint16_t eeprom93xx_read(Eeprom93xx *eeprom) { return eeprom->eedo; }

uint16_t *eeprom93xx_data(Eeprom93xx *eeprom) { return eeprom->contents; }
