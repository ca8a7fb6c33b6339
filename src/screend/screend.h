// screend.h - the screening server's session state, its flags and the
// functions its modules share. One process holds every client session in
// its event loop; a session is tested before and during a least SMTP
// dialogue, then handed to the SMTP server or dropped.
#pragma once

#include "dict.h"
#include "dict_cache.h"
#include "maps.h"
#include "vstream.h"
#include "vstring.h"

#include <ctime>
#include <sys/time.h>

// One client session; gvs_new_session_state() creates it and
// gvs_free_session_state() frees it with every descriptor it holds.
struct GVS_STATE {
    int flags;
    VSTREAM *smtp_client_stream; // null once given away
    int smtp_server_fd;          // hand-over in flight, else -1
    char *smtp_client_addr;      // printable, without "::ffff:"
    char *smtp_client_port;
    int client_concurrency; // sessions from this address, this one included
    const char *final_reply;
    VSTRING *send_buf; // output not yet written
    struct timeval start_time;
    const char *test_name;
    time_t pregr_stamp;
    time_t dnsbl_stamp;
    VSTRING *dnsbl_reply;
    int dnsbl_index;
    time_t penal_stamp;
    time_t pipel_stamp;
    time_t nsmtp_stamp;
    time_t barlf_stamp;
    const char *rcpt_reply;
    int command_count;
    const char *protocol;
    char *helo_name;
    char *sender;
    VSTRING *cmd_buffer;
    int read_state;
    VSTRING *read_buf; // client input read but not yet taken
    size_t read_pos;
    int ehlo_discard_mask; // of the last EHLO reply
};

// Session flags.
#define GVS_FLAG_NOFORWARD (1 << 0)
#define GVS_FLAG_USING_TLS (1 << 1)
#define GVS_FLAG_NEW (1 << 3)
#define GVS_FLAG_BLIST_FAIL (1 << 4)
#define GVS_FLAG_HANGUP (1 << 5)
#define GVS_FLAG_PENAL_UPDATE (1 << 6)
#define GVS_FLAG_WLIST_FAIL (1 << 7)

#define GVS_FLAG_PREGR_FAIL (1 << 8)
#define GVS_FLAG_PREGR_PASS (1 << 9)
#define GVS_FLAG_PREGR_TODO (1 << 10)
#define GVS_FLAG_PREGR_DONE (1 << 11)

#define GVS_FLAG_DNSBL_FAIL (1 << 12)
#define GVS_FLAG_DNSBL_PASS (1 << 13)
#define GVS_FLAG_DNSBL_TODO (1 << 14)
#define GVS_FLAG_DNSBL_DONE (1 << 15)

#define GVS_FLAG_PIPEL_FAIL (1 << 20)
#define GVS_FLAG_PIPEL_PASS (1 << 21)
#define GVS_FLAG_PIPEL_TODO (1 << 22)
#define GVS_FLAG_PIPEL_SKIP (1 << 23)

#define GVS_FLAG_NSMTP_FAIL (1 << 24)
#define GVS_FLAG_NSMTP_PASS (1 << 25)
#define GVS_FLAG_NSMTP_TODO (1 << 26)
#define GVS_FLAG_NSMTP_SKIP (1 << 27)

#define GVS_FLAG_BARLF_FAIL (1 << 28)
#define GVS_FLAG_BARLF_PASS (1 << 29)
#define GVS_FLAG_BARLF_TODO (1 << 30)
#define GVS_FLAG_BARLF_SKIP (1U << 31)

// Flag groups.
#define GVS_FLAG_ANY_FAIL                                                                          \
    (GVS_FLAG_BLIST_FAIL | GVS_FLAG_WLIST_FAIL | GVS_FLAG_PREGR_FAIL | GVS_FLAG_DNSBL_FAIL |       \
     GVS_FLAG_PIPEL_FAIL | GVS_FLAG_NSMTP_FAIL | GVS_FLAG_BARLF_FAIL)
#define GVS_FLAG_ANY_PASS                                                                          \
    (GVS_FLAG_PREGR_PASS | GVS_FLAG_DNSBL_PASS | GVS_FLAG_PIPEL_PASS | GVS_FLAG_NSMTP_PASS |       \
     GVS_FLAG_BARLF_PASS)
#define GVS_FLAG_ANY_UPDATE (GVS_FLAG_ANY_PASS | GVS_FLAG_PENAL_UPDATE)
#define GVS_FLAG_ANY_TODO                                                                          \
    (GVS_FLAG_PREGR_TODO | GVS_FLAG_DNSBL_TODO | GVS_FLAG_PIPEL_TODO | GVS_FLAG_NSMTP_TODO |       \
     GVS_FLAG_BARLF_TODO)
#define GVS_FLAG_EARLY_TODO (GVS_FLAG_PREGR_TODO | GVS_FLAG_DNSBL_TODO)
#define GVS_FLAG_NEED_SMTP                                                                         \
    (GVS_FLAG_PIPEL_TODO | GVS_FLAG_NSMTP_TODO | GVS_FLAG_BARLF_TODO | GVS_FLAG_NOFORWARD)

// Every test that was to be done has passed.
inline bool gvs_all_passed(int flags) {
    unsigned todo = static_cast<unsigned>(flags) & GVS_FLAG_ANY_TODO;
    unsigned pass = static_cast<unsigned>(flags) & GVS_FLAG_ANY_PASS;
    return pass != 0 && pass == (todo >> 1);
}

// Time stamps: never passed, disabled or invalidated.
#define GVS_STAMP_NEW 0
#define GVS_STAMP_DISABLED 1

// Test actions.
#define GVS_ACT_DROP 1
#define GVS_ACT_ENFORCE 2
#define GVS_ACT_IGNORE 3

// Parameters (screend_params.cpp).
extern char *var_ingressd_service;
extern char *var_ingressd_banner;
extern char *var_gvs_cache_map;
extern int var_gvs_cache_ret;
extern int var_gvs_cache_scan;
extern char *var_gvs_greet_banner;
extern char *var_gvs_greet_action;
extern int var_gvs_greet_wait;
extern int var_gvs_greet_ttl;
extern char *var_gvs_dnsbl_sites;
extern char *var_gvs_dnsbl_action;
extern int var_gvs_dnsbl_thresh;
extern int var_gvs_dnsbl_ttl;
extern char *var_gvs_dnsbl_reply;
extern int var_gvs_pipel_enable;
extern int var_gvs_nsmtp_enable;
extern int var_gvs_barlf_enable;
extern int var_gvs_pipel_ttl;
extern int var_gvs_nsmtp_ttl;
extern int var_gvs_barlf_ttl;
extern char *var_gvs_acl;
extern char *var_gvs_blist_action;
extern char *var_gvs_wlist_if;
extern int var_gvs_cmd_count;
extern char *var_gvs_cmd_time;
extern char *var_gvs_rej_footer;
extern char *var_gvs_exp_filter;
extern int var_gvs_cconn_limit;
extern int var_gvs_pre_queue_limit;
extern int var_gvs_post_queue_limit;
extern int var_gvs_watchdog;
extern char *var_listlogd_service;
extern int var_ingressd_cconn_limit;
extern int var_default_proc_limit;
extern char *var_gvs_pipel_action;
extern char *var_gvs_nsmtp_action;
extern char *var_gvs_barlf_action;
extern char *var_gvs_forbid_cmds;
extern char *var_gvs_ehlo_dis_words;
extern char *var_gvs_ehlo_dis_maps;
extern char *var_gvs_cmd_filter;
extern char *var_gvs_tls_level;
extern char *var_cryptrelay_service;
extern int var_disable_vrfy_cmd;
extern int var_gvs_helo_required;
extern int var_gvs_disable_vrfy;
extern int var_gvs_use_tls;
extern int var_gvs_enforce_tls;

#include "mail_conf.h"

extern const CONFIG_STR_TABLE gvs_str_table[];
extern const CONFIG_INT_TABLE gvs_int_table[];
extern const CONFIG_NINT_TABLE gvs_nint_table[];
extern const CONFIG_TIME_TABLE gvs_time_table[];
extern const CONFIG_BOOL_TABLE gvs_bool_table[];
extern const CONFIG_RAW_TABLE gvs_raw_table[];
extern const CONFIG_NBOOL_TABLE gvs_nbool_table[];

// ---- Cache values and test flags (screend_tests.cpp) ----

// Zero stamps and NEW plus every enabled test to do.
void gvs_new_tests(GVS_STATE *state);

// Sets the six stamps from a cache value ("a;b;c;d;e;f", missing fields
// count as disabled) and replaces the flags by NEW when a test stamp is 0,
// plus the TODO flag of each enabled test whose stamp lies before now.
void gvs_parse_tests(GVS_STATE *state, const char *value, time_t now);

// Formats the value to store into buf (returned); a session without a
// save-worthy flag panics. Disabled tests that never passed store 1.
char *gvs_print_tests(VSTRING *buf, GVS_STATE *state);

// The flag names joined by "|"; valid until the next call.
const char *gvs_print_state_flags(int flags, const char *caller);

// The shortest of the five test times to live.
int gvs_min_ttl(void);

// ---- Monitored cache access (screend_cache.cpp) ----

// The clock the latency monitor reads; tests set their own.
extern void (*gvs_cache_clock)(struct timeval *tv);

const char *gvs_cache_lookup(DICT_CACHE *cache, const char *key);
void gvs_cache_update(DICT_CACHE *cache, const char *key, const char *value);

// The watched forms of a single-table lookup and a table-list search.
const char *gvs_dict_get(DICT *dict, const char *key);
const char *gvs_maps_find(MAPS *maps, const char *key, int flags);

// Keeps an entry (non-zero) unless a test stamp lies more than the
// retention time before now.
int gvs_cache_validator(const char *key, const char *value, void *context);

// Folds one access of ms milliseconds into the running average of kind
// (0 lookup, 1 update) and warns at most once a minute above 100 ms.
void gvs_cache_note_delay(const char *func, const char *table, int kind, double ms);

// ---- The session core (screend_state.cpp, screend.cpp) ----

extern int gvs_stress;
extern int gvs_check_queue_length;
extern int gvs_post_queue_length;
extern int gvs_greet_wait_stress;
extern int gvs_greet_wait_normal;
extern int gvs_cmd_time_stress;
extern int gvs_cmd_time_normal;
extern int gvs_greet_action;
extern int gvs_dnsbl_action;
extern int gvs_blist_action;
extern DICT_CACHE *gvs_cache;

GVS_STATE *gvs_new_session_state(VSTREAM *stream, const char *addr, const char *port);
void gvs_free_session_state(GVS_STATE *state);
void gvs_init_state_tables(void);

// Elapsed time since start for logs, two significant digits; OUT: whole
// seconds when elapsed is not null.
const char *gvs_format_delta_time(VSTRING *buf, struct timeval start, int *elapsed);

int gvs_send_reply(GVS_STATE *state, const char *reply);

// The expansion filter of the reject footer, unescaped at start-up when a
// footer is set.
extern char *gvs_footer_filter;

// With soft_bounce: a 5 as the reply code's first digit and as the
// enhanced status class becomes 4, in place.
void gvs_soften_reply(char *reply);
void gvs_conclude(GVS_STATE *state);
void gvs_hangup_event(GVS_STATE *state);
void gvs_send_socket(GVS_STATE *state);

// One failed descriptor passing, for tests of the failure path: the
// environment variable SCREEND_FAIL_PASS_ONCE, when set, makes the first
// passing fail.
int gvs_pass_fd(int server_fd, int client_fd);

// ---- Block lists (screend_dnsbl.cpp) ----

// Opens screend_dnsbl_reply_map; before privileges are dropped.
void gvs_dnsbl_pre_jail_init(void);
void gvs_dnsbl_init(void);
int gvs_dnsbl_request(const char *client_addr, void (*callback)(int, void *), void *context);
int gvs_dnsbl_retrieve(const char *client_addr, const char **dnsbl_name, int dnsbl_index);

// ---- Before-greeting tests (screend_early.cpp) ----

void gvs_early_init(void);
void gvs_early_tests(GVS_STATE *state);

// ---- The screening SMTP dialogue (screend_smtp.cpp) ----

// Before privileges are dropped: the EHLO discard tables, the command
// filter, the forbidden commands.
void gvs_ingressd_pre_jail_init(void);
// The prepared replies, the TLS use, the test actions.
void gvs_ingressd_init(void);
// Starts the dialogue (greeting, reader, command timer).
void gvs_ingressd_tests(GVS_STATE *state);
void gvs_ingressd_read_event(int event, void *context);
void gvs_ingressd_time_event(int event, void *context);
// Stops watching the client and cancels the command timer.
void gvs_ingressd_stop(GVS_STATE *state);
// Watches the client again with a fresh command timer; input already read
// is taken at once.
void gvs_ingressd_watch(GVS_STATE *state);
// Discards client input read and replies not yet written.
void gvs_ingressd_forget_buffers(GVS_STATE *state);
// Forgets the HELO name and the sender.
void gvs_ingressd_forget_session(GVS_STATE *state);
const char *gvs_ingressd_format_ehlo_reply(VSTRING *buf, int discard_mask);
char *gvs_extract_addr(VSTRING *result, const char *text);

// A command handler's result besides gvs_send_reply()'s: the command took
// the client away from the reader (STARTTLS hand-off in progress).
#define GVS_CMD_SUSPENDED 1

// ---- STARTTLS through the TLS proxy (screend_starttls.cpp) ----

int gvs_starttls_cmd(GVS_STATE *state, char *args);

// Action names to codes; fatal for another word.
int gvs_action_code(const char *param_name, const char *value);
