// The SDP server of emulated L2CAP devices on PSM 1: the three service records (the server
// itself, the HID keyboard and PnP information), their encoding into data elements once per
// connection, and the service search, service attribute and service search attribute requests
// with continuation.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cutils.h"
#include "hw/bt/bt.h"

namespace {

// ---- record definitions ----

enum : uint8_t {
    SDP_UINT = 0x08,
    SDP_UUID = 0x18,
    SDP_TEXT = 0x20,
    SDP_BOOL = 0x28,
    SDP_SEQ = 0x30,
    SDP_ALT = 0x38,
    SDP_URL = 0x40,
};

struct SdpDef {
    uint8_t desc;   // type << 3 | size index
    uint32_t value;
    std::string text;
    std::vector<SdpDef> children;
};

SdpDef u8(uint32_t v) { return {SDP_UINT | 0, v, {}, {}}; }
SdpDef u16(uint32_t v) { return {SDP_UINT | 1, v, {}, {}}; }
SdpDef u32(uint32_t v) { return {SDP_UINT | 2, v, {}, {}}; }
SdpDef boolean(uint32_t v) { return {SDP_BOOL | 0, v, {}, {}}; }
SdpDef uuid(uint32_t v) { return {SDP_UUID | 4, v, {}, {}}; }
SdpDef text(const std::string &s) { return {SDP_TEXT | 5, 0, s, {}}; }
SdpDef url(const std::string &s) { return {SDP_URL | 5, 0, s, {}}; }
SdpDef seq(std::vector<SdpDef> children) { return {SDP_SEQ | 5, 0, {}, std::move(children)}; }

struct SdpAttrDef {
    uint16_t id;
    SdpDef value;
};

constexpr uint8_t bt_hid_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};
static_assert(sizeof(bt_hid_report_descriptor) == 63);

constexpr const char *SDP_DOC_URL = "http://localhost/orva/bluetooth";
constexpr const char *SDP_PROVIDER = "ORVA 0.12.5";

// Attributes every record has, for its service class, protocol (L2CAP PSM) and profile.
std::vector<SdpAttrDef> sdp_common(uint32_t service, uint32_t psm)
{
    return {
        {0x0000, u32(0)},   // the record handle: replaced by the record's index
        {0x0001, seq({uuid(service)})},
        {0x0002, u32(1)},
        {0x0004, seq({seq({uuid(0x0100), u16(psm)}), seq({uuid(psm)})})},
        {0x0005, seq({uuid(0x1002)})},
        {0x0006, seq({u16(0x656e), u16(0x006a), u16(0x0100)})},
        {0x0009, seq({seq({uuid(service), u16(0x0100)})})},
        {0x000a, url(SDP_DOC_URL)},
    };
}

const std::vector<std::vector<SdpAttrDef>> &sdp_service_records()
{
    static const std::vector<std::vector<SdpAttrDef>> records = [] {
        std::vector<SdpAttrDef> server = sdp_common(0x1000, 0x0001);
        server.push_back({0x0102, text(SDP_PROVIDER)});
        server.push_back({0x0200, seq({u16(0x0100)})});
        server.push_back({0x0201, u32(1)});

        std::vector<SdpAttrDef> hid = sdp_common(0x1124, 0x0011);
        std::string report(reinterpret_cast<const char *>(bt_hid_report_descriptor), sizeof bt_hid_report_descriptor);
        for (SdpAttrDef a : std::vector<SdpAttrDef>{
                 {0x0100, text("ORVA Bluetooth HID")},
                 {0x0101, text("ORVA Keyboard/Mouse")},
                 {0x0102, text(SDP_PROVIDER)},
                 {0x0200, u16(0x0091)},
                 {0x0201, u16(0x0111)},
                 {0x0202, u8(0x40)},
                 {0x0203, u8(0x15)},
                 {0x0204, boolean(1)},
                 {0x0205, boolean(0)},
                 {0x0206, seq({seq({u8(0x22), text(report)})})},
                 {0x0207, seq({seq({u16(0x0409), u16(0x0100)})})},
                 {0x0208, boolean(0)},
                 {0x0209, boolean(1)},
                 {0x020a, boolean(1)},
                 {0x020e, boolean(1)},
                 {0x020c, u16(0x0c80)},
                 {0x020d, boolean(1)},
                 {0x020b, u16(0x0100)},
             })
            hid.push_back(a);

        std::vector<SdpAttrDef> pnp = sdp_common(0x1200, 0x0001);
        pnp.push_back({0x0102, text(SDP_PROVIDER)});
        pnp.push_back({0x0200, u16(0x0100)});
        pnp.push_back({0x0203, u16(0x0100)});
        pnp.push_back({0x0204, boolean(1)});
        return std::vector<std::vector<SdpAttrDef>>{server, hid, pnp};
    }();
    return records;
}

// The 12 bytes after the 32-bit value in the Bluetooth base UUID.
constexpr uint8_t sdp_base_uuid[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

void put_be(std::vector<uint8_t> &out, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(uint8_t(v >> (8 * i)));
}

void sdp_encode(const SdpDef &def, std::vector<uint8_t> &out, std::vector<uint32_t> &uuids)
{
    uint8_t type = def.desc & 0xf8;
    switch (type) {
    case SDP_UINT:
    case SDP_BOOL: {
        out.push_back(def.desc);
        int size = def.desc & 7;
        if (size <= 2)
            put_be(out, def.value, 1 << size);
        break;
    }
    case SDP_UUID:
        out.push_back(def.desc);
        put_be(out, def.value, 4);
        out.insert(out.end(), sdp_base_uuid, sdp_base_uuid + 12);
        uuids.push_back(def.value);
        break;
    case SDP_TEXT:
    case SDP_URL:
        out.push_back(type | 5);
        out.push_back(uint8_t(def.text.size()));
        out.insert(out.end(), def.text.begin(), def.text.end());
        break;
    default: {   // sequence, alternative
        std::vector<uint8_t> body;
        for (const SdpDef &child : def.children)
            sdp_encode(child, body, uuids);
        if (body.size() >= 254)
            exit(-1);   // the records are fixed: this cannot happen with them
        out.push_back(type | 5);
        out.push_back(uint8_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        break;
    }
    }
}

// ---- per-connection server ----

struct SdpAttribute {
    int match;
    uint16_t id;
    std::vector<uint8_t> bytes;   // the ID as an unsigned 16-bit element, then the value
};

struct SdpRecord {
    int match;
    std::vector<SdpAttribute> attributes;   // ascending IDs
    std::vector<uint32_t> uuids;             // ascending
};

struct SdpServer {
    BtL2capChannelParams *channel;
    std::vector<SdpRecord> records;
};

enum : uint8_t {
    SDP_ERROR_RSP = 0x01,
    SDP_SVC_SEARCH_REQ = 0x02,
    SDP_SVC_SEARCH_RSP = 0x03,
    SDP_SVC_ATTR_REQ = 0x04,
    SDP_SVC_ATTR_RSP = 0x05,
    SDP_SVC_SEARCH_ATTR_REQ = 0x06,
    SDP_SVC_SEARCH_ATTR_RSP = 0x07,
};
enum : int { SDP_INVALID_RECORD_HANDLE = 0x0002, SDP_INVALID_SYNTAX = 0x0003, SDP_INVALID_PDU_SIZE = 0x0004 };
constexpr int SDP_MAX_BYTES = 86;
constexpr int SDP_RSP_OVERHEAD = 5 + 2 + 5;   // PDU header, byte count, longest continuation state

void sdp_build_database(SdpServer *sdp)
{
    const auto &defs = sdp_service_records();
    for (size_t i = 0; i < defs.size(); i++) {
        SdpRecord rec{};
        for (const SdpAttrDef &a : defs[i]) {
            SdpAttribute attr{0, a.id, {}};
            attr.bytes.push_back(SDP_UINT | 1);
            put_be(attr.bytes, a.id, 2);
            SdpDef value = a.value;
            if (a.id == 0x0000)
                value.value = uint32_t(i);
            sdp_encode(value, attr.bytes, rec.uuids);
            rec.attributes.push_back(std::move(attr));
        }
        std::stable_sort(rec.attributes.begin(), rec.attributes.end(),
                         [](const SdpAttribute &x, const SdpAttribute &y) { return x.id < y.id; });
        std::sort(rec.uuids.begin(), rec.uuids.end());
        sdp->records.push_back(std::move(rec));
    }
}

uint32_t get_be(const uint8_t *p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}

// A data element's header: its type, header length and data length; false when the bytes left
// do not hold it.
bool sdp_element(const uint8_t *p, int left, int *type, int *hlen, int *dlen)
{
    if (left < 1)
        return false;
    *type = p[0] >> 3;
    int size = p[0] & 7;
    if (size < 5) {
        *hlen = 1;
        *dlen = 1 << size;
    } else {
        int n = 1 << (size - 5);
        if (left < 1 + n)
            return false;
        *hlen = 1 + n;
        *dlen = int(get_be(p + 1, n));
    }
    return *dlen >= 0 && *hlen + *dlen <= left;
}

// Calls item on the one element at p or on each element of a sequence there; returns the bytes
// taken, or -1 on a syntax error.
template <typename Item>
int sdp_list(const uint8_t *p, int left, Item item)
{
    int type, hlen, dlen;
    if (!sdp_element(p, left, &type, &hlen, &dlen))
        return -1;
    if (type != SDP_SEQ >> 3)
        return item(p, left);
    if (dlen < 3)
        return -1;
    const uint8_t *q = p + hlen;
    int rest = dlen;
    while (rest > 0) {
        int n = item(q, rest);
        if (n < 0)
            return -1;
        q += n;
        rest -= n;
    }
    return hlen + dlen;
}

int sdp_parse_pattern(SdpServer *sdp, const uint8_t *p, int left)
{
    for (SdpRecord &rec : sdp->records)
        rec.match = 0;
    return sdp_list(p, left, [sdp](const uint8_t *q, int rest) {
        int type, hlen, dlen;
        if (!sdp_element(q, rest, &type, &hlen, &dlen) || type != SDP_UUID >> 3)
            return -1;
        const uint8_t *v = q + hlen;
        bool sixteen_bit;
        switch (dlen) {
        case 2:
            sixteen_bit = true;
            v -= 2;   // read as the low half below
            break;
        case 4:
            sixteen_bit = !v[0] && !v[1];
            break;
        case 16:
            sixteen_bit = !v[0] && !v[1] && !memcmp(v + 4, sdp_base_uuid, 12);
            break;
        default:
            return -1;
        }
        if (sixteen_bit) {
            uint32_t uuid = get_be(v + 2, 2);
            for (SdpRecord &rec : sdp->records)
                if (std::binary_search(rec.uuids.begin(), rec.uuids.end(), uuid))
                    rec.match = 1;
        }
        return hlen + dlen;
    });
}

// Marks the attributes of the records for which use(record) holds whose IDs are listed.
template <typename Use>
int sdp_parse_attributes(SdpServer *sdp, const uint8_t *p, int left, Use use)
{
    for (SdpRecord &rec : sdp->records)
        for (SdpAttribute &a : rec.attributes)
            a.match = 0;
    return sdp_list(p, left, [sdp, use](const uint8_t *q, int rest) {
        int type, hlen, dlen;
        if (!sdp_element(q, rest, &type, &hlen, &dlen))
            return -1;
        uint32_t first, last;
        if (q[0] == (SDP_UINT | 1)) {
            first = last = get_be(q + 1, 2);
        } else if (q[0] == (SDP_UINT | 2)) {
            first = get_be(q + 1, 2);
            last = get_be(q + 3, 2);
        } else {
            return -1;
        }
        for (SdpRecord &rec : sdp->records)
            if (use(rec))
                for (SdpAttribute &a : rec.attributes)
                    if (a.id >= first && a.id <= last)
                        a.match = 1;
        return hlen + dlen;
    });
}

// The continuation state ending a request: the offset it carries (0 for none), or -1.
int64_t sdp_continuation(const uint8_t *p, int left)
{
    if (left < 1)
        return -1;
    if (p[0] == 0)
        return left == 1 ? 0 : -1;
    if (left != 5)
        return -1;
    uint32_t offset;
    memcpy(&offset, p + 1, 4);
    return offset;
}

void sdp_send(SdpServer *sdp, uint8_t pdu, unsigned tid, const std::vector<uint8_t> &params)
{
    BtL2capChannelParams *ch = sdp->channel;
    uint8_t *out = ch->new_sdu(ch, int(5 + params.size()));
    out[0] = pdu;
    out[1] = uint8_t(tid >> 8);
    out[2] = uint8_t(tid);
    out[3] = uint8_t(params.size() >> 8);
    out[4] = uint8_t(params.size());
    memcpy(out + 5, params.data(), params.size());
    ch->sdu_out(ch);
}

void sdp_error(SdpServer *sdp, unsigned tid, int code)
{
    std::vector<uint8_t> p;
    put_be(p, uint32_t(code), 2);
    sdp_send(sdp, SDP_ERROR_RSP, tid, p);
}

// The complete answer, one sequence of the matched attributes (search attribute: a sequence
// per record with any), and the end of every piece in it.
struct SdpAnswer {
    std::vector<uint8_t> bytes;
    std::vector<int> piece_ends;
};

void sdp_append_header(SdpAnswer &ans, size_t at, size_t body)
{
    ans.bytes[at] = 0x36;
    ans.bytes[at + 1] = uint8_t(body >> 8);
    ans.bytes[at + 2] = uint8_t(body);
}

// Appends the record's matched attributes as pieces; returns how many there were.
int sdp_append_attributes(SdpAnswer &ans, const SdpRecord &rec)
{
    int n = 0;
    for (const SdpAttribute &a : rec.attributes) {
        if (!a.match)
            continue;
        ans.bytes.insert(ans.bytes.end(), a.bytes.begin(), a.bytes.end());
        ans.piece_ends.push_back(int(ans.bytes.size()));
        n++;
    }
    return n;
}

// Answers with the part of the complete answer from offset, at most max bytes cut at piece
// ends, and the continuation state for the rest; an error code for an offset past the answer.
int sdp_send_chunk(SdpServer *sdp, uint8_t pdu, unsigned tid, const SdpAnswer &ans, bool any, int64_t offset,
                   int max)
{
    int total = any ? int(ans.bytes.size()) : 0;
    if (offset > total)
        return SDP_INVALID_SYNTAX;
    int o = int(offset), count = 0;
    if (any) {
        for (int end : ans.piece_ends)
            if (end > o && end <= o + max)
                count = end - o;
        if (!count)   // a piece longer than the maximum goes out in parts of it
            count = std::min(max, total - o);
    }
    std::vector<uint8_t> p;
    put_be(p, uint32_t(count), 2);
    p.insert(p.end(), ans.bytes.begin() + o, ans.bytes.begin() + o + count);
    if (o + count < total) {
        p.push_back(4);
        uint8_t state[4];
        uint32_t next = uint32_t(o + count);
        memcpy(state, &next, 4);
        p.insert(p.end(), state, state + 4);
    } else {
        p.push_back(0);
    }
    sdp_send(sdp, pdu, tid, p);
    return 0;
}

// The maximum attribute byte count of a request, capped so the answer fits the channel's MTU;
// 0 when it is too small to be valid.
int sdp_max_bytes(SdpServer *sdp, const uint8_t *p)
{
    int asked = int(get_be(p, 2));
    if (asked <= 6)
        return 0;
    return std::min({asked, SDP_MAX_BYTES, sdp->channel->remote_mtu - SDP_RSP_OVERHEAD});
}

// Each request answers, or returns the error code to answer with.
int sdp_service_search(SdpServer *sdp, unsigned tid, const uint8_t *p, int len)
{
    int n = sdp_parse_pattern(sdp, p, len);
    if (n < 0 || len - n < 2)
        return SDP_INVALID_SYNTAX;
    unsigned max = get_be(p + n, 2);
    int64_t offset = sdp_continuation(p + n + 2, len - n - 2);
    std::vector<uint32_t> handles;
    for (size_t i = 0; i < sdp->records.size(); i++)
        if (sdp->records[i].match && handles.size() < max)
            handles.push_back(uint32_t(i));
    if (offset < 0 || offset > int64_t(handles.size()))
        return SDP_INVALID_SYNTAX;
    std::vector<uint8_t> out;
    put_be(out, uint32_t(handles.size()), 2);
    put_be(out, uint32_t(handles.size() - size_t(offset)), 2);
    for (size_t i = size_t(offset); i < handles.size(); i++)
        put_be(out, handles[i], 4);
    out.push_back(0);   // every handle fits in one answer
    sdp_send(sdp, SDP_SVC_SEARCH_RSP, tid, out);
    return 0;
}

int sdp_attribute_request(SdpServer *sdp, unsigned tid, const uint8_t *p, int len)
{
    if (len < 7)
        return SDP_INVALID_SYNTAX;
    uint32_t handle = get_be(p, 4);
    if (handle >= sdp->records.size())
        return SDP_INVALID_RECORD_HANDLE;
    int max = sdp_max_bytes(sdp, p + 4);
    if (!max)
        return SDP_INVALID_SYNTAX;
    SdpRecord *target = &sdp->records[handle];
    int n = sdp_parse_attributes(sdp, p + 6, len - 6, [target](const SdpRecord &rec) { return &rec == target; });
    int64_t offset = n < 0 ? -1 : sdp_continuation(p + 6 + n, len - 6 - n);
    if (offset < 0)
        return SDP_INVALID_SYNTAX;
    SdpAnswer ans;
    ans.bytes.resize(3);
    ans.piece_ends.push_back(3);
    bool any = sdp_append_attributes(ans, *target) > 0;
    sdp_append_header(ans, 0, ans.bytes.size() - 3);
    return sdp_send_chunk(sdp, SDP_SVC_ATTR_RSP, tid, ans, any, offset, max);
}

int sdp_search_attribute_request(SdpServer *sdp, unsigned tid, const uint8_t *p, int len)
{
    int n = sdp_parse_pattern(sdp, p, len);
    if (n < 0 || len - n < 2)
        return SDP_INVALID_SYNTAX;
    int max = sdp_max_bytes(sdp, p + n);
    if (!max)
        return SDP_INVALID_SYNTAX;
    p += n + 2;
    len -= n + 2;
    n = sdp_parse_attributes(sdp, p, len, [](const SdpRecord &rec) { return rec.match != 0; });
    int64_t offset = n < 0 ? -1 : sdp_continuation(p + n, len - n);
    if (offset < 0)
        return SDP_INVALID_SYNTAX;
    SdpAnswer ans;
    ans.bytes.resize(3);
    ans.piece_ends.push_back(3);
    bool any = false;
    for (const SdpRecord &rec : sdp->records) {
        if (!rec.match)
            continue;
        size_t at = ans.bytes.size();
        ans.bytes.resize(at + 3);
        ans.piece_ends.push_back(int(at + 3));
        if (!sdp_append_attributes(ans, rec)) {   // a record without matched attributes is left out
            ans.bytes.resize(at);
            ans.piece_ends.pop_back();
            continue;
        }
        any = true;
        sdp_append_header(ans, at, ans.bytes.size() - at - 3);
    }
    sdp_append_header(ans, 0, ans.bytes.size() - 3);
    return sdp_send_chunk(sdp, SDP_SVC_SEARCH_ATTR_RSP, tid, ans, any, offset, max);
}

void bt_l2cap_sdp_sdu_in(void *opaque, const uint8_t *data, int len)
{
    auto *sdp = static_cast<SdpServer *>(opaque);
    if (len < 5) {
        fprintf(stderr, "%s: short SDP PDU (%iB).\n", "bt_l2cap_sdp_sdu_in", len);
        return;
    }
    uint8_t pdu = data[0];
    unsigned tid = get_be(data + 1, 2);
    int plen = int(get_be(data + 3, 2));
    if (plen != len - 5) {
        fprintf(stderr, "%s: wrong SDP PDU length (%iB != %iB).\n", "bt_l2cap_sdp_sdu_in", plen, len - 5);
        sdp_error(sdp, tid, SDP_INVALID_PDU_SIZE);
        return;
    }
    int err;
    switch (pdu) {
    case SDP_SVC_SEARCH_REQ:
        err = sdp_service_search(sdp, tid, data + 5, plen);
        break;
    case SDP_SVC_ATTR_REQ:
        err = sdp_attribute_request(sdp, tid, data + 5, plen);
        break;
    case SDP_SVC_SEARCH_ATTR_REQ:
        err = sdp_search_attribute_request(sdp, tid, data + 5, plen);
        break;
    default:
        fprintf(stderr, "%s: unexpected SDP PDU ID %02x.\n", "bt_l2cap_sdp_sdu_in", pdu);
        err = SDP_INVALID_SYNTAX;
        break;
    }
    if (err)
        sdp_error(sdp, tid, err);
}

void sdp_close(void *opaque) { delete static_cast<SdpServer *>(opaque); }

int sdp_new_channel(BtL2capDevice *, BtL2capChannelParams *params)
{
    auto *sdp = new SdpServer{params, {}};
    sdp_build_database(sdp);
    params->opaque = sdp;
    params->sdu_in = bt_l2cap_sdp_sdu_in;
    params->close = sdp_close;
    return 0;
}

}  // namespace

void bt_l2cap_sdp_init(BtL2capDevice *dev) { bt_l2cap_psm_register(dev, 1, 96, sdp_new_channel); }
