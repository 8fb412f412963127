// A test runner for the display adapters: runs orva exactly as the orva binary does and, once
// the main loop has ended (the guest powered off, or SIGTERM), can save a snapshot of the
// machine and writes the screen of console 0 to a PPM file. With --refresh the active console
// is refreshed every 30 ms as a display front-end would, and once more before the dump, for
// adapters that adopt a mode only then. With --dump-every the screen is also written to FILE
// every MS milliseconds while the guest runs (whole files only, through a rename), so that a
// checker can wait for a screen that then waits for input.
// Usage: orva-screendump [--refresh] [--savevm TAG] [--dump-every MS] --dump FILE -- ORVA-ARGUMENTS...
//        orva-screendump --make-disk FILE   (an empty 8 MB ocow2 image to keep snapshots in)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "block/block.h"
#include "core/module.h"
#include "core/option.h"
#include "core/timer.h"
#include "json/odict.h"
#include "json/ostring.h"
#include "state/snapshot.h"
#include "ui/console.h"

static int make_disk(const char *path)
{
    bdrv_init();
    BlockDriver *drv = bdrv_find_format("ocow2");
    ImageOptionParam *opts = image_options_parse("", drv->create_options, nullptr);
    image_option_set_int(opts, "size", 8 << 20);
    int ret = bdrv_create(drv, path, opts);
    image_options_free(opts);
    if (ret < 0)
        fprintf(stderr, "orva-screendump: could not create '%s'\n", path);
    return ret < 0 ? 1 : 0;
}

static ClockTimer *refresh_timer;

static void refresh_tick(void *)
{
    console_hw_update();
    timer_arm(refresh_timer, clock_read(rt_clock) + 30);
}

// Runs with the device registrations, once the clocks exist and before the machine starts.
static void refresh_start()
{
    refresh_timer = timer_alloc(rt_clock, refresh_tick, nullptr);
    timer_arm(refresh_timer, clock_read(rt_clock));
}

static ClockTimer *dump_timer;
static const char *dump_path;
static int dump_every_ms;

static void dump_tick(void *)
{
    std::string part = std::string(dump_path) + ".part";
    console_screen_dump(part.c_str());
    rename(part.c_str(), dump_path);
    timer_arm(dump_timer, clock_read(rt_clock) + dump_every_ms);
}

static void dump_start()
{
    dump_timer = timer_alloc(rt_clock, dump_tick, nullptr);
    timer_arm(dump_timer, clock_read(rt_clock) + dump_every_ms);
}

static int usage(const char *program)
{
    fprintf(stderr, "usage: %s [--refresh] [--savevm TAG] [--dump-every MS] --dump FILE -- ORVA-ARGUMENTS...\n",
            program);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "--make-disk"))
        return make_disk(argv[2]);
    const char *dump = nullptr, *savevm_tag = nullptr;
    bool refresh = false;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (!strcmp(argv[i], "--dump") && i + 1 < argc)
            dump = argv[++i];
        else if (!strcmp(argv[i], "--savevm") && i + 1 < argc)
            savevm_tag = argv[++i];
        else if (!strcmp(argv[i], "--dump-every") && i + 1 < argc) {
            dump_every_ms = atoi(argv[++i]);
            if (dump_every_ms <= 0)
                return usage(argv[0]);
        } else if (!strcmp(argv[i], "--refresh")) {
            refresh = true;
            module_init_add(refresh_start, MODULE_INIT_DEVICE);
        }
        else
            return usage(argv[0]);
    }
    if (!dump || i == argc)
        return usage(argv[0]);
    dump_path = dump;
    if (dump_every_ms)
        module_init_add(dump_start, MODULE_INIT_DEVICE);
    std::vector<char *> args{argv[0]};
    for (i++; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    int status = orva_main(int(args.size()) - 1, args.data());
    if (status != 0)
        return status;
    if (savevm_tag) {
        ODict *opts = odict_create();
        odict_store_obj(opts, "name", ostring_create_from_cstr(savevm_tag));
        savevm_snapshot(nullptr, opts);
    }
    // A run ended early (SIGTERM soon after -loadvm) may have had no tick since the last change.
    if (refresh)
        console_hw_update();
    console_screen_dump(dump);
    return 0;
}
