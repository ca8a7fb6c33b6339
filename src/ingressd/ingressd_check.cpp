// ingressd_check - access restriction engine. The restriction lists come
// with the engine itself: every list stage permits for now. The size and
// queue-space checks are fixed tests and are complete, and so is the
// choice of the header rewriting context from local_header_rewrite_clients.
#include "ingressd_check.h"

#include "argv.h"
#include "dict.h"
#include "fsspace.h"
#include "ingressd_params.h"
#include "input_transp.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "maps.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "mymalloc.h"
#include "own_inet_addr.h"
#include "vstring.h"

#include <cstdarg>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace {

// The one reply buffer: every entry point returns a pointer into it.
VSTRING *error_text;

// The rejection log line, with the transaction's fields when known.
void log_whatsup(INGRESSD_STATE *state, const char *label, const char *text) {
    VSTRING *buf = vstring_alloc(100);

    vstring_sprintf(buf, "%s: %s: %s from %s: %s;", state->queue_id ? state->queue_id : "NOQUEUE",
                    label, state->where, state->namaddr, text);
    if (state->sender)
        vstring_sprintf_append(buf, " from=<%s>", state->sender);
    if (state->recipient)
        vstring_sprintf_append(buf, " to=<%s>", state->recipient);
    if (state->protocol)
        vstring_sprintf_append(buf, " proto=%s", state->protocol);
    if (state->helo_name)
        vstring_sprintf_append(buf, " helo=<%s>", state->helo_name);
    msg_info("%s", vstring_str(buf));
    vstring_free(buf);
}

// Formats and logs a verdict; the reply is in error_text.
__attribute__((format(printf, 5, 6))) char *ingressd_check_reject(INGRESSD_STATE *state,
                                                                  int error_class, int code,
                                                                  const char *dsn,
                                                                  const char *format, ...) {
    va_list ap;

    if (error_text == nullptr)
        error_text = vstring_alloc(100);
    state->error_mask |= error_class;
    vstring_sprintf(error_text, "%d %s ", code, dsn);
    va_start(ap, format);
    vstring_vsprintf_append(error_text, format, ap);
    va_end(ap);
    if (var_soft_bounce && vstring_str(error_text)[0] == '5') {
        vstring_str(error_text)[0] = '4';
        vstring_str(error_text)[4] = '4';
    }
    log_whatsup(state, "reject", vstring_str(error_text));
    return vstring_str(error_text);
}

constexpr const char *REWRITE_CLIENTS = "local_header_rewrite_clients";

// One word of local_header_rewrite_clients: a client test, or the table
// of a check_address_map.
struct rewrite_test {
    const char *word;
    MAPS *table; // for check_address_map, else null
};

std::vector<rewrite_test> rewrite_tests;
MATCH_LIST *rewrite_mynetworks;

// 1 when the client passes the test, 0 when not, -1 after a lookup error.
int rewrite_match(INGRESSD_STATE *state, const rewrite_test &test) {
    if (test.table) {
        if (maps_find(test.table, state->addr, 0) != nullptr)
            return 1;
        if (test.table->error) {
            msg_warn("%s: %s: lookup error", REWRITE_CLIENTS, test.word);
            return -1;
        }
        return 0;
    }
    if (strcasecmp(test.word, "permit_inet_interfaces") == 0)
        return state->sockaddr_len > 0 &&
               own_inet_addr(reinterpret_cast<const struct sockaddr *>(&state->sockaddr));
    if (strcasecmp(test.word, "permit_mynetworks") == 0)
        return ingressd_match_client(state, rewrite_mynetworks);
    // Without a SASL server or TLS these never match.
    return 0;
}

// Parses the list at start-up, opening its tables.
void rewrite_tests_init(void) {
    const char *value = get_mail_conf_str(REWRITE_CLIENTS, "permit_inet_interfaces", 0, 0);
    ARGV *words = argv_split(value, " ,\t\r\n");

    for (ssize_t i = 0; i < words->argc; ++i) {
        const char *word = words->argv[i];
        if (strcasecmp(word, "check_address_map") == 0) {
            if (i + 1 == words->argc) {
                msg_warn("parameter %s: %s requires a table argument", REWRITE_CLIENTS, word);
                break;
            }
            word = words->argv[++i];
        } else if (strchr(word, ':') == nullptr) {
            if (strcasecmp(word, "permit_inet_interfaces") != 0 &&
                strcasecmp(word, "permit_mynetworks") != 0 &&
                strcasecmp(word, "permit_sasl_authenticated") != 0 &&
                strcasecmp(word, "permit_tls_all_clientcerts") != 0 &&
                strcasecmp(word, "permit_tls_clientcerts") != 0) {
                msg_warn("parameter %s: invalid request: %s", REWRITE_CLIENTS, word);
                continue;
            }
            rewrite_tests.push_back({.word = mystrdup(word), .table = nullptr});
            continue;
        }
        rewrite_tests.push_back(
            {.word = mystrdup(word), .table = maps_create(REWRITE_CLIENTS, word, DICT_FLAG_LOCK)});
    }
    argv_free(words);
    rewrite_mynetworks = match_list_init(match_parent_style("mynetworks") | MATCH_FLAG_ERROR_RETURN,
                                         var_mynetworks, 2, match_hostname, match_hostaddr);
}

int input_transp_bits;

} // namespace

int ingressd_cleanup_flags(int cleanup_flags) {
    return input_transp_cleanup(cleanup_flags, input_transp_bits);
}

void ingressd_check_init(void) {
    rewrite_tests_init();
    input_transp_bits = input_transp_mask("receive_override_options",
                                          get_mail_conf_str("receive_override_options", "", 0, 0));
}

char *ingressd_check_client(INGRESSD_STATE *) {
    return nullptr;
}

char *ingressd_check_helo(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_mail(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_rcpt(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_etrn(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_data(INGRESSD_STATE *) {
    return nullptr;
}

char *ingressd_check_eod(INGRESSD_STATE *) {
    return nullptr;
}

char *ingressd_check_size(INGRESSD_STATE *state, off_t size) {
    if (var_message_limit > 0 && size > var_message_limit)
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, 552, "5.3.4", "%s",
                                     "Message size exceeds fixed limit");
    return nullptr;
}

char *ingressd_check_queue(INGRESSD_STATE *state) {
    constexpr double fudge = 1.5;
    struct fsspace fsbuf;

    fsspace(".", &fsbuf);
    if ((unsigned long)var_queue_minfree / fsbuf.block_size >= fsbuf.block_free ||
        (unsigned long)var_message_limit / fsbuf.block_size >= fsbuf.block_free / fudge) {
        msg_warn("not enough free space in mail queue: %lu bytes < %g*message size limit",
                 fsbuf.block_free * fsbuf.block_size, fudge);
        return ingressd_check_reject(state, MAIL_ERROR_RESOURCE, 452, "4.3.1", "%s",
                                     "Insufficient system storage");
    }
    return nullptr;
}

int ingressd_check_addr(INGRESSD_STATE *, const char *) {
    return 0;
}

// The first test that the client passes makes its context "local". A
// lookup error leaves it "remote": no header is added or rewritten in
// the local form for a client that could not be told apart.
void ingressd_check_rewrite(INGRESSD_STATE *state) {
    state->rewrite_context = "remote";
    for (const rewrite_test &test : rewrite_tests) {
        int match = rewrite_match(state, test);
        if (match < 0)
            return;
        if (match > 0) {
            state->rewrite_context = "local";
            return;
        }
    }
}
