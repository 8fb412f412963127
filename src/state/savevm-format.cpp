// The device-state stream: the staged writer used by snapshots and live migration, and the reader
// that loads a stream into the registered sections.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/run-state.h"
#include "state/savevm.h"

namespace {

// Writes device state as a sequence of typed records between a magic and version header and an end
// record, and loads such a sequence back. Saving runs in stages: savevm_begin opens the live
// sections, savevm_iterate is repeated until they have nothing left, and savevm_complete finishes
// them and adds the full state of the other devices. The live handlers learn the stage from a
// number: 1, 2, 3, or -1 to cancel. Loading matches each record to a registered section and resets
// the machine if it fails after a section was taken up.
void savevm_put_section_header(StateStream *s, StreamRecordType type, SavevmSection *se)
{
    stream_put_u8(s, type);
    stream_put_be32(s, se->section_id);
    if (type == STREAM_SECTION_START || type == STREAM_SECTION_FULL) {
        size_t len = strlen(se->idstr);   // at most 255: the id field is bounded at registration
        stream_put_u8(s, static_cast<int>(len));
        stream_put_bytes(s, reinterpret_cast<const uint8_t *>(se->idstr), static_cast<int>(len));
        stream_put_be32(s, se->instance_id);
        stream_put_be32(s, se->version_id);
    }
}

// Part and end records carry just the section id, so the section and version named by the start
// record are remembered here for them.
struct LoadedSection {
    uint32_t section_id;
    SavevmSection *se;
    int version_id;
};

} // namespace

// Parameters go to the sections before anything is written, so each handler knows them when its
// stage 1 runs.
int savevm_begin(Monitor *mon, StateStream *s, int blk_enable, int shared)
{
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        if (se->set_params)
            se->set_params(blk_enable, shared, se->opaque);
    stream_put_be32(s, STREAM_MAGIC);
    stream_put_be32(s, STREAM_VERSION);
    for (SavevmSection *se = savevm_first_section(); se; se = se->next) {
        if (!se->save_live_state)
            continue;
        savevm_put_section_header(s, STREAM_SECTION_START, se);
        se->save_live_state(mon, s, 1, se->opaque);
    }
    // Write errors stay with the stream, so one check after the loop covers the records above.
    if (stream_has_error(s)) {
        savevm_cancel(mon, s);
        return -EIO;
    }
    return 0;
}

// Returns 1 when each live section reported it is done, 0 when another pass is needed, and a
// negative errno after a stream error, with the sections already cancelled.
int savevm_iterate(Monitor *mon, StateStream *s)
{
    bool all_done = true;
    for (SavevmSection *se = savevm_first_section(); se; se = se->next) {
        if (!se->save_live_state)
            continue;
        savevm_put_section_header(s, STREAM_SECTION_PART, se);
        if (!se->save_live_state(mon, s, 2, se->opaque)) {
            all_done = false;   // the sections after it wait for the next pass
            break;
        }
    }
    if (all_done)
        return 1;
    if (stream_has_error(s)) {
        savevm_cancel(mon, s);
        return -EIO;
    }
    return 0;
}

int savevm_complete(Monitor *mon, StateStream *s)
{
    for (SavevmSection *se = savevm_first_section(); se; se = se->next) {
        if (!se->save_live_state)
            continue;
        savevm_put_section_header(s, STREAM_SECTION_END, se);
        se->save_live_state(mon, s, 3, se->opaque);
    }
    // Runs after the live sections have ended. A section with both a live handler and plain state
    // is written in both loops.
    for (SavevmSection *se = savevm_first_section(); se; se = se->next) {
        if (!se->save_state && !se->vmsd)
            continue;
        savevm_put_section_header(s, STREAM_SECTION_FULL, se);
        vmstate_save_section(s, se);
    }
    stream_put_u8(s, STREAM_EOF);
    return stream_has_error(s) ? -EIO : 0;
}

void savevm_cancel(Monitor *mon, StateStream *s)
{
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        if (se->save_live_state)
            se->save_live_state(mon, s, -1, se->opaque);
}

// Runs the stages back to back in one call, repeating the middle one until it returns 1.
int savevm_save_all(Monitor *mon, StateStream *s)
{
    int ret = savevm_begin(mon, s, 0, 0);
    if (ret < 0)
        return ret;
    for (;;) {
        ret = savevm_iterate(mon, s);
        if (ret < 0)
            return ret;
        if (ret > 0)
            break;
    }
    ret = savevm_complete(mon, s);
    if (stream_has_error(s))
        ret = -EIO;
    return ret;
}

int savevm_load_stream(StateStream *s)
{
    if (stream_get_be32(s) != STREAM_MAGIC)
        return -EINVAL;
    uint32_t version = stream_get_be32(s);
    if (version == 2) {
        fprintf(stderr, "SaveVM v2 format is obsolete and don't work anymore\n");
        return -ENOTSUP;
    }
    if (version != STREAM_VERSION)
        return -ENOTSUP;

    // The failures above return directly, since no device has been touched yet; from here on they
    // go through out, which decides on a reset.
    std::vector<LoadedSection> loaded;
    int ret = 0;
    int type;
    while ((type = stream_get_u8(s)) != STREAM_EOF) {
        // A stream that ran dry reads as zero bytes, which would look like the end record.
        if (stream_has_error(s))
            break;
        switch (type) {
        case STREAM_SECTION_START:
        case STREAM_SECTION_FULL: {
            uint32_t section_id = stream_get_be32(s);
            int len = stream_get_u8(s);
            // The length is one byte, at most 255, which leaves room for the NUL.
            char idstr[256];
            stream_get_bytes(s, reinterpret_cast<uint8_t *>(idstr), len);
            idstr[len] = 0;
            int instance_id = static_cast<int>(stream_get_be32(s));
            int version_id = static_cast<int>(stream_get_be32(s));
            SavevmSection *se = savevm_find_section(idstr, instance_id);
            if (!se) {
                fprintf(stderr, "Unknown savevm section or instance '%s' %d\n", idstr, instance_id);
                ret = -EINVAL;
                goto out;
            }
            // An older version is accepted and passed to the loader; a section at version 3 takes
            // a stream of version 2 but not one of version 4.
            if (version_id > se->version_id) {
                fprintf(stderr, "savevm: unsupported version %d for '%s' v%d\n", version_id, idstr,
                        se->version_id);
                ret = -EINVAL;
                goto out;
            }
            // Entered before loading, so that a failure halfway through the very first section
            // still leads to the reset at the end.
            loaded.push_back({section_id, se, version_id});
            ret = vmstate_load_section(s, se, version_id);
            if (ret < 0) {
                fprintf(stderr, "orva: warning: error while loading state for instance 0x%x of device '%s'\n",
                        instance_id, idstr);
                goto out;
            }
            break;
        }
        case STREAM_SECTION_PART:
        case STREAM_SECTION_END: {
            uint32_t section_id = stream_get_be32(s);
            LoadedSection *ls = nullptr;
            for (LoadedSection &l : loaded)
                if (l.section_id == section_id) {
                    ls = &l;
                    break;
                }
            if (!ls) {
                fprintf(stderr, "Unknown savevm section %d\n", static_cast<int>(section_id));
                ret = -EINVAL;
                goto out;
            }
            ret = vmstate_load_section(s, ls->se, ls->version_id);
            if (ret < 0) {
                fprintf(stderr, "orva: warning: error while loading state section id %d\n",
                        static_cast<int>(section_id));
                goto out;
            }
            break;
        }
        // Records carry no total length, so an unknown type cannot be skipped to reach the next
        // one.
        default:
            fprintf(stderr, "Unknown savevm section type %d\n", type);
            ret = -EINVAL;
            goto out;
        }
    }
out:
    // A stream error replaces the result so far, since a loader fed by a broken stream may have
    // reported success.
    if (stream_has_error(s))
        ret = -EIO;
    // Sections loaded before the failure hold the stream's values, and those that keep time on
    // the host clock run on while the machine is stopped: every device goes back to its reset
    // state, so no half-loaded one runs (and a later try, or a guest started anyway, begins clean).
    if (ret < 0 && !loaded.empty())
        reset_handlers_run();
    return ret;
}
