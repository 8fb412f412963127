// The whole start-up sequence and main loop on a stand-in board: a machine type whose init only
// arms a timer that requests shutdowns. Each case runs orva_main in a child process of its own image.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/startup.h"
#include "core/machine.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"

namespace {

int shutdown_delay_ms = 20;
int shutdowns_seen;
ClockTimer *shutdown_timer;

void shutdown_tick(void *)
{
    // The first request under -no-shutdown only stops the machine: report that on stdout.
    if (shutdowns_seen++ == 1)
        printf("stopped after the first shutdown: running=%d\n", vm_running);
    request_shutdown();
    timer_arm(shutdown_timer, clock_read(rt_clock) + shutdown_delay_ms);
}

void stand_in_init(const Settings &s)
{
    printf("machine init: ram=%u boot=%s\n", unsigned(s.ram_size >> 20), s.boot_order);
    for (int i = 0; i < s.nb_numa_nodes; i++)
        printf("node %d: %llu MB cpus %#llx\n", i, (unsigned long long)(s.numa_nodes[i].mem >> 20),
               (unsigned long long)s.numa_nodes[i].cpumask);
    fflush(stdout);
    shutdown_timer = timer_alloc(rt_clock, shutdown_tick, nullptr);
    timer_arm(shutdown_timer, clock_read(rt_clock) + shutdown_delay_ms);
}

MachineType stand_in = {.name = "stand-in", .alias = nullptr, .desc = "stand-in board", .init = stand_in_init,
                        .max_cpus = 4, .is_default = 1};
MachineType aliased = {.name = "board-1.0", .alias = "board", .desc = "Aliased board", .init = stand_in_init,
                       .max_cpus = 4};

// Start-up reads settings, option lists and back-end tables that the other tests of this process
// change, so orva_main runs in a fresh image of the test program: run() executes the program
// again with a copy of its standard output, the shutdown delay and the arguments, one a line, in
// this variable, and the environment below runs orva_main in place of the tests. What the test
// program prints of its own before that goes nowhere.
constexpr const char *STARTUP_ARGS = "ORVA_TEST_STARTUP_ARGS";

[[noreturn]] void run(std::vector<const char *> args)
{
    fflush(stdout);
    int out = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    std::string lines = std::to_string(out) + "\n" + std::to_string(shutdown_delay_ms) + "\n";
    for (const char *a : args)
        lines += std::string(a) + "\n";
    setenv(STARTUP_ARGS, lines.c_str(), 1);
    execl("/proc/self/exe", "unit_app", static_cast<char *>(nullptr));
    perror("exec /proc/self/exe");
    _exit(127);
}

struct FreshStartup : testing::Environment {
    void SetUp() override
    {
        const char *lines = getenv(STARTUP_ARGS);
        if (!lines)
            return;
        std::vector<std::string> words;
        for (const char *p = lines; *p;) {
            const char *end = strchr(p, '\n');
            words.emplace_back(p, size_t(end - p));
            p = end + 1;
        }
        unsetenv(STARTUP_ARGS);  // the daemon's own children are not tests either
        fflush(stdout);
        int out = atoi(words[0].c_str());
        dup2(out, 1);
        close(out);
        shutdown_delay_ms = atoi(words[1].c_str());
        std::vector<char *> argv = {const_cast<char *>("orva")};
        for (size_t i = 2; i < words.size(); i++)
            argv.push_back(words[i].data());
        argv.push_back(nullptr);
        // Registration order: the aliased board first, then the default one.
        machine_type_register(&aliased);
        machine_type_register(&stand_in);
        int status = orva_main(int(argv.size()) - 1, argv.data());
        fflush(stdout);
        exit(status);
    }
};
testing::Environment *const fresh_startup = testing::AddGlobalTestEnvironment(new FreshStartup);

TEST(StartupRun, ShutdownRequestEndsTheMainLoop)
{
    EXPECT_EXIT(run({"-nodefaults", "-nographic", "-m", "64", "-boot", "d"}), testing::ExitedWithCode(0), "");
}

TEST(StartupRun, NoShutdownStopsFirstAndEndsOnTheSecondRequest)
{
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            pid_t pid = fork();
            if (pid == 0)
                run({"-nodefaults", "-nographic", "-no-shutdown"});
            int st = 0;
            waitpid(pid, &st, 0);
            std::string out = testing::internal::GetCapturedStdout();
            fprintf(stderr, "%s", out.c_str());
            exit(WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "machine init: ram=128 boot=cad\n(.|\n)*stopped after the first shutdown: running=0");
}

// Runs orva_main in a child whose standard error goes to a file; returns its exit status and
// leaves what it printed in *err. A death test would wait for the daemon too, which keeps the
// death test's pipe open, so the child is made here.
int run_in_child(std::vector<const char *> args, std::string *err, bool capture_stdout = false)
{
    char tmpl[] = "/tmp/orva-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        if (capture_stdout)
            dup2(fd, 1);
        run(args);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    err->clear();
    char buf[512];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        err->append(buf, size_t(n));
    close(fd);
    unlink(tmpl);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(StartupRun, DaemonReportsOnceItHoldsThePidFile)
{
    char tmpl[] = "/tmp/orva-daemon-XXXXXX";
    std::string dir = mkdtemp(tmpl), path = dir + "/orva.pid", err;
    // The foreground process ends with 0 as soon as the daemon holds the PID file; the daemon
    // keeps it until its shutdown request, here a SIGTERM once the other runs were refused (its own
    // timer, a minute on, only ends a daemon the test left behind: a loaded host may take seconds
    // over the runs between).
    shutdown_delay_ms = 60000;
    EXPECT_EQ(run_in_child({"-nodefaults", "-nographic", "-daemonize", "-pidfile", path.c_str()}, &err), 0) << err;
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    long pid = 0;
    ASSERT_EQ(fscanf(f, "%ld", &pid), 1);
    fclose(f);
    EXPECT_EQ(kill(pid, 0), 0) << "the daemon runs";
    EXPECT_EQ(run_in_child({"-nodefaults", "-nographic", "-daemonize", "-pidfile", path.c_str()}, &err), 1);
    EXPECT_NE(err.find("Could not acquire pidfile: "), std::string::npos) << err;
    EXPECT_EQ(run_in_child({"-nodefaults", "-nographic", "-pidfile", path.c_str()}, &err), 1);
    EXPECT_NE(err.find("Could not acquire pid file: "), std::string::npos) << err;
    // The daemon ends at its shutdown request and lets the file go.
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 300; i++) {
        shutdown_delay_ms = 20;
        if (run_in_child({"-nodefaults", "-nographic", "-pidfile", path.c_str()}, &err) == 0)
            break;
        usleep(10000);
    }
    EXPECT_EQ(err, "");
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(StartupRun, NumaNodesTheBoardReceives)
{
    struct Case {
        std::vector<const char *> args;
        const char *nodes;
    } cases[] = {
        {{"-smp", "3", "-m", "256", "-numa", "node", "-numa", "node"},
         "node 0: 128 MB cpus 0x5\nnode 1: 128 MB cpus 0x2\n"},
        {{"-smp", "3", "-m", "100", "-numa", "node", "-numa", "node", "-numa", "node"},
         "node 0: 32 MB cpus 0x1\nnode 1: 32 MB cpus 0x2\nnode 2: 36 MB cpus 0x4\n"},
        {{"-smp", "2", "-numa", "node,mem=100,cpus=0-1", "-numa", "node", "-numa", "node"},
         "node 0: 100 MB cpus 0x3\nnode 1: 0 MB cpus 0\n"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> args = {"-nodefaults", "-nographic"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(run_in_child(args, &out, true), 0) << out;
        EXPECT_NE(out.find(c.nodes), std::string::npos) << out;
    }
}

TEST(StartupRun, MachineListing)
{
    std::string out;
    EXPECT_EQ(run_in_child({"-M", "?"}, &out, true), 0);
    // Registration order: the aliased board came first; the machine types built in follow.
    const std::string listed = "Supported machines are:\n"
                               "board      Aliased board (alias of board-1.0)\n"
                               "board-1.0  Aliased board\n"
                               "stand-in   stand-in board (default)\n";
    EXPECT_EQ(out.substr(0, listed.size()), listed) << out;
    EXPECT_EQ(run_in_child({"-M", "nosuch"}, &out, true), 1);
    EXPECT_EQ(out.substr(0, 23), "Supported machines are:");
    // Selecting by alias: the aliased board allows 4 CPUs.
    EXPECT_EQ(run_in_child({"-M", "board", "-smp", "4", "-nodefaults", "-nographic"}, &out, true), 0) << out;
    EXPECT_NE(out.find("machine init: ram=128 boot=cad"), std::string::npos) << out;
}

TEST(StartupRun, StartUpChecksBeforeTheMachine)
{
    EXPECT_EXIT(run({"-nodefaults", "-nographic", "-smp", "5"}), testing::ExitedWithCode(1),
                "Number of SMP cpus requested \\(5\\), exceeds max cpus supported by machine `stand-in' \\(4\\)");
    EXPECT_EXIT(run({"-nodefaults", "-nographic", "-runas", "no-such-user-here"}), testing::ExitedWithCode(1),
                "User \"no-such-user-here\" doesn't exist");
    EXPECT_EXIT(run({"-nodefaults", "-nographic", "-monitor", "chardev:nosuch"}), testing::ExitedWithCode(1),
                "chardev \"nosuch\" not found");
    EXPECT_EXIT(run({"-nodefaults", "-nographic", "-serial", "bogus:x"}), testing::ExitedWithCode(1),
                "orva: could not open serial device 'bogus:x'");
    // The default display is the SDL window, which needs an X server.
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            setenv("SDL_VIDEODRIVER", "x11", 1);
            run({"-nodefaults"});
        },
        testing::ExitedWithCode(1), "Could not initialize SDL - exiting");
}

} // namespace
