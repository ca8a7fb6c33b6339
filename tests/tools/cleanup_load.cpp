// cleanup_load - load on the cleanup service, or the same durable writes
// without it, for bench/cleanup_load.py.
//
//   cleanup_load cleanup PATH PROCS COUNT [RCPTS]
//       PROCS processes each send COUNT messages (4 KB of text, RCPTS
//       recipients that differ per message, default 5) to the service at
//       PATH.
//   cleanup_load files DIR PROCS COUNT [RCPTS]
//       PROCS processes each write COUNT files of the bytes that such a
//       queue file holds into DIR: create, write, fsync, rename, and a
//       sync of the directory.
//
// Prints the wall time in seconds of the whole run; exits 1 when a
// message was not accepted.
#include "attr.h"
#include "connect.h"
#include "iostuff.h"
#include "load_procs.h"
#include "msg.h"
#include "msg_vstream.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Recipients per message.
int rcpts = 5;

constexpr int BODY_LINES = 64;

// The message content and the end: the same from a client and in a file.
void write_content(VSTREAM *fp, long n) {
    rec_fputs(fp, REC_TYPE_MESG, "");
    rec_fprintf(fp, REC_TYPE_NORM, "Subject: message %ld", n);
    rec_fputs(fp, REC_TYPE_NORM, "");
    for (int k = 0; k < BODY_LINES; ++k)
        rec_fputs(fp, REC_TYPE_NORM, load_body_line(k).c_str());
    rec_fputs(fp, REC_TYPE_XTRA, "");
    rec_fputs(fp, REC_TYPE_END, "");
}

bool send_message(const char *path, long n) {
    int fd = unix_connect(path, BLOCKING, 30);
    if (fd < 0)
        return false;
    VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
    VSTRING *id = vstring_alloc(20);
    VSTRING *why = vstring_alloc(20);
    int status = -1;

    if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_STR("queue_id", id), ATTR_TYPE_END) == 1) {
        attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT("flags", 0), ATTR_TYPE_END);
        rec_fprintf(stream, REC_TYPE_TIME, "%ld 0", (long)time(nullptr));
        rec_fputs(stream, REC_TYPE_FROM, "sender@example.test");
        for (int k = 0; k < rcpts; ++k)
            rec_fprintf(stream, REC_TYPE_RCPT, "user%ld-%d@example.test", n, k);
        write_content(stream, n);
        if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_INT("status", &status),
                       RECV_ATTR_STR("reason", why), ATTR_TYPE_END) != 2)
            status = -1;
    }
    vstream_fclose(stream);
    vstring_free(id);
    vstring_free(why);
    return status == 0;
}

// The records of one such queue file: about what the service writes.
void write_records(VSTREAM *fp, long n) {
    rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld", 1L, 2L, 3L, 4L, 5L);
    rec_fprintf(fp, REC_TYPE_TIME, "%ld 0", (long)time(nullptr));
    rec_fprintf(fp, REC_TYPE_ATTR, "create_time=%ld", (long)time(nullptr));
    rec_fputs(fp, REC_TYPE_FROM, "sender@example.test");
    for (int k = 0; k < rcpts; ++k) {
        rec_fprintf(fp, REC_TYPE_ORCP, "user%ld-%d@example.test", n, k);
        rec_fprintf(fp, REC_TYPE_RCPT, "user%ld-%d@example.test", n, k);
    }
    write_content(fp, n);
}

bool write_file(const char *dir, int dir_fd, long n) {
    std::string name = std::string(dir) + "/" + std::to_string(getpid()) + "." + std::to_string(n);
    std::string tmp = name + ".tmp";
    VSTREAM *fp = vstream_fopen(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fp == nullptr)
        return false;
    write_records(fp, n);
    bool ok = vstream_fflush(fp) == 0 && fchmod(vstream_fileno(fp), 0700) == 0 &&
              fsync(vstream_fileno(fp)) == 0;
    ok = vstream_fclose(fp) == 0 && ok;
    return ok && rename(tmp.c_str(), name.c_str()) == 0 && fsync(dir_fd) == 0;
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    if (argc != 5 && argc != 6)
        msg_fatal("usage: %s cleanup|files PATH PROCS COUNT [RCPTS]", argv[0]);
    if (argc == 6)
        rcpts = atoi(argv[5]);
    std::string mode = argv[1];
    const char *path = argv[2];
    int procs = atoi(argv[3]);
    long count = atol(argv[4]);

    return load_run_procs(procs, [&](int p) {
        int dir_fd = mode == "files" ? open(path, O_RDONLY) : -1;
        for (long n = 0; n < count; ++n) {
            long id = (long)p * count + n;
            bool ok = mode == "files" ? write_file(path, dir_fd, id) : send_message(path, id);
            if (!ok) {
                msg_warn("message %ld failed", id);
                return 1;
            }
        }
        return 0;
    });
}
