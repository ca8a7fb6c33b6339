// confctl_catalogue.cpp - the built-in parameters: the rows the build
// collects from the programs' own parameter tables, and the three
// defaults that are computed when asked for.
#include "confctl.h"
#include "get_hostname.h"
#include "inet_proto.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "mynetworks.h"
#include "stringops.h"

#include <cstring>

const CFK_CATALOGUE_ROW cfk_catalogue[] = {
#include "confctl_catalogue.inc"
    {nullptr, CFK_KIND_STR, nullptr, 0, 0},
};

const char *cfk_check_mydomainname(void) {
    static char *domain;
    const char *host = mail_conf_lookup_eval(VAR_MYHOSTNAME);
    char *name = mystrdup(host ? host : check_myhostname());
    const char *dot = strchr(name, '.');
    if (domain)
        myfree(domain);
    // A name of two labels has no domain of its own.
    domain = mystrdup(dot && strchr(dot + 1, '.') ? dot + 1 : DEF_FALLBACK_DOMAIN);
    myfree(name);
    return domain;
}

namespace {

// A setting's value in effect: main.cf's, expanded, or its default.
char *settle(const char *name, const char *defval) {
    const char *value = (cfk_cmd_mode & CFK_SHOW_DEFS) ? nullptr : mail_conf_lookup_eval(name);
    return mystrdup(value ? value : defval);
}

} // namespace

const char *cfk_check_mynetworks(void) {
    static bool settled;
    if (!settled) {
        var_inet_interfaces = settle(VAR_INET_INTERFACES, DEF_INET_INTERFACES);
        var_mynetworks_style = settle(VAR_MYNETWORKS_STYLE, DEF_MYNETWORKS_STYLE);
        var_inet_protocols = settle(VAR_INET_PROTOCOLS, DEF_INET_PROTOCOLS);
        if (var_proxy_interfaces == nullptr)
            var_proxy_interfaces = mystrdup("");
        (void)inet_proto_init(VAR_INET_PROTOCOLS, var_inet_protocols);
        settled = true;
    }
    return mynetworks();
}
