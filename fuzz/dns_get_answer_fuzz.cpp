// Fuzzes the parser of DNS replies: arbitrary bytes as the reply to a query
// of each type the library extracts (and of any type), with and without a
// record list and an alias buffer, without a resolver. The reply lies in a
// block of exactly its size, so a read past it is a finding.
#include "dns.h"
#include "dns_reply.h"
#include "fuzz_support.h"
#include "stringops.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned wanted_types[] = {T_A, T_AAAA, T_MX, T_TXT, T_CNAME, T_NS, T_PTR, T_MB, T_ANY};

// What the callers rely on of each record.
void check_record(const DNS_RR *rr, unsigned wanted) {
    if (wanted != T_ANY && rr->type != wanted)
        abort();
    if (strcmp(rr->qname, "q.test") != 0 || rr->dnsclass != C_IN)
        abort();
    switch (rr->type) {
    case T_A:
        if (rr->data_len != 4)
            abort();
        break;
    case T_AAAA:
        if (rr->data_len != 16)
            abort();
        break;
    case T_TXT:
        if (rr->data_len < 1 || rr->data_len > 1024 || strlen(rr->data) + 1 != rr->data_len)
            abort();
        for (size_t i = 0; i + 1 < rr->data_len; ++i)
            if (!ascii_isprint(static_cast<unsigned char>(rr->data[i])))
                abort();
        break;
    default:
        if (strlen(rr->data) + 1 != rr->data_len || rr->data_len < 2)
            abort();
    }
}

void parse_as(const std::vector<unsigned char> &input, unsigned type, bool want_list,
              bool want_alias) {
    std::vector<unsigned char> buf(input);
    DNS_REPLY reply{};
    reply.buf = buf.data();
    reply.buf_len = buf.size();
    if (dns_reply_accept(&reply, buf.size()) < 0)
        return;
    DNS_RR *list = nullptr;
    char alias[1024];
    VSTRING *fqdn = vstring_alloc(10);
    int status = dns_get_answer("q.test", &reply, type, want_list ? &list : nullptr, fqdn,
                                want_alias ? alias : nullptr, want_alias ? sizeof(alias) : 0);
    if (status < DNS_INVAL || status > DNS_OK)
        abort();
    if ((status == DNS_OK) != (list != nullptr) && want_list)
        abort();
    for (DNS_RR *rr = list; rr != nullptr; rr = rr->next)
        check_record(rr, type);
    if (status == DNS_RECURSE && want_alias && strlen(alias) >= sizeof(alias))
        abort();
    dns_rr_free(list);
    vstring_free(fqdn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<unsigned char> input(data, data + size);
    for (unsigned type : wanted_types)
        for (int mode = 0; mode < 4; ++mode)
            parse_as(input, type, mode & 1, mode & 2);
    return 0;
}
