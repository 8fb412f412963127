// Saved-state sections and field descriptions: the registry of everything that a snapshot or a
// migration carries, and the generic walker that saves and loads a structure from its description.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/state-stream.h"

struct Monitor;
struct StateDescription;

struct StateFieldType {
    const char *name;
    int (*get)(StateStream *s, void *element, size_t size);
    void (*put)(StateStream *s, void *element, size_t size);
};

enum StateFieldFlags : unsigned {
    FIELD_SINGLE = 0x001,
    FIELD_POINTER = 0x002,
    FIELD_ARRAY = 0x004,
    FIELD_STRUCT = 0x008,
    FIELD_VARRAY_INT32 = 0x010,
    FIELD_BUFFER = 0x020,
    FIELD_ARRAY_OF_POINTER = 0x040,
    FIELD_VARRAY_UINT16 = 0x080,
    FIELD_VBUFFER = 0x100,
    FIELD_MULTIPLY = 0x200,
};

struct StateField {
    const char *name;
    size_t offset;
    size_t size;
    size_t start;            // added after following a pointer (FIELD_POINTER)
    int count;               // FIELD_ARRAY: elements; FIELD_VARRAY_*: capacity (0: unbounded);
                             // FIELD_VBUFFER: largest byte size the buffer holds (0: unbounded)
    size_t count_offset;     // FIELD_VARRAY_INT32 / FIELD_VARRAY_UINT16
    size_t size_offset;      // FIELD_VBUFFER: the structure's 32-bit size field
    const StateFieldType *type;
    unsigned flags;
    const StateDescription *sub;
    int first_version;
    bool (*exists)(void *opaque, int version_id);
};

struct StateDescription {
    const char *name;
    int version_id;
    int minimum_version_id;
    int minimum_version_id_old;
    int (*load_state_old)(StateStream *s, void *opaque, int version_id);
    int (*pre_load)(void *opaque);
    int (*post_load)(void *opaque, int version_id);
    void (*pre_save)(void *opaque);
    void (*post_save)(void *opaque);
    const StateField *fields;   // ended by an entry whose name is null
};

using SaveStateFn = void (*)(StateStream *s, void *opaque);
using LoadStateFn = int (*)(StateStream *s, void *opaque, int version_id);
using SaveSetParamsFn = void (*)(int blk_enable, int shared, void *opaque);
using SaveLiveStateFn = int (*)(Monitor *mon, StateStream *s, int stage, void *opaque);

struct SavevmSection {
    SavevmSection *next;
    SavevmSection **prev_next;
    char idstr[256];
    int instance_id;
    int version_id;
    int section_id;
    SaveSetParamsFn set_params;
    SaveLiveStateFn save_live_state;
    SaveStateFn save_state;
    LoadStateFn load_state;
    const StateDescription *vmsd;
    void *opaque;
};

// The standard field types, in their fixed order. Rows 4 and 5 share a name: refer to rows by
// identity (these objects), never by name.
extern const StateFieldType vmstate_info_int8;
extern const StateFieldType vmstate_info_int16;
extern const StateFieldType vmstate_info_int32;
extern const StateFieldType vmstate_info_int32_equal;
extern const StateFieldType vmstate_info_int32_le;
extern const StateFieldType vmstate_info_int64;
extern const StateFieldType vmstate_info_uint8;
extern const StateFieldType vmstate_info_uint16;
extern const StateFieldType vmstate_info_uint32;
extern const StateFieldType vmstate_info_uint64;
extern const StateFieldType vmstate_info_uint8_equal;
extern const StateFieldType vmstate_info_uint16_equal;
// "timer": the element is a ClockTimer reached through FIELD_POINTER; defined beside the
// expiry format (state/timer-state.h).
extern const StateFieldType vmstate_info_timer;
extern const StateFieldType vmstate_info_buffer;
extern const StateFieldType vmstate_info_unused_buffer;

// Registry (savevm.cpp)
int savevm_register_section(const char *idstr, int instance_id, int version_id, SaveStateFn save_state,
                            LoadStateFn load_state, void *opaque);
int savevm_register_live_section(const char *idstr, int instance_id, int version_id,
                                 SaveSetParamsFn set_params, SaveLiveStateFn save_live_state,
                                 SaveStateFn save_state, LoadStateFn load_state, void *opaque);
int vmstate_register_description(int instance_id, const StateDescription *vmsd, void *opaque);
void savevm_unregister_section(const char *idstr, void *opaque);
void vmstate_unregister_description(const StateDescription *vmsd, void *opaque);
SavevmSection *savevm_first_section();
SavevmSection *savevm_find_section(const char *idstr, int instance_id);

// Generic field walker (savevm.cpp)
int vmstate_load_fields(StateStream *s, const StateDescription *vmsd, void *opaque, int version_id);
void vmstate_save_fields(StateStream *s, const StateDescription *vmsd, void *opaque);
int vmstate_load_section(StateStream *s, SavevmSection *se, int version_id);
void vmstate_save_section(StateStream *s, SavevmSection *se);

// Device-state stream format (savevm-format.cpp): "ORVM", version 3, then records.
constexpr uint32_t STREAM_MAGIC = 0x4F52564D;
constexpr uint32_t STREAM_VERSION = 3;
enum StreamRecordType : uint8_t {
    STREAM_EOF = 0,
    STREAM_SECTION_START = 1,
    STREAM_SECTION_PART = 2,
    STREAM_SECTION_END = 3,
    STREAM_SECTION_FULL = 4,
};
int savevm_begin(Monitor *mon, StateStream *s, int blk_enable, int shared);
int savevm_iterate(Monitor *mon, StateStream *s);
int savevm_complete(Monitor *mon, StateStream *s);
void savevm_cancel(Monitor *mon, StateStream *s);
int savevm_load_stream(StateStream *s);
// The whole-machine save of a snapshot: begin, iterate until done, complete (VM already stopped).
int savevm_save_all(Monitor *mon, StateStream *s);
