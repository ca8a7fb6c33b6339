// recipient_list.h - recipients and growable recipient lists, as the
// queue managers and delivery agents keep them.
#pragma once

#include <cstdint>

struct QMGR_QUEUE;
struct QMGR_ADDR_TYPE;

// One recipient. In a list the record owns its three texts; any other
// record (an RCPT_BUF's view, a record on the caller's stack) only points
// at texts owned elsewhere.
struct RECIPIENT {
    int64_t offset;        // byte position of the recipient's queue-file record
    const char *dsn_orcpt; // RFC 3461 ORCPT: address type ";" address, or ""
    int32_t dsn_notify;    // DSN_NOTIFY_* mask, 0 when not specified
    const char *orig_addr; // the address before rewriting and expansion, or ""
    const char *address;   // the address now

    union {                        // chosen by the list's variant
        int32_t status;            // RCPT_LIST_VARIANT_STATUS: delivery status
        QMGR_QUEUE *queue;         // RCPT_LIST_VARIANT_QUEUE: destination queue
        QMGR_ADDR_TYPE *addr_type; // RCPT_LIST_VARIANT_ADDR: address type
    } u;
};

// A list that the caller embeds; the list owns the array and the texts of
// every entry.
struct RECIPIENT_LIST {
    RECIPIENT *info;
    int32_t len;     // recipients in use
    int32_t avail;   // slots allocated
    int32_t variant; // RCPT_LIST_VARIANT_*
};

#define RCPT_LIST_VARIANT_STATUS 1 // the delivery agents' requests
#define RCPT_LIST_VARIANT_QUEUE 2  // the queue managers
#define RCPT_LIST_VARIANT_ADDR 3

// An empty list with one slot.
void recipient_list_init(RECIPIENT_LIST *list, int variant);

// Appends a recipient with copies of the texts and the variant's member
// of u cleared; the slots double when full.
void recipient_list_add(RECIPIENT_LIST *list, int64_t offset, const char *dsn_orcpt, int dsn_notify,
                        const char *orig_rcpt, const char *rcpt);

// Exchanges the entries of two lists of one variant; different variants
// are a panic.
void recipient_list_swap(RECIPIENT_LIST *a, RECIPIENT_LIST *b);

// Frees the entries' texts and the array; recipient_list_init() makes the
// list usable again.
void recipient_list_free(RECIPIENT_LIST *list);
