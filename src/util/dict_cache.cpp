// dict_cache.cpp - a lookup table as a cache with background cleanup.
#include "dict_cache.h"

#include "events.h"
#include "msg.h"
#include "mymalloc.h"
#include "vstring.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Its value: when the last full cleanup completed, in seconds since the
// epoch.
constexpr char last_cleanup_key[] = "_LAST_CACHE_CLEANUP_COMPLETED_";

bool verbose(const DICT_CACHE *cp) {
    return (cp->user_flags & DICT_CACHE_FLAG_VERBOSE) != 0;
}

// The entry under the cursor is to be deleted once the cursor moves on.
bool delete_behind_pending_for(const DICT_CACHE *cp, const char *key) {
    // All three tests are needed: saved_curr_key is also set for a current entry that is to stay,
    // and it is null outside a scan.
    return (cp->cache_flags & DICT_CACHE_FLAG_DELETE_BEHIND) && cp->saved_curr_key &&
           strcmp(key, cp->saved_curr_key) == 0;
}

void free_saved_entry(DICT_CACHE *cp) {
    if (cp->saved_curr_key) {
        myfree(cp->saved_curr_key);
        cp->saved_curr_key = nullptr;
    }
    if (cp->saved_curr_val) {
        myfree(cp->saved_curr_val);
        cp->saved_curr_val = nullptr;
    }
}

// The flag and the saved entry go together: without a saved key, nothing is under the cursor and
// the next cleanup event starts a new scan.
void delete_behind_reset(DICT_CACHE *cp) {
    cp->cache_flags &= ~DICT_CACHE_FLAG_DELETE_BEHIND;
    free_saved_entry(cp);
}

void clean_stat_log_reset(DICT_CACHE *cp, const char *full_partial) {
    if (cp->user_flags & DICT_CACHE_FLAG_STATISTICS)
        msg_info("cache %s %s cleanup: retained=%d dropped=%d entries", cp->name, full_partial,
                 cp->retained, cp->dropped);
    // The counters start over whether or not statistics are logged.
    cp->retained = cp->dropped = 0;
}

// Cleanup needs both an interval and a validator; clearing either one through dict_cache_control()
// turns it off.
bool cleanup_scheduled(const DICT_CACHE *cp) {
    return cp->exp_interval != 0 && cp->exp_validator != nullptr;
}

// Seconds until the next run: one interval after the last completed run,
// not before now and not later than one interval from now.
int first_run_delay(DICT_CACHE *cp) {
    DICT *db = cp->db;
    const char *last_done = db->lookup(db, last_cleanup_key);
    if (last_done == nullptr)
        return 0;
    // With a last run at 1000 and an interval of 600, the delay at time 1200 is 400. At 2000 the
    // sum is -400 and the run starts at once; at 500, after the clock was set back, the sum of
    // 1100 is cut to 600.
    long next = atol(last_done) + cp->exp_interval - static_cast<long>(event_time());
    if (next < 0)
        next = 0;
    else if (next > cp->exp_interval)
        next = cp->exp_interval;
    return static_cast<int>(next);
}

} // namespace

DICT_CACHE *dict_cache_open(const char *dbname, int open_flags, int dict_flags) {
    auto *cp = static_cast<DICT_CACHE *>(mymalloc(sizeof(DICT_CACHE)));

    // Zeroed fields mean no scan in progress, no pending deletion and no cleanup scheduled.
    memset(static_cast<void *>(cp), 0, sizeof(*cp));
    cp->db = dict_open(dbname, open_flags, dict_flags);
    cp->name = mystrdup(dbname);
    cp->log_delay = 1;
    return cp;
}

void dict_cache_close(DICT_CACHE *cp) {
    // An interval of 0 cancels the cleanup timer. This has to come first, or the event could later
    // run with a freed cache.
    dict_cache_control(cp, CA_DICT_CACHE_CTL_INTERVAL(0), CA_DICT_CACHE_CTL_END);
    cp->db->close(cp->db);
    free_saved_entry(cp);
    myfree(cp->name);
    myfree(cp);
}

const char *dict_cache_name(DICT_CACHE *cp) {
    return cp->name;
}

const char *dict_cache_lookup(DICT_CACHE *cp, const char *key) {
    const char *myname = "dict_cache_lookup";
    DICT *db = cp->db;

    if (delete_behind_pending_for(cp, key)) {
        if (verbose(cp))
            msg_info("%s: key=%s (pretend not found  - scheduled for deletion)", myname, key);
        // The entry is still in the table, but callers are to see it as deleted; clearing the
        // error makes this an ordinary miss.
        cp->error = DICT_ERR_NONE;
        return nullptr;
    }
    const char *value = db->lookup(db, key);
    if (value == nullptr && db->error)
        msg_rate_delay(&cp->get_log_stamp, cp->log_delay, msg_warn,
                       "%s: cache lookup for '%s' failed due to error", cp->name, key);
    if (verbose(cp))
        msg_info("%s: key=%s value=%s", myname, key,
                 value       ? value
                 : db->error ? "error"
                             : "(not found)");
    cp->error = db->error;
    return value;
}

int dict_cache_update(DICT_CACHE *cp, const char *key, const char *value) {
    const char *myname = "dict_cache_update";
    DICT *db = cp->db;

    if (delete_behind_pending_for(cp, key)) {
        if (verbose(cp))
            msg_info("%s: cancel delete-behind for key=%s", myname, key);
        // The fresh value must survive the next cursor step, which would otherwise delete it under
        // the same key.
        cp->cache_flags &= ~DICT_CACHE_FLAG_DELETE_BEHIND;
    }
    if (verbose(cp))
        msg_info("%s: key=%s value=%s", myname, key, value);
    int status = db->update(db, key, value);
    if (status != 0)
        msg_rate_delay(&cp->upd_log_stamp, cp->log_delay, msg_warn,
                       "%s: could not update entry for %s", cp->name, key);
    cp->error = db->error;
    return status;
}

int dict_cache_delete(DICT_CACHE *cp, const char *key) {
    const char *myname = "dict_cache_delete";
    DICT *db = cp->db;

    // Deleting the entry under the cursor could upset the table's own iteration, so it is only
    // marked here and reported as deleted. With the cursor on k1, a delete of k1 hides it from
    // lookups, and the dict_cache_sequence() call that moves to k2 removes it.
    if (cp->saved_curr_key && strcmp(key, cp->saved_curr_key) == 0) {
        cp->cache_flags |= DICT_CACHE_FLAG_DELETE_BEHIND;
        if (verbose(cp))
            msg_info("%s: key=%s (current entry - schedule for delete-behind)", myname, key);
        cp->error = DICT_ERR_NONE;
        return DICT_STAT_SUCCESS;
    }
    int status = db->del(db, key);
    if (status != 0)
        msg_rate_delay(&cp->del_log_stamp, cp->log_delay, msg_warn,
                       "%s: could not delete entry for %s", cp->name, key);
    if (verbose(cp))
        msg_info("%s: key=%s (%s)", myname, key,
                 status == 0 ? "found"
                 : db->error ? "error"
                             : "not found");
    cp->error = db->error;
    return status;
}

// Returns copies that the cache owns; they last until the next call or until the scan is reset.
// The copied key also tells the lookup, update and delete functions which entry the cursor is on.
int dict_cache_sequence(DICT_CACHE *cp, int first_next, const char **key, const char **value) {
    const char *myname = "dict_cache_sequence";
    DICT *db = cp->db;
    const char *raw_key = nullptr;
    const char *raw_val = nullptr;

    int status = db->sequence(db, first_next, &raw_key, &raw_val);
    // The cleanup time stamp shares the table with the real entries and is passed over, so neither
    // callers nor the validator get to see it.
    if (status == DICT_STAT_SUCCESS && strcmp(raw_key, last_cleanup_key) == 0)
        status = db->sequence(db, DICT_SEQ_FUN_NEXT, &raw_key, &raw_val);
    if (verbose(cp)) {
        const char *end_text = db->error ? "(error)" : "(not found)";
        msg_info("%s: key=%s value=%s", myname, status == 0 ? raw_key : end_text,
                 status == 0 ? raw_val : end_text);
    }
    if (db->error)
        msg_rate_delay(&cp->seq_log_stamp, cp->log_delay, msg_warn, "%s: sequence error", cp->name);

    // The cursor has moved on: now the previous entry may go.
    char *prev_key = cp->saved_curr_key;
    char *prev_val = cp->saved_curr_val;
    bool ok = status == DICT_STAT_SUCCESS;
    // Copied before the deletion below, because the raw strings belong to the table and its next
    // operation may overwrite them. At the end of the scan both become null, which marks the scan
    // as finished.
    cp->saved_curr_key = ok ? mystrdup(raw_key) : nullptr;
    cp->saved_curr_val = ok ? mystrdup(raw_val) : nullptr;
    if (db->error == 0 && (cp->cache_flags & DICT_CACHE_FLAG_DELETE_BEHIND)) {
        cp->cache_flags &= ~DICT_CACHE_FLAG_DELETE_BEHIND;
        if (verbose(cp))
            msg_info("%s: delete-behind key=%s value=%s", myname, prev_key, prev_val);
        // This also runs when the scan has just reached its end, so a last entry that was marked
        // is deleted too.
        if (db->del(db, prev_key) != 0)
            msg_rate_delay(&cp->del_log_stamp, cp->log_delay, msg_warn,
                           "%s: could not delete entry for %s", cp->name, prev_key);
    }
    if (prev_key)
        myfree(prev_key);
    if (prev_val)
        myfree(prev_val);

    *key = cp->saved_curr_key;
    *value = cp->saved_curr_val;
    cp->error = db->error;
    return status;
}

void dict_cache_control(DICT_CACHE *cp, ...) {
    const char *myname = "dict_cache_control";
    // Taken before the arguments are applied, so that the code below can tell starting cleanup
    // from stopping it.
    bool was_scheduled = cleanup_scheduled(cp);
    va_list ap;

    va_start(ap, cp);
    // Each name is followed by a value of the type its case reads, and the list must end with
    // DICT_CACHE_CTL_END; the compiler cannot check either.
    for (int name; (name = va_arg(ap, int)) != DICT_CACHE_CTL_END; /* void */) {
        switch (name) {
        case DICT_CACHE_CTL_FLAGS:
            cp->user_flags = va_arg(ap, int);
            cp->log_delay = verbose(cp) ? 0 : 1;
            break;
        case DICT_CACHE_CTL_INTERVAL:
            cp->exp_interval = va_arg(ap, int);
            if (cp->exp_interval < 0)
                msg_panic("%s: bad %s cache cleanup interval %d", myname, cp->name,
                          cp->exp_interval);
            break;
        case DICT_CACHE_CTL_VALIDATOR:
            cp->exp_validator = va_arg(ap, DICT_CACHE_VALIDATOR_FN);
            break;
        case DICT_CACHE_CTL_CONTEXT:
            cp->exp_context = va_arg(ap, void *);
            break;
        default:
            msg_panic("%s: bad command: %d", myname, name);
        }
    }
    va_end(ap);

    if (cleanup_scheduled(cp)) {
        // While cleanup is on, any call that leaves it on ends here, even one that only changes
        // the flags. Set the flags and context before or together with the interval and validator,
        // or turn cleanup off first.
        if (was_scheduled)
            msg_panic("%s: %s cache cleanup is already scheduled", myname, cp->name);
        int next_interval = first_run_delay(cp);
        if (verbose(cp) && next_interval > 0)
            msg_info("%s cache cleanup will start after %ds", cp->name, next_interval);
        event_request_timer(dict_cache_clean_event, cp, next_interval);
    } else if (was_scheduled) {
        // Nonzero counters mean that a scan was interrupted, since a completed one has reset them.
        if (cp->retained || cp->dropped)
            clean_stat_log_reset(cp, "partial");
        delete_behind_reset(cp);
        event_cancel_timer(dict_cache_clean_event, cp);
    }
}

// Handles one entry per timer event and then asks for the next event, so that a large cache does
// not block the event loop. Other cache operations can run between two steps, which is why the
// entry under the cursor needs its special treatment.
void dict_cache_clean_event(int, void *context) {
    const char *myname = "dict_cache_clean_event";
    auto *cp = static_cast<DICT_CACHE *>(context);
    const char *key;
    const char *value;
    int status;

    // No saved key means that no scan is under way: either none has run yet or the last one
    // reached its end or failed.
    if (cp->saved_curr_key == nullptr) {
        cp->retained = cp->dropped = 0;
        if (verbose(cp))
            msg_info("%s: start %s cache cleanup", myname, cp->name);
        status = dict_cache_sequence(cp, DICT_SEQ_FUN_FIRST, &key, &value);
    } else {
        status = dict_cache_sequence(cp, DICT_SEQ_FUN_NEXT, &key, &value);
    }

    int next_interval;
    if (status == DICT_STAT_SUCCESS) {
        // A nonzero result keeps the entry. Otherwise it is only marked, and the sequence call of
        // the next event deletes it unless an update comes first.
        if (cp->exp_validator(key, value, cp->exp_context)) {
            cp->retained++;
            if (verbose(cp))
                msg_info("%s: keep %s cache entry for %s", myname, cp->name, key);
        } else {
            cp->dropped++;
            cp->cache_flags |= DICT_CACHE_FLAG_DELETE_BEHIND;
            if (verbose(cp))
                msg_info("%s: drop %s cache entry for %s", myname, cp->name, key);
        }
        // A zero delay continues the scan as soon as the event loop gets to it, while the full
        // interval is used only between scans.
        next_interval = 0;
    } else if (cp->error != 0) {
        msg_warn("%s: cache cleanup scan terminated due to error", cp->name);
        clean_stat_log_reset(cp, "partial");
        // The time stamp is left alone after an error, so a restarted process counts from the last
        // scan that was complete.
        next_interval = cp->exp_interval;
    } else {
        if (verbose(cp))
            msg_info("%s: done %s cache cleanup scan", myname, cp->name);
        clean_stat_log_reset(cp, "full");
        VSTRING *stamp = vstring_alloc(20);
        vstring_sprintf(stamp, "%ld", static_cast<long>(event_time()));
        // Written straight to the table. first_run_delay() reads it back, so that a process
        // restart does not by itself trigger a new scan.
        cp->db->update(cp->db, last_cleanup_key, vstring_str(stamp));
        vstring_free(stamp);
        next_interval = cp->exp_interval;
    }
    event_request_timer(dict_cache_clean_event, cp, next_interval);
}
