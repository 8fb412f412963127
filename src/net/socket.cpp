// The socket back-end. Not built yet: "-net socket" is refused with a message.
#include "monitor/monitor.h"
#include "net/net.h"

int net_init_socket(OptionSet *, Monitor *, const char *, NetVlan *)
{
    orva_error("orva: the socket network back-end is not built yet\n");
    return -1;
}

int net_parse_host_port(struct sockaddr_in *, const char *)
{
    return -1;
}
