// UDP peers of the stack's tests in a child process (the stack refuses this process's own
// sockets): each endpoint echoes every datagram back to its sender and reports it on a pipe.
#pragma once

#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "stack_bench.h"

struct UdpPeer {
    pid_t pid = -1;
    int report = -1;               // read end of the child's reports
    std::vector<uint16_t> ports;   // the bound ports, in the order of the endpoints

    // Binds every address:port (0: a free port); false when one cannot be bound.
    bool start(const std::vector<std::pair<std::string, uint16_t>> &endpoints)
    {
        int p[2];
        if (pipe(p) < 0)
            return false;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(p[0]);
            serve(endpoints, p[1]);
        }
        close(p[1]);
        report = p[0];
        for (size_t i = 0; i < endpoints.size(); i++) {
            uint8_t b[2];
            if (read_full(b, 2) != 2)
                return false;
            ports.push_back(uint16_t((b[0] << 8) | b[1]));
        }
        return true;
    }
    ~UdpPeer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (report >= 0)
            close(report);
    }
    // The next datagram a peer got within the wait: which endpoint and its payload.
    bool next(int *index, Bytes *payload, int wait_ms = 2000)
    {
        pollfd pf = {report, POLLIN, 0};
        if (poll(&pf, 1, wait_ms) <= 0)
            return false;
        uint8_t h[3];
        if (read_full(h, 3) != 3)
            return false;
        payload->assign(size_t((h[1] << 8) | h[2]), 0);
        *index = h[0];
        return read_full(payload->data(), payload->size()) == ssize_t(payload->size());
    }
    // Every payload the peers got within the wait, as text, in arrival order.
    std::vector<std::string> all(int wait_ms = 500)
    {
        std::vector<std::string> got;
        int index;
        Bytes b;
        while (next(&index, &b, wait_ms))
            got.emplace_back(b.begin(), b.end());
        return got;
    }

private:
    ssize_t read_full(uint8_t *to, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            ssize_t r = read(report, to + done, n - done);
            if (r <= 0)
                return -1;
            done += size_t(r);
        }
        return ssize_t(done);
    }
    [[noreturn]] static void serve(const std::vector<std::pair<std::string, uint16_t>> &endpoints, int out)
    {
        std::vector<pollfd> fds;
        for (const auto &e : endpoints) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = ip4(e.first.c_str());
            a.sin_port = htons(e.second);
            socklen_t len = sizeof a;
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
                _exit(1);
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            uint16_t port = ntohs(a.sin_port);
            uint8_t b[2] = {uint8_t(port >> 8), uint8_t(port)};
            if (write(out, b, 2) != 2)
                _exit(1);
            fds.push_back({fd, POLLIN, 0});
        }
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                uint8_t buf[3 + 8192];
                sockaddr_in from;
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fds[i].fd, buf + 3, 8192, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 0)
                    continue;
                sendto(fds[i].fd, buf + 3, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
                buf[0] = uint8_t(i);
                buf[1] = uint8_t(n >> 8);
                buf[2] = uint8_t(n);
                if (write(out, buf, size_t(n) + 3) != n + 3)
                    _exit(1);
            }
        }
    }
};
