// A test scenario run in a child process that makes network and mount namespaces of its own, so
// addresses on its loopback and a bind-mounted resolv.conf touch nothing of the machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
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

// In the scenario's child: new network and mount namespaces with 10.9.9.9 and 10.9.9.10 on the
// loopback, and a temporary file holding resolv_text bind-mounted over /etc/resolv.conf; returns
// that file's path (the scenario may edit it, and unlinks it at the end). Exits 77 where the host
// cannot make them.
inline std::string enter_test_namespace(const char *resolv_text)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        _exit(77);
    if (system("ip link set lo up && ip addr add 10.9.9.9/32 dev lo && ip addr add 10.9.9.10/32 dev lo") != 0)
        _exit(77);
    char conf[] = "/tmp/orva-resolv-XXXXXX";
    int cfd = mkstemp(conf);
    CHILD_CHECK(cfd >= 0);
    size_t len = strlen(resolv_text);
    CHILD_CHECK(write(cfd, resolv_text, len) == ssize_t(len));
    close(cfd);
    if (mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) < 0) {
        unlink(conf);
        _exit(77);
    }
    return conf;
}
