// dict_cache.h - a writable lookup table used as a cache, with a cleanup
// that walks the whole table in the background, one entry per event-loop
// turn, and deletes the entries that a validator rejects.
//
// Deleting the entry under the walk's cursor (the one that the latest
// dict_cache_sequence() returned) is postponed until the cursor moves on:
// meanwhile a lookup of it answers not found and an update of it cancels
// the deletion. The completion time of the last full cleanup is kept in
// the table under a reserved key that sequencing never returns, so that a
// restarted service does not start the next cleanup too early. Table
// failures are rate-limited warnings and the cache's `error`; open the
// table with DICT_FLAG_REPLACE, since a cache rewrites its entries.
#pragma once

#include "dict.h"

#include <concepts>
#include <cstddef>
#include <ctime>
#include <type_traits>

// Non-zero keeps the entry.
typedef int (*DICT_CACHE_VALIDATOR_FN)(const char *key, const char *value, void *context);

struct DICT_CACHE {
    char *name;                            // "type:name" of the table (owned)
    int cache_flags;                       // DICT_CACHE_FLAG_DELETE_BEHIND
    int user_flags;                        // DICT_CACHE_FLAG_VERBOSE, _STATISTICS
    DICT *db;                              // the table
    int error;                             // the table's error after the last operation
    char *saved_curr_key;                  // entry under the cursor (owned), or null
    char *saved_curr_val;                  //
    int exp_interval;                      // seconds between cleanup runs; 0: none
    DICT_CACHE_VALIDATOR_FN exp_validator; // null: no cleanup
    void *exp_context;                     // handed to the validator
    int retained;                          // counters of the current run
    int dropped;                           //
    int log_delay;                         // seconds between repeated warnings
    time_t upd_log_stamp;                  // last warning of each kind
    time_t get_log_stamp;                  //
    time_t del_log_stamp;                  //
    time_t seq_log_stamp;                  //
};

#define DICT_CACHE_FLAG_DELETE_BEHIND (1 << 0) // cache_flags: delete pending

#define DICT_CACHE_FLAG_VERBOSE (1 << 0)    // user_flags: log every operation
#define DICT_CACHE_FLAG_STATISTICS (1 << 1) // user_flags: log each cleanup's counts

// Opens the table with dict_open(); an unusable table becomes a surrogate
// in services (and is fatal in commands). Close with dict_cache_close().
DICT_CACHE *dict_cache_open(const char *dbname, int open_flags, int dict_flags);

// Cancels a scheduled cleanup, closes the table and frees the cache.
void dict_cache_close(DICT_CACHE *cache);

// As the table's operations (DICT_STAT_* results); a value stays valid
// until the next operation on the cache.
const char *dict_cache_lookup(DICT_CACHE *cache, const char *key);
int dict_cache_update(DICT_CACHE *cache, const char *key, const char *value);
int dict_cache_delete(DICT_CACHE *cache, const char *key);
// OUT: key and value, copies valid until the next sequence step (null at
// the end). The cleanup moves the same cursor.
int dict_cache_sequence(DICT_CACHE *cache, int first_next, const char **key, const char **value);

// Control requests, ended by CA_DICT_CACHE_CTL_END:
//
//     dict_cache_control(cache, CA_DICT_CACHE_CTL_FLAGS(DICT_CACHE_FLAG_STATISTICS),
//                        CA_DICT_CACHE_CTL_INTERVAL(3600),
//                        CA_DICT_CACHE_CTL_VALIDATOR(still_valid),
//                        CA_DICT_CACHE_CTL_CONTEXT(state), CA_DICT_CACHE_CTL_END);
//
// With interval and validator both set the cleanup is scheduled: at once
// when the table holds no completion time, else one interval after the
// last completed run (never sooner than now). Scheduling it again without
// clearing it first is a panic. Interval 0 (or no validator) stops it.
void dict_cache_control(DICT_CACHE *cache, ...);

#define DICT_CACHE_CTL_END 0
#define DICT_CACHE_CTL_FLAGS 1
#define DICT_CACHE_CTL_INTERVAL 2
#define DICT_CACHE_CTL_VALIDATOR 3
#define DICT_CACHE_CTL_CONTEXT 4

#define CA_DICT_CACHE_CTL_END DICT_CACHE_CTL_END
#define CA_DICT_CACHE_CTL_FLAGS(v) DICT_CACHE_CTL_FLAGS, dict_cache_ctl_int(v)
#define CA_DICT_CACHE_CTL_INTERVAL(v) DICT_CACHE_CTL_INTERVAL, dict_cache_ctl_int(v)
#define CA_DICT_CACHE_CTL_VALIDATOR(fn) DICT_CACHE_CTL_VALIDATOR, dict_cache_ctl_validator(fn)
#define CA_DICT_CACHE_CTL_CONTEXT(ptr) DICT_CACHE_CTL_CONTEXT, dict_cache_ctl_context(ptr)

// The checks behind the macros. Not for direct use.
template <typename T>

requires std::is_integral_v<T> &&
    (sizeof(T) <= sizeof(int)) constexpr int dict_cache_ctl_int(T val) {
    return static_cast<int>(val);
}

inline DICT_CACHE_VALIDATOR_FN dict_cache_ctl_validator(DICT_CACHE_VALIDATOR_FN fn) {
    return fn;
}

inline void *dict_cache_ctl_context(void *ptr) {
    return ptr;
}

// The "type:name" the cache was opened with.
const char *dict_cache_name(DICT_CACHE *cache);

// One cleanup step, run as a timer event with the cache as context.
// Declared so that callers can ask the event loop when the next step is
// due: event_cancel_timer(dict_cache_clean_event, cache).
void dict_cache_clean_event(int event, void *context);
