// Host programs the block tests drive: a server process started for one test and stopped at its
// end, a wait for its socket, shell commands with their output, and md5 sums of files.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace blocktest {

// A child process running argv; killed and reaped when the object goes.
class HostProcess {
public:
    explicit HostProcess(const std::vector<std::string> &argv, const std::string &log = "/dev/null")
    {
        pid_ = fork();
        if (pid_ == 0) {
            FILE *out = freopen(log.c_str(), "w", stderr);
            (void)out;
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~HostProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// Waits up to ten seconds until a UNIX socket at path accepts a connection.
inline bool wait_for_socket(const std::string &path)
{
    for (int i = 0; i < 1000; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        usleep(10000);
    }
    return false;
}

// Waits up to ten seconds for a socket file at path, without connecting to it.
inline bool wait_for_socket_file(const std::string &path)
{
    struct stat st;
    for (int i = 0; i < 1000; i++) {
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return true;
        usleep(10000);
    }
    return false;
}

// Runs a shell command; answers its exit status and, when out is given, its standard output.
inline int run_command(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_program(const char *name)
{
    return run_command(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

inline std::string md5_of(const std::string &path)
{
    std::string out;
    run_command("md5sum < '" + path + "'", &out);
    return out.substr(0, 32);
}

} // namespace blocktest
