// fifo_trigger.cpp - wake up a service through its FIFO.
#include "fd_mode.h"
#include "iostuff.h"
#include "msg.h"
#include "safe_open.h"
#include "trigger.h"
#include "vstream.h"
#include "vstring.h"

#include <fcntl.h>

int fifo_trigger(const char *path, const char *buf, ssize_t len, int timeout) {
    const char *myname = "fifo_trigger";
    VSTRING *why = vstring_alloc(1);

    // Opening without blocking fails at once when no process reads the
    // FIFO; safe_open() refuses symbolic links.
    VSTREAM *fp = safe_open(path, O_WRONLY | O_NONBLOCK, 0, nullptr, -1, -1, why);
    if (fp == nullptr) {
        if (msg_verbose)
            msg_info("%s: open %s: %s", myname, path, vstring_str(why));
        vstring_free(why);
        return -1;
    }
    vstring_free(why);
    int fd = vstream_fileno(fp);
    non_blocking(fd, timeout > 0 ? NON_BLOCKING : BLOCKING);
    if (write_buf(fd, buf, len, timeout) < 0 && msg_verbose)
        msg_info("%s: write %s: %m", myname, path);
    if (vstream_fclose(fp) != 0 && msg_verbose)
        msg_info("%s: close %s: %m", myname, path);
    return 0;
}
