// The fake clients' kinds.
#include "fake_client.h"

FakeBench *FakeBench::current;
NetClientKind FakeBench::kind = {
    .type = NET_CLIENT_TYPE_SOCKET,
    .size = sizeof(VLANClientState),
    .receive = FakeBench::receive,
    .link_status_changed = FakeBench::link_changed,
};
NetClientKind FakeBench::polled_kind = {
    .type = NET_CLIENT_TYPE_SOCKET,
    .size = sizeof(VLANClientState),
    .receive = FakeBench::receive,
    .can_receive = FakeBench::can_receive_op,
};
