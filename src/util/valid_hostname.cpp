// valid_hostname.cpp - syntax checks for host names and numeric addresses.
#include "valid_hostname.h"

#include "msg.h"
#include "stringops.h"

#include <cstring>

// gripe only decides whether a rejection is logged; the result is the same either way. One pass
// checks characters and labels, and the rules about the whole name follow after it.
int valid_hostname(const char *name, int gripe) {
    const char *myname = "valid_hostname";
    int label_length = 0;
    bool non_numeric = false;
    const char *cp;

    if (*name == 0) {
        if (gripe)
            msg_warn("%s: empty hostname", myname);
        return 0;
    }
    for (cp = name; *cp != 0; cp++) {
        int ch = static_cast<unsigned char>(*cp);
        if (ascii_isalnum(ch) || ch == '_') {
            // The hyphen branch counts without testing this limit. That is enough because a hyphen
            // cannot end a label, so the next letter, digit or underscore catches the excess.
            if (++label_length > VALID_LABEL_LEN) {
                if (gripe)
                    msg_warn("%s: hostname label too long: %.100s", myname, name);
                return 0;
            }
            if (!ascii_isdigit(ch))
                non_numeric = true;
        } else if (ch == '.') {
            // A zero label length means a leading dot or two in a row; the look ahead rejects a
            // trailing one.
            if (label_length == 0 || cp[1] == 0) {
                if (gripe)
                    msg_warn("%s: misplaced delimiter: %.100s", myname, name);
                return 0;
            }
            label_length = 0;
        } else if (ch == '-') {
            // A hyphen is enough to make a name non-numeric, so "1-2" passes.
            non_numeric = true;
            // Rejects a hyphen that starts a label, ends the name or stands before a dot.
            if (++label_length == 1 || cp[1] == 0 || cp[1] == '.') {
                if (gripe)
                    msg_warn("%s: misplaced hyphen: %.100s", myname, name);
                return 0;
            }
        } else {
            if (gripe)
                msg_warn("%s: invalid character %d(decimal): %.100s", myname, ch, name);
            return 0;
        }
    }
    if (!non_numeric) {
        if (gripe)
            msg_warn("%s: numeric hostname: %.100s", myname, name);
        return 0;
    }
    // cp is at the terminator, so cp - name is the full length with dots included.
    if (cp - name > VALID_HOSTNAME_LEN) {
        if (gripe)
            msg_warn("%s: bad length %d for %.100s...", myname, static_cast<int>(cp - name), name);
        return 0;
    }
    return 1;
}

int valid_hostaddr(const char *addr, int gripe) {
    if (*addr == 0) {
        if (gripe)
            msg_warn("%s: empty address", "valid_hostaddr");
        return 0;
    }
    // A colon cannot occur in the dotted form, so one is enough to choose the IPv6 check and its
    // messages.
    if (strchr(addr, ':') != nullptr)
        return valid_ipv6_hostaddr(addr, gripe);
    return valid_ipv4_hostaddr(addr, gripe);
}

int valid_ipv4_hostaddr(const char *addr, int gripe) {
    const char *myname = "valid_ipv4_hostaddr";
    bool in_octet = false;
    int octet_count = 0;
    int octet_value = 0;

    for (const char *cp = addr; *cp != 0; cp++) {
        int ch = static_cast<unsigned char>(*cp);
        if (ascii_isdigit(ch)) {
            if (!in_octet) {
                in_octet = true;
                octet_value = 0;
                octet_count++;
            }
            octet_value = octet_value * 10 + (ch - '0');
            // Testing after every digit keeps the value at 2559 or less, so a long run of digits
            // cannot overflow it.
            if (octet_value > 255) {
                if (gripe)
                    msg_warn("%s: invalid octet value: %.100s", myname, addr);
                return 0;
            }
        } else if (ch == '.') {
            // in_octet is false at a leading dot and after another dot; cp[1] catches a trailing
            // one.
            if (!in_octet || cp[1] == 0) {
                if (gripe)
                    msg_warn("%s: misplaced dot: %.100s", myname, addr);
                return 0;
            }
            // A network number of 0 is valid only in the all-zero address.
            if (octet_count == 1 && octet_value == 0 && addr[strspn(addr, "0.")] != 0) {
                if (gripe)
                    msg_warn("%s: bad initial octet value: %.100s", myname, addr);
                return 0;
            }
            in_octet = false;
        } else {
            if (gripe)
                msg_warn("%s: invalid character %d(decimal): %.100s", myname, ch, addr);
            return 0;
        }
    }
    // Extra octets are not stopped in the loop, so this catches "1.2.3.4.5" as well as "1.2.3".
    if (octet_count != 4) {
        if (gripe)
            msg_warn("%s: invalid octet count: %.100s", myname, addr);
        return 0;
    }
    return 1;
}

// Each round handles one colon or one run of hex digits. For "2001:db8::1", separators is 2 when
// "::" is noticed, so null_field becomes 2; the second colon makes it 3, and the final field has
// length 1, so the address is valid.
int valid_ipv6_hostaddr(const char *addr, int gripe) {
    const char *myname = "valid_ipv6_hostaddr";
    int separators = 0;   // ":" seen so far
    int null_field = 0;   // separator count at the "::", or 0
    size_t field_len = 0; // hex digits in the current field
    const char *cp = addr;

    for (;;) {
        int ch = static_cast<unsigned char>(*cp);
        if (ch == 0) {
            if (separators < 2) {
                if (gripe)
                    msg_warn("%s: too few `:' in IPv6 address: %.100s", myname, addr);
                return 0;
            }
            // An empty last field is fine only if "::" ends the address. "1::" has null_field 1
            // and 2 separators and passes; "1:2:3:" has 0 and 3 and fails. A lone ":" would match
            // this rule too, but the test for two separators has already rejected it.
            if (field_len == 0 && null_field != separators - 1) {
                if (gripe)
                    msg_warn("%s: bad null last field in IPv6 address: %.100s", myname, addr);
                return 0;
            }
            return 1;
        }
        if (ch == '.') {
            // The last field starts an IPv4 address.
            if (separators < 2 || separators > 6) {
                if (gripe)
                    msg_warn("%s: malformed IPv4-in-IPv6 address: %.100s", myname, addr);
                return 0;
            }
            return valid_ipv4_hostaddr(cp - field_len, gripe);
        }
        if (ch == ':') {
            // A leading colon is acceptable only as part of "::", so one followed by a letter or
            // digit is refused.
            if (separators == 0 && field_len == 0 &&
                ascii_isalnum(static_cast<unsigned char>(cp[1]))) {
                if (gripe)
                    msg_warn("%s: bad null first field in IPv6 address: %.100s", myname, addr);
                return 0;
            }
            // Eight fields have seven colons between them.
            if (++separators > 7) {
                if (gripe)
                    msg_warn("%s: too many `:' in IPv6 address: %.100s", myname, addr);
                return 0;
            }
            cp++;
            field_len = 0;
            if (*cp == ':') {
                // A second "::" would leave the number of omitted fields ambiguous. ":::" also
                // ends here, as its second and third colons form another pair.
                if (null_field > 0) {
                    if (gripe)
                        msg_warn("%s: too many `::' in IPv6 address: %.100s", myname, addr);
                    return 0;
                }
                null_field = separators;
            }
            // cp may now be on the second colon of "::", which the next round counts as a
            // separator of its own.
            continue;
        }
        field_len = strspn(cp, "0123456789abcdefABCDEF");
        if (field_len > 4) {
            if (gripe)
                msg_warn("%s: malformed IPv6 address: %.100s", myname, addr);
            return 0;
        }
        // The byte is not a colon, dot, hex digit or terminator. Returning here also matters
        // because a zero length would not move cp, and the loop would not end.
        if (field_len == 0) {
            if (gripe)
                msg_warn("%s: invalid character %d(decimal) in IPv6 address: %.100s", myname, ch,
                         addr);
            return 0;
        }
        cp += field_len;
    }
}
