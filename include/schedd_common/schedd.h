// schedd.h - the queue managers' objects: scans, messages, transports,
// destination queues, delivery entries, jobs and peers, and what both
// queue managers (schedd and oschedd) share. oschedd has no jobs or peers
// and leaves their fields unused.
#pragma once

#include "dsn.h"
#include "htable.h"
#include "mail_conf.h"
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

// The queue manager's clock for queue times, recipient refills and the
// preemption candidate cache; the simulation tests set their own.
extern time_t (*schedd_now)(void);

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
    char *queue;      // the queue directory's name
    int flags;        // SCHEDD_SCAN_* of the scan in progress
    int nflags;       // SCHEDD_SCAN_* asked for the next scan
    SCAN_DIR *handle; // the open directory, null between scans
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

// Something is left to try: the file goes to "deferred" when the message
// is done.
#define SCHEDD_MESSAGE_FLAG_DEFER (1 << 0)

// Most recipients read in one batch.
#define SCHEDD_MSG_MAX_BATCH 5000

struct SCHEDD_MESSAGE {
    int flags;  // nonzero: something left to try (SCHEDD_MESSAGE_FLAG_DEFER, a failed notice)
    int qflags; // SCHEDD_SCAN_* of the scan that took the file in
    int tflags; // the file's trace flags (DELIVER_FLAG_*)
    long tflags_offset;          // the trace_flags record to kill once its report went out, or 0
    int rflags;                  // SCHEDD_READ_FLAG_*: the size record's flags and the read state
    VSTREAM *fp;                 // the queue file while a batch is read, else null
    int refcount;                // delivery entries that refer to the message
    int single_rcpt;             // one recipient per delivery (VERP)
    struct timeval arrival_time; // the time record: when the message arrived
    time_t create_time; // when the file was made (the arrival time without a record of its own)
    struct timeval active_time; // when it entered the active queue, for the delay reports
    time_t queued_time;         // when the manager took it in; older jobs are served first
    time_t refill_time;         // when the last batch was read
    long warn_offset;           // the delay-warning record, rewritten once the warning went out
    time_t warn_time;           // when a delay warning is due, 0 for never
    long data_offset;           // where the content starts
    char *queue_name;           // the queue the file is in
    char *queue_id;
    char *encoding;      // the content's encoding, "" when not stated
    char *sender;        // the envelope sender, "" for the null sender
    char *dsn_envid;     // the DSN envelope id
    int dsn_ret;         // the DSN RET flags, 0 when none
    char *verp_delims;   // the VERP delimiters, or null
    char *filter_xport;  // the content filter, transport:nexthop, or null
    char *inspect_xport; // the inspection transport, or null
    char *redirect_addr; // the address that all recipients are redirected to, or null
    long data_size;      // the content's size in the file
    long cont_length;    // the message size for the logs
    long rcpt_offset;    // where the next batch of recipients starts, 0 when all are read
    char *client_name;   // the client, for the logs and the notices
    char *client_addr;
    char *client_port;
    char *client_proto;
    char *client_helo;
    char *sasl_method; // the client's login, for the logs
    char *sasl_username;
    char *sasl_sender;
    char *log_ident;          // the queue id that logging uses
    char *rewrite_context;    // the address rewriting context, "local" by default
    RECIPIENT_LIST rcpt_list; // the recipients of the batch in hand
    int rcpt_count;           // recipients in memory (read, not yet done)
    int rcpt_limit;           // the most recipients the message may hold in memory
    int rcpt_unread;          // recipients in the file not yet read
    SCHEDD_JOB_LIST job_list; // the message's jobs, one per transport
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
void schedd_message_log_sorted(SCHEDD_MESSAGE *message);

// ---- Transports ----

#define SCHEDD_TRANSPORT_STAT_DEAD (1 << 1)

struct SCHEDD_TRANSPORT {
    int flags;                    // SCHEDD_TRANSPORT_STAT_*
    int pending;                  // agent connections asked for and not yet made
    char *name;                   // the transport's name in master.cf
    int dest_concurrency_limit;   // the most deliveries at once to one destination, 0 for none
    int init_dest_concurrency;    // the window of a new destination
    int recipient_limit;          // the most recipients per delivery, 0 for none
    int rcpt_per_stack;           // recipient slots each job on the stack adds
    int rcpt_unused;              // recipient slots no job holds
    int refill_limit;             // read the next batch once a job has this few entries left
    int refill_delay;             // ... or once this many seconds passed since the last batch
    int slot_cost;                // delivery slots that a job must save before it may preempt
    int slot_loan;                // slots lent to a job at the start
    int slot_loan_factor;         // the percentage of the loan that counts against the job
    int min_slots;                // jobs with fewer recipients than this never preempt
    HTABLE *queue_byname;         // destination queues by name
    SCHEDD_QUEUE_LIST queue_list; // destination queues, served in turn
    HTABLE *job_byname;           // jobs by queue id
    SCHEDD_JOB_LIST job_list;     // jobs in scheduling order
    SCHEDD_JOB_LIST job_bytime;   // jobs in the order their messages were taken in
    SCHEDD_JOB *job_current;      // the job being served
    SCHEDD_JOB *job_next_unread;  // the oldest job with recipients still in the file
    SCHEDD_JOB *candidate_cache;  // the last preemption candidate found
    SCHEDD_JOB *candidate_cache_current; // the current job when it was found
    time_t candidate_cache_time;         // when it was found
    int blocker_tag;              // jobs and queues carrying this tag block the current selection
    SCHEDD_TRANSPORT_LIST peers;  // link on schedd_transport_list
    DSN *dsn;                     // why the transport is dead, or null
    SCHEDD_FEEDBACK pos_feedback; // the window's growth on success
    SCHEDD_FEEDBACK neg_feedback; // the window's shrinkage on failure
    int fail_cohort_limit;        // failed cohorts in a row that kill a destination
    int rate_delay;               // seconds between two deliveries to one destination, 0 for none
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
    int dflags;        // DELIVER_FLAG_* that the deliveries to this destination carry
    time_t last_done;  // when the last delivery ended
    char *name;        // the destination's name (the transport's queue key)
    char *nexthop;     // where its mail goes
    int todo_refcount; // entries waiting
    int busy_refcount; // entries in delivery
    int window;        // the deliveries it may have at once; SCHEDD_QUEUE_STAT_* when not positive
    double success;    // concurrency feedback: successes since the window last changed
    double failure;    // ... and failures
    double fail_cohorts; // cohorts in a row that failed
    SCHEDD_TRANSPORT *transport;
    SCHEDD_ENTRY_LIST todo;   // entries waiting for delivery
    SCHEDD_ENTRY_LIST busy;   // entries in delivery
    SCHEDD_QUEUE_LIST peers;  // link on the transport's queue_list
    DSN *dsn;                 // why the destination is dead or suspended, or null
    time_t clog_time_to_warn; // when to warn again that entries pile up
    int blocker_tag;          // the transport's blocker tag when the queue blocked a selection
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
    VSTREAM *stream; // the agent connection while in delivery, else null
    SCHEDD_MESSAGE *message;
    RECIPIENT_LIST rcpt_list;      // the recipients this delivery takes
    SCHEDD_QUEUE *queue;           // the destination
    SCHEDD_PEER *peer;             // the job's part for that destination
    SCHEDD_ENTRY_LIST queue_peers; // link on the queue's todo or busy list
    SCHEDD_ENTRY_LIST peer_peers;  // link on the peer's entry_list
};

// ---- Jobs and peers ----

struct SCHEDD_JOB {
    SCHEDD_MESSAGE *message;
    SCHEDD_TRANSPORT *transport;
    SCHEDD_JOB_LIST message_peers;   // link on the message's job_list
    SCHEDD_JOB_LIST transport_peers; // link on the transport's job_list
    SCHEDD_JOB_LIST time_peers;      // link on the transport's job_bytime
    SCHEDD_JOB *stack_parent;        // the job this one preempted, or null
    SCHEDD_JOB_LIST stack_children;  // the jobs that preempted this one
    SCHEDD_JOB_LIST stack_siblings;  // link on the parent's stack_children
    int stack_level;                 // depth on the stack, -1 while off the job lists
    int blocker_tag;                 // the transport's blocker tag when the job blocked a selection
    HTABLE *peer_byname;             // peers by destination name
    SCHEDD_PEER_LIST peer_list;      // peers, served in turn
    int slots_used;                  // deliveries selected since the job became current
    int slots_available;             // slots saved towards preemption
    int selected_entries;            // entries handed to delivery
    int read_entries;                // entries made from the recipients read
    int rcpt_count;                  // recipients in memory
    int rcpt_limit;                  // the most recipients it may hold in memory
};

// A job has entries still to select; it is a blocker while its tag is the
// transport's.
#define SCHEDD_JOB_HAS_ENTRIES(j) ((j)->selected_entries < (j)->read_entries)
#define SCHEDD_JOB_IS_BLOCKER(j) ((j)->blocker_tag == (j)->transport->blocker_tag)

struct SCHEDD_PEER {
    SCHEDD_JOB *job;
    SCHEDD_QUEUE *queue;          // the destination
    int refcount;                 // entries that refer to the peer
    SCHEDD_ENTRY_LIST entry_list; // entries of this job for that destination
    SCHEDD_PEER_LIST peers;       // link on the job's peer_list
};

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

// ---- Entries and their queue, as both queue managers keep them ----

// A new entry of message for queue (a dead queue is a panic), on no list.
SCHEDD_ENTRY *schedd_entry_new(SCHEDD_QUEUE *queue, SCHEDD_MESSAGE *message);
// The panics of a move of entry to dst_queue: busy, or a dead target.
void schedd_entry_check_move(SCHEDD_QUEUE *dst_queue, SCHEDD_ENTRY *entry);
// Takes entry off its queue's todo or busy list (which), gives back its
// recipients to the process-wide count and frees it.
void schedd_entry_unlink(SCHEDD_ENTRY *entry, int which);

// A congestion warning when the queue's entries pile up (on creation).
void schedd_queue_clog_warn(SCHEDD_QUEUE *queue);
// On-demand session caching hints, on selection.
void schedd_queue_cache_hint(SCHEDD_QUEUE *queue);
// The pause of a rate-limited destination after a delivery.
void schedd_queue_rate_delay(SCHEDD_QUEUE *queue);
// After an entry of the queue ended (which: SCHEDD_QUEUE_TODO or _BUSY):
// the time of the last delivery, and the queue removed once empty.
void schedd_queue_entry_gone(SCHEDD_QUEUE *queue, int which);

// ---- The process frame (schedd_frame.cpp) and the shared parameters ----

extern const CONFIG_INT_TABLE schedd_int_table[];
extern const CONFIG_TIME_TABLE schedd_time_table[];
extern const CONFIG_STR_TABLE schedd_str_table[];
extern const CONFIG_BOOL_TABLE schedd_bool_table[];

void schedd_trigger_event(char *buf, ssize_t len, char *service, char **argv);
int schedd_loop(char *service, char **argv);
void schedd_pre_accept(char *service, char **argv);
void schedd_pre_init(char *service, char **argv);
void schedd_post_init(char *service, char **argv);

// ---- Supplied by each queue manager ----

// Whether another queue file may be admitted now.
bool schedd_admission_open(void);

// How the next read pass of a message goes: the most recipients it takes,
// and whether rcpt_unread counts the recipients still in the file.
struct SCHEDD_BATCH {
    int limit;
    bool count_unread;
};

SCHEDD_BATCH schedd_message_batch(const SCHEDD_MESSAGE *message);
// Makes delivery entries of the sorted, resolved batch just read.
void schedd_message_assign(SCHEDD_MESSAGE *message);
// Releases what the queue manager keeps per message (its jobs) before the
// message is freed.
void schedd_message_forget(SCHEDD_MESSAGE *message);
// Reads the transport's parameters of that queue manager only.
void schedd_transport_configure(SCHEDD_TRANSPORT *transport);
// A rate-delay pause of a queue with entries ended.
void schedd_queue_resumed(SCHEDD_QUEUE *queue);

// The next entry to deliver on a transport whose agent is ready, or null;
// and the ways an entry leaves its queue's lists.
SCHEDD_ENTRY *schedd_entry_choose(SCHEDD_TRANSPORT *transport);
void schedd_entry_unselect(SCHEDD_ENTRY *entry);
void schedd_entry_move_todo(SCHEDD_QUEUE *dst_queue, SCHEDD_ENTRY *entry);
void schedd_entry_done(SCHEDD_ENTRY *entry, int which);
