// listlogd_query.cpp - block-list query names, lookups and the request
// protocol of the lookup service.
#include "listlogd_query.h"

#include "attr.h"
#include "dns.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "stringops.h"
#include "valid_hostname.h"

#include <arpa/inet.h>
#include <cstring>
#include <string_view>

namespace {

// Builds the reversed DNS name for a client address, looks up its A records and joins them into
// one text, and carries request and reply as named attributes. The caller owns the string buffers
// for the name and the result, and each call clears them before filling them. Lookup trouble ends
// up in the log and as an empty result, not as a return value.
constexpr const char *LISTLOGD_QUERY = "listlogd_query";

// False when addr is not IPv6 text that converts: the host-address check
// alone lets through forms that do not convert, and a request must never
// end the process.
bool listlogd_reverse_ipv6(VSTRING *query, const char *addr) {
    unsigned char bytes[16];
    // Nothing is appended until all three tests pass, so after false the query is still empty for
    // the dotted form.
    if (strchr(addr, ':') == nullptr || !valid_ipv6_hostaddr(addr, 0) ||
        inet_pton(AF_INET6, addr, bytes) != 1)
        return false;
    // Bytes run from last to first and the low half comes before the high half: the bytes 0d b8
    // come out as "8.b.d.0.".
    for (int i = 15; i >= 0; i--)
        vstring_sprintf_append(query, "%x.%x.", bytes[i] & 0xf, bytes[i] >> 4);
    return true;
}

void listlogd_reverse_dotted(VSTRING *query, const char *addr) {
    std::string_view text(addr);
    for (;;) {
        size_t dot = text.rfind('.');
        std::string_view part = dot == std::string_view::npos ? text : text.substr(dot + 1);
        // The view is not NUL-terminated at the end of the part, so the length has to be given.
        vstring_strncat(query, part.data(), static_cast<ssize_t>(part.size()));
        vstring_strcat(query, ".");
        if (dot == std::string_view::npos)
            break;
        text = text.substr(0, dot);
    }
}

} // namespace

VSTRING *listlogd_query_name(VSTRING *query, const char *rbl_domain, const char *addr) {
    vstring_strcpy(query, "");
    if (!listlogd_reverse_ipv6(query, addr))
        listlogd_reverse_dotted(query, addr);
    vstring_strcat(query, rbl_domain);
    return query;
}

void listlogd_query(VSTRING *result, const char *rbl_domain, const char *addr) {
    VSTRING *query = vstring_alloc(100);
    VSTRING *why = vstring_alloc(100);
    DNS_RR *addr_list = nullptr;

    vstring_strcpy(result, "");
    listlogd_query_name(query, rbl_domain, addr);
    int status = dns_lookup(vstring_str(query), T_A, 0, &addr_list, nullptr, why);
    if (status == DNS_OK) {
        for (DNS_RR *rr = addr_list; rr != nullptr; rr = rr->next) {
            MAI_HOSTADDR_STR hostaddr;
            // A record that does not convert is skipped and the rest still count; if none
            // converts, the result stays empty, as for an address not listed.
            if (dns_rr_to_pa(rr, &hostaddr) == nullptr) {
                msg_warn("%s: skipping reply record type %s for query %s: %m", LISTLOGD_QUERY,
                         dns_strtype(rr->type), vstring_str(query));
                continue;
            }
            msg_info("addr %s listed by domain %s as %s", addr, rbl_domain, hostaddr.buf);
            if (VSTRING_LEN(result) > 0)
                vstring_strcat(result, " ");
            vstring_strcat(result, hostaddr.buf);
        }
        dns_rr_free(addr_list);
    } else if (status == DNS_NOTFOUND) {
        if (msg_verbose)
            msg_info("%s: addr %s not listed by domain %s", LISTLOGD_QUERY, addr, rbl_domain);
    } else {
        msg_warn("%s: lookup error for DNS query %s: %s", LISTLOGD_QUERY, vstring_str(query),
                 vstring_str(why));
    }
    vstring_free(query);
    vstring_free(why);
}

int listlogd_read_request(VSTREAM *stream, VSTRING *rbl_domain, VSTRING *addr, int *label) {
    int got = attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_STR("rbl_domain", rbl_domain),
                         RECV_ATTR_STR("client_address", addr), RECV_ATTR_INT("label", label),
                         ATTR_TYPE_END);
    // The count must be the full three, since a list that stops early may already have filled some
    // of the caller's fields.
    return got == 3 ? 0 : -1;
}

int listlogd_write_reply(VSTREAM *stream, const char *rbl_domain, const char *addr, int label,
                         const char *rbl_addr) {
    attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR("rbl_domain", rbl_domain),
                SEND_ATTR_STR("client_address", addr), SEND_ATTR_INT("label", label),
                SEND_ATTR_STR("rbl_addr", rbl_addr), ATTR_TYPE_END);
    // Output is buffered, so a failed write may show only at the flush.
    return vstream_fflush(stream) == 0 && !vstream_ferror(stream) ? 0 : -1;
}
