// screend.cpp - the screening server: accepts every SMTP client in one
// process, decides from the access list, the cache and the tests whether it
// may talk to a real SMTP server, and hands it over or drops it.
#include "screend.h"

#include "connect.h"
#include "conv_time.h"
#include "data_redirect.h"
#include "escape.h"
#include "events.h"
#include "fd_mode.h"
#include "inet_proto.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "match_list.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "server_acl.h"
#include "set_eugid.h"
#include "stream_fd.h"
#include "stringops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// The stress and normal forms of both time limits are worked out once in post_jail_init, so a
// change of load needs no new evaluation of the settings.
int gvs_greet_wait_stress;
int gvs_greet_wait_normal;
int gvs_cmd_time_stress;
int gvs_cmd_time_normal;
int gvs_greet_action;
int gvs_dnsbl_action;
int gvs_blist_action;
// Null when no cache map is configured, and again after gvs_dump; the users here test for that and
// then treat every client as unknown.
DICT_CACHE *gvs_cache;

namespace {

constexpr int GVS_SEND_TIMEOUT_SEC = 100;
// Attempts in gvs_drain_now, with a one-second pause between them.
constexpr int GVS_DRAIN_TRIES = 5;
constexpr const char *GVS_NO_RESOURCES = "421 4.3.2 No system resources\r\n";
constexpr const char *GVS_PORTS_BUSY = "421 4.3.2 All server ports are busy\r\n";

// Stays null when the access list setting is empty, and gvs_service then skips the list.
SERVER_ACL *gvs_acl;
MATCH_LIST *gvs_wlist_if;
char *gvs_pass_endpoint;
int gvs_pass_failures_left; // test seam: passings still to fail

// True when there is no cache or no record for this address. False means only that a record was
// read; whether its results have expired is shown by the flags that gvs_parse_tests sets from the
// current time.
bool gvs_cache_needs_tests(GVS_STATE *state) {
    const char *value = gvs_cache ? gvs_cache_lookup(gvs_cache, state->smtp_client_addr) : nullptr;
    if (value == nullptr)
        return true;
    // Flags already set for this session are saved and merged back, so parsing the cached record
    // cannot lose them.
    int early = state->flags;
    gvs_parse_tests(state, value, event_time());
    state->flags |= early;
    return false;
}

// Drops a session at connect with its reply, before any test ran.
void gvs_drop_at_connect(GVS_STATE *state, const char *reply) {
    state->flags |= GVS_FLAG_NOFORWARD;
    state->final_reply = reply;
    gvs_conclude(state);
}

// False when the list concluded the session (whitelisted or dropped).
bool gvs_apply_access_list(GVS_STATE *state) {
    switch (server_acl_eval(state->smtp_client_addr, gvs_acl, "screend_access_list")) {
    // A permitted client goes through gvs_conclude with no veto flag, so it is handed over without
    // a cache lookup or test.
    case SERVER_ACL_PERMIT:
        msg_info("WHITELISTED [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        gvs_conclude(state);
        return false;
    case SERVER_ACL_REJECT:
        msg_info("BLACKLISTED [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        state->flags |= GVS_FLAG_BLIST_FAIL;
        switch (gvs_blist_action) {
        case GVS_ACT_DROP:
            gvs_drop_at_connect(state, "521 5.3.2 Service currently unavailable\r\n");
            return false;
        case GVS_ACT_ENFORCE:
            // The client stays connected and goes on to the tests, but it can no longer reach a
            // real server, and the reply for its recipients is fixed here.
            state->flags |= GVS_FLAG_NOFORWARD;
            state->rcpt_reply = "550 5.3.2 Service currently unavailable\r\n";
            break;
        case GVS_ACT_IGNORE:
            // The failure bit was set before the action was known. It is taken back here, or
            // gvs_start_session would treat the client as failed and skip the cache.
            state->flags &= ~GVS_FLAG_BLIST_FAIL;
            break;
        default:
            msg_panic("%s: unknown blacklist action value %d", "gvs_service", gvs_blist_action);
        }
        break;
    default:
        break;
    }
    return true;
}

// The rest of connection acceptance, once the access list let the client on.
void gvs_start_session(GVS_STATE *state, const char *server_addr) {
    // A session that already failed does not consult the cache, so an old pass cannot help it.
    // Otherwise a client without a record starts with all tests new.
    if ((state->flags & GVS_FLAG_ANY_FAIL) || gvs_cache_needs_tests(state)) {
        gvs_new_tests(state);
    } else if ((state->flags & GVS_FLAG_ANY_TODO) == 0 && (state->flags & GVS_FLAG_ANY_FAIL) == 0) {
        // All cached results are still valid, so the client goes straight to a server. This
        // happens before the interface and queue checks below, which therefore do not hold back
        // known clients.
        msg_info("PASS OLD [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        gvs_conclude(state);
        return;
    }
    if (!match_list_match(gvs_wlist_if, server_addr)) {
        // The client is still tested and its results can be cached, but on this server address it
        // is not handed over. It can pass later by connecting to an address on the list.
        state->flags |= GVS_FLAG_NOFORWARD | GVS_FLAG_WLIST_FAIL;
        msg_info("WHITELIST VETO [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
    }
    // Sessions already being handed over are subtracted: with a limit of 100, counts of 120 and 20
    // leave 100 and this client is refused. A limit of 0 turns the check off.
    if (var_gvs_pre_queue_limit > 0 &&
        gvs_check_queue_length - gvs_post_queue_length >= var_gvs_pre_queue_limit) {
        msg_info("reject: connect from [%s]:%s: all screening ports busy", state->smtp_client_addr,
                 state->smtp_client_port);
        gvs_drop_at_connect(state, "421 4.3.2 All screening ports are busy\r\n");
        return;
    }
    // Tests that run before the SMTP dialogue come first; the dialogue is started directly only
    // when no early test is due. With neither left, the session ends here.
    if (state->flags & GVS_FLAG_EARLY_TODO)
        gvs_early_tests(state);
    else if (state->flags & GVS_FLAG_NEED_SMTP)
        gvs_ingressd_tests(state);
    else
        gvs_conclude(state);
}

// Printable address and port of one end; 0, or -1 with the reason logged.
int gvs_endpoint(VSTREAM *stream, bool peer, MAI_HOSTADDR_STR *addr, MAI_SERVPORT_STR *port) {
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    int fd = vstream_fileno(stream);
    struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&ss);
    // The peer lookup can fail simply because the client has already gone, so this costs the one
    // connection and not the process.
    if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) < 0) {
        msg_warn("%s: %m -- dropping this connection", peer ? "getpeername" : "getsockname");
        return -1;
    }
    if (int err = sockaddr_to_hostaddr(sa, len, addr, port, 0)) {
        msg_warn("cannot convert %s address/port to string: %s -- dropping this connection",
                 peer ? "client" : "server", MAI_STRERROR(err));
        return -1;
    }
    // Drops the seven characters of the IPv4-mapped IPv6 prefix, so an IPv4 client has the same
    // name in access list, cache and log whichever socket type took it. The ranges overlap, hence
    // memmove, and the extra 1 moves the null byte.
    if (strncasecmp(addr->buf, "::ffff:", 7) == 0)
        memmove(addr->buf, addr->buf + 7, strlen(addr->buf + 7) + 1);
    return 0;
}

// Entry point for each accepted connection. The checks run from cheap to costly: connection limit,
// hand-over limit, access list, then cache and tests. Both limits come before the access list, so
// permitted clients are subject to them too.
void gvs_service(VSTREAM *stream, char *, char **) {
    // Protocol information is set up with the first connection if nothing did so before.
    if (inet_proto_info() == nullptr)
        (void)inet_proto_init("gvs_service", "all");
    if (inet_proto_info()->ai_family_list[0] == 0)
        msg_fatal("all network protocols are disabled (%s = %s)", "inet_protocols",
                  var_inet_protocols);
    (void)non_blocking(vstream_fileno(stream), NON_BLOCKING);

    MAI_HOSTADDR_STR client_addr, server_addr;
    MAI_SERVPORT_STR client_port, server_port;
    if (gvs_endpoint(stream, true, &client_addr, &client_port) < 0 ||
        gvs_endpoint(stream, false, &server_addr, &server_port) < 0) {
        (void)write(vstream_fileno(stream), GVS_NO_RESOURCES, strlen(GVS_NO_RESOURCES));
        // No session state exists yet, so the reply is written straight to the descriptor and the
        // stream is closed here, without gvs_conclude.
        event_server_disconnect(stream);
        return;
    }
    msg_info("CONNECT from [%s]:%s to [%s]:%s", client_addr.buf, client_port.buf, server_addr.buf,
             server_port.buf);
    GVS_STATE *state = gvs_new_session_state(stream, client_addr.buf, client_port.buf);

    // The count already includes this connection, as its state has just been made, so a limit of
    // 50 admits the 50th and refuses the 51st. 0 means no limit.
    if (var_gvs_cconn_limit > 0 && state->client_concurrency > var_gvs_cconn_limit) {
        msg_info("NOQUEUE: reject: CONNECT from [%s]:%s: too many connections",
                 state->smtp_client_addr, state->smtp_client_port);
        gvs_drop_at_connect(state, "421 4.7.0 Error: too many connections\r\n");
        return;
    }
    if (var_gvs_post_queue_limit > 0 && gvs_post_queue_length >= var_gvs_post_queue_limit) {
        msg_info("NOQUEUE: reject: CONNECT from [%s]:%s: all server ports busy",
                 state->smtp_client_addr, state->smtp_client_port);
        gvs_drop_at_connect(state, GVS_PORTS_BUSY);
        return;
    }
    // False means the session was concluded and its state may already be freed, so nothing may
    // touch it after this return.
    if (gvs_acl != nullptr && !gvs_apply_access_list(state))
        return;
    gvs_start_session(state, server_addr.buf);
}

// Runs when the server's side of the hand-over channel becomes readable or the time is up. Either
// way this process is finished with the client, so event, timer and session all go.
void gvs_send_socket_done(int event, void *context) {
    GVS_STATE *state = static_cast<GVS_STATE *>(context);
    event_disable_readwrite(state->smtp_server_fd);
    event_cancel_timer(gvs_send_socket_done, state);
    if (event == EVENT_TIMEOUT)
        msg_warn("timeout sending connection to service %s", gvs_pass_endpoint);
    gvs_free_session_state(state);
}

// The hand-over failed: the client still gets a 421, after the greeting
// when it was sent the teaser.
void gvs_send_socket_failed(GVS_STATE *state) {
    // This client may have seen only the first part of a greeting, so the reply has to follow a
    // complete one from the built-in SMTP dialogue.
    if (state->flags & GVS_FLAG_PREGR_TODO) {
        // NOFORWARD makes a later gvs_conclude send the final reply; without it the hand-over
        // would be tried again.
        state->flags |= GVS_FLAG_PENAL_UPDATE | GVS_FLAG_NOFORWARD;
        state->final_reply = GVS_NO_RESOURCES;
        gvs_ingressd_tests(state);
    } else {
        (void)gvs_send_reply(state, GVS_PORTS_BUSY);
        gvs_free_session_state(state);
    }
}

// Does the work that needs the starting privileges or file system view: reading the access list,
// opening the cache and preparing the DNS list lookups.
void pre_jail_init(char *, char **) {
    server_acl_pre_jail_init(var_mynetworks, "screend_access_list");
    gvs_ingressd_pre_jail_init();
    if (*var_gvs_acl)
        gvs_acl = server_acl_parse(var_gvs_acl, "screend_access_list");
    // A session of its own keeps signals meant for the parent's process group away from this
    // process. Failure is only logged.
    if (setsid() < 0)
        msg_warn("setsid: %m");
    if (*var_gvs_cache_map) {
        VSTRING *redirect = vstring_alloc(100);
        // The cache may be created by this open, so it is done under the mail owner's identity to
        // give the file the right owner. The real identity is restored right after.
        set_eugid(var_owner_uid, var_owner_gid);
        gvs_cache =
            dict_cache_open(data_redirect_map(redirect, var_gvs_cache_map), O_CREAT | O_RDWR,
                            DICT_FLAG_REPLACE | DICT_FLAG_SYNC_UPDATE | DICT_FLAG_OPEN_LOCK);
        set_eugid(getuid(), getgid());
        vstring_free(redirect);
    }
    gvs_dnsbl_pre_jail_init();
}

// The wait read once in stress mode and once without it.
void gvs_read_stress_time(const char *name, const char *text, int *stress, int *normal) {
    for (int *target : {stress, normal}) {
        // The setting may refer to the stress parameter, so that is changed before each
        // evaluation: "yes" for the first target, empty for the second.
        mail_conf_update("stress", target == stress ? "yes" : "");
        // Zero is refused along with text that is not a time, as the timers built on these values
        // need at least one second.
        if (!conv_time(mail_conf_eval(text), target, 's') || *target < 1)
            msg_fatal("bad %s value: %s", name, text);
    }
    mail_conf_update("stress", "");
}

// A raw setting that is just "$name" of a setting that is set takes that
// setting's value.
void gvs_follow_reference(char **value) {
    // Any value that does not start with "$" stays as it is, and so does a reference to a setting
    // that has no value. Only one level is followed.
    if (**value != '$')
        return;
    if (const char *target = mail_conf_lookup(*value + 1)) {
        // Copied before the old text is freed, since the lookup used the name inside that text.
        char *copy = mystrdup(target);
        myfree(*value);
        *value = copy;
    }
}

// Finishes the setup once the settings are loaded. The references are followed first, because the
// footer filter is built from their result.
void post_jail_init(char *, char **) {
    var_use_limit = 0;
    gvs_follow_reference(&var_gvs_rej_footer);
    gvs_follow_reference(&var_gvs_exp_filter);
    if (*var_gvs_rej_footer)
        gvs_footer_filter = vstring_str(unescape(vstring_alloc(100), var_gvs_exp_filter));
    // The hand-over goes to this endpoint in the private directory; gvs_send_socket connects to it
    // for every client that passes.
    gvs_pass_endpoint = concatenate(MAIL_CLASS_PRIVATE, "/", var_ingressd_service, nullptr);
    if (const char *fail = getenv("SCREEND_FAIL_PASS_ONCE"); fail && *fail)
        gvs_pass_failures_left = 1;
    gvs_dnsbl_init();
    gvs_early_init();
    gvs_ingressd_init();
    // The action names are turned into codes once at start, so the per-connection code can switch
    // on a number.
    gvs_greet_action = gvs_action_code("screend_greet_action", var_gvs_greet_action);
    gvs_dnsbl_action = gvs_action_code("screend_dnsbl_action", var_gvs_dnsbl_action);
    gvs_blist_action = gvs_action_code("screend_blacklist_action", var_gvs_blist_action);
    gvs_wlist_if = match_list_init(MATCH_FLAG_NONE, var_gvs_wlist_if, 1, match_hostaddr);
    // Periodic cleaning needs both an open cache and a positive interval. The validator decides
    // for each record whether it is kept.
    if (gvs_cache && var_gvs_cache_scan > 0)
        dict_cache_control(gvs_cache,
                           CA_DICT_CACHE_CTL_FLAGS(DICT_CACHE_FLAG_STATISTICS |
                                                   (msg_verbose > 1 ? DICT_CACHE_FLAG_VERBOSE : 0)),
                           CA_DICT_CACHE_CTL_INTERVAL(var_gvs_cache_scan),
                           CA_DICT_CACHE_CTL_VALIDATOR(gvs_cache_validator),
                           CA_DICT_CACHE_CTL_CONTEXT(nullptr), CA_DICT_CACHE_CTL_END);
    gvs_read_stress_time("screend_greet_wait", mail_conf_lookup("screend_greet_wait"),
                         &gvs_greet_wait_stress, &gvs_greet_wait_normal);
    gvs_read_stress_time("screend_command_time_limit", var_gvs_cmd_time, &gvs_cmd_time_stress,
                         &gvs_cmd_time_normal);
    gvs_init_state_tables();
}

// Lets the current sessions finish in the background. Four failed attempts are logged and retried
// after a second each; the fifth ends the process.
void gvs_drain_now() {
    for (int tries = 1;; tries++) {
        if (event_server_drain() == 0)
            return;
        if (tries >= GVS_DRAIN_TRIES)
            msg_fatal("fork: %m");
        msg_warn("fork: %m");
        sleep(1);
    }
}

void pre_accept(char *, char **) {
    static time_t last_check;
    time_t now = event_time();
    // At most one table check per second, so a burst of connections does not pay for it each time.
    if (now == last_check)
        return;
    last_check = now;
    if (const char *table = dict_changed_name()) {
        msg_info("table %s has changed - finishing in the background", table);
        gvs_drain_now();
    }
}

// Closes the cache at exit. The pointer is cleared, so a second call does nothing and later
// sessions skip lookup and update.
void gvs_dump(char *, char **) {
    if (gvs_cache) {
        dict_cache_close(gvs_cache);
        gvs_cache = nullptr;
    }
}

void gvs_drain(char *service, char **argv) {
    // The cache is closed before the process goes to the background, so sessions that end there no
    // longer write to it.
    gvs_dump(service, argv);
    gvs_drain_now();
}

} // namespace

// Sends the client's descriptor to the server process; returns a negative value on failure. While
// the failure counter is positive, each call uses up one and reports an error without sending
// anything.
int gvs_pass_fd(int server_fd, int client_fd) {
    if (gvs_pass_failures_left > 0) {
        gvs_pass_failures_left--;
        // Set so that %m in the log line has a definite error to print.
        errno = EPIPE;
        msg_warn("send file descriptor: %m");
        return -1;
    }
    return stream_send_fd(server_fd, client_fd);
}

// Connects to the real SMTP service and passes it the client's socket. The state may be freed on
// the failure path, so callers must not use it afterwards.
void gvs_send_socket(GVS_STATE *state) {
    if (msg_verbose > 1)
        msg_info("%s: sq=%d cq=%d send socket %d from [%s]:%s", "gvs_send_socket",
                 gvs_post_queue_length, gvs_check_queue_length,
                 vstream_fileno(state->smtp_client_stream), state->smtp_client_addr,
                 state->smtp_client_port);
    int server_fd = stream_pass_connect(gvs_pass_endpoint, NON_BLOCKING, 0);
    if (server_fd < 0) {
        msg_warn("cannot connect to service %s: %m", gvs_pass_endpoint);
        gvs_send_socket_failed(state);
        return;
    }
    // A failed passing costs this session only, never the others.
    if (gvs_pass_fd(server_fd, vstream_fileno(state->smtp_client_stream)) < 0) {
        (void)close(server_fd);
        gvs_send_socket_failed(state);
        return;
    }
    // Counted only once the descriptor was sent, so failed attempts do not use up the limit tested
    // in gvs_service.
    gvs_post_queue_length++;
    state->smtp_server_fd = server_fd;
    // The session is kept until the receiver reacts or 100 seconds pass; both cases end in
    // gvs_send_socket_done.
    event_enable_read(server_fd, gvs_send_socket_done, state);
    event_request_timer(gvs_send_socket_done, state, GVS_SEND_TIMEOUT_SEC);
}

// The common end of a session: settle the results, save them, then hand the client over or send it
// away. The caller must not use the state afterwards. When NOFORWARD is set without HANGUP,
// final_reply must have been set before.
void gvs_conclude(GVS_STATE *state) {
    // One failed test cancels the passes of this session, so they are neither reported nor saved
    // as results.
    if (state->flags & GVS_FLAG_ANY_FAIL)
        state->flags &= ~GVS_FLAG_ANY_PASS;
    if (gvs_all_passed(state->flags))
        msg_info("PASS %s [%s]:%s", (state->flags & GVS_FLAG_NEW) ? "NEW" : "OLD",
                 state->smtp_client_addr, state->smtp_client_port);
    // Saved before the hand-over, because gvs_send_socket may free the state. Without new results
    // there is nothing to write.
    if ((state->flags & GVS_FLAG_ANY_UPDATE) && gvs_cache != nullptr) {
        VSTRING *buf = vstring_alloc(60);
        gvs_cache_update(gvs_cache, state->smtp_client_addr, gvs_print_tests(buf, state));
        vstring_free(buf);
    }
    if ((state->flags & GVS_FLAG_NOFORWARD) == 0) {
        gvs_send_socket(state);
        return;
    }
    // A client that already hung up gets no reply, but its disconnect is still logged and its
    // state freed.
    if ((state->flags & GVS_FLAG_HANGUP) == 0)
        (void)gvs_send_reply(state, state->final_reply);
    msg_info("DISCONNECT [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
    gvs_free_session_state(state);
}

int main(int argc, char **argv) {
    // Hands the setting tables and callbacks to the server framework, which runs the two init
    // steps before any connection reaches gvs_service. The solitary option asks for a single
    // process, which the in-memory queue counts rely on. The watchdog goes by address, since its
    // value is not yet read from the settings at this point.
    event_server_main(
        argc, argv, gvs_service, CA_MAIL_SERVER_STR_TABLE(gvs_str_table),
        CA_MAIL_SERVER_INT_TABLE(gvs_int_table), CA_MAIL_SERVER_NINT_TABLE(gvs_nint_table),
        CA_MAIL_SERVER_TIME_TABLE(gvs_time_table), CA_MAIL_SERVER_BOOL_TABLE(gvs_bool_table),
        CA_MAIL_SERVER_RAW_TABLE(gvs_raw_table), CA_MAIL_SERVER_NBOOL_TABLE(gvs_nbool_table),
        CA_MAIL_SERVER_PRE_INIT(pre_jail_init), CA_MAIL_SERVER_POST_INIT(post_jail_init),
        CA_MAIL_SERVER_PRE_ACCEPT(pre_accept), CA_MAIL_SERVER_EXIT(gvs_dump),
        CA_MAIL_SERVER_SLOW_EXIT(gvs_drain), CA_MAIL_SERVER_SOLITARY,
        CA_MAIL_SERVER_WATCHDOG(&var_gvs_watchdog), CA_MAIL_SERVER_END);
}
