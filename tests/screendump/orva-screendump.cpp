// A test runner for the display adapters: runs orva exactly as the orva binary does and, once
// the main loop has ended (the guest powered off, or SIGTERM), can save a snapshot of the
// machine and writes the screen of console 0 to a PPM file.
// Usage: orva-screendump [--savevm TAG] --dump FILE -- ORVA-ARGUMENTS...
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/startup.h"
#include "json/odict.h"
#include "json/ostring.h"
#include "state/snapshot.h"
#include "ui/console.h"

int main(int argc, char **argv)
{
    const char *dump = nullptr, *savevm_tag = nullptr;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (!strcmp(argv[i], "--dump") && i + 1 < argc)
            dump = argv[++i];
        else if (!strcmp(argv[i], "--savevm") && i + 1 < argc)
            savevm_tag = argv[++i];
        else {
            fprintf(stderr, "usage: %s [--savevm TAG] --dump FILE -- ORVA-ARGUMENTS...\n", argv[0]);
            return 2;
        }
    }
    if (!dump || i == argc) {
        fprintf(stderr, "usage: %s [--savevm TAG] --dump FILE -- ORVA-ARGUMENTS...\n", argv[0]);
        return 2;
    }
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
    console_screen_dump(dump);
    return 0;
}
