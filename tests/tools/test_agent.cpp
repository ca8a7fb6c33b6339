// test_agent - a delivery agent for the system tests of the queue manager,
// on the single-server skeleton. It reads each request, handles every
// recipient by the word that starts its local part, and writes what it
// saw and did to a ledger file:
//
//     defer      defer the recipient (4.0.0)
//     fail       bounce the recipient (5.1.1), then mark it done
//     hop        defer the recipient and report the whole next hop as
//                failed (hop status 4.4.1 "connect timeout")
//     hopbad     as hop, with the hop status text "bogus" (no status code)
//     delayN     wait N milliseconds (default 1000), then as done
//     exit       end the process without a reply (exit status 1)
//     corrupt    mark the queue file corrupt, the recipient stays queued
//     anything   done: report it sent and mark it done (the null agent)
//
// A digit or any other character ends the word: "defer-7@x", "delay250"
// "fail.3". Each recipient marked done is marked only when the request
// carries the mark-done flag.
//
// master.cf arguments after the program name:
//     ledger=PATH    the ledger (default $data_directory/test_agent.ledger)
//     close_if=PATH  while PATH exists, close each connection before the
//                    ready status
//     mode=retry     the "retry" transport's role: defer every recipient
//                    with the next hop as the status ("4.3.0 reason text")
//
// Ledger lines are tab-separated, a keyword then name=value fields (tab,
// newline and backslash escaped as \t, \n, \\; other control bytes \xHH):
//     request  the 22 request attributes, the time members and the flags
//     rcpt     one per recipient, with result=done|defer|fail|hop|...
//     final    the status of the reply
//     closed   a connection closed before the ready status
// Every line has pid=, service= and time= (seconds.microseconds).
#include "bounce.h"
#include "defer.h"
#include "deliver_request.h"
#include "dsn.h"
#include "flush_clnt.h"
#include "mail_params.h"
#include "mail_server.h"
#include "mark_corrupt.h"
#include "msg.h"
#include "msg_stats.h"
#include "sent.h"
#include "service_words.h"
#include "vstream.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int ledger_fd = -1;

enum class rcpt_kind { done, defer, fail, hop, hopbad, delay, exit, corrupt };

struct rcpt_word {
    std::string_view word;
    rcpt_kind kind;
    const char *result;
};

constexpr rcpt_word rcpt_words[] = {
    {.word = "defer", .kind = rcpt_kind::defer, .result = "defer"},
    {.word = "fail", .kind = rcpt_kind::fail, .result = "fail"},
    {.word = "hop", .kind = rcpt_kind::hop, .result = "hop"},
    {.word = "hopbad", .kind = rcpt_kind::hopbad, .result = "hopbad"},
    {.word = "delay", .kind = rcpt_kind::delay, .result = "done"},
    {.word = "exit", .kind = rcpt_kind::exit, .result = "exit"},
    {.word = "corrupt", .kind = rcpt_kind::corrupt, .result = "corrupt"},
};

struct rcpt_plan {
    rcpt_kind kind = rcpt_kind::done;
    const char *result = "done";
    long arg = -1; // the digits after the word, -1 when none
};

// The word that starts the local part, and the number right after it.
rcpt_plan plan_for(const char *address) {
    std::string_view local(address);
    if (size_t at = local.rfind('@'); at != std::string_view::npos)
        local = local.substr(0, at);
    size_t len = 0;
    while (len < local.size() && isalpha((unsigned char)local[len]))
        len++;
    std::string word(local.substr(0, len));
    for (char &c : word)
        c = (char)tolower((unsigned char)c);
    rcpt_plan plan;
    for (const rcpt_word &w : rcpt_words) {
        if (w.word == word) {
            plan.kind = w.kind;
            plan.result = w.result;
        }
    }
    if (len < local.size() && isdigit((unsigned char)local[len]))
        plan.arg = strtol(std::string(local.substr(len)).c_str(), nullptr, 10);
    return plan;
}

// ---- The ledger ----

void escape_into(std::string &out, std::string_view text) {
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else
            out += (char)c;
    }
}

class ledger_line {
public:
    ledger_line(const char *keyword, const char *service) : text(keyword) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        add("pid", (long)getpid());
        add("service", service);
        add_time("time", now.tv_sec, now.tv_usec);
    }

    void add(const char *name, std::string_view value) {
        text += '\t';
        text += name;
        text += '=';
        escape_into(text, value);
    }

    void add(const char *name, const char *value) {
        add(name, std::string_view(value ? value : ""));
    }

    void add(const char *name, long value) { add(name, std::to_string(value)); }

    void add_hex(const char *name, long value) {
        char buf[32];
        snprintf(buf, sizeof(buf), "0x%lx", value);
        add(name, buf);
    }

    void add_time(const char *name, int64_t sec, int64_t usec) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%lld.%06lld", (long long)sec, (long long)usec);
        add(name, buf);
    }

    // One write(2) with O_APPEND: lines of concurrent agents never mix,
    // and a line written survives the writer's kill -9.
    void write() {
        text += '\n';
        if (::write(ledger_fd, text.data(), text.size()) != (ssize_t)text.size())
            msg_fatal("write ledger: %m");
    }

private:
    std::string text;
};

void log_request(const DELIVER_REQUEST *rq, const char *service) {
    ledger_line line("request", service);
    line.add_hex("flags", rq->flags);
    line.add("queue_name", rq->queue_name);
    line.add("queue_id", rq->queue_id);
    line.add("offset", (long)rq->data_offset);
    line.add("size", (long)rq->data_size);
    line.add("nexthop", rq->nexthop);
    line.add("encoding", rq->encoding);
    line.add("sender", rq->sender);
    line.add("envelope_id", rq->dsn_envid);
    line.add("ret_flags", (long)rq->dsn_ret);
    const MSG_STATS &st = rq->msg_stats;
    line.add_time("incoming_arrival", st.incoming_arrival.sec, st.incoming_arrival.usec);
    line.add_time("active_arrival", st.active_arrival.sec, st.active_arrival.usec);
    line.add_time("agent_handoff", st.agent_handoff.sec, st.agent_handoff.usec);
    line.add_time("conn_setup_done", st.conn_setup_done.sec, st.conn_setup_done.usec);
    line.add_time("deliver_done", st.deliver_done.sec, st.deliver_done.usec);
    line.add("reuse_count", (long)st.reuse_count);
    line.add("log_client_name", rq->client_name);
    line.add("log_client_address", rq->client_addr);
    line.add("log_client_port", rq->client_port);
    line.add("log_protocol_name", rq->client_proto);
    line.add("log_helo_name", rq->client_helo);
    line.add("sasl_method", rq->sasl_method);
    line.add("sasl_username", rq->sasl_username);
    line.add("sasl_sender", rq->sasl_sender);
    line.add("log_ident", rq->log_ident);
    line.add("rewrite_context", rq->rewrite_context);
    line.add("recipient_count", (long)rq->rcpt_list.len);
    line.write();
}

void log_rcpt(const DELIVER_REQUEST *rq, const RECIPIENT *rcpt, const char *service,
              const char *result, int status) {
    ledger_line line("rcpt", service);
    line.add("queue_id", rq->queue_id);
    line.add("offset", (long)rcpt->offset);
    line.add("dsn_orcpt", rcpt->dsn_orcpt);
    line.add("notify_flags", (long)rcpt->dsn_notify);
    line.add("original_recipient", rcpt->orig_addr);
    line.add("recipient", rcpt->address);
    line.add("result", result);
    line.add("status", (long)status);
    line.write();
}

// ---- Delivery ----

// A status with no diagnostic and no remote MTA.
DSN plain_dsn(const char *status, const char *action, const char *reason) {
    return {.status = status,
            .action = action,
            .reason = reason,
            .dtype = "",
            .dtext = "",
            .mtype = "",
            .mname = ""};
}

int report_sent(DELIVER_REQUEST *rq, RECIPIENT *rcpt, const char *service) {
    DSN dsn = plain_dsn("2.0.0", "delivered", "delivered by test agent");
    return sent(rq->flags & DELIVER_TRACE_FLAGS, rq->queue_id, &rq->msg_stats, rcpt, service, &dsn);
}

int report_defer(DELIVER_REQUEST *rq, RECIPIENT *rcpt, const char *service, const DSN &dsn) {
    return defer_append(rq->flags & DELIVER_TRACE_FLAGS, rq->queue_id, &rq->msg_stats, rcpt,
                        service, &dsn);
}

int report_defer(DELIVER_REQUEST *rq, RECIPIENT *rcpt, const char *service) {
    DSN dsn = plain_dsn("4.0.0", "delayed", "deferred by test agent");
    return report_defer(rq, rcpt, service, dsn);
}

int report_bounce(DELIVER_REQUEST *rq, RECIPIENT *rcpt, const char *service) {
    DSN dsn = plain_dsn("5.1.1", "failed", "rejected by test agent");
    return bounce_append(rq->flags & DELIVER_TRACE_FLAGS, rq->queue_id, &rq->msg_stats, rcpt,
                         service, &dsn);
}

// The whole next hop failed: the hop status goes back in the reply, and
// the recipient is deferred with the same reason.
int report_hop(DELIVER_REQUEST *rq, RECIPIENT *rcpt, const char *service, const char *status) {
    if (rq->hop_status == nullptr)
        rq->hop_status =
            dsn_create(status, "delayed", "connect timeout", nullptr, nullptr, nullptr, nullptr);
    DSN dsn = *rq->hop_status;
    // The reply carries the bad text; the defer log wants a real code.
    if (strcmp(status, "bogus") == 0)
        dsn.status = "4.4.1";
    return report_defer(rq, rcpt, service, dsn);
}

int deliver_one(DELIVER_REQUEST *rq, RECIPIENT *rcpt, const char *service) {
    rcpt_plan plan = plan_for(rcpt->address);
    int status = 0;
    bool finished = false;

    switch (plan.kind) {
    case rcpt_kind::defer:
        status = report_defer(rq, rcpt, service);
        break;
    case rcpt_kind::fail:
        status = report_bounce(rq, rcpt, service);
        finished = true;
        break;
    case rcpt_kind::hop:
        status = report_hop(rq, rcpt, service, "4.4.1");
        break;
    case rcpt_kind::hopbad:
        status = report_hop(rq, rcpt, service, "bogus");
        break;
    case rcpt_kind::exit:
        log_rcpt(rq, rcpt, service, plan.result, 1);
        _exit(1);
    case rcpt_kind::corrupt:
        status = mark_corrupt(rq->fp);
        break;
    case rcpt_kind::delay:
        usleep((useconds_t)(plan.arg >= 0 ? plan.arg : 1000) * 1000);
        [[fallthrough]];
    case rcpt_kind::done:
        status = report_sent(rq, rcpt, service);
        finished = true;
        break;
    }
    if (finished && status == 0 && (rq->flags & DELIVER_FLAG_MARK_DONE))
        deliver_completed(rq->fp, rcpt->offset);
    log_rcpt(rq, rcpt, service, plan.result, status);
    return status;
}

// The next hop of the "retry" transport is a status code, a blank and
// the reason.
int defer_by_nexthop(DELIVER_REQUEST *rq, RECIPIENT *rcpt, const char *service) {
    std::string status(rq->nexthop);
    std::string reason;
    if (size_t blank = status.find(' '); blank != std::string::npos) {
        reason = status.substr(blank + 1);
        status.resize(blank);
    }
    DSN dsn = plain_dsn(status.c_str(), "delayed",
                        reason.empty() ? "deferred by test agent" : reason.c_str());
    int result = report_defer(rq, rcpt, service, dsn);
    log_rcpt(rq, rcpt, service, "retry", result);
    return result;
}

void test_agent_service(VSTREAM *stream, char *service, char **argv) {
    const char *close_if = service_value(argv, "close_if");
    struct stat st;
    if (close_if != nullptr && stat(close_if, &st) == 0) {
        ledger_line("closed", service).write();
        return;
    }
    DELIVER_REQUEST *rq = deliver_request_read(stream);
    if (rq == nullptr)
        return;
    log_request(rq, service);
    const char *mode = service_value(argv, "mode");
    bool retry_mode = mode != nullptr && strcmp(mode, "retry") == 0;
    int status = 0;
    for (int n = 0; n < rq->rcpt_list.len; n++) {
        RECIPIENT *rcpt = rq->rcpt_list.info + n;
        status |= retry_mode ? defer_by_nexthop(rq, rcpt, service) : deliver_one(rq, rcpt, service);
    }
    ledger_line line("final", service);
    line.add("queue_id", rq->queue_id);
    line.add("status", (long)status);
    line.add("hop_status", rq->hop_status ? rq->hop_status->status : "");
    line.write();
    deliver_request_done(stream, rq, status);
}

// Opened before the skeleton gives up root: the data directory belongs
// to the mail owner, who then keeps writing through this descriptor.
void pre_init(char *, char **argv) {
    std::string path;
    if (const char *ledger = service_value(argv, "ledger"))
        path = ledger;
    else
        path = std::string(var_data_dir) + "/test_agent.ledger";
    ledger_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (ledger_fd < 0)
        msg_fatal("open ledger %s: %m", path.c_str());
    flush_init();
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, test_agent_service, CA_MAIL_SERVER_PRE_INIT(pre_init),
                       CA_MAIL_SERVER_END);
}
