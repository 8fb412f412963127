// Descriptor helpers and the PID file: locking against a second process, truncation, links.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/osdep.h"

namespace {

// mkdtemp fills in the XXXXXX inside this writable array and returns a pointer to it; the
// conversion to std::string copies the name out before the array goes out of scope.
std::string temp_dir()
{
    char tmpl[] = "/tmp/orva-osdep-XXXXXX";
    return mkdtemp(tmpl);
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return s;
    // An int, since a char could not tell EOF from a 0xff byte.
    int ch;
    while ((ch = fgetc(f)) != EOF)
        s += char(ch);
    fclose(f);
    return s;
}

// Runs pidfile_create in a child and returns its result (0, or 1 for failure).
int pidfile_in_child(const std::string &path)
{
    // The attempt needs a process of its own, and whatever the child acquires goes when it exits,
    // so a successful call does not hold the file for later checks. _exit keeps the child from
    // running the test program's exit handlers or flushing inherited stdio buffers.
    pid_t pid = fork();
    if (pid == 0)
        _exit(pidfile_create(path.c_str()) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 2, which matches neither expected result, so a crash is not
    // mistaken for a refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST(Descriptors, AreCloseOnExec)
{
    int fd = open_cloexec("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    int p[2];
    ASSERT_EQ(pipe_cloexec(p), 0);
    EXPECT_TRUE(fcntl(p[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(p[1], F_GETFD) & FD_CLOEXEC);
    fd_set_nonblocking(p[0]);
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    close(p[0]);
    close(p[1]);
    int s = socket_cloexec(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    close(s);
}

TEST(PidFile, HeldFileRefusesASecondProcessAndIsReleasedAtExit)
{
    std::string dir = temp_dir(), path = dir + "/orva.pid";
    // A child holding the file: it signals once it owns it and waits for us to let it go.
    int ready[2], release[2];
    // Both pipes must exist before the fork so that parent and child share them.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char c = pidfile_create(path.c_str()) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    // Blocks until the holder has made its attempt, so no sleep is needed before the file is
    // examined.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(read_file(path), std::to_string(holder) + "\n");
    EXPECT_EQ(pidfile_in_child(path), 1);
    EXPECT_EQ(read_file(path), std::to_string(holder) + "\n"); // the loser did not empty it
    (void)!write(release[1], "x", 1);
    // The holder must be gone before the next attempt: its exit is what releases the file, while
    // the file itself stays on disk.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(pidfile_in_child(path), 0); // a stale file is taken over
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(PidFile, StaleLongerContentIsReplacedWhole)
{
    std::string dir = temp_dir(), path = dir + "/orva.pid";
    FILE *f = fopen(path.c_str(), "w");
    // 24 bytes, longer than a PID and its newline. If the file were overwritten without being
    // shortened, the end of this text would still follow the new PID.
    fputs("99999999999999\nold tail\n", f);
    fclose(f);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The result travels through the pipe as a whole int, because an exit status keeps only
        // its low eight bits and -1 would arrive as 255.
        int r = pidfile_create(path.c_str());
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    int r = -2;
    ASSERT_EQ(read(fds[0], &r, sizeof r), (ssize_t)sizeof r);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_file(path), std::to_string(pid) + "\n");
    close(fds[0]);
    close(fds[1]);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(PidFile, KeepsItsLockWhenStandardDescriptorsAreReplaced)
{
    std::string dir = temp_dir(), path = dir + "/orva.pid";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // Started with standard input closed, then redirected the way a daemon does.
        close(0);
        // Descriptor 0 is free here and open takes the lowest free number, so a PID file left on 0
        // would be closed by the dup2 below and its lock lost with it.
        int r = pidfile_create(path.c_str());
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        char c = r == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        // Keeps the process, and so the lock, alive until the parent kills it.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(pidfile_in_child(path), 1) << "the lock survives the redirection";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(PidFile, LinkAtThePathIsNotFollowed)
{
    std::string dir = temp_dir(), path = dir + "/orva.pid", target = dir + "/victim";
    FILE *f = fopen(target.c_str(), "w");
    fputs("keep\n", f);
    fclose(f);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(pidfile_in_child(path), 1);
    EXPECT_EQ(read_file(target), "keep\n");
    // unlink removes the link and not what it points to, so the target needs its own call.
    unlink(path.c_str());
    unlink(target.c_str());
    rmdir(dir.c_str());
}

} // namespace
