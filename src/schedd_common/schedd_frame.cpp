// schedd_frame.cpp - the process frame that both queue managers run in:
// wake-up requests, the deferred-queue timer, the message-flow tokens,
// the event-loop pass that admits one queue file, and start-up.
//
// Wake-up letters: "I" and "W" scan incoming, "D" scans deferred, "F"
// revives dead destinations and ignores defer_transports, "A" ignores the
// files' time stamps.
#include "events.h"
#include "flush_clnt.h"
#include "mail_conf.h"
#include "mail_flow.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "mail_server.h"
#include "msg.h"
#include "schedd.h"

#include <cctype>
#include <cstdlib>

namespace {

SCHEDD_SCAN *schedd_scans[2];
#define SCHEDD_SCAN_IDX_INCOMING 0
#define SCHEDD_SCAN_IDX_DEFERRED 1

// The deferred queue is scanned at start-up and every queue_run_delay.
void schedd_deferred_run_event(int, void *) {
    schedd_scan_request(schedd_scans[SCHEDD_SCAN_IDX_DEFERRED], SCHEDD_SCAN_NOW);
    event_request_timer(schedd_deferred_run_event, nullptr, var_queue_run_delay);
}

// Keeps the message-flow pipe near its target of default_process_limit.
void schedd_flow_tokens(bool admitted_incoming) {
    if (var_in_flow_delay <= 0)
        return;
    ssize_t n = mail_flow_count();
    if (n < 0)
        return;
    if (n < var_proc_limit) {
        if (admitted_incoming)
            (void)mail_flow_put(1);
        else if (schedd_scans[SCHEDD_SCAN_IDX_INCOMING]->handle == nullptr)
            (void)mail_flow_put(var_proc_limit - n);
    } else if (n > var_proc_limit) {
        (void)mail_flow_get(n - var_proc_limit);
    }
}

} // namespace

// One wake-up request: the letters' effects are collected, then each scan
// is asked once.
void schedd_trigger_event(char *buf, ssize_t len, char *, char **argv) {
    if (argv[0] != nullptr)
        msg_fatal("unexpected command-line argument: %s", argv[0]);

    int incoming_flag = 0;
    int deferred_flag = 0;
    for (ssize_t i = 0; i < len; i++) {
        int ch = static_cast<unsigned char>(buf[i]);
        if (msg_verbose)
            msg_info("request: %d (%c)", ch, isalnum(ch) ? ch : '?');
        switch (ch) {
        case 'A':
            incoming_flag |= SCHEDD_SCAN_IGNORE_TIME;
            deferred_flag |= SCHEDD_SCAN_IGNORE_TIME;
            break;
        case 'F':
            incoming_flag |= SCHEDD_REVIVE_ALL | SCHEDD_IGNORE_DEFER_TRANSPORTS;
            deferred_flag |= SCHEDD_REVIVE_ALL | SCHEDD_IGNORE_DEFER_TRANSPORTS;
            break;
        case 'I':
        case 'W':
            incoming_flag |= SCHEDD_SCAN_NOW;
            break;
        case 'D':
            deferred_flag |= SCHEDD_SCAN_NOW;
            break;
        default:
            if (msg_verbose)
                msg_info("request ignored");
            break;
        }
    }
    if (incoming_flag != 0)
        schedd_scan_request(schedd_scans[SCHEDD_SCAN_IDX_INCOMING], incoming_flag);
    if (deferred_flag != 0)
        schedd_scan_request(schedd_scans[SCHEDD_SCAN_IDX_DEFERRED], deferred_flag);
}

int schedd_loop(char *, char **) {
    static int first_scan_idx = SCHEDD_SCAN_IDX_INCOMING;
    int last_scan_idx = SCHEDD_SCAN_IDX_INCOMING;
    bool yielded = false;
    bool admitted_incoming = false;

    while (SCHEDD_TRANSPORT *transport = schedd_transport_select())
        schedd_transport_alloc(transport, schedd_deliver);

    if (schedd_admission_open()) {
        for (int attempt = 0; attempt < 2; attempt++) {
            int idx = (first_scan_idx + attempt) % 2;
            char *id = schedd_scan_next(schedd_scans[idx]);
            if (id == nullptr)
                continue;
            yielded = true;
            last_scan_idx = idx;
            if (schedd_active_feed(schedd_scans[idx], id) != 0) {
                admitted_incoming = (idx == SCHEDD_SCAN_IDX_INCOMING);
                break;
            }
        }
    }
    if (schedd_admission_open())
        first_scan_idx = (last_scan_idx + 1) % 2;
    else
        first_scan_idx = SCHEDD_SCAN_IDX_INCOMING;

    schedd_flow_tokens(admitted_incoming);
    return yielded ? 0 : -1;
}

void schedd_pre_accept(char *, char **) {
    mail_server_restart_if_tables_changed();
}

void schedd_pre_init(char *, char **) {
    flush_init();
}

void schedd_post_init(char *, char **) {
    if (var_schedd_rcpt_limit < var_schedd_active_limit) {
        msg_warn("%s is smaller than %s - adjusting %s", "schedd_message_recipient_limit",
                 "schedd_message_active_limit", "schedd_message_recipient_limit");
        var_schedd_rcpt_limit = var_schedd_active_limit;
    }
    if (var_dsn_queue_time > var_max_queue_time) {
        msg_warn("%s is larger than %s - adjusting %s", "bounce_queue_lifetime",
                 "maximal_queue_lifetime", "bounce_queue_lifetime");
        var_dsn_queue_time = var_max_queue_time;
    }
    var_ipc_timeout = var_schedd_ipc_timeout;
    var_use_limit = 0;
    var_idle_limit = 0;

    // A previous manager may have stopped with messages in memory: their
    // unfinished recipients are read again.
    schedd_move(MAIL_QUEUE_ACTIVE, MAIL_QUEUE_INCOMING, time(nullptr));

    schedd_scans[SCHEDD_SCAN_IDX_INCOMING] = schedd_scan_create(MAIL_QUEUE_INCOMING);
    schedd_scans[SCHEDD_SCAN_IDX_DEFERRED] = schedd_scan_create(MAIL_QUEUE_DEFERRED);
    schedd_scan_request(schedd_scans[SCHEDD_SCAN_IDX_INCOMING], SCHEDD_SCAN_NOW);
    schedd_deferred_run_event(0, nullptr);
}
