// The SMB share of a "user" network: the host's smbd behind a guest-visible address. It needs
// TCP in the user-mode stack, which is not built yet, so asking for a share is refused.
#include "monitor/monitor.h"
#include "net/usernet.h"

int usernet_smb_setup(UsernetState *, const char *, struct in_addr)
{
    orva_error("orva: the SMB share of the user-mode network (smb=) is not built yet\n");
    return -1;
}

void usernet_smb_cleanup(UsernetState *s)
{
    s->smb_dir[0] = 0;
}
