// cleanup.h - the cleanup service's per-message state and the functions
// that its record handlers share.
#pragma once

#include "cleanup_user.h"

#include <sys/time.h>
#include <sys/types.h>

struct VSTREAM;
struct VSTRING;
struct MAIL_STREAM;
struct BH_TABLE;
struct MIME_STATE;
struct HTABLE;
struct ARGV;
struct MAPS;
struct MATCH_LIST;
struct TOK822;
struct RECIPIENT;
struct DSN;
struct MILTERS;
struct CLEANUP_REGION;
struct HBC_CHECKS;

struct CLEANUP_STATE;
typedef void (*CLEANUP_ACTION)(CLEANUP_STATE *state, int type, const char *buf, ssize_t len);

// What a flags record inside the envelope may add.
#define CLEANUP_FLAG_MASK_EXTRA (CLEANUP_FLAG_HOLD | CLEANUP_FLAG_DISCARD)

// The errors that leave the copy of a message incomplete: the error mask
// when a rejected message is returned to its sender.
#define CLEANUP_STAT_MASK_INCOMPLETE                                                               \
    (CLEANUP_STAT_BAD | CLEANUP_STAT_WRITE | CLEANUP_STAT_SIZE | CLEANUP_STAT_DEFER)

// Internal bits in CLEANUP_STATE.flags, above the request flags.
#define CLEANUP_FLAG_INRCPT (1 << 16)    // a run of recipient records is being written
#define CLEANUP_FLAG_WARN_SEEN (1 << 17) // a warning-time record was written
#define CLEANUP_FLAG_END_SEEN (1 << 18)  // the end record was processed

// Address classes of the canonical and masquerade class parameters.
#define CLEANUP_CANON_FLAG_ENV_FROM (1 << 0) // envelope_sender
#define CLEANUP_CANON_FLAG_ENV_RCPT (1 << 1) // envelope_recipient
#define CLEANUP_CANON_FLAG_HDR_FROM (1 << 2) // header_sender
#define CLEANUP_CANON_FLAG_HDR_RCPT (1 << 3) // header_recipient

// The record that hands filters over; not a queue-file record.
#define REC_TYPE_MILT_COUNT 'm'

struct CLEANUP_STATE {
    VSTRING *attr_buf;
    VSTRING *temp1;
    VSTRING *temp2;
    VSTRING *stripped_buf;
    VSTREAM *src;
    VSTREAM *dst;
    MAIL_STREAM *handle;
    char *queue_name;
    char *queue_id;
    struct timeval arrival_time;
    char *fullname;
    char *sender;
    char *recip;
    char *orig_rcpt;
    char *return_receipt;
    char *errors_to;
    int flags;
    int schedd_opts;
    int errs;
    int err_mask;
    unsigned headers_seen;
    int hop_count;
    const char *resent;
    BH_TABLE *dups;
    CLEANUP_ACTION action;
    off_t data_offset;
    off_t body_offset;
    off_t xtra_offset;
    off_t cont_length;
    off_t sender_pt_offset;
    off_t sender_pt_target;
    off_t append_rcpt_pt_offset;
    off_t append_rcpt_pt_target;
    off_t append_hdr_pt_offset;
    off_t append_hdr_pt_target;
    off_t append_meta_pt_offset;
    off_t append_meta_pt_target;
    int rcpt_count;
    char *reason;
    char *smtp_reply;
    HTABLE *attr; // NVTABLE
    MIME_STATE *mime_state;
    int mime_errs;
    const char *hdr_rewrite_context;
    char *filter;
    char *redirect;
    char *dsn_envid;
    int dsn_ret;
    int dsn_notify;
    char *dsn_orcpt;
    char *verp_delims;
    int milters_handed_over; // the client sent a filter-count record
    MILTERS *milters;        // filters handed over by the client, or null
    char *client_name;       // the client as filters see it
    char *reverse_name;
    char *client_addr;
    int client_af;
    char *client_port;
    VSTRING *milter_ext_from; // sender and recipient of the last MAIL and RCPT events
    VSTRING *milter_ext_rcpt;
    VSTRING *milter_err_text;         // reply text of a failed edit
    HBC_CHECKS *milter_hbc_checks;    // milter_header_checks during an inspection
    VSTRING *milter_hbc_reply;        // the reply that those checks produced, or empty
    CLEANUP_REGION *free_regions;     // body replacement: reusable file regions,
    CLEANUP_REGION *body_regions;     // the regions of the current body,
    CLEANUP_REGION *curr_body_region; // and the one being written
    int saved_header_limit;  // header_size_limit before filters lowered it, or 0
};

// Output goes on while no status bit under the error mask is set and the
// message is not being discarded.
inline bool CLEANUP_OUT_OK(const CLEANUP_STATE *state) {
    return (state->errs & state->err_mask) == 0 && (state->flags & CLEANUP_FLAG_DISCARD) == 0;
}

// Filters take part in this message: handed over, or non_ingressd_milters.
bool cleanup_milters_active(const CLEANUP_STATE *state);

// cleanup_milter.cpp: mail filters. The count record hands filters over
// (count 0: none, and no filters of our own either).
void cleanup_milter_receive(CLEANUP_STATE *state, int count);
void cleanup_milter_emul_mail(CLEANUP_STATE *state, MILTERS *milters, const char *sender);
void cleanup_milter_emul_rcpt(CLEANUP_STATE *state, MILTERS *milters, const char *recipient);
void cleanup_milter_emul_data(CLEANUP_STATE *state, MILTERS *milters);
void cleanup_milter_inspect(CLEANUP_STATE *state, MILTERS *milters);
// Filters may act on this message: enable_milters, status 0, not discarded.
bool cleanup_milter_may_act(const CLEANUP_STATE *state);
// The filters of non_ingressd_milters apply: none were handed over (nor
// refused by a count of 0) and some are configured.
bool cleanup_milter_own(const CLEANUP_STATE *state);
void cleanup_milter_set_error(CLEANUP_STATE *state, int err);
const char *cleanup_milter_error(CLEANUP_STATE *state, int err);
void cleanup_milter_state_free(CLEANUP_STATE *state);
// milter_header_checks on a header that a filter adds or changes: false
// when it must not be written (dropped, or a lookup error); a replacement
// is put into header.
bool cleanup_milter_header_checks(CLEANUP_STATE *state, VSTRING *header);

// cleanup_milter_edit.cpp: the edit functions that filters call.
const char *cleanup_add_header(void *context, const char *name, const char *space,
                               const char *value);
const char *cleanup_ins_header(void *context, long position, const char *name, const char *space,
                               const char *value);
const char *cleanup_upd_header(void *context, long position, const char *name, const char *space,
                               const char *value);
const char *cleanup_del_header(void *context, long position, const char *name);
const char *cleanup_chg_from(void *context, const char *sender, const char *args);
const char *cleanup_add_rcpt(void *context, const char *recipient);
const char *cleanup_add_rcpt_par(void *context, const char *recipient, const char *args);
const char *cleanup_del_rcpt(void *context, const char *recipient);
const char *cleanup_repl_body(void *context, int command, VSTRING *buf);
void cleanup_region_done(CLEANUP_STATE *state);
// Appends the content filter and redirect records through the meta
// append point.
void cleanup_append_meta(CLEANUP_STATE *state);

// cleanup_state.cpp
CLEANUP_STATE *cleanup_state_alloc(VSTREAM *src);
void cleanup_state_free(CLEANUP_STATE *state);

// cleanup_api.cpp
extern char *cleanup_path;
extern char *cleanup_trace_path;
CLEANUP_STATE *cleanup_open(VSTREAM *src);
void cleanup_control(CLEANUP_STATE *state, int flags);
int cleanup_flush(CLEANUP_STATE *state);
void cleanup_free(CLEANUP_STATE *state);
void cleanup_sig(int sig);
void cleanup_all(void);

// cleanup_out.cpp
// A failed queue-file write: too big (EFBIG) or a write error.
void cleanup_write_error(CLEANUP_STATE *state);
void cleanup_out(CLEANUP_STATE *state, int type, const char *data, ssize_t len);
void cleanup_out_string(CLEANUP_STATE *state, int type, const char *text);
void cleanup_out_format(CLEANUP_STATE *state, int type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void cleanup_out_header(CLEANUP_STATE *state, VSTRING *header);
// Writes a placeholder pointer record and remembers where it and the
// record after it are.
void cleanup_out_pointer(CLEANUP_STATE *state, off_t *offset, off_t *target);
// A padding record of size bytes in all (data: blanks, then "0"), so that
// a short record before it plus the padding can hold a pointer record.
void cleanup_out_padding(CLEANUP_STATE *state, int type, ssize_t size);
off_t cleanup_ftell(CLEANUP_STATE *state);

// cleanup_envelope.cpp, cleanup_extracted.cpp, cleanup_final.cpp
void cleanup_envelope(CLEANUP_STATE *state, int type, const char *buf, ssize_t len);
void cleanup_extracted(CLEANUP_STATE *state, int type, const char *buf, ssize_t len);
void cleanup_final(CLEANUP_STATE *state);
// Shared steps of both segments. A flags record. The records of the
// pending recipient (false for other types; word names the notify
// record in the warning). A named attribute, split into name and value
// (in state->temp1): 0 when it was rejected or ignored, else the type to
// go on with, with buf and len moved to the value for a mapped type.
void cleanup_extra_flags(CLEANUP_STATE *state, const char *buf);
bool cleanup_pending_record(CLEANUP_STATE *state, int type, const char *buf, const char *word);
int cleanup_split_attr(CLEANUP_STATE *state, const char **buf, ssize_t *len, char **name,
                       char **value);

// cleanup_bounce.cpp
// Returns a rejected message to its sender through the notification
// service: 0 when the notice was handed over (the status is then cleared
// and discard_message set), else CLEANUP_STAT_WRITE (the status is
// reduced to it). The caller checks that the status qualifies.
int cleanup_bounce(CLEANUP_STATE *state);
// Records one failed recipient in the message's bounce log; a failure
// sets write error.
void cleanup_bounce_append(CLEANUP_STATE *state, const struct RECIPIENT *rcpt, const char *status,
                           const char *text);

// cleanup_message.cpp
void cleanup_message(CLEANUP_STATE *state, int type, const char *buf, ssize_t len);

// cleanup_act.cpp
// Executes the action in a table answer for text in context ("header",
// "body" or "content"; map_name names the table in messages). Returns
// text (keep it), CLEANUP_ACT_DROP (drop the line), or replacement text
// that points into answer: the caller copies it before the next lookup.
#define CLEANUP_ACT_DROP static_cast<const char *>(nullptr)
const char *cleanup_act(CLEANUP_STATE *state, const char *context, const char *text,
                        const char *answer, const char *map_name);
// Appends the envelope and session to a log line: " from=<%s>",
// " to=<%s>", " proto=%s", " helo=<%s>" as far as known.
void cleanup_log_suffix(const CLEANUP_STATE *state, VSTRING *line);
// REJECT: the reason (optional text, with 5.7.1 in front unless it has an
// enhanced code of its own), temporary failure or content rejected, and
// no further checks or filters for the message.
void cleanup_act_reject(CLEANUP_STATE *state, const char *text, const char *map_name);
// Logs one applied action with the message's origin, sender, recipient,
// protocol and HELO name, and the optional text when not empty.
void cleanup_act_log(CLEANUP_STATE *state, const char *action, const char *context,
                     const char *text, const char *optional_text);

// cleanup_map.cpp: one-to-one operations on an address in external form
// (a string), internal form (unquoted) or under a token-tree node. Each
// returns nonzero when the address changed. Lookup problems set write
// error; the others change the address in place.
int cleanup_rewrite_external(const char *context, VSTRING *result, const char *addr);
int cleanup_rewrite_internal(const char *context, VSTRING *result, const char *addr);
int cleanup_rewrite_tree(const char *context, TOK822 *addr);
int cleanup_map11_external(CLEANUP_STATE *state, VSTRING *addr, MAPS *maps, int propagate);
int cleanup_map11_internal(CLEANUP_STATE *state, VSTRING *addr, MAPS *maps, int propagate);
int cleanup_map11_tree(CLEANUP_STATE *state, TOK822 *addr, MAPS *maps, int propagate);
int cleanup_masquerade_external(CLEANUP_STATE *state, VSTRING *addr, ARGV *masq_domains);
int cleanup_masquerade_internal(CLEANUP_STATE *state, VSTRING *addr, ARGV *masq_domains);
int cleanup_masquerade_tree(CLEANUP_STATE *state, TOK822 *addr, ARGV *masq_domains);

// cleanup_map1n.cpp
// Virtual alias expansion of addr (internal form): a new list of at least
// one address that the caller frees with argv_free(). A size, nesting or
// lookup failure sets the status and the reason and yields addr alone.
ARGV *cleanup_map1n_internal(CLEANUP_STATE *state, const char *addr, MAPS *maps, int propagate);

// Appends one record to the message's trace log; a failure sets write
// error.
void cleanup_trace_append(CLEANUP_STATE *state, const RECIPIENT *rcpt, const DSN *dsn);

// cleanup_addr.cpp
void cleanup_addr_sender(CLEANUP_STATE *state, const char *addr);
void cleanup_addr_recipient(CLEANUP_STATE *state, const char *addr);
void cleanup_addr_bcc_dsn(CLEANUP_STATE *state, const char *addr, const char *dsn_orcpt,
                          int dsn_notify);
void cleanup_out_recipient(CLEANUP_STATE *state, const char *dsn_orcpt, int dsn_notify,
                           const char *orcpt, const char *recip);

// Parameters of the service (cleanup_init.cpp).
extern int var_hopcount_limit;
extern int var_dup_filter_limit;
extern int var_qattr_count_limit;
extern int var_virt_recur_limit;
extern int var_virt_expan_limit;
extern int var_body_check_len;
extern int var_enable_orcpt;
extern int var_verp_bounce_off;
extern int var_auto_8bit_enc_hdr;
extern int var_always_add_hdrs;
extern int var_delay_warn_time;
extern char *var_canonical_maps;
extern char *var_send_canon_maps;
extern char *var_rcpt_canon_maps;
extern char *var_canon_classes;
extern char *var_send_canon_classes;
extern char *var_rcpt_canon_classes;
extern char *var_virt_alias_maps;
extern char *var_masq_domains;
extern char *var_masq_exceptions;
extern char *var_masq_classes;
extern char *var_empty_addr;
extern char *var_header_checks;
extern char *var_body_checks;
extern char *var_mimehdr_checks;
extern char *var_nesthdr_checks;
extern char *var_prop_extension;
extern char *var_always_bcc;
extern char *var_send_bcc_maps;
extern char *var_rcpt_bcc_maps;
extern char *var_undisclosed_hdr;
extern char *var_remote_rwr_domain;
extern char *var_reject_chars;
extern char *var_strip_chars;
extern char *var_non_ingressd_milters;
extern char *var_milt_head_checks;
extern char *var_milt_daemon_name;
extern char *var_milt_v;

extern struct CONFIG_INT_TABLE cleanup_int_table[];
extern struct CONFIG_BOOL_TABLE cleanup_bool_table[];
extern struct CONFIG_STR_TABLE cleanup_str_table[];
extern struct CONFIG_TIME_TABLE cleanup_time_table[];

// Start-up: tables and class masks (pre-jail), limits (post-jail), and
// the check for changed tables before each client.
void cleanup_pre_jail(char *service, char **argv);
void cleanup_post_jail(char *service, char **argv);
void cleanup_pre_accept(char *service, char **argv);
extern int cleanup_comm_canon_flags;
extern int cleanup_send_canon_flags;
extern int cleanup_rcpt_canon_flags;
extern int cleanup_masq_flags;
extern ARGV *cleanup_masq_domains;
extern MATCH_LIST *cleanup_masq_exceptions;
extern int cleanup_ext_prop_mask;
extern VSTRING *cleanup_reject_chars;
extern VSTRING *cleanup_strip_chars;
extern MILTERS *cleanup_milters;
extern MAPS *cleanup_comm_canon_maps;
extern MAPS *cleanup_send_canon_maps;
extern MAPS *cleanup_rcpt_canon_maps;
extern MAPS *cleanup_virt_alias_maps;
extern MAPS *cleanup_header_checks;
extern MAPS *cleanup_mimehdr_checks;
extern MAPS *cleanup_nesthdr_checks;
extern MAPS *cleanup_body_checks;
extern MAPS *cleanup_send_bcc_maps;
extern MAPS *cleanup_rcpt_bcc_maps;
