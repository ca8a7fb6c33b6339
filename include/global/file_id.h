// file_id.h - the inode part of a queue id.
//
// Each returns text in a buffer of file_id's own, valid until the next
// call: the inode number in upper-case hexadecimal ("%lX"), or in base 51
// (safe_ultostr.h) when long_flag is set, so that it never holds a "z".
#pragma once

#include <sys/stat.h>

// Short form of fd's inode number; a failing fstat is fatal.
const char *get_file_id(int fd);

// Short or long form of fd's inode number; a failing fstat is fatal.
const char *get_file_id_fd(int fd, int long_flag);

// Short or long form of st's inode number.
const char *get_file_id_st(const struct stat *st, int long_flag);
