// Runs a test's body in a fresh image of the test program, for what the product does once per
// process (a subsystem that starts once and stays, a once-per-process flag): gtest re-executes
// the program for this test alone, the body runs there, and the child prints its failures on
// standard error, which the parent shows when the child fails.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace freshproc {

// Prints every failure on standard error; true when there was one.
inline bool report_failures(const ::testing::TestPartResultArray &results)
{
    bool failed = false;
    for (int i = 0; i < results.size(); i++) {
        const ::testing::TestPartResult &r = results.GetTestPartResult(i);
        if (r.failed()) {
            fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
            failed = true;
        }
    }
    return failed;
}

// Runs body in the fresh image; the test fails when the body does.
template <typename Body> void run_in_fresh_process(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            exit(report_failures(results) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace freshproc
