// dict.h - lookup tables: the common table header, the registry of table
// types that turns "type:name" into an open table, and the process-wide
// registry of open tables shared by name with reference counts.
//
// Every table object begins with a DICT; a type's own structure appends
// its fields. Every operation first clears `error` and leaves it non-zero
// only when it failed for a reason other than "not found". A value that
// an operation returns stays valid until the next operation on the same
// table. A table that cannot be opened becomes a surrogate that fails
// every access with DICT_ERR_RETRY; creating one is logged at error level
// when dict_allow_surrogate is set (service programs) and is fatal
// otherwise (commands).
#pragma once

#include "argv.h"
#include "name_mask.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdarg>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>

// Who owns the source of a table's entries.
struct DICT_OWNER {
    int status; // DICT_OWNER_*
    uid_t uid;  // owner of the source file; (uid_t)-1 when unknown
};

#define DICT_OWNER_UNKNOWN (-1) // the type set nothing
#define DICT_OWNER_TRUSTED 0    // the super-user's file, or no file at all
#define DICT_OWNER_UNTRUSTED 1  // another user's file

struct DICT;

typedef const char *(*DICT_LOOKUP_FN)(DICT *dict, const char *key);
typedef int (*DICT_UPDATE_FN)(DICT *dict, const char *key, const char *value);
typedef int (*DICT_DELETE_FN)(DICT *dict, const char *key);
// OUT: key and value, set only when the result is DICT_STAT_SUCCESS (the
// end of a sequence of an in-memory table sets both to null).
typedef int (*DICT_SEQUENCE_FN)(DICT *dict, int function, const char **key, const char **value);
typedef void (*DICT_CLOSE_FN)(DICT *dict);

struct DICT {
    char *type;                // table type (owned), e.g. "internal"
    char *name;                // table name (owned): the text after "type:"
    int flags;                 // DICT_FLAG_*
    DICT_LOOKUP_FN lookup;     // value or null; null with error 0: not found
    DICT_UPDATE_FN update;     // store a pair: DICT_STAT_*
    DICT_DELETE_FN del;        // remove a key: DICT_STAT_* ("delete" is taken in C++)
    DICT_SEQUENCE_FN sequence; // iterate: DICT_STAT_*
    DICT_CLOSE_FN close;       // release everything, the object included
    int lock_fd;               // descriptor for file locking, or -1
    int stat_fd;               // descriptor watched for changes, or -1
    time_t mtime;              // modification time of stat_fd at open, or 0
    VSTRING *fold_buf;         // lower-cased copy of the key, null until needed
    DICT_OWNER owner;          // owner of the table's source
    int error;                 // DICT_ERR_* of the last operation
};

// Values of `error`.
#define DICT_ERR_NONE 0
#define DICT_ERR_RETRY (-1)

// Operation results.
#define DICT_STAT_SUCCESS 0  // done
#define DICT_STAT_FAIL 1     // not found, end of sequence, or duplicate not stored
#define DICT_STAT_ERROR (-1) // failed; `error` says why

// Sequence functions.
#define DICT_SEQ_FUN_FIRST 0
#define DICT_SEQ_FUN_NEXT 1

// Table flags, named by the words of dict_mask in this order.
#define DICT_FLAG_NONE 0
#define DICT_FLAG_WARN_DUP (1 << 0)    // duplicate key while building: warning
#define DICT_FLAG_IGNORE_DUP (1 << 1)  // duplicate key dropped silently
#define DICT_FLAG_TRY0NULL (1 << 2)    // keys stored without terminating null
#define DICT_FLAG_TRY1NULL (1 << 3)    // keys stored with terminating null
#define DICT_FLAG_FIXED (1 << 4)       // the table matches fixed strings
#define DICT_FLAG_PATTERN (1 << 5)     // the table matches patterns
#define DICT_FLAG_LOCK (1 << 6)        // lock the file around each access
#define DICT_FLAG_REPLACE (1 << 7)     // a duplicate key replaces the value
#define DICT_FLAG_SYNC_UPDATE (1 << 8) // named only
#define DICT_FLAG_DEBUG (1 << 9)       // wrap the table in the logging wrapper
#define DICT_FLAG_NO_REGSUB (1 << 11)  // no $number substitution in rules
#define DICT_FLAG_NO_PROXY (1 << 12)   // acted on by the table-proxy client
#define DICT_FLAG_NO_UNAUTH (1 << 13)  // refuse types whose answers are unauthenticated
#define DICT_FLAG_FOLD_FIX (1 << 14)   // fixed-string types fold keys to lower case
#define DICT_FLAG_FOLD_MUL (1 << 15)   // pattern types fold keys to lower case
#define DICT_FLAG_OPEN_LOCK (1 << 16)  // exclusive lock from open to close
// The table holds secrets (passwords): keys and values never reach the
// logs, so DICT_FLAG_DEBUG is refused for it with a warning and verbose
// registry logging leaves the values out. Open password tables with it.
#define DICT_FLAG_SECRET (1 << 17)

#define DICT_FLAG_FOLD_ANY (DICT_FLAG_FOLD_FIX | DICT_FLAG_FOLD_MUL)

// The words of the table flags, for dict_flags_str() and for parsing.
extern const NAME_MASK dict_mask[];

// ---- Table objects ----

// A new table object of size bytes (at least sizeof(DICT)) with copies of
// type and name, flags DICT_FLAG_FIXED, the fatal default operations, no
// lock or stat descriptor, owner unknown and error 0. The type's open
// function overwrites what it needs; its close operation ends with
// dict_free().
DICT *dict_alloc(const char *type, const char *name, ssize_t size);
// Frees type, name, the fold buffer and the object.
void dict_free(DICT *dict);

// What logging may show of a value of dict: "(secret)" for a table with
// DICT_FLAG_SECRET, else value itself.
const char *dict_log_value(const DICT *dict, const char *value);

// Lower-cases key into dict->fold_buf (allocated here when still null)
// and returns its text; key itself is not changed.
const char *dict_fold_key(DICT *dict, const char *key);

// The key a fixed-string type looks up: dict_fold_key() under
// DICT_FLAG_FOLD_FIX, else key itself.
const char *dict_fixed_key(DICT *dict, const char *key);

// ---- Opening ----

// An open function of a table type: (name, open flags, table flags).
// Returns the table, or null and errno when it cannot be opened (the
// caller then makes a surrogate).
typedef DICT *(*DICT_OPEN_FN)(const char *name, int open_flags, int dict_flags);

// Opens "type:name" (a name without ":" is fatal). open_flags are the
// open(2) access flags (O_RDONLY, O_RDWR, O_CREAT, O_TRUNC). An unknown
// type or a failed open yields a surrogate. The table is not registered;
// the caller closes it with dict->close(dict).
DICT *dict_open(const char *table_name, int open_flags, int dict_flags);
DICT *dict_open3(const char *dict_type, const char *dict_name, int open_flags, int dict_flags);

// Adds a table type; a type that exists already is a panic, except a
// loadable type (dict_module.h) whose module is not loaded yet: a program
// that links that type's code registers its open function in place of
// the module.
void dict_open_register(const char *type, DICT_OPEN_FN open);

// The open function of a type, its module loaded first for a loadable
// type; null when the type is unknown or its module cannot be loaded
// (logged as a warning).
DICT_OPEN_FN dict_open_lookup(const char *type);

// Loads the module of every loadable type now (a failure is logged as a
// warning), for a process about to lose sight of the module directory
// (chroot).
void dict_open_load_modules(void);

// A new vector of the registered type names in strcmp order; the caller
// frees it with argv_free().
ARGV *dict_mapnames(void);

// Set by the service skeletons: a table that cannot be opened becomes a
// surrogate after an error-level message instead of ending the process.
extern int dict_allow_surrogate;

// A table that fails every access with DICT_ERR_RETRY, logging the warning
// "type:name is unavailable. reason" each time. The reason is formatted
// from fmt ("%m" names the errno in force at the call) and logged at
// error level, or fatally when dict_allow_surrogate is 0. Update and
// delete are installed only for read-write open flags.
DICT *dict_surrogate(const char *dict_type, const char *dict_name, int open_flags, int dict_flags,
                     const char *fmt, ...) __attribute__((format(printf, 5, 6)));

// The logging wrapper: every operation on it is logged at info level with
// its key, value and outcome, then answered by real_dict, which the
// wrapper closes when it is closed. A table with DICT_FLAG_SECRET is not
// wrapped: the call warns and returns real_dict itself.
DICT *dict_debug(DICT *real_dict);

// ---- Registry of open tables, by a name the caller chooses ----

// Registers dict under name, or counts one more reference when the same
// table is registered there already. Another table under name is fatal.
void dict_register(const char *name, DICT *dict);
// Drops one reference; the last one closes the table. An unknown name is a
// panic.
void dict_unregister(const char *name);
// The table registered under name, or null.
DICT *dict_handle(const char *name);

// Operations by registry name. dict_update() on an unknown name first
// creates and registers an "internal" table under it. dict_lookup() on an
// unknown name returns null; dict_delete() and dict_sequence() return
// DICT_STAT_FAIL; dict_error() returns DICT_ERR_NONE.
const char *dict_lookup(const char *name, const char *key);
int dict_update(const char *name, const char *key, const char *value);
int dict_delete(const char *name, const char *key);
int dict_sequence(const char *name, int function, const char **key, const char **value);
int dict_error(const char *name);

typedef void (*DICT_WALK_ACTION)(const char *name, DICT *dict, void *context);

// Calls action for each registered table (hash order).
void dict_walk(DICT_WALK_ACTION action, void *context);

// The registry name of the first registered table whose watched file
// (stat_fd) has a new modification time or was removed, or null.
const char *dict_changed_name(void);
// 1 when dict_changed_name() is not null, else 0.
int dict_changed(void);

// ---- Parameter files ----

// Loads the name = value logical lines of fp into the table registered
// under name (an "internal" table is created and registered when there is
// none). A bad line or a failed update is fatal. The table's owner becomes
// the file's owner.
void dict_load_fp(const char *name, VSTREAM *fp);

// Loads the file at path like dict_load_fp(). A file modified within the
// second before the read began, or during it, may still be being written:
// it is read again after 300 ms until it is stable. Only the last pass
// reaches the table, so a name that an earlier pass saw and a later one
// did not is not left behind. Returns 1, or 0 when the file cannot be
// opened (the table then keeps what earlier loads stored).
int dict_load_file_xt(const char *name, const char *path);

// Expands $name references in text with the values of the table
// registered under name (recursively when recursive is non-zero). A
// failed lookup or a syntax error is fatal. The result is in a buffer of
// dict_eval()'s own, valid until its next call (which may take it as text).
const char *dict_eval(const char *name, const char *text, int recursive);

// The words of the set flags joined by "|", unnamed bits as "0x%x", in a
// buffer of its own valid until the next call.
const char *dict_flags_str(int dict_flags);
