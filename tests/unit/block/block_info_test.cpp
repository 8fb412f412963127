// The monitor's block device listings: the value-object lists and the printed lines.
#include <cstring>
#include <string>

#include "chardev/chardev.h"
#include "core/iov.h"
#include "image_fixture.h"
#include "json/json-emitter.h"
#include "json/odict.h"
#include "json/olist.h"
#include "json/oobject.h"
#include "monitor/monitor-io.h"

using namespace blocktest;

namespace {

// Appends by length, as buf need not end in a zero byte, and returns len to report that everything
// was taken.
int capture_write(CharDevice *chr, const uint8_t *buf, int len)
{
    static_cast<std::string *>(chr->opaque)->append(reinterpret_cast<const char *>(buf), size_t(len));
    return len;
}

// A monitor whose output is kept in out.
struct CapturingMonitor {
    std::string out;
    // The device keeps the address of out in its opaque pointer, so a CapturingMonitor must stay
    // where it was built: a copy's device would still write to the first one's string.
    CharDevice *chr = chardev_new();
    Monitor mon = {};
    CapturingMonitor()
    {
        chr->chr_write = capture_write;
        chr->opaque = &out;
        mon.chardev = chr;
    }
    // The device is not freed here, so its pointer to out is cleared before out goes away.
    ~CapturingMonitor() { chr->opaque = nullptr; }
};

TEST(BlockInfo, ListingsOfMediaAndStatistics)
{
    init_block_layer();
    ScratchDir dir;
    // The space, the tab and the quotes are there for the printed line, which must escape each of
    // them.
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
    // The statistics below must show exactly this request, 512 bytes in one operation, so whatever
    // opening the image read is not to be counted.
    ASSERT_NE(bdrv_aio_readv(hd, 1, &q, 1, [](void *, int) {}, nullptr), nullptr);
    aio_drain_all();

    CapturingMonitor capture;
    Monitor &mon = capture.mon;
    std::string &out = capture.out;
    OObject *data = nullptr;
    bdrv_info(&mon, &data);
    ASSERT_NE(data, nullptr);
    OList *list = oobject_as_olist(data);
    ODict *first = nullptr;
    // The callback is a plain function pointer, so the lambda captures nothing and hands its find
    // back through the opaque argument.
    olist_foreach(list, [](OObject *o, void *p) {
        ODict *d = oobject_as_odict(o);
        if (!strcmp(odict_get_string(d, "device"), "ide1-cd0"))
            *static_cast<ODict **>(p) = d;
    }, &first);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(odict_get_string(first, "type"), "cdrom");
    EXPECT_EQ(odict_get_boolean(first, "removable"), 1);
    // A drive without a medium has no "inserted" entry at all, and the printed line then ends in
    // "[not inserted]".
    EXPECT_FALSE(odict_has_key(first, "inserted"));

    bdrv_info_print(&mon, data);
    EXPECT_NE(out.find("ide1-cd0: type=cdrom removable=1 locked=0 [not inserted]\r\n"), std::string::npos) << out;
    // In the output the space becomes backslash-space, the tab backslash-t and each quote
    // backslash-quote. The directory part is compared as it stands.
    std::string escaped = dir.path() + "/my\\ disk\\t\\\"1\\\".img";
    EXPECT_NE(out.find("ide0-hd0: type=hd removable=0 file=" + escaped + " ro=0 drv=raw encrypted=0\r\n"),
              std::string::npos)
        << out;
    // The caller owns the listing and releases it before data is used again for the statistics.
    oobject_decref(data);

    // Emptied so that the search below can match only the statistics output.
    out.clear();
    bdrv_info_stats(&mon, &data);
    bdrv_stats_print(&mon, data);
    EXPECT_NE(out.find("ide0-hd0: rd_bytes=512 wr_bytes=0 rd_operations=1 wr_operations=0\r\n"), std::string::npos)
        << out;
    oobject_decref(data);

    bdrv_delete(cd);
    bdrv_delete(hd);
}

// A backing file's name is the image's to choose: its control characters reach neither the
// terminal (written as \xHH) nor, as bytes that are not UTF-8, a control client's reply (each
// becomes the character of its value, which the JSON emitter writes as \u00XX).
TEST(BlockInfo, BackingNamesFromTheImageAreEscaped)
{
    init_block_layer();
    ScratchDir dir;
    // ESC [2J would clear a terminal, 0x9b is a control character in the 0x80 to 0x9f range, and
    // 0xff and the lone 0xc3 are not valid UTF-8.
    const std::string base = "base\x1b[2J\xff\x9b\xc3.img";
    write_file(dir.file(base), std::vector<uint8_t>(8 * 512, 0));
    // The name is recorded without a directory, so the base file has to lie beside top.ocow2 for
    // the open to find it.
    ASSERT_EQ(create_image("ocow2", dir.file("top.ocow2"), 8 * 512, ("backing_file=" + base).c_str()), 0);
    BlockDeviceState *bs = bdrv_new("ide0-hd0");
    ASSERT_EQ(bdrv_open(bs, dir.file("top.ocow2").c_str(), 0), 0);

    CapturingMonitor capture;
    OObject *data = nullptr;
    bdrv_info(&capture.mon, &data);
    OString *json = oobject_render_json(data);
    EXPECT_NE(std::string(ostring_cstr(json)).find("\"backing_file\": \"base\\u001B[2J\\u00FF\\u009B\\u00C3.img\""),
              std::string::npos)
        << ostring_cstr(json);
    oobject_decref(json);
    bdrv_info_print(&capture.mon, data);
    // Byte by byte: ESC and 0x9b come out as the visible text \x1b and \x9b, while 0xff and 0xc3
    // become the characters U+00FF and U+00C3, whose UTF-8 forms are c3 bf and c3 83.
    EXPECT_NE(capture.out.find(" backing_file=base\\x1b[2J\xc3\xbf\\x9b\xc3\x83.img ro=0 drv=ocow2"), std::string::npos)
        << capture.out;
    oobject_decref(data);
    bdrv_delete(bs);
}

} // namespace
