// rewrited - the address rewriting and resolving service: start-up,
// parameters and request dispatch. One process serves many clients under
// the multi-server skeleton; each client keeps its connection for many
// requests, answered strictly in order.
#include "rewrited.h"

#include "attr.h"
#include "dict.h"
#include "events.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "maps.h"
#include "msg.h"
#include "resolve_clnt.h"
#include "rewrite_clnt.h"
#include "rewrited_params.h"
#include "stringops.h"
#include "transport.h"
#include "vstring.h"

#include <cstring>

// Recorded for the library version check.
extern const char mail_version_stamp[];
// Runs the service: at start-up it opens lookup tables for both resolver contexts, then it reads a
// request name from a client and passes the stream to the rewriting or resolving handler. Handlers
// return 0 to keep the connection for another request and anything else to drop it. The contexts
// are static and point at parameter variables, so they can be built before the parameters are
// loaded. pre_jail_init must come before post_jail_init, which finishes the transport tables
// opened there and starts the periodic check for changed tables.
const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

RWR_CONTEXT local_context = {
    .origin_name = VAR_MYORIGIN,
    .origin = &var_myorigin,
    .domain_name = VAR_MYDOMAIN,
    .domain = &var_mydomain,
};

// Both members point at the same parameter, which may be empty. In that case context_value yields
// null and rewrite_tree adds neither an origin nor a domain, though "!" and "%" forms are still
// converted.
RWR_CONTEXT remote_context = {
    .origin_name = VAR_REM_RWR_DOMAIN,
    .origin = &var_remote_rwr_domain,
    .domain_name = VAR_REM_RWR_DOMAIN,
    .domain = &var_remote_rwr_domain,
};

// The three info pointers start null and are filled by pre_jail_init; one whose parameter is empty
// stays null.
RES_CONTEXT resolve_regular = {
    .local_transport_name = VAR_LOCAL_TRANSPORT,
    .local_transport = &var_local_transport,
    .virt_transport_name = VAR_VIRT_TRANSPORT,
    .virt_transport = &var_virt_transport,
    .relay_transport_name = VAR_RELAY_TRANSPORT,
    .relay_transport = &var_relay_transport,
    .def_transport_name = VAR_DEF_TRANSPORT,
    .def_transport = &var_def_transport,
    .snd_def_xp_maps_name = VAR_SND_DEF_XPORT_MAPS,
    .snd_def_xp_maps = &var_snd_def_xp_maps,
    .snd_def_xp_info = nullptr,
    .relayhost_name = VAR_RELAYHOST,
    .relayhost = &var_relayhost,
    .snd_relay_maps_name = VAR_SND_RELAY_MAPS,
    .snd_relay_maps = &var_snd_relay_maps,
    .snd_relay_info = nullptr,
    .transport_maps_name = VAR_TRANSPORT_MAPS,
    .transport_maps = &var_transport_maps,
    .transport_info = nullptr,
};

// Has the same layout as resolve_regular but reads a separate set of parameters, so probes can be
// routed differently from ordinary mail.
RES_CONTEXT resolve_verify = {
    .local_transport_name = VAR_VRFY_LOCAL_XPORT,
    .local_transport = &var_vrfy_local_xport,
    .virt_transport_name = VAR_VRFY_VIRT_XPORT,
    .virt_transport = &var_vrfy_virt_xport,
    .relay_transport_name = VAR_VRFY_RELAY_XPORT,
    .relay_transport = &var_vrfy_relay_xport,
    .def_transport_name = VAR_VRFY_DEF_XPORT,
    .def_transport = &var_vrfy_def_xport,
    .snd_def_xp_maps_name = VAR_VRFY_SND_DEF_XPORT_MAPS,
    .snd_def_xp_maps = &var_vrfy_snd_def_xp_maps,
    .snd_def_xp_info = nullptr,
    .relayhost_name = VAR_VRFY_RELAYHOST,
    .relayhost = &var_vrfy_relayhost,
    .snd_relay_maps_name = VAR_VRFY_RELAY_MAPS,
    .snd_relay_maps = &var_vrfy_relay_maps,
    .snd_relay_info = nullptr,
    .transport_maps_name = VAR_VRFY_XPORT_MAPS,
    .transport_maps = &var_vrfy_xport_maps,
    .transport_info = nullptr,
};

namespace {

// Holds the request name until the next request overwrites it.
VSTRING *command;

constexpr int table_check_sec = 10;
constexpr int sender_maps_flags = DICT_FLAG_LOCK | DICT_FLAG_NO_REGSUB | DICT_FLAG_FOLD_FIX;

// Both start-up loops walk this list. A context left out of it would keep null table pointers even
// when its parameters are set.
RES_CONTEXT *const resolve_contexts[] = {&resolve_regular, &resolve_verify};

// 0 when the request was answered, -1 to disconnect.
int dispatch(VSTREAM *stream) {
    // Only the request name is read here; ATTR_FLAG_MORE leaves the remaining attributes on the
    // stream for the chosen handler.
    if (attr_scan0(stream, ATTR_FLAG_MORE | ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_REQ, command),
                   ATTR_TYPE_END) != 1)
        return -1;
    const char *request = vstring_str(command);
    if (strcmp(request, REWRITE_ADDR) == 0)
        return rewrite_proto(stream);
    if (strcmp(request, RESOLVE_REGULAR) == 0)
        return resolve_proto(&resolve_regular, stream);
    if (strcmp(request, RESOLVE_VERIFY) == 0)
        return resolve_proto(&resolve_verify, stream);
    // The name comes from the client, so unprintable characters are replaced by "?" and at most 30
    // characters are logged.
    msg_warn("bad command %.30s", printable(vstring_str(command), '?'));
    return -1;
}

void rewrite_service(VSTREAM *stream, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    // After a failure, part of a request may still be unread or a reply half written, so the
    // stream can't be used for another request.
    if (dispatch(stream) != 0)
        multi_server_disconnect(stream);
}

// Each run requests the next one, which keeps the check going every 10 seconds. The arguments are
// unused and exist to match the timer callback type.
void check_table_stats(int, void *) {
    mail_server_restart_if_tables_changed();
    event_request_timer(check_table_stats, nullptr, table_check_sec);
}

// An empty parameter gives null instead of an empty set of tables, so users of the result must
// test for it.
MAPS *open_sender_maps(const char *name, const char *value) {
    return *value ? maps_create(name, value, sender_maps_flags) : nullptr;
}

void pre_jail_init(char *, char **) {
    // The request buffers must exist before the first call to rewrite_service, so they are
    // allocated during start-up.
    command = vstring_alloc(100);
    rewrite_init();
    resolve_init();
    for (RES_CONTEXT *rp : resolve_contexts) {
        // transport_maps points to the parameter variable, so the double dereference reads the
        // first character of its value; a zero there means no table is configured.
        if (**rp->transport_maps)
            rp->transport_info = transport_pre_init(rp->transport_maps_name, *rp->transport_maps);
        rp->snd_def_xp_info = open_sender_maps(rp->snd_def_xp_maps_name, *rp->snd_def_xp_maps);
        rp->snd_relay_info = open_sender_maps(rp->snd_relay_maps_name, *rp->snd_relay_maps);
    }
}

void post_jail_init(char *, char **) {
    // Contexts without a transport table are skipped, because there is nothing from
    // transport_pre_init to finish.
    for (RES_CONTEXT *rp : resolve_contexts)
        if (rp->transport_info)
            transport_post_init(rp->transport_info);
    // The direct call makes the first check at once and also starts the timer.
    check_table_stats(0, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    // The argument list has variable length and must end with CA_MAIL_SERVER_END.
    multi_server_main(argc, argv, rewrite_service, CA_MAIL_SERVER_STR_TABLE(rewrited_str_table),
                      CA_MAIL_SERVER_BOOL_TABLE(rewrited_bool_table),
                      CA_MAIL_SERVER_PRE_INIT(pre_jail_init),
                      CA_MAIL_SERVER_POST_INIT(post_jail_init), CA_MAIL_SERVER_END);
}
