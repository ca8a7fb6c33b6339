// schedd - the queue manager: takes queue files from "incoming" and
// "deferred" into "active", one per event-loop pass, reads and resolves
// their recipients and decides what becomes of each file.
//
// Wake-up letters: "I" and "W" scan incoming, "D" scans deferred, "F"
// revives dead destinations and ignores defer_transports, "A" ignores the
// files' time stamps.
#include "schedd.h"

#include "dict.h"
#include "events.h"
#include "flush_clnt.h"
#include "mail_conf.h"
#include "mail_flow.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "mail_server.h"
#include "msg.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

SCHEDD_SCAN *schedd_scans[2];
#define SCHEDD_SCAN_IDX_INCOMING 0
#define SCHEDD_SCAN_IDX_DEFERRED 1

constexpr int SCHEDD_MAX_LIFETIME = 8640000;

const CONFIG_INT_TABLE schedd_int_table[] = {
    {"schedd_message_active_limit", 20000, &var_schedd_active_limit, 1, 0},
    {"schedd_message_recipient_limit", 20000, &var_schedd_rcpt_limit, 1, 0},
    {"schedd_message_recipient_minimum", 10, &var_schedd_msg_rcpt_limit, 1, 0},
    {"default_recipient_limit", 20000, &var_xport_rcpt_limit, 0, 0},
    {"default_extra_recipient_limit", 1000, &var_stack_rcpt_limit, 0, 0},
    {"default_recipient_refill_limit", 100, &var_xport_refill_limit, 1, 0},
    {"default_delivery_slot_cost", 5, &var_delivery_slot_cost, 0, 0},
    {"default_delivery_slot_loan", 3, &var_delivery_slot_loan, 0, 0},
    {"default_delivery_slot_discount", 50, &var_delivery_slot_discount, 0, 100},
    {"default_minimum_delivery_slots", 3, &var_min_delivery_slots, 0, 0},
    {"initial_destination_concurrency", 5, &var_init_dest_concurrency, 1, 0},
    {"default_destination_concurrency_limit", 20, &var_dest_con_limit, 0, 0},
    {"default_destination_recipient_limit", 50, &var_dest_rcpt_limit, 0, 0},
    {"local_destination_recipient_limit", 1, &var_local_rcpt_lim, 0, 0},
    {"local_destination_concurrency_limit", 2, &var_local_con_lim, 0, 0},
    {VAR_PROC_LIMIT, 100, &var_proc_limit, 1, 0},
    {"default_destination_concurrency_failed_cohort_limit", 1, &var_dest_fail_cohort_limit, 0, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const CONFIG_TIME_TABLE schedd_time_table[] = {
    {"default_recipient_refill_delay", "5s", &var_xport_refill_delay, 1, 0},
    {"default_destination_rate_delay", "0s", &var_dest_rate_delay, 0, 0},
    {"queue_run_delay", "300s", &var_queue_run_delay, 1, 0},
    {"minimal_backoff_time", "300s", &var_min_backoff_time, 1, 0},
    {"maximal_backoff_time", "4000s", &var_max_backoff_time, 1, 0},
    {"maximal_queue_lifetime", "5d", &var_max_queue_time, 0, SCHEDD_MAX_LIFETIME},
    {"bounce_queue_lifetime", "5d", &var_dsn_queue_time, 0, SCHEDD_MAX_LIFETIME},
    {"transport_retry_time", "60s", &var_transport_retry_time, 1, 0},
    {"schedd_clog_warn_time", "300s", &var_schedd_clog_warn_time, 0, 0},
    {"schedd_daemon_timeout", "1000s", &var_schedd_daemon_timeout, 1, 0},
    {"schedd_ipc_timeout", "60s", &var_schedd_ipc_timeout, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_STR_TABLE schedd_str_table[] = {
    {"defer_transports", "", &var_defer_xports, 0, 0},
    {"default_destination_concurrency_positive_feedback", "1", &var_conc_pos_feedback, 1, 0},
    {"default_destination_concurrency_negative_feedback", "1", &var_conc_neg_feedback, 1, 0},
    {"default_filter_nexthop", "", &var_def_filter_nexthop, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_BOOL_TABLE schedd_bool_table[] = {
    {"disable_verp_bounces", 0, &var_verp_bounce_off},
    {"destination_concurrency_feedback_debug", 0, &var_conc_feedback_debug},
    {nullptr, 0, nullptr},
};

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

int schedd_loop(char *, char **) {
    static int first_scan_idx = SCHEDD_SCAN_IDX_INCOMING;
    int last_scan_idx = SCHEDD_SCAN_IDX_INCOMING;
    bool yielded = false;
    bool admitted_incoming = false;

    while (SCHEDD_TRANSPORT *transport = schedd_transport_select())
        schedd_transport_alloc(transport, schedd_deliver);

    if (schedd_message_count < var_schedd_active_limit) {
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
    if (schedd_message_count < var_schedd_active_limit)
        first_scan_idx = (last_scan_idx + 1) % 2;
    else
        first_scan_idx = SCHEDD_SCAN_IDX_INCOMING;

    schedd_flow_tokens(admitted_incoming);
    return yielded ? 0 : -1;
}

void schedd_pre_accept(char *, char **) {
    if (const char *table = dict_changed_name()) {
        msg_info("table %s has changed -- restarting", table);
        exit(0);
    }
}

void schedd_pre_init(char *, char **) {
    flush_init();
}

void schedd_post_init(char *, char **) {
    if (strcmp(var_procname, "nschedd") == 0) {
        msg_warn("please update the %s/%s file; the new queue manager", var_config_dir,
                 "master.cf");
        msg_warn("(old name: nschedd) has become the standard queue manager (new name: schedd)");
        msg_warn("support for the name old name (nschedd) will be removed from Vantrel");
    }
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

} // namespace

int main(int argc, char **argv) {
    trigger_server_main(
        argc, argv, schedd_trigger_event, CA_MAIL_SERVER_INT_TABLE(schedd_int_table),
        CA_MAIL_SERVER_STR_TABLE(schedd_str_table), CA_MAIL_SERVER_BOOL_TABLE(schedd_bool_table),
        CA_MAIL_SERVER_TIME_TABLE(schedd_time_table), CA_MAIL_SERVER_PRE_INIT(schedd_pre_init),
        CA_MAIL_SERVER_POST_INIT(schedd_post_init), CA_MAIL_SERVER_LOOP(schedd_loop),
        CA_MAIL_SERVER_PRE_ACCEPT(schedd_pre_accept), CA_MAIL_SERVER_SOLITARY,
        CA_MAIL_SERVER_WATCHDOG(&var_schedd_daemon_timeout), CA_MAIL_SERVER_END);
}
