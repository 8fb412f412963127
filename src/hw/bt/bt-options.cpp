// The -bt option: the HCI table it fills (eight controllers, then the null one), the
// scatternets by number, the host and VHCI bridges it attaches and the devices it defers until
// the USB bus exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cutils.h"
#include "hw/bt/bt.h"

namespace {

constexpr int MAX_BT_HCIS = 8;   // HCIs that -bt hci may create

BtScatternet *scatternets;   // creation order
BtHciInterface *hci_table[MAX_BT_HCIS];
int hci_count, hci_handed_out;
// The -bt device: keyboards, created once the USB devices exist (they need a USB bus).
std::vector<BtScatternet *> deferred_keyboards;

int null_hci_bdaddr_set(BtHciInterface *, const uint8_t *) { return -95; }
void null_hci_send(BtHciInterface *, const uint8_t *, int) {}
BtHciInterface null_hci = {null_hci_bdaddr_set, null_hci_send, null_hci_send, null_hci_send, nullptr, nullptr, nullptr};

// A number in any base that must end the text; false when characters follow it.
bool parse_vlan(const char *text, int *vlan)
{
    char *end;
    *vlan = (int)strtol(text, &end, 0);
    return *end == 0;
}

} // namespace

BtScatternet *bt_scatternet_find(int id)
{
    BtScatternet **p = &scatternets;
    for (; *p; p = &(*p)->next)
        if ((*p)->vlan_id == id)
            return *p;
    auto *net = mem_new_zeroed<BtScatternet>();
    net->vlan_id = id;
    *p = net;
    return net;
}

BtHciInterface *bt_next_hci()
{
    if (hci_handed_out < hci_count)
        return hci_table[hci_handed_out++];
    return &null_hci;
}

BtHciInterface *bt_hci_from_spec(const char *str)
{
    const char *rest;
    if (!strcmp(str, "null"))
        return &null_hci;
    if (!strcmp(str, "host") || str_skip_prefix(str, "host:", &rest))
        return bt_host_hci_open(!strcmp(str, "host") ? "hci0" : rest);
    if (str_skip_prefix(str, "hci", &rest)) {
        const char *num;
        int vlan = 0;
        if (!*rest || (str_skip_prefix(rest, ",vlan=", &num) && parse_vlan(num, &vlan)))
            return bt_hci_create(bt_scatternet_find(vlan));
    }
    fprintf(stderr, "orva: Unknown bluetooth HCI `%s'.\n", str);
    return nullptr;
}

static int bt_hci_parse(const char *str)
{
    if (hci_count == MAX_BT_HCIS) {
        fprintf(stderr, "orva: Too many bluetooth HCIs (max %i).\n", MAX_BT_HCIS);
        return -1;
    }
    BtHciInterface *hci = bt_hci_from_spec(str);
    if (!hci)
        return -1;
    uint8_t bdaddr[6] = {0x52, 0x54, 0x00, 0x12, 0x34, (uint8_t)(0x56 + hci_count)};
    hci->bdaddr_set(hci, bdaddr);
    hci_table[hci_count++] = hci;
    return 0;
}

static int bt_vhci_add(int vlan_id)
{
    BtScatternet *net = bt_scatternet_find(vlan_id);
    if (!net->slaves)
        fprintf(stderr, "orva: warning: adding a VHCI to an empty scatternet %i\n", vlan_id);
    bt_vhci_attach(bt_hci_create(net));
    return 0;
}

static int bt_device_add(const char *opt)
{
    char devname[10];
    const char *vlan_text = strstr(opt, ",vlan=");
    size_t len = vlan_text ? (size_t)(vlan_text - opt) : strlen(opt);
    str_copy_bounded(devname, sizeof devname, std::string(opt, len).c_str());
    int vlan_id = 0;
    if (vlan_text && !parse_vlan(vlan_text + 6, &vlan_id)) {
        fprintf(stderr, "orva: unrecognised bluetooth vlan Id\n");
        return -1;
    }
    BtScatternet *net = bt_scatternet_find(vlan_id);
    if (!net->slaves)
        fprintf(stderr, "orva: warning: adding a slave device to an empty scatternet %i\n", vlan_id);
    if (!strcmp(devname, "keyboard")) {
        deferred_keyboards.push_back(net);
        return 0;
    }
    fprintf(stderr, "orva: unsupported bluetooth device `%s'\n", devname);
    return -1;
}

void bt_devices_create()
{
    for (BtScatternet *net : deferred_keyboards)
        bt_keyboard_create(net);
    deferred_keyboards.clear();
}

int bt_option_parse(const char *str)
{
    const char *rest;
    if (str_skip_prefix(str, "hci", &rest) && (!*rest || *rest == ',')) {
        const char *spec = str;
        if (*rest == ',' && !str_skip_prefix(rest, ",vlan=", nullptr))
            spec = rest + 1;
        return bt_hci_parse(spec) != 0;
    }
    if (str_skip_prefix(str, "vhci", &rest)) {
        if (!*rest)
            return bt_vhci_add(0) != 0;
        const char *num;
        if (str_skip_prefix(rest, ",vlan=", &num)) {
            int vlan;
            if (!parse_vlan(num, &vlan)) {
                fprintf(stderr, "orva: bad scatternet '%s'\n", num);
                return 1;
            }
            return bt_vhci_add(vlan) != 0;
        }
        if (*rest == ',') {
            fprintf(stderr, "orva: bad parameter '%s'\n", rest + 1);
            return 1;
        }
    } else if (str_skip_prefix(str, "device:", &rest)) {
        return bt_device_add(rest) != 0;
    }
    fprintf(stderr, "orva: bad bluetooth parameter '%s'\n", str);
    return 1;
}
