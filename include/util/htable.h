// htable.h - string-keyed chained hash table.
//
// Keys are copied and owned by the table; values are the caller's
// pointers and are never looked at. Entering a key that is already
// present adds a second entry that hides the first until it is deleted.
// The table grows (never shrinks) when it holds as many entries as
// buckets, also while a sequence walk is in progress: that walk goes on,
// returning each entry at most once, so a walk left unfinished costs
// nothing but the memory of what it returned before a growth.
#pragma once

struct HTABLE_SEQ_RETURNED; // private to htable.cpp

struct HTABLE_INFO {
    char *key;         // owned copy of the key
    void *value;       // the caller's pointer, not owned
    HTABLE_INFO *next; // chain within one bucket
    HTABLE_INFO *prev;
};

struct HTABLE {
    int size;                 // number of buckets, always odd
    int used;                 // number of entries
    HTABLE_INFO **data;       // bucket heads
    HTABLE_INFO **seq_bucket; // bucket cursor of htable_sequence()
    HTABLE_INFO *seq_element; // next entry of htable_sequence(); non-null while in progress
    HTABLE_SEQ_RETURNED *seq_returned; // entries returned before a growth, or null
};

// Releases a value on delete/free; called only for non-null values.
typedef void (*HTABLE_FREE_FN)(void *value);
typedef void (*HTABLE_ACTION_FN)(HTABLE_INFO *info, void *context);

// htable_sequence() requests.
#define HTABLE_SEQ_FIRST 0
#define HTABLE_SEQ_NEXT 1
#define HTABLE_SEQ_STOP (-1)

// A new empty table of at least 13 buckets (made odd). Free it with
// htable_free().
HTABLE *htable_create(int size);

// Frees every entry (passing non-null values to free_fn when it is not
// null), the buckets and the table. A null table is ignored.
void htable_free(HTABLE *table, HTABLE_FREE_FN free_fn);

// Adds a new entry at the head of its bucket and returns it (owned by
// the table).
HTABLE_INFO *htable_enter(HTABLE *table, const char *key, void *value);

// Removes the newest entry with this key, as htable_free() does for one
// entry. An unknown key is a panic; a null table is ignored.
void htable_delete(HTABLE *table, const char *key, HTABLE_FREE_FN free_fn);

// The value of the newest entry with this key, or null (also for a null
// table).
void *htable_find(HTABLE *table, const char *key);

// The newest entry with this key, or null (also for a null table).
HTABLE_INFO *htable_locate(HTABLE *table, const char *key);

// Calls action(entry, context) for every entry in bucket order.
void htable_walk(HTABLE *table, HTABLE_ACTION_FN action, void *context);

// A new null-terminated array of all entries in bucket order (bucket 0
// first, each chain from its head). The caller frees the array with
// myfree(), not the entries.
HTABLE_INFO **htable_list(HTABLE *table);

// HTABLE_SEQ_FIRST restarts at bucket 0 and returns the first entry;
// HTABLE_SEQ_NEXT returns the entry after the previous one; anything else
// ends the sequence. Returns null (and ends the sequence) after the last
// entry. Deleting any entry is safe during a walk; an entry present
// throughout the walk is returned exactly once, also when the table grows
// under it (an entry added during the walk may or may not be returned).
HTABLE_INFO *htable_sequence(HTABLE *table, int how);
