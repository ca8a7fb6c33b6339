// ingressd_xattr - the attribute lists of XCLIENT and XFORWARD: syntax
// and value checks, into a scratch record.
#include "ingressd_xattr.h"

#include "ingressd.h"
#include "stringops.h"
#include "valid_hostname.h"
#include "valid_mailhost_addr.h"
#include "vstring.h"
#include "xtext.h"

#include <cstring>
#include <sys/socket.h>

namespace {

// Measured on the value as sent, before xtext decoding: 255 characters pass, 256 are refused.
// Decoding can only make the text shorter.
constexpr size_t attr_value_limit = 255;
constexpr size_t port_digits_limit = 5;
// Checked after neuter(), which swaps characters one for one and so leaves the length as it was.
constexpr size_t xforward_proto_limit = 64;

constexpr const char *UNAVAILABLE = "[UNAVAILABLE]";
constexpr const char *TEMPUNAVAIL = "[TEMPUNAVAIL]";

// Ignores case, so "[unavailable]" counts too. Callers test for it before they validate, since the
// brackets would fail the host name, address and port checks.
bool unavailable(const std::string &value) {
    return strcasecmp(value.c_str(), UNAVAILABLE) == 0;
}

// "501 5.5.4 Bad <what>: <value>".
std::string bad(const char *what, const std::string &value) {
    return std::string("501 5.5.4 Bad ") + what + ": " + value;
}

// Splits one "name=value" argument; the value xtext-decoded when that
// works and with unprintable bytes replaced.
bool split_attr(const char *arg, std::string *name, std::string *value, std::string *reply) {
    const char *eq = strchr(arg, '=');

    // The null test must come first, as eq[1] is read next. "NAME" and "NAME=" get the same reply.
    // The first "=" splits, so "HELO=a=b" has the value "a=b".
    if (eq == nullptr || eq[1] == 0) {
        *reply = "501 5.5.4 Error: attribute=value expected";
        return false;
    }
    if (strlen(eq + 1) > attr_value_limit) {
        *reply = "501 5.5.4 Error: attribute value too long";
        return false;
    }
    name->assign(arg, eq - arg);
    VSTRING *buf = vstring_alloc(100);
    // Malformed xtext is no error: the raw text is taken instead, and vstring_strcpy overwrites
    // whatever the failed decoding left in buf.
    if (xtext_unquote(buf, eq + 1) == nullptr)
        vstring_strcpy(buf, eq + 1);
    // This has to follow the decoding, or an encoded control character would get through: "a+0Ab"
    // decodes to a line feed between the letters and is stored as "a?b".
    printable(vstring_str(buf), '?');
    value->assign(vstring_str(buf));
    vstring_free(buf);
    return true;
}

// Characters that could change how a value reads in a log line or header.
void neuter(std::string *value) {
    // strchr would match a NUL byte as well, but the value was assigned from a C string and holds
    // none.
    for (char &ch : *value)
        if (strchr(" <>()\\\";@", ch) != nullptr)
            ch = '?';
}

bool valid_port(const std::string &value) {
    // find_first_not_of also returns npos for an empty string, so emptiness needs its own test.
    // The port is kept as text; no number is made of it.
    return !value.empty() && value.size() <= port_digits_limit &&
           value.find_first_not_of("0123456789") == std::string::npos;
}

// The lookup status that a NAME or REVERSE_NAME value stands for; 0 for a
// value that is not a host name.
int name_status(const std::string &value, std::string *name) {
    // Zero is the refusal, so the INGRESSD_PEER_CODE_* values returned here must all be nonzero.
    // On refusal *name is left alone.
    if (unavailable(value)) {
        *name = "unknown";
        return INGRESSD_PEER_CODE_PERM;
    }
    if (strcasecmp(value.c_str(), TEMPUNAVAIL) == 0) {
        *name = "unknown";
        return INGRESSD_PEER_CODE_TEMP;
    }
    if (!valid_hostname(value.c_str(), DONT_GRIPE))
        return 0;
    *name = value;
    return INGRESSD_PEER_CODE_OK;
}

// The bare address of an ADDR value, or false.
bool parse_addr(const std::string &value, std::string *bare) {
    // For "IPv6:2001:db8::1" the result starts after the prefix, at "2001:db8::1". A caller that
    // needs the prefix must keep the value itself.
    const char *addr = valid_mailhost_addr(value.c_str(), DONT_GRIPE);

    if (addr == nullptr)
        return false;
    bare->assign(addr);
    return true;
}

// Takes value by copy because some branches rewrite it, while the caller still needs the text for
// its error reply. A false return can leave *out partly filled, so the record must then be
// dropped. When an attribute is repeated, the last one wins.
bool apply_xclient(const std::string &attr, std::string value, INGRESSD_XCLIENT_UPDATE *out) {
    const char *key = attr.c_str();
    std::string text;

    if (strcasecmp(key, "NAME") == 0) {
        if ((out->name_status = name_status(value, &text)) == 0)
            return false;
        out->name = text;
        // A real host name serves as the reverse name too, which makes the order count: "NAME=b
        // REVERSE_NAME=a" ends with reverse name a, "REVERSE_NAME=a NAME=b" with b. An unavailable
        // NAME leaves the reverse name as it is.
        if (out->name_status == INGRESSD_PEER_CODE_OK) {
            out->reverse_name = text;
            out->reverse_name_status = out->name_status;
        }
    } else if (strcasecmp(key, "REVERSE_NAME") == 0) {
        if ((out->reverse_name_status = name_status(value, &text)) == 0)
            return false;
        out->reverse_name = text;
    } else if (strcasecmp(key, "ADDR") == 0) {
        if (unavailable(value)) {
            out->addr = out->rfc_addr = "unknown";
            out->addr_family = AF_INET;
        } else {
            if (!parse_addr(value, &text))
                return false;
            out->addr = text;
            out->rfc_addr = value;
            // The family is read from the value, since the bare address has lost its prefix.
            out->addr_family = strncasecmp(value.c_str(), "ipv6:", 5) == 0 ? AF_INET6 : AF_INET;
        }
    } else if (strcasecmp(key, "PORT") == 0) {
        if (unavailable(value))
            value = "unknown";
        else if (!valid_port(value))
            return false;
        out->port = value;
    } else if (strcasecmp(key, "HELO") == 0) {
        out->got_helo = true;
        if (unavailable(value)) {
            // The reset matters when an earlier HELO in the same command has already stored a
            // name.
            out->helo_name.reset();
        } else {
            neuter(&value);
            out->helo_name = value;
        }
    } else if (strcasecmp(key, "PROTO") == 0) {
        if (strcasecmp(value.c_str(), "SMTP") != 0 && strcasecmp(value.c_str(), "ESMTP") != 0)
            return false;
        // Folded to upper case so that "esmtp" and "ESMTP" are stored alike.
        for (char &ch : value)
            ch = (char)ascii_toupper((unsigned char)ch);
        out->protocol = value;
    } else if (strcasecmp(key, "LOGIN") == 0) {
        // LOGIN is not passed through neuter(), which would turn the "@" of a login name into "?".
        out->got_login = true;
        if (unavailable(value))
            out->login.reset();
        else
            out->login = value;
    }
    // An attribute that matched no branch ends here as a success. The caller's list of known names
    // keeps such attributes out, so a name added there needs a branch here as well.
    return true;
}

constexpr struct {
    const char *name;
    int flag;
} xforward_attrs[] = {
    {.name = "NAME", .flag = INGRESSD_XFORWARD_FLAG_NAME},
    {.name = "ADDR", .flag = INGRESSD_XFORWARD_FLAG_ADDR},
    {.name = "PORT", .flag = INGRESSD_XFORWARD_FLAG_PORT},
    {.name = "PROTO", .flag = INGRESSD_XFORWARD_FLAG_PROTO},
    {.name = "HELO", .flag = INGRESSD_XFORWARD_FLAG_HELO},
    {.name = "IDENT", .flag = INGRESSD_XFORWARD_FLAG_IDENT},
    {.name = "SOURCE", .flag = INGRESSD_XFORWARD_FLAG_DOMAIN},
};

// Zero can stand for an unknown name because a real attribute has a flag bit set.
int xforward_flag(const std::string &attr) {
    for (const auto &entry : xforward_attrs)
        if (strcasecmp(entry.name, attr.c_str()) == 0)
            return entry.flag;
    return 0;
}

bool apply_xforward(int flag, std::string value, INGRESSD_XFORWARD_UPDATE *out) {
    bool none = unavailable(value);

    // PORT and SOURCE are left out because they must match digits or fixed words anyway. The ":"
    // is not among the replaced characters, so an "IPv6:" address comes through intact.
    if (!none && flag != INGRESSD_XFORWARD_FLAG_PORT && flag != INGRESSD_XFORWARD_FLAG_DOMAIN)
        neuter(&value);
    switch (flag) {
    case INGRESSD_XFORWARD_FLAG_NAME:
        if (!none && !valid_hostname(value.c_str(), DONT_GRIPE))
            return false;
        out->name = none ? "unknown" : value;
        break;
    case INGRESSD_XFORWARD_FLAG_ADDR:
        if (none) {
            out->addr = out->rfc_addr = "unknown";
        } else {
            if (!parse_addr(value, &out->addr))
                return false;
            out->rfc_addr = value;
        }
        break;
    case INGRESSD_XFORWARD_FLAG_PORT:
        if (!none && !valid_port(value))
            return false;
        out->port = none ? "unknown" : value;
        break;
    case INGRESSD_XFORWARD_FLAG_PROTO:
        if (!none && value.size() > xforward_proto_limit)
            return false;
        out->protocol = none ? "unknown" : value;
        break;
    case INGRESSD_XFORWARD_FLAG_HELO:
        // The flag is still set below when there is no name, which tells "HELO=[UNAVAILABLE]" from
        // a HELO that was not sent.
        out->helo_name = none ? std::nullopt : std::optional(value);
        break;
    case INGRESSD_XFORWARD_FLAG_IDENT:
        out->ident = none ? std::nullopt : std::optional(value);
        break;
    case INGRESSD_XFORWARD_FLAG_DOMAIN:
        // An unavailable source counts as local.
        if (none || strcasecmp(value.c_str(), "LOCAL") == 0)
            out->domain = "local";
        else if (strcasecmp(value.c_str(), "REMOTE") == 0)
            out->domain = "remote";
        else
            return false;
        break;
    }
    // Reached only once the value has passed and been stored, so a set bit vouches for its field.
    out->flags |= flag;
    return true;
}

} // namespace

int ingressd_xclient_parse(int argc, const INGRESSD_TOKEN *argv, INGRESSD_XCLIENT_UPDATE *out,
                           std::string *reply) {
    std::string attr;
    std::string value;

    *out = INGRESSD_XCLIENT_UPDATE{};
    // argv[0] is the command word. With no attributes the loop does not run and the result is
    // success with an empty update.
    for (int n = 1; n < argc; n++) {
        if (!split_attr(argv[n].strval, &attr, &value, reply))
            return -1;
        static constexpr const char *known[] = {"NAME", "REVERSE_NAME", "ADDR", "PORT",
                                                "HELO", "PROTO",        "LOGIN"};
        bool is_known = false;
        for (const char *name : known)
            is_known = is_known || strcasecmp(name, attr.c_str()) == 0;
        if (!is_known) {
            *reply = bad("XCLIENT attribute name", attr);
            return -1;
        }
        if (!apply_xclient(attr, value, out)) {
            *reply = bad((attr + " syntax").c_str(), value);
            return -1;
        }
    }
    return 0;
}

int ingressd_xforward_parse(int argc, const INGRESSD_TOKEN *argv, INGRESSD_XFORWARD_UPDATE *out,
                            std::string *reply) {
    std::string attr;
    std::string value;

    *out = INGRESSD_XFORWARD_UPDATE{};
    for (int n = 1; n < argc; n++) {
        if (!split_attr(argv[n].strval, &attr, &value, reply))
            return -1;
        int flag = xforward_flag(attr);
        if (flag == 0) {
            *reply = bad("XFORWARD attribute name", attr);
            return -1;
        }
        // The temporary string behind c_str() lives until the whole statement ends, so bad() can
        // still read it. SOURCE is spelled out, while other names are echoed in the client's own
        // case.
        if (!apply_xforward(flag, value, out)) {
            *reply = bad(flag == INGRESSD_XFORWARD_FLAG_DOMAIN ? "SOURCE syntax"
                                                               : (attr + " syntax").c_str(),
                         value);
            return -1;
        }
    }
    return 0;
}
