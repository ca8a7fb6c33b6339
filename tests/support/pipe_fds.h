// pipe_fds.h - a pipe for the unit tests whose ends are closed when it goes
// out of scope.
#pragma once

#include <cstdlib>
#include <unistd.h>

struct pipe_fds {
    int rd = -1, wr = -1;

    pipe_fds() {
        int fds[2];
        if (pipe(fds) < 0)
            abort();
        rd = fds[0];
        wr = fds[1];
    }

    ~pipe_fds() {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }

    pipe_fds(const pipe_fds &) = delete;
    pipe_fds &operator=(const pipe_fds &) = delete;

    // Closes the write end now, so that the reader sees end of input.
    void close_writer() {
        close(wr);
        wr = -1;
    }
};
