// mail_open_ok.h - may a queue scanner open this file?
#pragma once

#include <sys/stat.h>

#define MAIL_OPEN_YES 1
#define MAIL_OPEN_NO 2

// Decides for the file queue_id found in queue_name: MAIL_OPEN_NO for an
// invalid name ("bad mail queue name" warning) or id, a file that is gone,
// not a regular file (warning), or not yet complete (not all owner bits
// set: still being written, or corrupt); else MAIL_OPEN_YES, with a
// warning about extra hard links once the file has been quiet for a
// minute. Stores the file status in OUT: *statp and the path, in a buffer
// of mail_queue_path()'s own, in OUT: *path.
int mail_open_ok(const char *queue_name, const char *queue_id, struct stat *statp,
                 const char **path);
