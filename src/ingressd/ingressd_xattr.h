// ingressd_xattr.h - the attribute lists of XCLIENT and XFORWARD, parsed
// into a scratch record that the command applies only when every
// attribute passed: a refused command changes nothing in the session.
#pragma once

#include "ingressd_token.h"

#include <optional>
#include <string>

// What an XCLIENT command replaces; an attribute not given stays unset.
struct INGRESSD_XCLIENT_UPDATE {
    std::optional<std::string> name;
    int name_status = 0;
    std::optional<std::string> reverse_name;
    int reverse_name_status = 0;
    std::optional<std::string> addr;     // bare address
    std::optional<std::string> rfc_addr; // as received ("IPv6:" kept)
    int addr_family = 0;
    std::optional<std::string> port;
    bool got_helo = false;
    std::optional<std::string> helo_name; // unset with got_helo: no HELO name
    std::optional<std::string> protocol;  // "SMTP" or "ESMTP"
    bool got_login = false;
    std::optional<std::string> login; // unset with got_login: not logged in
};

// What an XFORWARD command adds; flags holds the INGRESSD_XFORWARD_FLAG_*
// bits of the attributes received (a field outside flags is untouched).
struct INGRESSD_XFORWARD_UPDATE {
    int flags = 0;
    std::string name;
    std::string addr;
    std::string rfc_addr;
    std::string port;
    std::string protocol;
    std::optional<std::string> helo_name;
    std::optional<std::string> ident;
    std::string domain; // "local" or "remote"
};

// Parse the attributes argv[1] .. argv[argc-1] of the command. Return 0,
// or -1 with the complete reply line ("501 ...") in *reply.
int ingressd_xclient_parse(int argc, const INGRESSD_TOKEN *argv, INGRESSD_XCLIENT_UPDATE *out,
                           std::string *reply);
int ingressd_xforward_parse(int argc, const INGRESSD_TOKEN *argv, INGRESSD_XFORWARD_UPDATE *out,
                            std::string *reply);
