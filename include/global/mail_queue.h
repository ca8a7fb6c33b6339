// mail_queue.h - queue names, queue ids and the queue files they name.
//
// Every message is one file below the queue directory, which is every
// program's current directory, so queue paths are relative to it: the
// queue name, "/", for a hashed queue one character and "/" per level of
// hash_queue_depth, then the queue id. A queue id is made of the time the
// file got its name and the file's inode number, so it is unique among the
// files that exist: the short form is "%05X" of the microseconds followed
// by "%lX" of the inode; the long form (enable_long_queue_ids) is the
// seconds in base 52 padded to 6 digits, the microseconds in base 52
// padded to 4, "z" and the inode in base 51 (safe_ultostr.h).
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

struct VSTREAM;
struct VSTRING;

// Queue names.
#define MAIL_QUEUE_MAILDROP "maildrop" // submissions of the posting command
#define MAIL_QUEUE_INCOMING "incoming"
#define MAIL_QUEUE_ACTIVE "active"
#define MAIL_QUEUE_DEFERRED "deferred"
#define MAIL_QUEUE_HOLD "hold"
#define MAIL_QUEUE_CORRUPT "corrupt"
#define MAIL_QUEUE_BOUNCE "bounce" // per-message logs
#define MAIL_QUEUE_DEFER "defer"
#define MAIL_QUEUE_TRACE "trace"
#define MAIL_QUEUE_FLUSH "flush" // fast-flush logs
#define MAIL_QUEUE_SAVED "saved" // removed files, with dont_remove

// File modes: a queue file is complete once all owner bits are set; a
// damaged one is read-only for its owner.
#define MAIL_QUEUE_STAT_READY (S_IRUSR | S_IWUSR | S_IXUSR)
#define MAIL_QUEUE_STAT_CORRUPT (S_IRUSR)

// Longest valid queue name and queue id.
#define MAIL_QUEUE_NAME_MAX 100
#define MAIL_QUEUE_ID_MAX 255

// The separator of a long queue id, and the index it stands at or after.
#define MAIL_QUEUE_LONG_ID_SEP 'z'
#define MAIL_QUEUE_LONG_ID_SEP_MIN 10

// 1 when name is 1 to 100 letters and digits, else 0.
int mail_queue_name_ok(const char *name);

// 1 when id is 1 to 255 letters, digits and underscores, else 0.
int mail_queue_id_ok(const char *id);

// The directory part of a queue file's path (queue name, "/" and the hash
// levels of a hashed queue) written into buf, or into a buffer of
// mail_queue_dir's own (buf null) that the next such call overwrites.
// Returns its text. An invalid name or id is a panic.
const char *mail_queue_dir(VSTRING *buf, const char *queue_name, const char *queue_id);

// The directory part followed by the id; same buffer rule (a buffer of
// its own, distinct from mail_queue_dir's).
const char *mail_queue_path(VSTRING *buf, const char *queue_name, const char *queue_id);

// Creates the missing directories of path's directory part, mode 0700,
// and synchronises the directory that holds each new one, so that a file
// committed below it keeps its path after a crash. A path without "/" is
// a panic. Returns 0, or -1 with errno.
int mail_queue_mkdirs(const char *path);

// Creates a new queue file in queue_name with mode and returns a
// read-write stream on it whose path is the queue path; the caller closes
// it. The time that the queue id encodes is stored in OUT: *tp unless tp
// is null. Problems are retried: the creation without limit every 10
// seconds, the naming up to 1000 times (then fatal). The new name never
// replaces an existing file.
VSTREAM *mail_queue_enter(const char *queue_name, mode_t mode, struct timeval *tp);

// Opens a queue file with open flags and mode; with O_CREAT, a missing
// directory is made and the open tried once more. Null and errno on
// failure.
VSTREAM *mail_queue_open(const char *queue_name, const char *queue_id, int flags, mode_t mode);

// Moves a queue file to another queue, making the target's directories
// when the first try fails. Never replaces a file: an existing target is
// a warning and -1 with EEXIST, and both files stay. Returns 0, or -1
// with errno.
int mail_queue_rename(const char *queue_id, const char *old_queue, const char *new_queue);

// REMOVE() of the queue file's path: 0, or -1 with errno.
int mail_queue_remove(const char *queue_name, const char *queue_id);
