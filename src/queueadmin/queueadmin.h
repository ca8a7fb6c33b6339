// queueadmin.h - the queue administration command's queue table, actions
// and counters, shared by its start-up, its scans and its actions by id.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct ARGV;
struct VSTRING;

// One queue directory the command knows.
struct QUEUEADMIN_QUEUE {
    const char *name;
    mode_t perms; // QUEUEADMIN_MESSAGE_QUEUE or QUEUEADMIN_LOG_QUEUE
    int flags;    // QUEUEADMIN_HASHABLE
};

#define QUEUEADMIN_MESSAGE_QUEUE 0700 // files complete once the owner execute bit is set
#define QUEUEADMIN_LOG_QUEUE 0600     // per-message logs
#define QUEUEADMIN_HASHABLE (1 << 0)  // may have hash subdirectories

// Actions.
#define QA_STRUCT (1 << 0)       // -s: names, inodes, hash subdirectories
#define QA_PURGE (1 << 1)        // -p: stale temporary files
#define QA_DELETE_ONE (1 << 2)   // -d id
#define QA_DELETE_ALL (1 << 3)   // -d ALL
#define QA_REQUEUE_ONE (1 << 4)  // -r id
#define QA_REQUEUE_ALL (1 << 5)  // -r ALL
#define QA_HOLD_ONE (1 << 6)     // -h id
#define QA_HOLD_ALL (1 << 7)     // -h ALL
#define QA_RELEASE_ONE (1 << 8)  // -H id
#define QA_RELEASE_ALL (1 << 9)  // -H ALL
#define QA_STRUCT_LONG (1 << 10) // -S: long ids are checked against their inode too
#define QA_BY_ID (QA_DELETE_ONE | QA_REQUEUE_ONE | QA_HOLD_ONE | QA_RELEASE_ONE)
#define QA_MOVE_ALL (QA_REQUEUE_ALL | QA_HOLD_ALL | QA_RELEASE_ALL)

// What the run did, for the summary and the interrupt warning. Plain
// ints: the signal handler reads them.
struct QUEUEADMIN_COUNTS {
    int requeued;
    int held;
    int released;
    int deleted;
    int fixed;      // "#FIX" names completed in a message queue
    int mismatches; // files renamed to "#FIX" names
    int misplaced;  // files moved to their hash subdirectory
};

extern QUEUEADMIN_COUNTS queueadmin_counts;

// ---- The queue table ----

// The row of name; fatal "invalid directory name: %s" for another name.
const QUEUEADMIN_QUEUE *queueadmin_queue(const char *name);

// The default queue lists (null-terminated).
extern const char *const queueadmin_default_queues[];
extern const char *const queueadmin_hold_queues[];
extern const char *const queueadmin_release_queues[];

// ---- Queue ids and inode numbers ----

// True when id is a long queue id: at least 10 characters before its last
// "z".
bool queueadmin_is_long_id(const char *id);

// The inode number that a queue id encodes, in OUT: *inode: base 51 after
// the "z" of a long id, hexadecimal after the first 5 characters of a
// short one. Returns 0, or -1 when that text is no such number.
int queueadmin_id_inode(const char *id, unsigned long *inode);

// The id that a file with the status st named old_id gets (old_id valid):
// a long id keeps its time and gets the inode in base 51, or with long ids
// disabled becomes a short id of its microseconds; a short id keeps its
// first 5 characters. Written into buf; returns its text.
const char *queueadmin_fix_id(VSTRING *buf, const char *old_id, const struct stat *st,
                              bool long_ids);

// ---- File operations ----

// Removes path: 0, or -1 when it was gone already; any other failure is
// fatal "remove file %s: %m".
int queueadmin_remove(const char *path);

// Gives old_path the name new_path, never replacing a file there; makes
// missing directories of new_path and tries again. 0, or -1 when old_path
// was gone; any other failure, an existing new_path included, is fatal
// "rename file %s as %s: %m".
int queueadmin_rename(const char *old_path, const char *new_path);

// ---- Scans and actions ----

// Walks the queues of list with the actions (QA_*): removes, purges,
// repairs names and hash subdirectories and moves files wholesale.
// Returns the actions that remain for a second scan (the moves of all
// files are dropped from a scan that renamed files to "#FIX" names).
int queueadmin_scan(const char *const *list, int actions);

// The actions by id on one id; an invalid id is a warning. Each returns
// true when it found and handled the message.
bool queueadmin_delete(const char *const *list, const char *id);
bool queueadmin_requeue(const char *const *list, const char *id);
bool queueadmin_hold(const char *const *list, const char *id);
bool queueadmin_release(const char *const *list, const char *id);

// A fatal error that first gives the interrupt handler's warning.
[[noreturn]] void queueadmin_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The interrupt handler: the first call ignores the signals that it
// handles and warns when the queue was left half repaired; a non-zero sig
// then ends the process with that status.
void queueadmin_interrupt(int sig);
