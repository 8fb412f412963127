// Writes the block-image harness's seeds into the directory given: images of every format made
// by orva's own drivers (created, written, snapshotted, chained to backing images) and, for the
// read-only formats, by the format tests' fixture writers; each packed as the harness reads its
// input (a mode byte, then the files cut apart by ORVAFILE).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "../unit/block/readonly_fixtures.h"
#include "block/block.h"
#include "core/option.h"

using namespace blocktest;

namespace {

std::string scratch;

std::vector<uint8_t> slurp(const std::string &name)
{
    std::vector<uint8_t> data;
    FILE *f = fopen((scratch + "/" + name).c_str(), "rb");
    if (!f)
        abort();
    int c;
    while ((c = fgetc(f)) != EOF)
        data.push_back(uint8_t(c));
    fclose(f);
    return data;
}

void create(const char *format, const std::string &name, uint64_t size, const char *options = "")
{
    BlockDriver *drv = bdrv_find_format(format);
    ImageOptionParam *opts = image_options_parse(options, drv->create_options, nullptr);
    image_option_set_int(opts, "size", size);
    if (bdrv_create(drv, (scratch + "/" + name).c_str(), opts) < 0) {
        fprintf(stderr, "could not create the %s seed %s\n", format, name.c_str());
        exit(1);
    }
    image_options_free(opts);
}

// Writes a pattern to the sectors given, through the image's driver.
void fill(const std::string &name, std::initializer_list<int64_t> sectors, const char *key = nullptr,
          const char *snapshot = nullptr)
{
    BlockDeviceState *bs = bdrv_new("");
    if (bdrv_open(bs, (scratch + "/" + name).c_str(), 0) < 0)
        exit(1);
    if (key)
        bdrv_set_key(bs, key);
    auto data = pattern(BDRV_SECTOR_SIZE, unsigned(sectors.size()));
    for (int64_t s : sectors)
        if (bdrv_write(bs, s, data.data(), 1) < 0)
            exit(1);
    if (snapshot) {
        SnapshotInfo sn = {};
        snprintf(sn.name, sizeof sn.name, "%s", snapshot);
        if (bdrv_snapshot_create(bs, &sn) < 0)
            exit(1);
        bdrv_write(bs, 0, data.data(), 1);
    }
    bdrv_delete(bs);
}

void raw(const std::string &name, size_t bytes, unsigned seed)
{
    write_file(scratch + "/" + name, pattern(bytes, seed));
}

// A vmdk image with its descriptor's parent hint rewritten.
std::vector<uint8_t> with_parent_hint(std::vector<uint8_t> image, const std::string &hint)
{
    std::string desc(image.begin() + 512, image.begin() + 1024);
    size_t at = desc.find("parentFileNameHint=\"");
    if (at == std::string::npos)
        abort();
    std::string replaced = hint + "\"";
    put_bytes(image, 512 + at + 20, replaced.data(), replaced.size());
    return image;
}

void seed(const std::string &out, const char *name, uint8_t mode, const std::vector<std::vector<uint8_t>> &files)
{
    std::vector<uint8_t> input{mode};
    for (size_t i = 0; i < files.size(); i++) {
        if (i)
            input.insert(input.end(), {'O', 'R', 'V', 'A', 'F', 'I', 'L', 'E'});
        input.insert(input.end(), files[i].begin(), files[i].end());
    }
    write_file(out + "/" + name, input);
}

// Mode bytes: the low nibble picks format= (0 probes), 0x10 snapshot=on, 0x20 read-only, 0x40
// the image check.
enum : uint8_t { PROBE = 0, RAW = 1, OCOW2 = 2, OCOW = 3, COW = 4, VDI = 5, VMDK = 6, VPC = 7, CLOOP = 8,
                 DMG = 9, BOCHS = 10, PARALLELS = 11, SNAPSHOT = 0x10, READ_ONLY = 0x20, CHECK = 0x40 };

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-DIR\n", argv[0]);
        return 2;
    }
    char *absolute = realpath(argv[1], nullptr);
    if (!absolute) {
        perror(argv[1]);
        return 1;
    }
    std::string out = absolute;
    free(absolute);
    const char *tmp = getenv("TMPDIR");
    scratch = std::string(tmp ? tmp : "/tmp") + "/block-seeds-XXXXXX";
    // Backing names are written as given and opened from the scratch directory.
    if (!mkdtemp(scratch.data()) || chdir(scratch.c_str()) < 0)
        return 1;
    bdrv_init();

    raw("raw", 8192, 1);
    seed(out, "raw-probed", PROBE, {slurp("raw")});
    seed(out, "raw-format-read-only", RAW | READ_ONLY, {slurp("raw")});

    create("ocow2", "ocow2", 1 << 20, "cluster_size=512");
    fill("ocow2", {0, 1, 2, 1000}, nullptr, "first");
    seed(out, "ocow2-snapshot", PROBE | CHECK, {slurp("ocow2")});
    seed(out, "ocow2-snapshot-on", PROBE | SNAPSHOT, {slurp("ocow2")});

    raw("b2", 4096, 2);
    create("ocow2", "b1", 65536, "cluster_size=512,backing_file=b2,backing_fmt=raw");
    fill("b1", {3});
    create("ocow2", "chain", 65536, "cluster_size=1024,backing_file=b1");
    fill("chain", {5, 100});
    seed(out, "ocow2-chain", PROBE | CHECK, {slurp("chain"), slurp("b1"), slurp("b2")});

    create("ocow2", "crypt", 65536, "cluster_size=512,encryption=on");
    fill("crypt", {0, 9}, "fuzz-password");
    seed(out, "ocow2-encrypted", OCOW2, {slurp("crypt")});

    raw("b1", 16384, 3);
    create("ocow", "ocow", 65536, "backing_file=b1");
    fill("ocow", {1, 60});
    seed(out, "ocow-backing", PROBE, {slurp("ocow"), slurp("b1")});

    create("cow", "cow", 16384, "backing_file=b1");
    fill("cow", {2});
    seed(out, "cow-backing", COW, {slurp("cow"), slurp("b1")});

    // vdi, vmdk and vpc allocate large blocks on a write: their seeds stay empty but for one grain.
    create("vdi", "vdi", 1 << 20);
    seed(out, "vdi", PROBE, {slurp("vdi")});

    create("vmdk", "b1", 65536);
    fill("b1", {0});
    create("vmdk", "vmdk", 65536, "backing_file=b1");
    seed(out, "vmdk-parent", PROBE, {slurp("vmdk"), slurp("b1")});
    create("vmdk", "vmdk6", 65536, "compat6");
    seed(out, "vmdk-compat6", VMDK, {slurp("vmdk6")});

    create("vpc", "vpc", 1 << 20);
    seed(out, "vpc", PROBE, {slurp("vpc")});

    seed(out, "cloop", PROBE, {cloop_image(pattern(3 * 4096 + 512, 4), 4096)});
    seed(out, "dmg", PROBE, {dmg_fixture().image});
    seed(out, "bochs-v1", BOCHS, {bochs_fixture(0x00010000).image});
    seed(out, "bochs-v2", PROBE, {bochs_fixture(0x00020000).image});
    std::vector<uint8_t> expected;
    seed(out, "parallels", PROBE | READ_ONLY, {parallels_image(expected)});

    // Regression cases: images that crashed or stalled orva once.
    create("ocow2", "self", 65536, "cluster_size=512,backing_file=img");
    seed(out, "regress-ocow2-backing-self", PROBE, {slurp("self")});
    create("ocow2", "a", 65536, "cluster_size=512,backing_file=b1");
    create("ocow", "b", 65536, "backing_file=img");
    seed(out, "regress-ocow2-ocow-backing-loop", PROBE, {slurp("a"), slurp("b")});
    create("vmdk", "b1", 65536);
    create("vmdk", "child", 65536, "backing_file=b1");
    seed(out, "regress-vmdk-parent-self", PROBE, {with_parent_hint(slurp("child"), "img")});
    seed(out, "regress-vmdk-parent-raw", PROBE, {slurp("child"), pattern(65536, 5)});
    // 2^62 bytes overflowed the dirty bitmap's size; 3 * 2^56 bytes, under snapshot=on, made the
    // overlay's creation allocate a 3 GiB L1 table.
    auto huge = bochs_fixture(0x00020000).image;
    put_le64(huge, 88, uint64_t(1) << 62);
    seed(out, "regress-bochs-disk-2-62", PROBE, {huge});
    put_le64(huge, 88, uint64_t(3) << 56);
    seed(out, "regress-bochs-disk-3-2-56-snapshot-on", PROBE | SNAPSHOT, {huge});

    std::string cmd = "rm -rf '" + scratch + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
