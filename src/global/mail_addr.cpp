// mail_addr.cpp - the mail system's own role addresses.
#include "mail_addr.h"

#include "mail_params.h"
#include "stringops.h"

namespace {

// local@myhostname, made once.
const char *role_address(char *&saved, const char *local) {
    // The reference names the calling function's own static pointer, so each role has a separate
    // cache. The text is built from the host name at the first call, and a later change of
    // var_myhostname does not reach it.
    if (saved == nullptr)
        saved = concatenate(local, "@", var_myhostname, static_cast<char *>(nullptr));
    return saved;
}

} // namespace

const char *mail_addr_double_bounce(void) {
    static char *addr;
    return role_address(addr, var_double_bounce_sender);
}

const char *mail_addr_postmaster(void) {
    static char *addr;
    return role_address(addr, MAIL_ADDR_POSTMASTER);
}

const char *mail_addr_mail_daemon(void) {
    static char *addr;
    return role_address(addr, MAIL_ADDR_MAIL_DAEMON);
}
