// A test scenario run in a child process that makes network and mount namespaces of its own, so
// addresses on its loopback and a bind-mounted resolv.conf touch nothing of the machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

// What a child reports: 0 passed, 77 no namespace here, 1 failed (after saying why).
#define CHILD_CHECK(cond)                                                                                      \
    do {                                                                                                       \
        if (!(cond)) {                                                                                         \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                                         \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

// Runs the scenario in a child and judges its exit status; a host without the namespaces skips.
inline void run_namespace_scenario(void (*scenario)())
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network and mount namespaces need root here";
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        scenario();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network or mount namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
