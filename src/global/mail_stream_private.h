// mail_stream_private.h - test seam of the mail streams; not for programs.
#pragma once

// How a finished queue file is forced to disk: fsync() unless a test
// replaces it. Returns the previous function.
typedef int (*MAIL_STREAM_FSYNC_FN)(int fd);
MAIL_STREAM_FSYNC_FN mail_stream_fsync_fn(MAIL_STREAM_FSYNC_FN fn);
