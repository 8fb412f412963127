// UDP of the user-mode stack: datagrams from the guest and answers towards it. The protocol
// layer is not built yet: the guest's datagrams and the host's answers are dropped.
#include "pluvo/stack.h"

void pluvo_udp_input(PluvoBuf *b, int)
{
    pluvo_buf_free(b);
}

void pluvo_udp_output(PluvoSocket *, PluvoBuf *b, const struct sockaddr_in *)
{
    pluvo_buf_free(b);
}
