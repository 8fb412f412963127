// The saved-state section registry, the standard field types and the description walker.
#include "state/savevm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Head of the registry, kept in registration order. Registering, unregistering and looking up a
// section all work on this one list.
SavevmSection *savevm_sections;
// Address of the link that the next section goes into: the head while the list is empty, otherwise
// the last section's next. Appending therefore needs no special case for an empty list.
SavevmSection **savevm_sections_tail = &savevm_sections;
int savevm_next_section_id;   // never reused, also across unregistration

// Picks one more than the highest instance registered under this name. With instances 0 and 2 it
// returns 3, leaving the gap at 1 alone; for a new name it returns -1 + 1 = 0.
int savevm_next_instance(const char *idstr)
{
    int instance = -1;
    for (SavevmSection *se = savevm_sections; se; se = se->next)
        if (!strcmp(se->idstr, idstr) && se->instance_id > instance)
            instance = se->instance_id;
    return instance + 1;
}

SavevmSection *savevm_new_section(const char *idstr, int instance_id, int version_id, void *opaque)
{
    // Zeroed memory matters: hooks and vmsd that a registration does not set stay null, and
    // vmstate_load_section and vmstate_save_section choose their path by that.
    auto *se = static_cast<SavevmSection *>(calloc(1, sizeof(SavevmSection)));
    if (!se)
        abort();
    // Names longer than 255 characters are cut; the last byte is left zero from calloc, so the
    // string is terminated.
    strncpy(se->idstr, idstr, sizeof(se->idstr) - 1);
    // An instance_id of -1 asks for automatic numbering. The lookup uses the stored copy of the
    // name, so a cut name is compared in the form the list holds, and it runs before linking, so
    // the new section does not count itself.
    se->instance_id = instance_id == -1 ? savevm_next_instance(se->idstr) : instance_id;
    se->version_id = version_id;
    se->section_id = savevm_next_section_id++;
    se->opaque = opaque;
    return se;
}

// Appends the section and keeps the rule that *se->prev_next == se, which lets unlinking work
// without a search from the head.
void savevm_link_section(SavevmSection *se)
{
    se->next = nullptr;
    se->prev_next = savevm_sections_tail;
    *savevm_sections_tail = se;
    savevm_sections_tail = &se->next;
}

// Removes the section and frees it. What opaque and vmsd point to is left untouched and stays with
// whoever registered it.
void savevm_unlink_section(SavevmSection *se)
{
    *se->prev_next = se->next;
    // When the last section goes, the tail must step back to the link before it, or the next
    // append would write into freed memory.
    if (se->next)
        se->next->prev_next = se->prev_next;
    else
        savevm_sections_tail = se->prev_next;
    free(se);
}

template <typename Match>
void savevm_unregister_matching(Match match)
{
    SavevmSection *se = savevm_sections;
    while (se) {
        // Read before the match is handled, because unlinking frees se. The walk goes on after a
        // match, so every matching section is removed.
        SavevmSection *next = se->next;
        if (match(se))
            savevm_unlink_section(se);
        se = next;
    }
}

// Integer field types: one template per width and signedness, so the rows differ only by type.
template <typename T>
T vmstate_get_int(StateStream *s)
{
    // The width of T alone selects the stream call; multi-byte values are big-endian in the
    // stream, whatever the host's byte order.
    if constexpr (sizeof(T) == 1)
        return static_cast<T>(stream_get_u8(s));
    else if constexpr (sizeof(T) == 2)
        return static_cast<T>(stream_get_be16(s));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(stream_get_be32(s));
    else
        return static_cast<T>(stream_get_be64(s));
}

template <typename T>
void vmstate_put_int(StateStream *s, T v)
{
    // Signed values travel as their unsigned bit pattern: an int16_t of -2 is written as 0xFFFE
    // and comes back as -2.
    if constexpr (sizeof(T) == 1)
        stream_put_u8(s, static_cast<uint8_t>(v));
    else if constexpr (sizeof(T) == 2)
        stream_put_be16(s, static_cast<uint16_t>(v));
    else if constexpr (sizeof(T) == 4)
        stream_put_be32(s, static_cast<uint32_t>(v));
    else
        stream_put_be64(s, static_cast<uint64_t>(v));
}

template <typename T>
int vmstate_get_plain(StateStream *s, void *element, size_t)
{
    T v = vmstate_get_int<T>(s);
    // Copied bytewise because element is only an untyped address. The width comes from T, and the
    // size argument is ignored.
    memcpy(element, &v, sizeof(T));
    return 0;
}

template <typename T>
void vmstate_put_plain(StateStream *s, void *element, size_t)
{
    T v;
    memcpy(&v, element, sizeof(T));
    vmstate_put_int<T>(s, v);
}

// "equal" rows check that the stream agrees with the value the structure already holds.
template <typename T>
int vmstate_get_equal(StateStream *s, void *element, size_t)
{
    // The value is always consumed, even on a mismatch, and the structure is only compared, never
    // changed.
    T v = vmstate_get_int<T>(s), cur;
    memcpy(&cur, element, sizeof(T));
    return v == cur ? 0 : -EINVAL;
}

// The structure's value must not be above the stream's (a stream older than the structure fails).
int vmstate_get_int32_le(StateStream *s, void *element, size_t)
{
    int32_t v = vmstate_get_int<int32_t>(s), cur;
    memcpy(&cur, element, sizeof(cur));
    // With 4 in the structure, a stream value of 6 passes and 3 fails. The structure keeps its 4
    // in both cases.
    return cur <= v ? 0 : -EINVAL;
}

int vmstate_get_buffer(StateStream *s, void *element, size_t size)
{
    stream_get_bytes(s, static_cast<uint8_t *>(element), static_cast<int>(size));
    return 0;
}

void vmstate_put_buffer(StateStream *s, void *element, size_t size)
{
    stream_put_bytes(s, static_cast<const uint8_t *>(element), static_cast<int>(size));
}

// Upper limit for one write of padding, so that any size can be produced from one small constant
// block.
constexpr size_t VMSTATE_UNUSED_CHUNK = 1024;

int vmstate_get_unused_buffer(StateStream *s, void *, size_t size)
{
    // The bytes must still be consumed, or the next field would be read from the wrong position.
    stream_skip(s, size);
    return 0;
}

void vmstate_put_unused_buffer(StateStream *s, void *, size_t size)
{
    static const uint8_t zeros[VMSTATE_UNUSED_CHUNK] = {};
    // A size of 2500 goes out as 1024, 1024 and 452 bytes; a size of 0 writes nothing.
    while (size > 0) {
        size_t n = size < sizeof(zeros) ? size : sizeof(zeros);
        stream_put_bytes(s, zeros, static_cast<int>(n));
        size -= n;
    }
}

bool vmstate_field_present(const StateField *field, void *opaque, int version_id)
{
    // An exists callback decides alone, and first_version is then ignored. Without one, a field
    // with first_version 3 is absent from a version 2 stream and present from version 3 on.
    if (field->exists)
        return field->exists(opaque, version_id);
    return field->first_version <= version_id;
}

// Element size, element count and base address of one field in a structure. The count and size
// of variable fields come from the structure, which an earlier field of the same stream may have
// filled: they are bounded by the field's declared capacity, so a hostile stream cannot make the
// walker reach past the owner's arrays. Returns false when a bound is exceeded.
struct FieldLayout {
    // Bytes handed to the field type for one element, and also the distance between elements,
    // except for arrays of pointers.
    size_t size;
    int count;
    uint8_t *base;
};

bool vmstate_field_layout(const StateField *field, void *opaque, FieldLayout *out)
{
    auto *obj = static_cast<uint8_t *>(opaque);
    size_t size = field->size;
    if (field->flags & FIELD_VBUFFER) {
        uint32_t n;
        memcpy(&n, obj + field->size_offset, sizeof(n));
        // Without FIELD_MULTIPLY the stored number is already in bytes; with it, it counts units
        // of field->size. The product is taken in 64 bits: 0x40000000 units of 8 bytes would wrap
        // to 0 in 32 bits and slip under the limit.
        uint64_t bytes = field->flags & FIELD_MULTIPLY ? uint64_t(n) * field->size : n;
        if (field->count > 0 && bytes > static_cast<uint64_t>(field->count))
            return false;
        // Applies even to fields without a declared capacity, because the buffer functions pass
        // the size on as an int.
        if (bytes > INT32_MAX)
            return false;
        size = static_cast<size_t>(bytes);
    }
    int count = 1;
    if (field->flags & FIELD_ARRAY) {
        count = field->count;
    } else if (field->flags & FIELD_VARRAY_INT32) {
        int32_t n;
        memcpy(&n, obj + field->count_offset, sizeof(n));
        count = n;
    } else if (field->flags & FIELD_VARRAY_UINT16) {
        uint16_t n;
        memcpy(&n, obj + field->count_offset, sizeof(n));
        count = n;
    }
    // For variable arrays field->count is a capacity, not a length, and 0 switches the check off.
    // Fixed arrays took their count from it and need no check.
    if ((field->flags & (FIELD_VARRAY_INT32 | FIELD_VARRAY_UINT16)) && field->count > 0 && count > field->count)
        return false;
    uint8_t *base = obj + field->offset;
    // The structure holds a pointer to the data, not the data itself. Following it here means it
    // must already be valid when the field is loaded or saved.
    if (field->flags & FIELD_POINTER) {
        uint8_t *p;
        memcpy(&p, base, sizeof(p));
        base = p + field->start;
    }
    *out = {size, count, base};
    return true;
}

uint8_t *vmstate_element(const StateField *field, const FieldLayout &l, int i)
{
    uint8_t *addr = l.base + size_t(i) * l.size;
    // Here base is a table of pointers, so the step is the pointer size, not l.size: on a 64-bit
    // host element 3 is found at byte 24 of the table. l.size still describes the object pointed
    // to.
    if (field->flags & FIELD_ARRAY_OF_POINTER) {
        uint8_t *p;
        memcpy(&p, l.base + size_t(i) * sizeof(void *), sizeof(p));
        addr = p;
    }
    return addr;
}

} // namespace

const StateFieldType vmstate_info_int8 = {"int8", vmstate_get_plain<int8_t>, vmstate_put_plain<int8_t>};
const StateFieldType vmstate_info_int16 = {"int16", vmstate_get_plain<int16_t>, vmstate_put_plain<int16_t>};
const StateFieldType vmstate_info_int32 = {"int32", vmstate_get_plain<int32_t>, vmstate_put_plain<int32_t>};
// The check takes place on load only; saving writes the current value like the plain type.
const StateFieldType vmstate_info_int32_equal = {"int32 equal", vmstate_get_equal<int32_t>,
                                                 vmstate_put_plain<int32_t>};
const StateFieldType vmstate_info_int32_le = {"int32 equal", vmstate_get_int32_le, vmstate_put_plain<int32_t>};
const StateFieldType vmstate_info_int64 = {"int64", vmstate_get_plain<int64_t>, vmstate_put_plain<int64_t>};
const StateFieldType vmstate_info_uint8 = {"uint8", vmstate_get_plain<uint8_t>, vmstate_put_plain<uint8_t>};
const StateFieldType vmstate_info_uint16 = {"uint16", vmstate_get_plain<uint16_t>, vmstate_put_plain<uint16_t>};
const StateFieldType vmstate_info_uint32 = {"uint32", vmstate_get_plain<uint32_t>, vmstate_put_plain<uint32_t>};
const StateFieldType vmstate_info_uint64 = {"uint64", vmstate_get_plain<uint64_t>, vmstate_put_plain<uint64_t>};
const StateFieldType vmstate_info_uint8_equal = {"uint8 equal", vmstate_get_equal<uint8_t>,
                                                 vmstate_put_plain<uint8_t>};
const StateFieldType vmstate_info_uint16_equal = {"uint16 equal", vmstate_get_equal<uint16_t>,
                                                  vmstate_put_plain<uint16_t>};
const StateFieldType vmstate_info_buffer = {"buffer", vmstate_get_buffer, vmstate_put_buffer};
const StateFieldType vmstate_info_unused_buffer = {"unused_buffer", vmstate_get_unused_buffer,
                                                   vmstate_put_unused_buffer};

// Adds a section driven by callbacks. vmsd stays null, which routes loading and saving to these
// functions. Running out of memory aborts, so the result is always 0.
int savevm_register_live_section(const char *idstr, int instance_id, int version_id,
                                 SaveSetParamsFn set_params, SaveLiveStateFn save_live_state,
                                 SaveStateFn save_state, LoadStateFn load_state, void *opaque)
{
    SavevmSection *se = savevm_new_section(idstr, instance_id, version_id, opaque);
    se->set_params = set_params;
    se->save_live_state = save_live_state;
    se->save_state = save_state;
    se->load_state = load_state;
    savevm_link_section(se);
    return 0;
}

int savevm_register_section(const char *idstr, int instance_id, int version_id, SaveStateFn save_state,
                            LoadStateFn load_state, void *opaque)
{
    return savevm_register_live_section(idstr, instance_id, version_id, nullptr, nullptr, save_state,
                                        load_state, opaque);
}

int vmstate_register_description(int instance_id, const StateDescription *vmsd, void *opaque)
{
    // An old-style loader must exist for every version between the two minimums.
    if (vmsd->minimum_version_id > vmsd->minimum_version_id_old && !vmsd->load_state_old)
        abort();
    SavevmSection *se = savevm_new_section(vmsd->name, instance_id, vmsd->version_id, opaque);
    // Only the pointer is kept, so the description must outlive the registration. Unregistering
    // also compares this pointer, not the name.
    se->vmsd = vmsd;
    savevm_link_section(se);
    return 0;
}

void savevm_unregister_section(const char *idstr, void *opaque)
{
    // The instance number plays no part: all sections with this name and this opaque are removed
    // together.
    savevm_unregister_matching([&](SavevmSection *se) { return !strcmp(se->idstr, idstr) && se->opaque == opaque; });
}

void vmstate_unregister_description(const StateDescription *vmsd, void *opaque)
{
    savevm_unregister_matching([&](SavevmSection *se) { return se->vmsd == vmsd && se->opaque == opaque; });
}

SavevmSection *savevm_first_section()
{
    return savevm_sections;
}

SavevmSection *savevm_find_section(const char *idstr, int instance_id)
{
    for (SavevmSection *se = savevm_sections; se; se = se->next)
        if (!strcmp(se->idstr, idstr) && se->instance_id == instance_id)
            return se;
    return nullptr;
}

// Checks the version, then runs pre_load, the fields in table order and post_load. With version_id
// 5, minimum 3 and old minimum 2, versions 1 and 6 are refused, 2 goes to load_state_old, and 3 to
// 5 are walked.
int vmstate_load_fields(StateStream *s, const StateDescription *vmsd, void *opaque, int version_id)
{
    if (version_id > vmsd->version_id || version_id < vmsd->minimum_version_id_old)
        return -EINVAL;
    // The old loader takes over the whole structure; neither pre_load nor post_load is called here
    // for it.
    if (version_id < vmsd->minimum_version_id)
        return vmsd->load_state_old(s, opaque, version_id);
    if (vmsd->pre_load) {
        int ret = vmsd->pre_load(opaque);
        if (ret)
            return ret;
    }
    for (const StateField *field = vmsd->fields; field && field->name; field++) {
        if (!vmstate_field_present(field, opaque, version_id))
            continue;
        FieldLayout l;
        // Worked out field by field, not ahead of the loop, since a count or size may have been
        // loaded only moments ago. A length field must therefore stand before the array or buffer
        // that it measures.
        if (!vmstate_field_layout(field, opaque, &l)) {
            fprintf(stderr, "orva: state \"%s\": field \"%s\" is larger than its structure\n", vmsd->name,
                    field->name);
            return -EINVAL;
        }
        for (int i = 0; i < l.count; i++) {
            uint8_t *addr = vmstate_element(field, l, i);
            // No version is read for a nested structure; it is loaded as its description's current
            // version. A change to the nested layout thus also changes the stream of every
            // description that contains it.
            int ret = field->flags & FIELD_STRUCT
                          ? vmstate_load_fields(s, field->sub, addr, field->sub->version_id)
                          : field->type->get(s, addr, l.size);
            // Fields loaded before the failure keep their new values; nothing is rolled back.
            if (ret < 0)
                return ret;
        }
    }
    return vmsd->post_load ? vmsd->post_load(opaque, version_id) : 0;
}

void vmstate_save_fields(StateStream *s, const StateDescription *vmsd, void *opaque)
{
    // Runs before any layout is computed, so it may still update counts and sizes that the fields
    // depend on.
    if (vmsd->pre_save)
        vmsd->pre_save(opaque);
    for (const StateField *field = vmsd->fields; field && field->name; field++) {
        // Saving always writes the current version, so first_version is not consulted and only
        // exists can leave a field out. The field order must match what vmstate_load_fields reads.
        if (field->exists && !field->exists(opaque, vmsd->version_id))
            continue;
        FieldLayout l;
        if (!vmstate_field_layout(field, opaque, &l)) {
            // The running machine broke its own bound: a stream written now could not be loaded.
            fprintf(stderr, "orva: state \"%s\": field \"%s\" is larger than its structure\n", vmsd->name,
                    field->name);
            // This function returns nothing, so the stream's error state is what carries the
            // failure to the caller.
            stream_set_error(s);
            return;
        }
        for (int i = 0; i < l.count; i++) {
            uint8_t *addr = vmstate_element(field, l, i);
            if (field->flags & FIELD_STRUCT)
                vmstate_save_fields(s, field->sub, addr);
            else
                field->type->put(s, addr, l.size);
        }
    }
    if (vmsd->post_save)
        vmsd->post_save(opaque);
}

int vmstate_load_section(StateStream *s, SavevmSection *se, int version_id)
{
    // A description takes precedence over callbacks.
    if (se->vmsd)
        return vmstate_load_fields(s, se->vmsd, se->opaque, version_id);
    if (!se->load_state)
        return -EINVAL;   // a stream may name a section that only ever saves
    return se->load_state(s, se->opaque, version_id);
}

// A section without a description must have been registered with a save_state function, as it is
// called without a check.
void vmstate_save_section(StateStream *s, SavevmSection *se)
{
    if (se->vmsd)
        vmstate_save_fields(s, se->vmsd, se->opaque);
    else
        se->save_state(s, se->opaque);
}
