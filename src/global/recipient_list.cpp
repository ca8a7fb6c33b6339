// recipient_list.cpp - growable recipient lists.
#include "recipient_list.h"

#include "msg.h"
#include "mymalloc.h"

#include <utility>

// Starts with one slot rather than none, because recipient_list_add() grows by doubling and twice
// zero would stay zero.
void recipient_list_init(RECIPIENT_LIST *list, int variant) {
    list->avail = 1;
    list->len = 0;
    list->info = static_cast<RECIPIENT *>(mymalloc(sizeof(RECIPIENT)));
    list->variant = variant;
}

void recipient_list_add(RECIPIENT_LIST *list, int64_t offset, const char *dsn_orcpt, int dsn_notify,
                        const char *orig_rcpt, const char *rcpt) {
    if (list->len >= list->avail) {
        list->avail *= 2;
        list->info = static_cast<RECIPIENT *>(
            myrealloc(list->info, static_cast<ssize_t>(list->avail) * sizeof(RECIPIENT)));
    }
    // Taken after the growth above, which may have moved the array. The slot is uninitialized
    // memory, so its fields are set one by one.
    RECIPIENT *entry = list->info + list->len;
    entry->offset = offset;
    entry->dsn_orcpt = mystrdup(dsn_orcpt);
    entry->dsn_notify = dsn_notify;
    entry->orig_addr = mystrdup(orig_rcpt);
    entry->address = mystrdup(rcpt);
    // The variant says which member of the union is in use.
    switch (list->variant) {
    case RCPT_LIST_VARIANT_STATUS:
        entry->u.status = 0;
        break;
    case RCPT_LIST_VARIANT_QUEUE:
        entry->u.queue = nullptr;
        break;
    case RCPT_LIST_VARIANT_ADDR:
        entry->u.addr_type = nullptr;
        break;
    }
    list->len++;
}

// Entries of another variant would be read through the wrong union member, hence the panic.
void recipient_list_swap(RECIPIENT_LIST *a, RECIPIENT_LIST *b) {
    if (a->variant != b->variant)
        msg_panic("recipient_lists_swap: incompatible recipient list variants");
    std::swap(a->info, b->info);
    std::swap(a->len, b->len);
    std::swap(a->avail, b->avail);
}

// Frees the texts that recipient_list_add() copied, but not what the union points to. The list
// needs recipient_list_init() before it is used again.
void recipient_list_free(RECIPIENT_LIST *list) {
    for (RECIPIENT *entry = list->info; entry < list->info + list->len; entry++) {
        myfree(const_cast<char *>(entry->dsn_orcpt));
        myfree(const_cast<char *>(entry->orig_addr));
        myfree(const_cast<char *>(entry->address));
    }
    myfree(list->info);
}
