// A private directory for a harness's files, under TMPDIR (the fuzz test gives each harness its
// own), removed when the process exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzscratch {

inline const std::string &scratch_dir()
{
    static std::string dir;
    if (dir.empty()) {
        const char *base = getenv("TMPDIR");
        dir = std::string(base && *base ? base : "/tmp") + "/orva-fuzz-XXXXXX";
        if (!mkdtemp(dir.data()))
            abort();
        atexit([] { std::filesystem::remove_all(scratch_dir()); });
    }
    return dir;
}

} // namespace fuzzscratch
