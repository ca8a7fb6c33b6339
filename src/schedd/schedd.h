// schedd.h - the queue manager's objects: scans, messages, transports,
// destination queues, delivery entries, jobs and peers.
#pragma once

#include "dsn.h"
#include "htable.h"
#include "recipient_list.h"
#include "scan_dir.h"
#include "schedd_feedback.h"
#include "vstream.h"

#include <sys/time.h>
#include <time.h>

// ---- Intrusive lists: a head and each member hold a {next, prev} pair ----

template <class T> struct SCHEDD_LIST {
    T *next = nullptr;
    T *prev = nullptr;
};

template <class T, SCHEDD_LIST<T> T::*link> void schedd_list_append(SCHEDD_LIST<T> &head, T *obj) {
    (obj->*link).next = nullptr;
    (obj->*link).prev = head.prev;
    if (head.prev)
        (head.prev->*link).next = obj;
    else
        head.next = obj;
    head.prev = obj;
}

template <class T, SCHEDD_LIST<T> T::*link> void schedd_list_prepend(SCHEDD_LIST<T> &head, T *obj) {
    (obj->*link).prev = nullptr;
    (obj->*link).next = head.next;
    if (head.next)
        (head.next->*link).prev = obj;
    else
        head.prev = obj;
    head.next = obj;
}

// Links obj right after member after, or at the head when after is null.
template <class T, SCHEDD_LIST<T> T::*link>
void schedd_list_insert_after(SCHEDD_LIST<T> &head, T *after, T *obj) {
    if (after == nullptr) {
        schedd_list_prepend<T, link>(head, obj);
        return;
    }
    (obj->*link).prev = after;
    (obj->*link).next = (after->*link).next;
    if ((after->*link).next)
        ((after->*link).next->*link).prev = obj;
    else
        head.prev = obj;
    (after->*link).next = obj;
}

template <class T, SCHEDD_LIST<T> T::*link> void schedd_list_unlink(SCHEDD_LIST<T> &head, T *obj) {
    T *next = (obj->*link).next;
    T *prev = (obj->*link).prev;
    if (prev)
        (prev->*link).next = next;
    else
        head.next = next;
    if (next)
        (next->*link).prev = prev;
    else
        head.prev = prev;
    (obj->*link).next = (obj->*link).prev = nullptr;
}

struct SCHEDD_MESSAGE;
struct SCHEDD_TRANSPORT;
struct SCHEDD_QUEUE;
struct SCHEDD_ENTRY;
struct SCHEDD_JOB;
struct SCHEDD_PEER;

using SCHEDD_ENTRY_LIST = SCHEDD_LIST<SCHEDD_ENTRY>;
using SCHEDD_QUEUE_LIST = SCHEDD_LIST<SCHEDD_QUEUE>;
using SCHEDD_TRANSPORT_LIST = SCHEDD_LIST<SCHEDD_TRANSPORT>;
using SCHEDD_JOB_LIST = SCHEDD_LIST<SCHEDD_JOB>;
using SCHEDD_PEER_LIST = SCHEDD_LIST<SCHEDD_PEER>;

// ---- Parameters ----

extern int var_schedd_active_limit;
extern int var_schedd_rcpt_limit;
extern int var_schedd_msg_rcpt_limit;
extern int var_xport_rcpt_limit;
extern int var_stack_rcpt_limit;
extern int var_xport_refill_limit;
extern int var_xport_refill_delay;
extern int var_delivery_slot_cost;
extern int var_delivery_slot_loan;
extern int var_delivery_slot_discount;
extern int var_min_delivery_slots;
extern int var_init_dest_concurrency;
extern int var_dest_con_limit;
extern int var_dest_rcpt_limit;
extern int var_local_rcpt_lim;
extern int var_local_con_lim;
extern int var_dest_fail_cohort_limit;
extern int var_dest_rate_delay;
extern int var_queue_run_delay;
extern int var_min_backoff_time;
extern int var_max_backoff_time;
extern int var_max_queue_time;
extern int var_dsn_queue_time;
extern int var_transport_retry_time;
extern int var_schedd_clog_warn_time;
extern int var_schedd_daemon_timeout;
extern int var_schedd_ipc_timeout;
extern char *var_defer_xports;
extern char *var_conc_pos_feedback;
extern char *var_conc_neg_feedback;
extern char *var_def_filter_nexthop;
extern int var_verp_bounce_off;
extern int var_conc_feedback_debug;

// ---- Process-wide counters ----

extern int schedd_message_count;
extern int schedd_recipient_count;
extern int schedd_queue_count;
extern int schedd_deliver_concurrency;

// ---- Queue scans ----

#define SCHEDD_SCAN_NOW (1 << 0)
#define SCHEDD_SCAN_IGNORE_TIME (1 << 1)
#define SCHEDD_REVIVE_ALL (1 << 2)
#define SCHEDD_IGNORE_DEFER_TRANSPORTS (1 << 3)
#define SCHEDD_REVIVE_PER_MESSAGE (1 << 4)

struct SCHEDD_SCAN {
    char *queue;
    int flags;
    int nflags;
    SCAN_DIR *handle;
};

SCHEDD_SCAN *schedd_scan_create(const char *queue_name);
void schedd_scan_request(SCHEDD_SCAN *scan, int flags);
char *schedd_scan_next(SCHEDD_SCAN *scan);

// ---- Queue moves and admission ----

void schedd_move(const char *src_queue, const char *dst_queue, time_t when);
int schedd_active_feed(SCHEDD_SCAN *scan, const char *queue_id);
void schedd_active_corrupt(const char *queue_id);
void schedd_active_defer(const char *queue_name, const char *queue_id, const char *dest_queue,
                         int delay);
void schedd_active_done(SCHEDD_MESSAGE *message);

// ---- Messages ----

#define SCHEDD_READ_FLAG_MIXED_RCPT_OTHER (1 << 0)
#define SCHEDD_READ_FLAG_NOTIFY_SUCCESS (1 << 2)
#define SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT (1 << 16)
#define SCHEDD_READ_FLAG_DEFAULT SCHEDD_READ_FLAG_MIXED_RCPT_OTHER

// Most recipients read in one batch.
#define SCHEDD_MSG_MAX_BATCH 5000

struct SCHEDD_MESSAGE {
    int flags;
    int qflags;
    int tflags;
    long tflags_offset;
    int rflags;
    VSTREAM *fp;
    int refcount;
    int single_rcpt;
    struct timeval arrival_time;
    time_t create_time;
    struct timeval active_time;
    time_t queued_time;
    time_t refill_time;
    long warn_offset;
    time_t warn_time;
    long data_offset;
    char *queue_name;
    char *queue_id;
    char *encoding;
    char *sender;
    char *dsn_envid;
    int dsn_ret;
    char *verp_delims;
    char *filter_xport;
    char *inspect_xport;
    char *redirect_addr;
    long data_size;
    long cont_length;
    long rcpt_offset;
    char *client_name;
    char *client_addr;
    char *client_port;
    char *client_proto;
    char *client_helo;
    char *sasl_method;
    char *sasl_username;
    char *sasl_sender;
    char *log_ident;
    char *rewrite_context;
    RECIPIENT_LIST rcpt_list;
    int rcpt_count;
    int rcpt_limit;
    int rcpt_unread;
    SCHEDD_JOB_LIST job_list;
};

// schedd_message_alloc(): the file is locked by another process, or could
// not be opened for a passing reason; either way it is tried again later.
extern SCHEDD_MESSAGE *const SCHEDD_MESSAGE_LOCKED;
extern SCHEDD_MESSAGE *const SCHEDD_MESSAGE_RETRY;

SCHEDD_MESSAGE *schedd_message_alloc(const char *queue_name, const char *queue_id, int qflags,
                                     mode_t mode);
SCHEDD_MESSAGE *schedd_message_realloc(SCHEDD_MESSAGE *message);
void schedd_message_free(SCHEDD_MESSAGE *message);
void schedd_message_update_warn(SCHEDD_MESSAGE *message);
void schedd_message_kill_record(SCHEDD_MESSAGE *message, long offset);

// The read pass alone, on an open stream (also the fuzzer's entry):
// 0 on success, -1 when the file is to be treated as corrupt.
SCHEDD_MESSAGE *schedd_message_create(const char *queue_name, const char *queue_id, int qflags);
int schedd_message_read(SCHEDD_MESSAGE *message);

// Sorting, resolving and assignment of the batch just read.
void schedd_message_sort(SCHEDD_MESSAGE *message);
void schedd_message_resolve(SCHEDD_MESSAGE *message);
void schedd_message_assign(SCHEDD_MESSAGE *message);
void schedd_message_log_sorted(SCHEDD_MESSAGE *message);

// ---- Transports ----

#define SCHEDD_TRANSPORT_STAT_DEAD (1 << 1)

struct SCHEDD_TRANSPORT {
    int flags;
    int pending;
    char *name;
    int dest_concurrency_limit;
    int init_dest_concurrency;
    int recipient_limit;
    int rcpt_per_stack;
    int rcpt_unused;
    int refill_limit;
    int refill_delay;
    int slot_cost;
    int slot_loan;
    int slot_loan_factor;
    int min_slots;
    HTABLE *queue_byname;
    SCHEDD_QUEUE_LIST queue_list;
    HTABLE *job_byname;
    SCHEDD_JOB_LIST job_list;
    SCHEDD_JOB_LIST job_bytime;
    SCHEDD_JOB *job_current;
    SCHEDD_JOB *job_next_unread;
    SCHEDD_JOB *candidate_cache;
    SCHEDD_JOB *candidate_cache_current;
    time_t candidate_cache_time;
    int blocker_tag;
    SCHEDD_TRANSPORT_LIST peers;
    DSN *dsn;
    SCHEDD_FEEDBACK pos_feedback;
    SCHEDD_FEEDBACK neg_feedback;
    int fail_cohort_limit;
    int rate_delay;
};

#define SCHEDD_TRANSPORT_THROTTLED(t) ((t)->flags & SCHEDD_TRANSPORT_STAT_DEAD)

extern SCHEDD_TRANSPORT_LIST schedd_transport_list;

SCHEDD_TRANSPORT *schedd_transport_create(const char *name);
SCHEDD_TRANSPORT *schedd_transport_find(const char *name);
void schedd_transport_throttle(SCHEDD_TRANSPORT *transport, DSN *dsn);
void schedd_transport_unthrottle(SCHEDD_TRANSPORT *transport);
SCHEDD_TRANSPORT *schedd_transport_select(void);

// ---- Delivery agent connections ----

// Called with the transport and the agent stream once the connection is
// usable, or with a null stream when it failed.
typedef void (*SCHEDD_TRANSPORT_ALLOC_NOTIFY)(SCHEDD_TRANSPORT *, VSTREAM *);

struct SCHEDD_TRANSPORT_ALLOC {
    SCHEDD_TRANSPORT *transport;
    VSTREAM *stream;
    SCHEDD_TRANSPORT_ALLOC_NOTIFY notify;
};

void schedd_transport_alloc(SCHEDD_TRANSPORT *transport, SCHEDD_TRANSPORT_ALLOC_NOTIFY notify);
void schedd_deliver(SCHEDD_TRANSPORT *transport, VSTREAM *stream);

// Delivery statuses as the queue manager sees an agent's reply.
#define SCHEDD_DELIVER_DONE 0
#define SCHEDD_DELIVER_RETRY 1
#define SCHEDD_DELIVER_FAIL 2

// The DSN of a "retry" reply that names a problem with the whole
// destination, made fit to keep: a status that is not an enhanced code
// becomes "4.0.0", an empty reason "unknown error", and the reason gets
// the "delivery temporarily suspended: " prefix. The strings are the
// caller's buffers.
struct DSN_BUF;
void schedd_deliver_site_dsn(DSN_BUF *dsb);

// ---- Destination queues ----

#define SCHEDD_QUEUE_STAT_THROTTLED 0
#define SCHEDD_QUEUE_STAT_SUSPENDED (-1)
#define SCHEDD_QUEUE_READY(q) ((q)->window > 0)
#define SCHEDD_QUEUE_THROTTLED(q) ((q)->window == SCHEDD_QUEUE_STAT_THROTTLED)

struct SCHEDD_QUEUE {
    int dflags;
    time_t last_done;
    char *name;
    char *nexthop;
    int todo_refcount;
    int busy_refcount;
    int window;
    double success;
    double failure;
    double fail_cohorts;
    SCHEDD_TRANSPORT *transport;
    SCHEDD_ENTRY_LIST todo;
    SCHEDD_ENTRY_LIST busy;
    SCHEDD_QUEUE_LIST peers;
    DSN *dsn;
    time_t clog_time_to_warn;
    int blocker_tag;
};

SCHEDD_QUEUE *schedd_queue_create(SCHEDD_TRANSPORT *transport, const char *name,
                                  const char *nexthop);
SCHEDD_QUEUE *schedd_queue_find(SCHEDD_TRANSPORT *transport, const char *name);
void schedd_queue_done(SCHEDD_QUEUE *queue);
void schedd_queue_suspend(SCHEDD_QUEUE *queue, int delay);
// Concurrency feedback (schedd_feedback.cpp): positive feedback on a ready
// queue, or revival of a dead one; negative feedback after a
// destination-wide failure, which kills the queue with dsn as its reason
// once fail_cohort_limit cohorts failed in a row (revived after
// minimal_backoff_time).
void schedd_queue_unthrottle(SCHEDD_QUEUE *queue);
void schedd_queue_throttle(SCHEDD_QUEUE *queue, DSN *dsn);
const char *schedd_queue_status(SCHEDD_QUEUE *queue);

// ---- Delivery entries ----

#define SCHEDD_QUEUE_TODO 1
#define SCHEDD_QUEUE_BUSY 2

struct SCHEDD_ENTRY {
    VSTREAM *stream;
    SCHEDD_MESSAGE *message;
    RECIPIENT_LIST rcpt_list;
    SCHEDD_QUEUE *queue;
    SCHEDD_PEER *peer;
    SCHEDD_ENTRY_LIST queue_peers;
    SCHEDD_ENTRY_LIST peer_peers;
};

SCHEDD_ENTRY *schedd_entry_create(SCHEDD_PEER *peer, SCHEDD_MESSAGE *message);
SCHEDD_ENTRY *schedd_entry_select(SCHEDD_PEER *peer);
void schedd_entry_unselect(SCHEDD_ENTRY *entry);
void schedd_entry_move_todo(SCHEDD_QUEUE *dst_queue, SCHEDD_ENTRY *entry);
void schedd_entry_done(SCHEDD_ENTRY *entry, int which);

// ---- Jobs and peers ----

struct SCHEDD_JOB {
    SCHEDD_MESSAGE *message;
    SCHEDD_TRANSPORT *transport;
    SCHEDD_JOB_LIST message_peers;
    SCHEDD_JOB_LIST transport_peers;
    SCHEDD_JOB_LIST time_peers;
    SCHEDD_JOB *stack_parent;
    SCHEDD_JOB_LIST stack_children;
    SCHEDD_JOB_LIST stack_siblings;
    int stack_level;
    int blocker_tag;
    HTABLE *peer_byname;
    SCHEDD_PEER_LIST peer_list;
    int slots_used;
    int slots_available;
    int selected_entries;
    int read_entries;
    int rcpt_count;
    int rcpt_limit;
};

// A job has entries still to select; it is a blocker while its tag is the
// transport's.
#define SCHEDD_JOB_HAS_ENTRIES(j) ((j)->selected_entries < (j)->read_entries)
#define SCHEDD_JOB_IS_BLOCKER(j) ((j)->blocker_tag == (j)->transport->blocker_tag)

struct SCHEDD_PEER {
    SCHEDD_JOB *job;
    SCHEDD_QUEUE *queue;
    int refcount;
    SCHEDD_ENTRY_LIST entry_list;
    SCHEDD_PEER_LIST peers;
};

SCHEDD_JOB *schedd_job_obtain(SCHEDD_MESSAGE *message, SCHEDD_TRANSPORT *transport);
void schedd_job_free(SCHEDD_JOB *job);
void schedd_job_move_limits(SCHEDD_JOB *job);
SCHEDD_ENTRY *schedd_job_entry_select(SCHEDD_TRANSPORT *transport);
void schedd_job_blocker_update(SCHEDD_QUEUE *queue);

SCHEDD_PEER *schedd_peer_obtain(SCHEDD_JOB *job, SCHEDD_QUEUE *queue);
void schedd_peer_free(SCHEDD_PEER *peer);
SCHEDD_PEER *schedd_peer_select(SCHEDD_JOB *job);

// ---- Deferral, error destinations, revival ----

struct MSG_STATS;
// The message's arrival and active-queue times, for the reports.
MSG_STATS *schedd_stats(SCHEDD_MESSAGE *message, MSG_STATS *stats);

SCHEDD_TRANSPORT *schedd_error_transport(const char *service);
SCHEDD_QUEUE *schedd_error_queue(const char *service, DSN *dsn);
char *schedd_error_nexthop(DSN *dsn);
void schedd_defer_transport(SCHEDD_TRANSPORT *transport, DSN *dsn);
void schedd_defer_todo(SCHEDD_QUEUE *queue, DSN *dsn);
void schedd_defer_recipient(SCHEDD_MESSAGE *message, RECIPIENT *recipient, DSN *dsn);
void schedd_bounce_recipient(SCHEDD_MESSAGE *message, RECIPIENT *recipient, DSN *dsn);
void schedd_enable_all(void);
void schedd_enable_transport(SCHEDD_TRANSPORT *transport);
void schedd_enable_queue(SCHEDD_QUEUE *queue);

// Transport names of the error agents.
#define SCHEDD_ERROR_TRANSPORT "error"
#define SCHEDD_RETRY_TRANSPORT "retry"
