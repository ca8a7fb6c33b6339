// mypwd.h - a small cache of password entries, shared and
// reference-counted.
//
// A caller owns one reference to each entry it gets and gives it back
// with mypwfree(); the cache itself keeps the entry it returned last.
// Process-wide state for single-threaded programs.
#pragma once

#include <sys/types.h>

struct mypasswd {
    int refcount;
    char *pw_name;
    char *pw_passwd;
    uid_t pw_uid;
    gid_t pw_gid;
    char *pw_gecos;
    char *pw_dir;
    char *pw_shell; // "/bin/sh" when the database has an empty shell
};

// 0 with the entry in OUT: *result (null when there is no such user), or
// the error number of the system lookup (*result is then not set).
int mypwnam_err(const char *name, struct mypasswd **result);
int mypwuid_err(uid_t uid, struct mypasswd **result);

// The entry or null; a lookup error is logged and retried every 30
// seconds until it succeeds.
struct mypasswd *mypwnam(const char *name);
struct mypasswd *mypwuid(uid_t uid);

// Gives back one reference; the last one frees the entry.
void mypwfree(struct mypasswd *mypwd);
