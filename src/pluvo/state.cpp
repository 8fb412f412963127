// The "pluvo" saved-state section of a stack instance: guest-forward connections, the IP
// identification counter and the DHCP leases. Connection records are not written or read yet
// (TCP is not built): a stream that carries one is refused.
#include <cerrno>

#include "pluvo/stack.h"
#include "state/savevm.h"
#include "state/state-stream.h"

static void pluvo_state_save(StateStream *s, void *opaque)
{
    PluvoInstance *p = static_cast<PluvoInstance *>(opaque);
    stream_put_u8(s, 0);
    stream_put_be16(s, p->ip_id);
    for (const PluvoLease &l : p->leases) {
        stream_put_be16(s, l.allocated);
        stream_put_bytes(s, l.mac, 6);
    }
}

static int pluvo_state_load(StateStream *s, void *opaque, int version)
{
    PluvoInstance *p = static_cast<PluvoInstance *>(opaque);
    if (version < 1 || version > 3)
        return -EINVAL;
    if (stream_get_u8(s) != 0)
        return -EINVAL;
    if (version >= 2)
        p->ip_id = uint16_t(stream_get_be16(s));
    if (version >= 3)
        for (PluvoLease &l : p->leases) {
            l.allocated = uint16_t(stream_get_be16(s));
            stream_get_bytes(s, l.mac, 6);
        }
    return 0;
}

void pluvo_state_register(PluvoInstance *p)
{
    // The first stack takes instance 0, later ones the next free number.
    savevm_register_section("pluvo", -1, 3, pluvo_state_save, pluvo_state_load, p);
}

void pluvo_state_unregister(PluvoInstance *p) { savevm_unregister_section("pluvo", p); }
