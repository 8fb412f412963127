// Files of a harness: the seeds it writes into its corpus directory when asked
// (ORVA_FUZZ_WRITE_SEEDS=DIR), and the scratch directory it makes its own files in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Writes bytes to DIR/name; a failure ends the process with status 1.
inline void write_seed(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

// A new directory under TMPDIR (the fuzz runner gives each harness its own) or /tmp.
inline std::string make_scratch_dir(const char *name)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(dir.data()))
        abort();
    return dir;
}
