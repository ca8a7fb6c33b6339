// ingressd_policy - delegation of a stage's decision to a policy server:
// one request of session attributes, one "action" back, interpreted as an
// access-table action.
#include "attr_clnt.h"
#include "htable.h"
#include "ingressd_check_int.h"
#include "ingressd_params.h"
#include "ingressd_tables.h"
#include "mail_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"
#include "vstring.h"

#include <string>
#include <strings.h>
#include <unordered_map>

namespace {

// The three time limits are zero until policy_params_init() has read the table at the end of this
// file. They are handed to a client when it is created.
int var_policy_tmout;
int var_policy_idle;
int var_policy_ttl;

// Server name as written -> its client, for the life of the process.
std::unordered_map<std::string, ATTR_CLNT *> policy_clients;
// One buffer for the process, allocated by the first query and reused. A result is therefore valid
// only until the next query.
VSTRING *action;

// Called from registration, so the parameters are read when the first policy server is named, and
// only once.
void policy_params_init(void) {
    static bool done;

    if (!done) {
        done = true;
        get_mail_conf_time_table(ingressd_policy_time_table);
    }
}

// Session fields may still be null at early stages; the request carries an empty value for them
// instead of leaving the attribute out.
const char *or_empty(const char *value) {
    return value ? value : "";
}

// Accepted recipients count only once the recipient list is complete.
int policy_rcpt_count(const INGRESSD_STATE *state) {
    const char *where = or_empty(state->where);

    // With three accepted recipients the DATA stage reports 3, while RCPT or an unset stage
    // reports 0.
    return strcasecmp(where, "DATA") == 0 || strcasecmp(where, "END-OF-MESSAGE") == 0
               ? state->rcpt_count
               : 0;
}

} // namespace

// Has to run for a server name before check_policy_service() is called with the same spelling, or
// that call panics. Registering a name again keeps the existing client.
void policy_client_register(const char *name) {
    policy_params_init();
    if (policy_clients.find(name) == policy_clients.end())
        policy_clients[name] =
            attr_clnt_create(name, var_policy_tmout, var_policy_idle, var_policy_ttl);
}

int check_policy_service(INGRESSD_STATE *state, const char *server, const char *reply_name,
                         const char *reply_class, const char *def_acl) {
    auto found = policy_clients.find(server);

    if (found == policy_clients.end())
        msg_panic("check_policy_service: no client endpoint for server %s", server);
    if (action == nullptr)
        action = vstring_alloc(10);
    // Emptied so that no action of an earlier query is left in it.
    VSTRING_RESET(action);
    VSTRING_TERMINATE(action);

    // Only a client that authenticated has a SASL identity to report.
    bool authenticated = state->sasl_method != nullptr;
    // Scoped, so the table is released on each of the return paths below.
    htable_ptr_with<myfree> extra(htable_create(1));
    // The size attribute is act_size once that is above zero and msg_size before: 0 and 5000 send
    // 5000. The return value counts the attributes received, and the check below relies on it.
    int count = attr_clnt_request(
        found->second, ATTR_FLAG_NONE, SEND_ATTR_STR("request", "ingressd_access_policy"),
        SEND_ATTR_STR("protocol_state", or_empty(state->where)),
        SEND_ATTR_STR("protocol_name", or_empty(state->protocol)),
        SEND_ATTR_STR("client_address", or_empty(state->addr)),
        SEND_ATTR_STR("client_name", or_empty(state->name)),
        SEND_ATTR_STR("reverse_client_name", or_empty(state->reverse_name)),
        SEND_ATTR_STR("helo_name", or_empty(state->helo_name)),
        SEND_ATTR_STR("sender", or_empty(state->sender)),
        SEND_ATTR_STR("recipient", or_empty(state->recipient)),
        SEND_ATTR_INT("recipient_count", policy_rcpt_count(state)),
        SEND_ATTR_STR("queue_id", or_empty(state->queue_id)),
        SEND_ATTR_STR("instance", vstring_str(state->instance)),
        SEND_ATTR_LONG("size",
                       (unsigned long)(state->act_size > 0 ? state->act_size : state->msg_size)),
        SEND_ATTR_STR("etrn_domain", or_empty(state->etrn_name)),
        SEND_ATTR_STR("stress", or_empty(var_stress)),
        SEND_ATTR_STR("sasl_method", authenticated ? state->sasl_method : ""),
        SEND_ATTR_STR("sasl_username", authenticated ? or_empty(state->sasl_username) : ""),
        SEND_ATTR_STR("sasl_sender", authenticated ? or_empty(state->sasl_sender) : ""),
        ATTR_TYPE_END, ATTR_FLAG_MISSING, RECV_ATTR_STR("action", action),
        RECV_ATTR_HASH(extra.get()), ATTR_TYPE_END);

    // The extra table takes every other attribute: exactly the action is
    // a well-formed reply.
    if (count != 1 || extra->used > 0) {
        // Only a positive count is logged here; zero or less goes straight to the reply below.
        if (count > 0)
            msg_warn("policy server %s: reply without exactly one \"action\" attribute", server);
        // A 4xx code, so that the client may try again later and mail is not refused for good over
        // a broken policy service.
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, 451, "4.3.5", "%s",
                                     "Server configuration problem");
    }
    // The action text is treated like the right-hand side of an access table entry found under the
    // server's name, so it can do what such an entry can.
    return check_table_result(state, server, vstring_str(action), "policy query", reply_name,
                              reply_class, def_acl);
}

// The module's parameter tables.
const CONFIG_TIME_TABLE ingressd_policy_time_table[] = {
    {"ingressd_policy_service_timeout", "100s", &var_policy_tmout, 1, 0},
    {"ingressd_policy_service_max_idle", "300s", &var_policy_idle, 1, 0},
    {"ingressd_policy_service_max_ttl", "1000s", &var_policy_ttl, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
