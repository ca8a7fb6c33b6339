// load_procs.h - what the load drivers share: padded body lines, and one
// function run in several processes at once with the wall time of the
// whole run.
#pragma once

#include "msg.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// "line K " padded with 'x' to 63 bytes: 64 with the line end.
inline std::string load_body_line(int k) {
    std::string line = "line " + std::to_string(k) + " ";
    line.resize(63, 'x');
    return line;
}

// Runs client(p) for p = 0..procs-1, each in a process of its own that
// exits with the client's result; prints the wall time in seconds of the
// whole run. 1 when a process failed, else 0.
template <class Client> int load_run_procs(int procs, Client client) {
    auto began = std::chrono::steady_clock::now();
    for (int p = 0; p < procs; ++p) {
        pid_t pid = fork();
        if (pid < 0)
            msg_fatal("fork: %m");
        if (pid == 0)
            _exit(client(p));
    }
    int failed = 0;
    for (int status; wait(&status) > 0;)
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - began;
    printf("%.6f\n", wall.count());
    return failed;
}
