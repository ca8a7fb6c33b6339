// file_id.cpp - the inode part of a queue id.
#include "file_id.h"

#include "msg.h"
#include "safe_ultostr.h"
#include "vstring.h"
#include "warn_stat.h"

// Base of the long form: the digits of base 52 without "z", the separator
// that a long queue id puts before this part.
#define FILE_ID_LONG_BASE 51

const char *get_file_id_st(const struct stat *st, int long_flag) {
    static VSTRING *result;

    if (result == nullptr)
        result = vstring_alloc(32);
    if (long_flag)
        return safe_ultostr(result, (unsigned long)st->st_ino, FILE_ID_LONG_BASE, 0, 0);
    return vstring_str(vstring_sprintf(result, "%lX", (unsigned long)st->st_ino));
}

const char *get_file_id_fd(int fd, int long_flag) {
    struct stat st;

    if (warn_fstat(fd, &st) < 0)
        msg_fatal("fstat: %m");
    return get_file_id_st(&st, long_flag);
}

const char *get_file_id(int fd) {
    return get_file_id_fd(fd, 0);
}
