// dns_reply.cpp - the answer section of a reply into resource records.
//
// The reply comes from the network: every read is checked against the end
// of the reply, and a record's fields against the end of its data.
#include "dns_reply.h"

#include "msg.h"
#include "stringops.h"
#include "valid_hostname.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t DNS_NAME_LEN = 1024;    // room for an expanded name
constexpr size_t QUESTION_FIXED_LEN = 4; // type and class after a question's name
constexpr size_t RR_FIXED_LEN = 10;      // type, class, TTL, data length
constexpr size_t TXT_TEXT_MAX = 1023;    // text bytes kept of a TXT record

unsigned get16(const unsigned char *p) {
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

unsigned get32(const unsigned char *p) {
    return get16(p) << 16 | get16(p + 2);
}

size_t room(const unsigned char *pos, const unsigned char *end) {
    return pos < end ? static_cast<size_t>(end - pos) : 0;
}

// Expands the compressed name at pos into buf; the name's own bytes must
// end by limit (pointers may reach anywhere in the reply). The number of
// bytes at pos, or -1.
int expand_name(const DNS_REPLY *reply, const unsigned char *pos, const unsigned char *limit,
                char *buf, size_t buf_len) {
    if (pos >= limit)
        return -1;
    int len = dn_expand(reply->buf, reply->end, pos, buf, static_cast<int>(buf_len));
    if (len < 0 || static_cast<size_t>(len) > room(pos, limit))
        return -1;
    return len;
}

const char *query_name(const DNS_REPLY *reply, char *buf, size_t buf_len) {
    if (reply->query_count < 1 ||
        expand_name(reply, reply->query_start, reply->end, buf, buf_len) < 0)
        return "*unparsable*";
    return buf;
}

// A name from a reply must be a syntactically valid, non-numeric host name.
bool valid_rr_name(const char *name, const char *location, unsigned type, const DNS_REPLY *reply) {
    const char *problem = nullptr;
    if (valid_hostaddr(name, DONT_GRIPE))
        problem = "numeric domain name";
    else if (!valid_hostname(name, DO_GRIPE))
        problem = "malformed domain name";
    if (problem == nullptr)
        return true;
    char qname[DNS_NAME_LEN];
    msg_warn("%s in %s of %s record for %s: %.100s", problem, location, dns_strtype(type),
             query_name(reply, qname, sizeof(qname)), name);
    return false;
}

int dns_get_fixed(const unsigned char *pos, DNS_FIXED *fixed) {
    fixed->type = static_cast<unsigned short>(get16(pos));
    fixed->dnsclass = static_cast<unsigned short>(get16(pos + 2));
    fixed->ttl = get32(pos + 4);
    fixed->length = static_cast<unsigned short>(get16(pos + 8));
    if (fixed->dnsclass != C_IN) {
        msg_warn("dns_get_fixed: bad class: %u", static_cast<unsigned>(fixed->dnsclass));
        return DNS_RETRY;
    }
    return DNS_OK;
}

// The name-valued data at pos (ending by data_end) into buf.
int get_name_data(const DNS_REPLY *reply, const unsigned char *pos, const unsigned char *data_end,
                  unsigned type, char *buf, size_t buf_len) {
    if (expand_name(reply, pos, data_end, buf, buf_len) < 0)
        return DNS_RETRY;
    if (!valid_rr_name(buf, "resource data", type, reply))
        return DNS_INVAL;
    return DNS_OK;
}

// The first character-string of TXT data, made printable. Data of length 0
// has no length byte: it gives an empty text.
size_t get_txt_data(const unsigned char *pos, size_t length, char *text) {
    size_t len = 0;
    if (length > 0)
        len = std::min({static_cast<size_t>(pos[0]), length - 1, TXT_TEXT_MAX});
    for (size_t i = 0; i < len; ++i) {
        int ch = pos[1 + i];
        text[i] = ascii_isprint(ch) ? static_cast<char>(ch) : ' ';
    }
    text[len] = 0;
    return len + 1;
}

// Types whose data is one domain name.
bool is_name_type(unsigned type) {
    switch (type) {
    case T_NS:
    case T_CNAME:
    case T_MB:
    case T_MG:
    case T_MR:
    case T_PTR:
        return true;
    default:
        return false;
    }
}

bool can_extract(unsigned type) {
    return type == T_A || type == T_AAAA || type == T_MX || type == T_TXT || is_name_type(type);
}

// One record into a new DNS_RR.
int dns_get_rr(DNS_RR **out, const char *orig_name, const DNS_REPLY *reply,
               const unsigned char *pos, const char *rr_name, const DNS_FIXED &fixed) {
    const unsigned char *data_end = pos + fixed.length;
    char buf[DNS_NAME_LEN];
    const char *data = buf;
    size_t data_len;
    unsigned pref = 0;
    int status;

    if (fixed.type == T_A || fixed.type == T_AAAA) {
        if (fixed.length != (fixed.type == T_A ? sizeof(in_addr) : sizeof(in6_addr))) {
            msg_warn("extract_answer: bad address length: %d", fixed.length);
            return DNS_RETRY;
        }
        data = reinterpret_cast<const char *>(pos);
        data_len = fixed.length;
    } else if (fixed.type == T_MX || is_name_type(fixed.type)) {
        if (fixed.type == T_MX) {
            if (fixed.length < 2)
                return DNS_RETRY;
            pref = get16(pos);
            pos += 2;
        }
        if ((status = get_name_data(reply, pos, data_end, fixed.type, buf, sizeof(buf))) != DNS_OK)
            return status;
        data_len = strlen(buf) + 1;
    } else if (fixed.type == T_TXT) {
        data_len = get_txt_data(pos, fixed.length, buf);
    } else {
        msg_panic("dns_get_rr: don't know how to extract resource type %s",
                  dns_strtype(fixed.type));
    }
    *out = dns_rr_create(orig_name, rr_name, fixed.type, fixed.dnsclass, fixed.ttl, pref, data,
                         data_len);
    return DNS_OK;
}

int dns_get_alias(const DNS_REPLY *reply, const unsigned char *pos, const DNS_FIXED &fixed,
                  char *cname, size_t cname_len) {
    if (fixed.type != T_CNAME)
        msg_panic("dns_get_alias: bad type %s", dns_strtype(fixed.type));
    return get_name_data(reply, pos, pos + fixed.length, fixed.type, cname, cname_len);
}

// Skips the question section; -1 when it leaves the reply.
int find_answer_start(DNS_REPLY *reply) {
    const unsigned char *pos = reply->query_start;
    char name[DNS_NAME_LEN];
    for (int i = 0; i < reply->query_count; ++i) {
        int len = expand_name(reply, pos, reply->end, name, sizeof(name));
        if (len < 0 || room(pos + len, reply->end) < QUESTION_FIXED_LEN)
            return -1;
        pos += len + QUESTION_FIXED_LEN;
    }
    reply->answer_start = pos;
    return 0;
}

} // namespace

int dns_reply_accept(DNS_REPLY *reply, size_t reply_len) {
    if (reply_len < HFIXEDSZ || reply_len > reply->buf_len)
        return -1;
    reply->end = reply->buf + reply_len;
    reply->query_start = reply->buf + HFIXEDSZ;
    reply->answer_start = nullptr;
    reply->query_count = static_cast<int>(get16(reply->buf + 4));
    reply->answer_count = static_cast<int>(get16(reply->buf + 6));
    return 0;
}

int dns_get_answer(const char *orig_name, DNS_REPLY *reply, unsigned type, DNS_RR **rrlist,
                   VSTRING *fqdn, char *cname, size_t cname_len) {
    if (reply->answer_start == nullptr && find_answer_start(reply) < 0)
        return DNS_RETRY;
    if (rrlist != nullptr)
        *rrlist = nullptr;

    DNS_RR *found_list = nullptr;
    int not_found_status = DNS_NOTFOUND;
    int found = 0;
    int aliases = 0;
    const unsigned char *pos = reply->answer_start;
    const unsigned char *end = reply->end;
    char rr_name[DNS_NAME_LEN];
    int status = DNS_OK;

    for (int i = 0; i < reply->answer_count && status == DNS_OK; ++i) {
        DNS_FIXED fixed;
        int len = expand_name(reply, pos, end, rr_name, sizeof(rr_name));
        if (len < 0 || room(pos + len, end) < RR_FIXED_LEN) {
            status = DNS_RETRY;
            break;
        }
        pos += len;
        if ((status = dns_get_fixed(pos, &fixed)) != DNS_OK)
            break;
        if (!valid_rr_name(rr_name, "resource name", fixed.type, reply)) {
            status = DNS_INVAL;
            break;
        }
        if (fqdn != nullptr)
            vstring_strcpy(fqdn, rr_name);
        if (msg_verbose)
            msg_info("dns_get_answer: type %s for %s", dns_strtype(fixed.type), rr_name);
        pos += RR_FIXED_LEN;
        if (room(pos, end) < fixed.length) {
            status = DNS_RETRY;
            break;
        }
        if (type == fixed.type || type == T_ANY) {
            DNS_RR *rr;
            int rr_status;
            if (rrlist == nullptr) {
                found++;
            } else if (type == T_ANY && !can_extract(fixed.type)) {
                // Any type was asked for: one we cannot parse is no answer.
            } else if ((rr_status = dns_get_rr(&rr, orig_name, reply, pos, rr_name, fixed)) ==
                       DNS_OK) {
                found_list = dns_rr_append(found_list, rr);
                found++;
            } else if (not_found_status != DNS_RETRY) {
                not_found_status = rr_status;
            }
        } else if (fixed.type == T_CNAME) {
            aliases++;
            if (cname != nullptr && cname_len > 0)
                status = dns_get_alias(reply, pos, fixed, cname, cname_len);
        }
        pos += fixed.length;
    }
    if (status != DNS_OK) {
        dns_rr_free(found_list);
        return status;
    }
    if (found > 0) {
        if (rrlist != nullptr)
            *rrlist = found_list;
        return DNS_OK;
    }
    return aliases > 0 ? DNS_RECURSE : not_found_status;
}
