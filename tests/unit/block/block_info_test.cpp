// The monitor's block device listings: the value-object lists and the printed lines.
#include "block_test_util.h"

#include <cstring>
#include <string>

#include "chardev/chardev.h"
#include "core/iov.h"
#include "json/odict.h"
#include "json/olist.h"
#include "json/oobject.h"
#include "monitor/monitor.h"

using namespace blocktest;

namespace {

int capture_write(CharDevice *chr, const uint8_t *buf, int len)
{
    static_cast<std::string *>(chr->opaque)->append(reinterpret_cast<const char *>(buf), size_t(len));
    return len;
}

TEST(BlockInfo, ListingsOfMediaAndStatistics)
{
    init_block_layer();
    ScratchDir dir;
    std::string path = dir.file("my disk\t\"1\".img");
    write_file(path, std::vector<uint8_t>(8 * 512, 0));

    BlockDeviceState *cd = bdrv_new("ide1-cd0");
    bdrv_set_type_hint(cd, BDRV_KIND_CDROM);
    BlockDeviceState *hd = bdrv_new("ide0-hd0");
    ASSERT_EQ(bdrv_open(hd, path.c_str(), 0), 0);
    uint8_t buf[512] = {};
    struct iovec iov = {buf, 512};
    IOVector q;
    orva_iovec_wrap_array(&q, &iov, 1);
    ASSERT_NE(bdrv_aio_readv(hd, 1, &q, 1, [](void *, int) {}, nullptr), nullptr);
    aio_drain_all();

    std::string out;
    CharDevice *chr = chardev_new();
    chr->chr_write = capture_write;
    chr->opaque = &out;
    Monitor mon = {};
    mon.chardev = chr;

    OObject *data = nullptr;
    bdrv_info(&mon, &data);
    ASSERT_NE(data, nullptr);
    OList *list = oobject_as_olist(data);
    ODict *first = nullptr;
    olist_foreach(list, [](OObject *o, void *p) {
        ODict *d = oobject_as_odict(o);
        if (!strcmp(odict_get_string(d, "device"), "ide1-cd0"))
            *static_cast<ODict **>(p) = d;
    }, &first);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(odict_get_string(first, "type"), "cdrom");
    EXPECT_EQ(odict_get_boolean(first, "removable"), 1);
    EXPECT_FALSE(odict_has_key(first, "inserted"));

    bdrv_info_print(&mon, data);
    EXPECT_NE(out.find("ide1-cd0: type=cdrom removable=1 locked=0 [not inserted]\r\n"), std::string::npos) << out;
    std::string escaped = dir.path() + "/my\\ disk\\t\\\"1\\\".img";
    EXPECT_NE(out.find("ide0-hd0: type=hd removable=0 file=" + escaped + " ro=0 drv=raw encrypted=0\r\n"),
              std::string::npos)
        << out;
    oobject_decref(data);

    out.clear();
    bdrv_info_stats(&mon, &data);
    bdrv_stats_print(&mon, data);
    EXPECT_NE(out.find("ide0-hd0: rd_bytes=512 wr_bytes=0 rd_operations=1 wr_operations=0\r\n"), std::string::npos)
        << out;
    oobject_decref(data);

    bdrv_delete(cd);
    bdrv_delete(hd);
    chr->opaque = nullptr;
}

} // namespace
