// master_config.cpp - merging master.cf into the live services.
#include "master_config.h"

#include "argv.h"
#include "master_ent.h"
#include "master_service.h"
#include "msg.h"

#include <cstring>
#include <utility>

namespace {

// A live service that the entry describes: same name, same transport
// and, for inet, the same number of listeners (a host that now resolves
// to more or fewer addresses needs other descriptors and another "-s").
MASTER_SERV *find_live(const MASTER_SERV *entry) {
    for (MASTER_SERV *serv = master_head; serv != nullptr; serv = serv->next)
        if (strcmp(serv->name, entry->name) == 0 && serv->type == entry->type &&
            serv->listen_fd_count == entry->listen_fd_count)
            return serv;
    return nullptr;
}

// Takes the re-read settings into a live service and restarts it; the
// entry, left with the old values, is freed.
void update_live(MASTER_SERV *serv, MASTER_SERV *entry) {
    serv->flags &= ~MASTER_SERV_MARKED;
    if (entry->flags & MASTER_SERV_COND_WAKEUP)
        serv->flags |= MASTER_SERV_COND_WAKEUP;
    else
        serv->flags &= ~MASTER_SERV_COND_WAKEUP;
    serv->wakeup_time = entry->wakeup_time;
    serv->max_proc = entry->max_proc;
    serv->throttle_delay = entry->throttle_delay;
    std::swap(serv->ext_name, entry->ext_name);
    std::swap(serv->path, entry->path);
    std::swap(serv->args, entry->args);
    std::swap(serv->stress_param_val, entry->stress_param_val);
    master_restart_service(serv, 1);
    free_master_ent(entry);
}

// Reads the table. New services go to the head of the live list; they are
// started at once, or with defer_start appended to *pending unstarted.
void merge_table(bool defer_start, MASTER_SERV ***pending) {
    set_master_ent();
    while (MASTER_SERV *entry = get_master_ent()) {
        if (msg_verbose)
            print_master_ent(entry);
        if (MASTER_SERV *serv = find_live(entry)) {
            update_live(serv, entry);
        } else if (defer_start) {
            entry->next = nullptr;
            **pending = entry;
            *pending = &entry->next;
        } else {
            entry->next = master_head;
            master_head = entry;
            master_start_service(entry);
        }
    }
    end_master_ent();
}

} // namespace

void master_config(void) {
    merge_table(false, nullptr);
}

void master_refresh(void) {
    for (MASTER_SERV *serv = master_head; serv != nullptr; serv = serv->next)
        serv->flags |= MASTER_SERV_MARKED;

    MASTER_SERV *fresh = nullptr;
    MASTER_SERV **tail = &fresh;
    merge_table(true, &tail);

    // Removed services give up their addresses and paths first, so that a
    // line re-written to the same endpoint can listen on it again.
    for (MASTER_SERV **link = &master_head; *link != nullptr;) {
        MASTER_SERV *serv = *link;
        if (serv->flags & MASTER_SERV_MARKED) {
            *link = serv->next;
            master_stop_service(serv);
            free_master_ent(serv);
        } else {
            link = &serv->next;
        }
    }
    while (MASTER_SERV *serv = fresh) {
        fresh = serv->next;
        serv->next = master_head;
        master_head = serv;
        master_start_service(serv);
    }
}
