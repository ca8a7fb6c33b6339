// binhash.h - hash table keyed by byte ranges.
//
// Keys are compared by length and content and copied exactly (NULs
// included); values are the caller's pointers. As with the string table,
// a second entry with an equal key hides the first until it is deleted.
// There is no sequence walk; the table grows when it holds as many
// entries as buckets, and never shrinks.
#pragma once

struct BINHASH_INFO {
    void *key;          // owned copy of the key bytes
    int key_len;        // length of the key
    void *value;        // the caller's pointer, not owned
    BINHASH_INFO *next; // chain within one bucket
    BINHASH_INFO *prev;
};

struct BINHASH {
    int size;            // number of buckets, always odd
    int used;            // number of entries
    BINHASH_INFO **data; // bucket heads
};

// Releases a value on delete/free; called for every value, null or not.
typedef void (*BINHASH_FREE_FN)(void *value);
typedef void (*BINHASH_ACTION_FN)(BINHASH_INFO *info, void *context);

// A new empty table of at least 13 buckets (made odd). Free it with
// binhash_free().
BINHASH *binhash_create(int size);

// Frees every entry (passing every value to free_fn when it is not null),
// the buckets and the table. A null table is ignored.
void binhash_free(BINHASH *table, BINHASH_FREE_FN free_fn);

// Adds a new entry at the head of its bucket and returns it (owned by the
// table).
BINHASH_INFO *binhash_enter(BINHASH *table, const void *key, int key_len, void *value);

// Removes the newest entry with this key. An unknown key is a panic; a
// null table is ignored.
void binhash_delete(BINHASH *table, const void *key, int key_len, BINHASH_FREE_FN free_fn);

// The value of the newest entry with this key, or null (also for a null
// table).
void *binhash_find(BINHASH *table, const void *key, int key_len);

// The newest entry with this key, or null (also for a null table).
BINHASH_INFO *binhash_locate(BINHASH *table, const void *key, int key_len);

// Calls action(entry, context) for every entry in bucket order.
void binhash_walk(BINHASH *table, BINHASH_ACTION_FN action, void *context);

// A new null-terminated array of all entries in bucket order; the caller
// frees the array with myfree(), not the entries.
BINHASH_INFO **binhash_list(BINHASH *table);
