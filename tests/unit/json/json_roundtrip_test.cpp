// JSON round trips against Python's json module: Python writes the documents, our parser reads
// them and our emitter writes them again, and Python reads that back as the same values with
// the members of every object in bucket order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "json/json-emitter.h"
#include "json/json-parser.h"

namespace {

const std::string script = std::string(ORVA_SOURCE_DIR) + "/tests/unit/json/json_roundtrip.py";

// Runs a command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return {"", -1};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(JsonRoundTrip, PythonReadsBackWhatWeReadFromIt)
{
    auto [generated, status] = run("python3 '" + script + "' generate");
    ASSERT_EQ(status, 0) << "python3 could not generate the documents";
    std::vector<std::string> texts;
    for (size_t start = 0, end; (end = generated.find('\0', start)) != std::string::npos;
         start = end + 1)
        texts.push_back(generated.substr(start, end - start));
    ASSERT_GT(texts.size(), 100u);

    char path[] = "/tmp/orva-json-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *out = fdopen(fd, "w");
    for (const std::string &text : texts) {
        OObject *value = oobject_from_json(text.c_str());
        EXPECT_NE(value, nullptr) << text;
        OString *json = oobject_render_json(value);
        fprintf(out, "%s\n", ostring_cstr(json));
        oobject_decref(json);
        oobject_decref(value);
    }
    fclose(out);

    auto [report, check_status] = run("python3 '" + script + "' check " + path);
    unlink(path);
    EXPECT_EQ(check_status, 0) << report;
    EXPECT_NE(report.find(" 0 failures"), std::string::npos) << report;
}

}  // namespace
