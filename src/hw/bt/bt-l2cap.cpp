// L2CAP devices: acceptance of every page, reassembly of ACL fragments into frames, the
// signalling channel (connection, configuration with its options, disconnection, echo and
// information requests), basic-mode and retransmission-mode receivers, the outgoing B-frames
// and the closing of channels on link loss.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cutils.h"
#include "hw/bt/bt.h"

namespace {

constexpr int FRAME_IN_MAX = 65539;   // 4-byte header and the largest payload
// A segmented SDU announces its length in 16 bits, at most 65535, so an announced SDU fits.
constexpr int SDU_MAX = 65536;
constexpr int CID_SIGNALLING = 1, CID_GROUP = 2, CID_FIRST_DYNAMIC = 0x40, CID_MAX = 0xff;
constexpr int SIGNALLING_MTU = 48;
constexpr int DEFAULT_MTU = 672;
constexpr int GROUP_MTU = 0xfffd;

enum : uint8_t {
    L2CAP_COMMAND_REJ = 0x01,
    L2CAP_CONN_REQ = 0x02,
    L2CAP_CONN_RSP = 0x03,
    L2CAP_CONF_REQ = 0x04,
    L2CAP_CONF_RSP = 0x05,
    L2CAP_DISCONN_REQ = 0x06,
    L2CAP_DISCONN_RSP = 0x07,
    L2CAP_ECHO_REQ = 0x08,
    L2CAP_ECHO_RSP = 0x09,
    L2CAP_INFO_REQ = 0x0a,
    L2CAP_INFO_RSP = 0x0b,
};

enum : unsigned { REJECT_NOT_UNDERSTOOD = 0x0000, REJECT_INVALID_CID = 0x0002 };
enum : unsigned { CR_SUCCESS = 0, CR_BAD_PSM = 2, CR_NO_MEM = 4 };
enum : unsigned { CONF_SUCCESS = 0, CONF_UNACCEPT = 1, CONF_REJECT = 2, CONF_UNKNOWN = 3 };
enum : int { MODE_BASIC = 0, MODE_RETRANS = 1, MODE_FLOWCTL = 2 };

struct L2capInstance;

// params must stay the first member: channel_of() casts the pointer handed to channel users back
// to this record.
struct L2capChannel {
    BtL2capChannelParams params;
    void (*frame_in)(L2capChannel *ch, unsigned cid, const uint8_t *frame, int len);
    // Largest data part accepted in one I-frame. It starts at 0x10000, which no frame exceeds,
    // until the peer's mode option sets it.
    int mps;
    int min_mtu;
    L2capInstance *l2cap;
    uint16_t remote_cid;
    // Identifier of our Configure Request still waiting for its answer, 0 when there is none.
    // next_id skips 0 when it wraps, so 0 is free to mean this.
    int config_req_id;
    int config_flags;   // bit 0: their request accepted; bit 1: ours accepted
    int mode;
    int sdu_pos, sdu_len;   // reassembly of a segmented SDU; sdu_len 0: none in progress
    int monitor_timeout;
    uint8_t sdu[SDU_MAX];
};

struct L2capInstance {
    BtLink *link;
    BtL2capDevice *device;
    int role;   // 1 master, 0 slave
    uint8_t frame_in[FRAME_IN_MAX];
    int frame_in_len;
    uint8_t frame_out[4 + 65535];
    int frame_out_len;   // -1: the pending frame is dropped
    // last_id is the identifier of the latest command received or of our latest request, and
    // next_id is the one our next request takes.
    int last_id, next_id;
    // Indexed by our own channel ID. Slots 1 and 2 point at the two channels embedded below; slots
    // from 0x40 up own heap records. Null means unused.
    L2capChannel *channels[256];
    // Embedded in this record, like group_ch, so neither may be passed to l2cap_channel_free().
    L2capChannel signalling_ch;
    L2capChannel group_ch;
};

// A link this device was paged on: the record handed to the master as the link.
struct L2capSlaveLink {
    // Must stay first, because the callbacks receive a BtLink pointer and cast it to this record.
    BtLink link;
    L2capInstance l2cap;
};

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void put16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

L2capChannel *channel_of(BtL2capChannelParams *params) { return reinterpret_cast<L2capChannel *>(params); }

// Starts an outgoing frame by writing the length and the peer's channel ID, and returns where the
// caller puts the payload. All channels of a link share this one buffer, so each frame must be
// submitted before the next is begun.
uint8_t *l2cap_bframe_out(BtL2capChannelParams *params, int len)
{
    L2capChannel *ch = channel_of(params);
    L2capInstance *l2cap = ch->l2cap;
    if (len > params->remote_mtu || len > 65535) {
        // The peer chose the MTU: a frame longer than it is dropped, the process goes on.
        fprintf(stderr, "%s: B-Frame for CID %04x longer than %i octets.\n", "l2cap_bframe_out", ch->remote_cid,
                params->remote_mtu);
        // The caller still gets a place to write and goes on to submit as usual; the marker makes
        // l2cap_bframe_submit() discard the frame.
        l2cap->frame_out_len = -1;
        return l2cap->frame_out + 4;
    }
    put16(l2cap->frame_out, unsigned(len));
    put16(l2cap->frame_out + 2, ch->remote_cid);
    l2cap->frame_out_len = len + 4;
    return l2cap->frame_out + 4;
}

void l2cap_bframe_submit(BtL2capChannelParams *params)
{
    L2capInstance *l2cap = channel_of(params)->l2cap;
    if (l2cap->frame_out_len < 0)
        return;
    // The direction follows the role: a master hands data to the slave's lmp_acl_data, a slave
    // answers through the host's lmp_acl_resp. The 1 marks the first fragment, and the whole frame
    // goes in one call.
    if (l2cap->role)
        l2cap->link->slave->lmp_acl_data(l2cap->link, l2cap->frame_out, 1, l2cap->frame_out_len);
    else
        l2cap->link->host->lmp_acl_resp(l2cap->link, l2cap->frame_out, 1, l2cap->frame_out_len);
}

// One signalling command {code, id, length, data} in its own frame on CID 1, cut to what the
// signalling MTU holds.
void l2cap_command_send(L2capInstance *l2cap, uint8_t code, int id, const uint8_t *data, int len)
{
    // Four bytes go to the command header, so at most 44 data bytes are sent. An echo request
    // carrying 60 bytes is therefore answered with the first 44.
    len = std::min(len, SIGNALLING_MTU - 4);
    BtL2capChannelParams *sig = &l2cap->signalling_ch.params;
    uint8_t *p = sig->new_sdu(sig, 4 + len);
    p[0] = code;
    p[1] = uint8_t(id);
    put16(p + 2, unsigned(len));
    if (len)
        memcpy(p + 4, data, size_t(len));
    sig->sdu_out(sig);
}

void l2cap_command_reject(L2capInstance *l2cap, int id, unsigned reason, const uint8_t *data = nullptr,
                          int len = 0)
{
    uint8_t p[2 + 4];
    put16(p, reason);
    if (len)
        memcpy(p + 2, data, size_t(len));
    l2cap_command_send(l2cap, L2CAP_COMMAND_REJ, id, p, 2 + len);
}

void l2cap_command_reject_cid(L2capInstance *l2cap, int id, unsigned cid1, unsigned cid2)
{
    uint8_t p[4];
    put16(p, cid1);
    put16(p + 2, cid2);
    l2cap_command_reject(l2cap, id, REJECT_INVALID_CID, p, 4);
}

// Sends a request with no options, which proposes no change to the defaults. Our direction counts
// as not accepted until the answer bearing this identifier arrives.
void l2cap_send_config_request(L2capChannel *ch)
{
    L2capInstance *l2cap = ch->l2cap;
    int id = l2cap->next_id;
    l2cap->next_id = id == 255 ? 1 : id + 1;
    l2cap->last_id = id;
    uint8_t p[4];
    put16(p, ch->remote_cid);
    put16(p + 2, 0);
    ch->config_flags &= ~2;
    ch->config_req_id = id;
    l2cap_command_send(l2cap, L2CAP_CONF_REQ, id, p, 4);
}

void l2cap_bframe_in(L2capChannel *ch, unsigned, const uint8_t *frame, int len)
{
    // Skips the four header bytes, so the receiver gets just the payload.
    ch->params.sdu_in(ch->params.opaque, frame + 4, len);
}

void l2cap_sdu_reset(L2capChannel *ch) { ch->sdu_pos = ch->sdu_len = 0; }

// Receives frames once a retransmission or flow control mode is chosen, checking the FCS and
// joining segments into SDUs. A frame that does not fit the sequence resets the reassembly and is
// itself dropped, even when it is a new start.
void l2cap_iframe_in(L2capChannel *ch, unsigned, const uint8_t *frame, int len)
{
    // len is the frame's length field: the payload, control to FCS.
    if (len < 4 || l2cap_fcs16(frame, 4 + len - 2) != le16(frame + 4 + len - 2)) {
        l2cap_sdu_reset(ch);
        return;
    }
    unsigned control = le16(frame + 4);
    if (control & 1)
        return;   // S-frames: nothing is acknowledged
    // The top two bits of the control field give the segment's place in the SDU.
    int sar = int(control >> 14);
    const uint8_t *data = frame + 6;
    // Takes off two bytes of control and two of FCS.
    int data_len = len - 4;
    bool in_progress = ch->sdu_len != 0;
    switch (sar) {
    case 0:   // unsegmented
        if (in_progress || data_len > ch->mps)
            break;
        ch->params.sdu_in(ch->params.opaque, data, data_len);
        return;
    case 1: {   // start
        // A start segment also carries the two-byte SDU length, so its payload is at least 6
        // bytes. Its data is two bytes shorter than in other frames.
        if (in_progress || len <= 5 || len - 6 > ch->mps)
            break;
        int sdu_len = le16(data);
        data_len = len - 6;
        // A start must leave something for later segments. This also refuses an SDU length of 0,
        // which would look like no reassembly in progress.
        if (data_len >= sdu_len)
            break;
        ch->sdu_len = sdu_len;
        memcpy(ch->sdu, data + 2, size_t(data_len));
        ch->sdu_pos = data_len;
        return;
    }
    case 3:   // continuation
    case 2:   // end
        if (!in_progress || data_len > ch->mps)
            break;
        // A continuation must stop short of the announced length and an end must reach it exactly.
        // A 100-byte SDU may come as 48, 48 and 4: positions 48 and 96 are below 100, and 96 + 4
        // equals it. This also keeps the copy below inside sdu.
        if (sar == 3 ? ch->sdu_pos + data_len >= ch->sdu_len : ch->sdu_pos + data_len != ch->sdu_len)
            break;
        memcpy(ch->sdu + ch->sdu_pos, data, size_t(data_len));
        ch->sdu_pos += data_len;
        if (sar == 2) {
            // Saved because the reset clears sdu_len. The bytes in sdu are untouched by it and are
            // still there for the receiver.
            int n = ch->sdu_len;
            l2cap_sdu_reset(ch);
            ch->params.sdu_in(ch->params.opaque, ch->sdu, n);
        }
        return;
    }
    l2cap_sdu_reset(ch);
}

// For heap-allocated channels only. Callers clear the table slot first, so the close callback runs
// when the channel can no longer be found by its ID. The callback must run before the record is
// released.
void l2cap_channel_free(L2capChannel *ch)
{
    if (ch->params.close)
        ch->params.close(ch->params.opaque);
    mem_free(ch);
}

// Puts a channel in basic mode with the given limits. The receiver's opaque, sdu_in and close are
// left for the caller or the service's new_channel to fill.
void l2cap_channel_setup(L2capInstance *l2cap, L2capChannel *ch, uint16_t remote_cid, int min_mtu, int remote_mtu,
                         int mps)
{
    ch->params.new_sdu = l2cap_bframe_out;
    ch->params.sdu_out = l2cap_bframe_submit;
    ch->params.remote_mtu = remote_mtu;
    ch->frame_in = l2cap_bframe_in;
    ch->mps = mps;
    ch->min_mtu = min_mtu;
    ch->l2cap = l2cap;
    ch->remote_cid = remote_cid;
}

// Opens a channel for a registered PSM and answers with our channel ID and a result code. The
// lowest free ID from 0x40 to 0xff is taken, which allows 192 data channels on a link.
void l2cap_connection_request(L2capInstance *l2cap, int id, unsigned psm, unsigned source_cid)
{
    unsigned result = CR_SUCCESS;
    int cid = CID_FIRST_DYNAMIC;
    while (cid <= CID_MAX && l2cap->channels[cid])
        cid++;
    L2capChannel *ch = nullptr;
    if (cid > CID_MAX) {
        result = CR_NO_MEM;
        cid = 0;
    } else {
        BtL2capPsm *entry = l2cap->device->psms;
        while (entry && entry->psm != int(psm))
            entry = entry->next;
        if (!entry) {
            result = CR_BAD_PSM;
        } else {
            ch = mem_new_zeroed<L2capChannel>();
            // For the HID keyboard's 48 this gives a minimum of 48 and a starting remote MTU of
            // 672, which holds until the peer sends an MTU option.
            int min_mtu = std::max(entry->min_mtu, SIGNALLING_MTU);
            l2cap_channel_setup(l2cap, ch, uint16_t(source_cid), min_mtu, std::max(min_mtu, DEFAULT_MTU), 0x10000);
            // Nonzero means the service refused. The record is then freed without its close
            // callback, so a service must not keep the pointer it refused.
            if (entry->new_channel(l2cap->device, &ch->params)) {
                mem_free(ch);
                ch = nullptr;
                result = CR_NO_MEM;
            } else {
                // Entered in the table only after the service accepted, so no frame can reach a
                // channel without a receiver.
                l2cap->channels[cid] = ch;
            }
        }
    }
    uint8_t p[8];
    put16(p, unsigned(cid));
    put16(p + 2, source_cid);
    put16(p + 4, result);
    put16(p + 6, 0);
    l2cap_command_send(l2cap, L2CAP_CONN_RSP, id, p, 8);
    // Sent after the Connection Response, so that the peer already knows the channel when our
    // request comes. A connection request with identifier 5 is followed by our Configure Request
    // with 6.
    if (ch && !ch->config_req_id && !(ch->config_flags & 2))
        l2cap_send_config_request(ch);
}

// Examines the options of a Configure Request in order on a copy; the first failing one ends
// the examination, corrected in place, and is what a failing answer carries.
unsigned l2cap_channel_configure(L2capChannel *ch, uint8_t *opts, int len, int *fail_pos, int *fail_len)
{
    // Each option is a type byte, a length byte and the value. Options before a failing one have
    // already taken effect on the channel and stay so.
    int pos = 0;
    while (pos < len) {
        *fail_pos = pos;
        *fail_len = 0;
        // A broken header or a wrong length makes the whole request a reject, for which the caller
        // sends no options back.
        if (len - pos < 2)
            return CONF_REJECT;
        uint8_t type = opts[pos];
        int olen = opts[pos + 1];
        // Must come before any value is read, since the length byte is the peer's claim.
        if (pos + 2 + olen > len)
            return CONF_REJECT;
        uint8_t *v = opts + pos + 2;
        *fail_len = 2 + olen;
        unsigned result = CONF_SUCCESS;
        switch (type) {
        case 1:   // MTU
            if (olen != 2)
                return CONF_REJECT;
            // With a minimum of 48, the option 01 02 20 00 asks for 32. It is rewritten to 01 02
            // 30 00 and sent back as unacceptable, proposing 48.
            if (le16(v) < ch->min_mtu) {
                put16(v, unsigned(ch->min_mtu));
                result = CONF_UNACCEPT;
            } else {
                ch->params.remote_mtu = le16(v);
            }
            break;
        case 2:   // flush timeout
            if (olen != 2)
                return CONF_REJECT;
            // A timeout of zero is refused, and 0xffff, which stands for no flushing, is proposed
            // instead.
            if (!le16(v)) {
                put16(v, 0xffff);
                result = CONF_UNACCEPT;
            }
            break;
        case 3: {   // quality of service
            if (olen != 22)
                return CONF_REJECT;
            if (v[1]) {   // not "no traffic": unbounded rates become ours
                if (!memcmp(v + 2, "\xff\xff\xff\xff", 4)) {
                    const uint8_t rate[4] = {0x00, 0x00, 0x10, 0x00};
                    memcpy(v + 2, rate, 4);
                }
                if (!memcmp(v + 6, "\xff\xff\xff\xff", 4)) {
                    const uint8_t bucket[4] = {0xdc, 0xff, 0x00, 0x00};
                    memcpy(v + 6, bucket, 4);
                }
            }
            // Accepts service type 0 or 1 with zero flags. Anything else is answered with type 1,
            // best effort.
            if (v[0] || v[1] > 1) {
                v[0] = 0;
                v[1] = 1;
                result = CONF_UNACCEPT;
            }
            break;
        }
        case 4:   // retransmission and flow control
            if (olen != 9)
                return CONF_REJECT;
            if (v[0] == MODE_BASIC) {
                ch->mode = MODE_BASIC;
                ch->frame_in = l2cap_bframe_in;
            } else if (v[0] == MODE_RETRANS || v[0] == MODE_FLOWCTL) {
                ch->mode = v[0];
                ch->frame_in = l2cap_iframe_in;
                // One value is corrected per request. If both the window and the monitor timeout
                // are out of range, the first answer fixes just the window, and the timeout is
                // caught when the peer asks again.
                if (v[1] < 1 || v[1] > 32) {
                    v[1] = 32;
                    result = CONF_UNACCEPT;
                } else if (!v[2]) {
                    v[2] = 1;
                    result = CONF_UNACCEPT;
                } else if (le16(v + 5) < 30) {
                    put16(v + 5, 100);
                    result = CONF_UNACCEPT;
                } else if (le16(v + 7) < ch->min_mtu) {
                    put16(v + 7, unsigned(ch->min_mtu));
                    result = CONF_UNACCEPT;
                } else {
                    // Stored only after all four checks passed, so a refused option leaves the
                    // previous timeout and segment size in force.
                    ch->monitor_timeout = le16(v + 5);
                    ch->mps = le16(v + 7);
                }
            } else {
                v[0] = MODE_BASIC;
                result = CONF_UNACCEPT;
            }
            break;
        default:
            // The high bit marks an option as a hint, which may be skipped when unknown. Without
            // it the unknown option is returned to the peer whole.
            if (!(type & 0x80))
                return CONF_UNKNOWN;
            break;
        }
        if (result)
            return result;
        pos += 2 + olen;
    }
    return CONF_SUCCESS;
}

L2capChannel *known_channel(L2capInstance *l2cap, unsigned cid)
{
    // The bound keeps a 16-bit ID from the peer inside the 256-entry table. Unused IDs, 0 among
    // them, give null as well.
    return cid > CID_MAX ? nullptr : l2cap->channels[cid];
}

// Needs at least four data bytes, which l2cap_command_one() checks. Answers the peer's Configure
// Request and records whether its side of the configuration is settled.
void l2cap_configure_request(L2capInstance *l2cap, int id, const uint8_t *data, int len)
{
    unsigned cid = le16(data), flags = le16(data + 2);
    L2capChannel *ch = known_channel(l2cap, cid);
    if (!ch) {
        l2cap_command_reject_cid(l2cap, id, cid, 0);
        return;
    }
    // A new request reopens the peer's side, even on a channel that was already configured.
    ch->config_flags &= ~1;
    // A copy, because the examination writes its corrections into the options while the received
    // data is read-only.
    std::vector<uint8_t> opts(data + 4, data + len);
    int fail_pos = 0, fail_len = 0;
    unsigned result = l2cap_channel_configure(ch, opts.data(), len - 4, &fail_pos, &fail_len);
    uint8_t rsp[6 + SIGNALLING_MTU];
    put16(rsp, ch->remote_cid);
    put16(rsp + 2, flags & 1);
    put16(rsp + 4, result);
    int carried = 0;
    if (result == CONF_UNACCEPT || result == CONF_UNKNOWN) {
        // The response header takes 6 bytes and the command header 4, so 38 of the 48-byte
        // signalling MTU are left for the option.
        carried = std::min(fail_len, SIGNALLING_MTU - 4 - 6);
        memcpy(rsp + 6, opts.data() + fail_pos, size_t(carried));
    }
    // last_id is the identifier of the request being answered, since l2cap_command() sets it
    // before dispatching.
    l2cap_command_send(l2cap, L2CAP_CONF_RSP, l2cap->last_id, rsp, 6 + carried);
    // Flag bit 0 says that more options follow in another request, so the peer's side is settled
    // just by the last one.
    if (result == CONF_SUCCESS && !(flags & 1))
        ch->config_flags |= 1;
    if ((ch->config_flags & 1) && !(ch->config_flags & 2) && !ch->config_req_id)
        l2cap_send_config_request(ch);
}

void l2cap_configure_response(L2capInstance *l2cap, int id, const uint8_t *data)
{
    unsigned cid = le16(data), flags = le16(data + 2), result = le16(data + 4);
    L2capChannel *ch = known_channel(l2cap, cid);
    if (!ch) {
        l2cap_command_reject_cid(l2cap, id, cid, 0);
        return;
    }
    // Matches the answer to the one request outstanding. A late or repeated answer must not mark
    // the channel as accepted.
    if (ch->config_req_id != id) {
        fprintf(stderr, "%s: unexpected Configure Response (%02x) packet, ignoring.\n", "l2cap_command", id);
        return;
    }
    // Cleared before the retry, which stores a new identifier.
    ch->config_req_id = 0;
    // A refusal, or an answer with more to come, leads to another request without options; only a
    // final success settles our side.
    if (result || (flags & 1))
        l2cap_send_config_request(ch);
    else
        ch->config_flags |= 2;
}

void l2cap_disconnection_request(L2capInstance *l2cap, int id, unsigned dcid, unsigned scid)
{
    // Keeps the peer from closing the signalling and group channels, which are part of the link
    // record and cannot be freed separately.
    if (dcid < CID_FIRST_DYNAMIC) {
        l2cap_command_reject_cid(l2cap, id, dcid, scid);
        return;
    }
    L2capChannel *ch = known_channel(l2cap, dcid);
    if (ch) {
        // Both IDs must name the same channel; on a mismatch the channel stays open and no answer
        // is sent.
        if (ch->remote_cid != scid) {
            fprintf(stderr, "%s: Ignoring a Disconnection Request with the invalid SCID %04x.\n",
                    "l2cap_channel_close", scid);
            return;
        }
        l2cap->channels[dcid] = nullptr;
        l2cap_channel_free(ch);
    }
    // Reached for a data channel that is not open too, so a repeated request is answered in the
    // same way as the first.
    uint8_t p[4];
    put16(p, dcid);
    put16(p + 2, scid);
    l2cap_command_send(l2cap, L2CAP_DISCONN_RSP, id, p, 4);
}

// The answer's length depends on the type: 6 bytes with the connectionless MTU, 8 with the feature
// mask, and 4 with just the type and a result for anything else.
void l2cap_information_request(L2capInstance *l2cap, int id, unsigned type)
{
    uint8_t p[8];
    put16(p, type);
    int len = 4;
    if (type == 1) {
        put16(p + 2, 0);
        put16(p + 4, GROUP_MTU);
        len = 6;
    } else if (type == 2) {
        put16(p + 2, 0);
        const uint8_t features[4] = {0x03, 0x00, 0x00, 0x00};   // flow control and retransmission
        memcpy(p + 4, features, 4);
        len = 8;
    } else {
        put16(p + 2, 1);   // not supported
    }
    l2cap_command_send(l2cap, L2CAP_INFO_RSP, id, p, len);
}

void l2cap_unexpected(const char *what, int id)
{
    fprintf(stderr, "%s: unexpected %s (%02x) packet, ignoring.\n", "l2cap_command", what, id);
}

// One command; false when its length is not the one its code needs (it is then rejected).
bool l2cap_command_one(L2capInstance *l2cap, uint8_t code, int id, const uint8_t *data, int len)
{
    switch (code) {
    case L2CAP_COMMAND_REJ:
        if (len != 2 && len != 4 && len != 6)
            return false;
        fprintf(stderr, "%s: stray Command Reject (%02x, %04x) packet, ignoring.\n", "l2cap_command", id,
                le16(data));
        return true;
    case L2CAP_CONN_REQ:
        if (len != 4)
            return false;
        l2cap_connection_request(l2cap, id, le16(data), le16(data + 2));
        return true;
    case L2CAP_CONN_RSP:
        if (len != 8)
            return false;
        l2cap_unexpected("Connection Response", id);
        return true;
    case L2CAP_CONF_REQ:
        if (len < 4)
            return false;
        l2cap_configure_request(l2cap, id, data, len);
        return true;
    case L2CAP_CONF_RSP:
        if (len < 6)
            return false;
        l2cap_configure_response(l2cap, id, data);
        return true;
    case L2CAP_DISCONN_REQ:
        if (len != 4)
            return false;
        l2cap_disconnection_request(l2cap, id, le16(data), le16(data + 2));
        return true;
    case L2CAP_DISCONN_RSP:
        if (len != 4)
            return false;
        l2cap_unexpected("Disconnection Response", id);
        return true;
    case L2CAP_ECHO_REQ:
        l2cap_command_send(l2cap, L2CAP_ECHO_RSP, id, data, len);
        return true;
    case L2CAP_ECHO_RSP:
        l2cap_unexpected("Echo Response", id);
        return true;
    case L2CAP_INFO_REQ:
        if (len != 2)
            return false;
        l2cap_information_request(l2cap, id, le16(data));
        return true;
    case L2CAP_INFO_RSP:
        if (len != 4)
            return false;
        l2cap_unexpected("Information Response", id);
        return true;
    default:
        return false;
    }
}

// The signalling channel's receiver. One frame may hold several commands back to back; they are
// handled in order, and fewer than four bytes left at the end are ignored.
void l2cap_command(void *opaque, const uint8_t *data, int len)
{
    auto *l2cap = static_cast<L2capInstance *>(opaque);
    if (len < 4)
        return;
    while (len >= 4) {
        uint8_t code = data[0];
        int id = data[1];
        int clen = le16(data + 2);
        data += 4;
        len -= 4;
        // The command claims more data than the frame holds, so the start of the next one cannot
        // be found and the rest is given up.
        if (clen > len) {
            l2cap_command_reject(l2cap, id, REJECT_NOT_UNDERSTOOD);
            return;
        }
        // Set before dispatching: the configure response echoes last_id, and a request of our own
        // started by this command takes next_id. After 255 comes 1, leaving 0 unused.
        l2cap->last_id = id;
        l2cap->next_id = id == 255 ? 1 : id + 1;
        if (!l2cap_command_one(l2cap, code, id, data, clen))
            l2cap_command_reject(l2cap, id, REJECT_NOT_UNDERSTOOD);
        data += clen;
        len -= clen;
    }
}

void l2cap_group_sdu(void *, const uint8_t *, int) {}

void l2cap_frame_in(L2capInstance *l2cap)
{
    const uint8_t *frame = l2cap->frame_in;
    unsigned cid = le16(frame + 2);
    L2capChannel *ch = known_channel(l2cap, cid);
    if (!ch) {
        fprintf(stderr, "%s: frame addressed to a non-existent L2CAP channel %04x received.\n", "l2cap_frame_in",
                cid);
        return;
    }
    int len = le16(frame);
    // A frame cut at the buffer's end carries what arrived.
    ch->frame_in(ch, cid, frame, std::min(len, l2cap->frame_in_len - 4));
}

// Gathers ACL fragments until the length field is satisfied. A start fragment discards whatever
// was incomplete before it.
void l2cap_on_acl_data(BtLink *link, const uint8_t *data, int start, int len)
{
    L2capInstance *l2cap = &reinterpret_cast<L2capSlaveLink *>(link)->l2cap;
    if (start)
        l2cap->frame_in_len = 0;
    if (len <= 0)
        return;
    if (l2cap->frame_in_len + len > FRAME_IN_MAX) {
        // The buffer counts as full either because it overflowed or because the frame was already
        // delivered, and the fragment is dropped in both cases.
        if (l2cap->frame_in_len >= FRAME_IN_MAX)
            return;
        int room = FRAME_IN_MAX - l2cap->frame_in_len;
        memcpy(l2cap->frame_in + l2cap->frame_in_len, data, size_t(room));
        l2cap->frame_in_len = FRAME_IN_MAX;
        l2cap_frame_in(l2cap);
        return;
    }
    memcpy(l2cap->frame_in + l2cap->frame_in_len, data, size_t(len));
    l2cap->frame_in_len += len;
    // The length field is read only once all four header bytes are in.
    if (l2cap->frame_in_len >= 4 && l2cap->frame_in_len >= 4 + le16(l2cap->frame_in)) {
        l2cap_frame_in(l2cap);
        // Set after the delivery, because l2cap_frame_in() limits the payload by the number of
        // bytes really received.
        l2cap->frame_in_len = FRAME_IN_MAX;   // later fragments until the next start are dropped
    }
}

void l2cap_on_connection_request(BtLink *req)
{
    // The request is not kept: its two device pointers are copied into a record of our own, which
    // lives until l2cap_on_disconnect_slave(). Zeroing leaves every channel slot empty.
    auto *link = mem_new_zeroed<L2capSlaveLink>();
    link->link.slave = req->slave;
    link->link.host = req->host;
    L2capInstance *l2cap = &link->l2cap;
    l2cap->link = &link->link;
    l2cap->device = reinterpret_cast<BtL2capDevice *>(req->slave);
    l2cap->role = 0;
    l2cap->next_id = 1;
    l2cap_channel_setup(l2cap, &l2cap->signalling_ch, CID_SIGNALLING, SIGNALLING_MTU, SIGNALLING_MTU, 0x10000);
    l2cap->signalling_ch.params.opaque = l2cap;
    l2cap->signalling_ch.params.sdu_in = l2cap_command;
    l2cap->channels[CID_SIGNALLING] = &l2cap->signalling_ch;
    l2cap_channel_setup(l2cap, &l2cap->group_ch, 0, SIGNALLING_MTU, GROUP_MTU, 0xfffd);
    l2cap->group_ch.params.opaque = l2cap;
    l2cap->group_ch.params.sdu_in = l2cap_group_sdu;
    l2cap->channels[CID_GROUP] = &l2cap->group_ch;
    // Cleared before the completion call, so the host finds no refusal reason left over when it
    // runs.
    req->host->reject_reason = 0;
    req->host->lmp_connection_complete(&link->link);
}

// The master went away: every data channel is closed, then the link record freed.
void l2cap_on_disconnect_slave(BtLink *link)
{
    L2capInstance *l2cap = &reinterpret_cast<L2capSlaveLink *>(link)->l2cap;
    for (int cid = CID_FIRST_DYNAMIC; cid <= CID_MAX; cid++) {
        if (L2capChannel *ch = l2cap->channels[cid]) {
            // The slot is emptied before the close callback runs, so a channel being closed is no
            // longer reachable through the table.
            l2cap->channels[cid] = nullptr;
            l2cap_channel_free(ch);
        }
    }
    // Frees the L2CAP state with its signalling and group channels, as all of them are embedded in
    // this record. The link must not be used afterwards.
    mem_free(link);
}

// An L2CAP device never pages, so the master-side slots are never called.
void l2cap_on_connection_complete(BtLink *) {}
void l2cap_on_disconnect_master(BtLink *) {}
void l2cap_on_acl_resp(BtLink *, const uint8_t *, int, int) {}

void bt_l2cap_destroy(BtDevice *dev) { bt_l2cap_device_done(reinterpret_cast<BtL2capDevice *>(dev)); }

}  // namespace

// Bitwise CRC-16 with the reflected polynomial 0xa001, starting from 0 and taking the low bit of
// each byte first. An empty input gives 0.
uint16_t l2cap_fcs16(const uint8_t *data, int len)
{
    uint16_t crc = 0;
    for (int i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xa001) : uint16_t(crc >> 1);
    }
    return crc;
}

// The general setup comes first and the L2CAP handlers are stored over it. A device built on this
// one, such as the keyboard, must set its own destroy handler afterwards. The PSM list is not
// touched, so services stay registered when a device is set up again.
void bt_l2cap_device_setup(BtL2capDevice *dev, BtScatternet *net)
{
    bt_device_setup(&dev->device, net);
    dev->device.lmp_connection_request = l2cap_on_connection_request;
    dev->device.lmp_connection_complete = l2cap_on_connection_complete;
    dev->device.lmp_disconnect_master = l2cap_on_disconnect_master;
    dev->device.lmp_disconnect_slave = l2cap_on_disconnect_slave;
    dev->device.lmp_acl_data = l2cap_on_acl_data;
    dev->device.lmp_acl_resp = l2cap_on_acl_resp;
    dev->device.handle_destroy = bt_l2cap_destroy;
}

void bt_l2cap_device_done(BtL2capDevice *dev) { bt_device_done(&dev->device); }

// Adds a service that connection requests can reach. Registering the same PSM twice ends the
// process. min_mtu is the smallest MTU the service accepts from a peer, raised to 48 when a
// channel is opened.
void bt_l2cap_psm_register(BtL2capDevice *dev, int psm, int min_mtu, BtL2capNewChannel new_channel)
{
    for (BtL2capPsm *p = dev->psms; p; p = p->next) {
        if (p->psm == psm) {
            fprintf(stderr, "%s: PSM %04x already registered for device `%s'.\n", "bt_l2cap_psm_register", psm,
                    dev->device.lmp_name ? dev->device.lmp_name : "(null)");
            exit(-1);
        }
    }
    auto *entry = mem_new_zeroed<BtL2capPsm>();
    entry->psm = psm;
    entry->min_mtu = min_mtu;
    entry->new_channel = new_channel;
    entry->next = dev->psms;
    dev->psms = entry;
}
