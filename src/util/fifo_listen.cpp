// fifo_listen.cpp - create a FIFO endpoint and open it for reading.
//
// The FIFO is opened for reading and writing, so that the listener never
// sees end of input each time a writer closes. Where such an open makes
// the FIFO look readable with nothing written, it falls back to read-only.
// Others may be able to write the FIFO's directory: the opens do not follow
// a symbolic link planted after the FIFO was made, so that the checks and
// the mode change below apply to the FIFO that was made, not to another.
#include "fifo_listen_private.h"
#include "iostuff.h"
#include "listen.h"
#include "msg.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fifo_open_mode; // 0 until the first fifo_listen() decided

} // namespace

void fifo_listen_drain(int fd) {
    char buf[100];
    int count;

    while ((count = peekfd(fd)) > 0 &&
           read(fd, buf, count < static_cast<int>(sizeof(buf)) ? count : sizeof(buf)) > 0)
        ;
}

int fifo_listen(const char *path, mode_t permissions, int block_mode) {
    const char *myname = "fifo_listen";
    struct stat st;
    int fd = -1;

    if (unlink(path) < 0 && errno != ENOENT)
        msg_fatal("%s: remove %s: %m", myname, path);
    if (mkfifo(path, permissions) < 0)
        msg_fatal("%s: create fifo %s: %m", myname, path);
    if (fifo_open_mode == 0) {
        if ((fd = open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW, 0)) < 0)
            msg_fatal("%s: open %s: %m", myname, path);
        if (readable(fd) == 0) {
            fifo_open_mode = O_RDWR;
        } else {
            fifo_open_mode = O_RDONLY;
            if (msg_verbose)
                msg_info("open O_RDWR makes fifo readable - trying O_RDONLY");
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0 && (fd = open(path, fifo_open_mode | O_NONBLOCK | O_NOFOLLOW, 0)) < 0)
        msg_fatal("%s: open %s: %m", myname, path);
    if (fstat(fd, &st) < 0)
        msg_fatal("%s: fstat %s: %m", myname, path);
    if (!S_ISFIFO(st.st_mode))
        msg_fatal("%s: not a fifo: %s", myname, path);
    if (fchmod(fd, permissions) < 0)
        msg_fatal("%s: fchmod %s: %m", myname, path);
    non_blocking(fd, block_mode);
    fifo_listen_drain(fd);
    return fd;
}
