// Saved-state field rows for the board devices: one constexpr builder per field shape, so the
// devices' field tables read as the plain lists of names and types they are.
#pragma once

#include <cstddef>

#include "state/savevm.h"

namespace pcfield {

constexpr StateField scalar(const char *name, size_t offset, size_t size, const StateFieldType *type,
                            int first_version = 0)
{
    return {.name = name, .offset = offset, .size = size, .type = type, .flags = FIELD_SINGLE,
            .first_version = first_version};
}
constexpr StateField u8(const char *name, size_t offset) { return scalar(name, offset, 1, &vmstate_info_uint8); }
constexpr StateField u16(const char *name, size_t offset) { return scalar(name, offset, 2, &vmstate_info_uint16); }
constexpr StateField u32(const char *name, size_t offset, int first_version = 0)
{
    return scalar(name, offset, 4, &vmstate_info_uint32, first_version);
}
constexpr StateField i32(const char *name, size_t offset) { return scalar(name, offset, 4, &vmstate_info_int32); }
constexpr StateField u64(const char *name, size_t offset) { return scalar(name, offset, 8, &vmstate_info_uint64); }
constexpr StateField i64(const char *name, size_t offset) { return scalar(name, offset, 8, &vmstate_info_int64); }

// count elements of one scalar type.
constexpr StateField array(const char *name, size_t offset, size_t element, int count, const StateFieldType *type)
{
    return {.name = name, .offset = offset, .size = element, .count = count, .type = type, .flags = FIELD_ARRAY};
}

// A fixed-length byte buffer copied as it is.
constexpr StateField buffer(const char *name, size_t offset, size_t size)
{
    return {.name = name, .offset = offset, .size = size, .type = &vmstate_info_buffer, .flags = FIELD_SINGLE};
}

// The expiry of the ClockTimer that the record's pointer field at offset refers to.
constexpr StateField timer(const char *name, size_t offset)
{
    return {.name = name, .offset = offset, .size = 0, .type = &vmstate_info_timer,
            .flags = FIELD_SINGLE | FIELD_POINTER};
}

// count embedded records, each described by sub.
constexpr StateField structs(const char *name, size_t offset, size_t element, int count, const StateDescription *sub)
{
    return {.name = name, .offset = offset, .size = element, .count = count, .flags = FIELD_STRUCT | FIELD_ARRAY,
            .sub = sub};
}

}  // namespace pcfield
