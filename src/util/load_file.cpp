// load_file.cpp - read a file that may still be being written.
#include "load_file.h"

#include "doze.h"
#include "msg.h"
#include "vstream.h"
#include "warn_stat.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr unsigned cool_down_usec = 300000;

} // namespace

void load_file(const char *path, LOAD_FILE_FN action, void *context) {
    struct stat st;
    time_t before = time(nullptr);

    for (;;) {
        VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
        if (fp == nullptr)
            msg_fatal("open %s: %m", path);
        action(fp, context);
        if (warn_fstat(vstream_fileno(fp), &st) < 0)
            msg_fatal("fstat %s: %m", path);
        if (vstream_ferror(fp) || vstream_fclose(fp) != 0)
            msg_fatal("read %s: %m", path);
        time_t after = time(nullptr);
        // A time stamp in the read's window (give or take the clock's
        // one-second grain) means a writer may have been busy meanwhile.
        if (st.st_mtime < before - 1 || st.st_mtime > after)
            return;
        if (msg_verbose)
            msg_info("pausing to let %s cool down", path);
        doze(cool_down_usec);
        before = after;
    }
}
