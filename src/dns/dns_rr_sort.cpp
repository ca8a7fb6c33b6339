// dns_rr_sort.cpp - ordering record lists by preference, and shuffling them.
#include "dns.h"
#include "myrand.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// qsort() takes no context: the comparison lives here for the duration of
// one sort, saved and restored so that a comparison may sort another list.
DNS_RR_COMPARE_FN sort_compare;

int sort_callback(const void *a, const void *b) {
    return sort_compare(*static_cast<DNS_RR *const *>(a), *static_cast<DNS_RR *const *>(b));
}

std::vector<DNS_RR *> rr_array(DNS_RR *list) {
    std::vector<DNS_RR *> rrs;
    for (DNS_RR *rr = list; rr != nullptr; rr = rr->next)
        rrs.push_back(rr);
    return rrs;
}

DNS_RR *relink(const std::vector<DNS_RR *> &rrs) {
    if (rrs.empty())
        return nullptr;
    for (size_t i = 0; i + 1 < rrs.size(); ++i)
        rrs[i]->next = rrs[i + 1];
    rrs.back()->next = nullptr;
    return rrs.front();
}

int compare_pref(DNS_RR *a, DNS_RR *b) {
    return a->pref == b->pref ? 0 : a->pref < b->pref ? -1 : 1;
}

// Orders AAAA records before (sign 1) or after (sign -1) the others.
int compare_aaaa(DNS_RR *a, DNS_RR *b, int sign) {
    bool a6 = a->type == T_AAAA;
    bool b6 = b->type == T_AAAA;
    if (a6 == b6)
        return 0;
    return a6 ? -sign : sign;
}

} // namespace

int dns_rr_compare_pref_any(DNS_RR *a, DNS_RR *b) {
    return compare_pref(a, b);
}

int dns_rr_compare_pref_ipv6(DNS_RR *a, DNS_RR *b) {
    int by_pref = compare_pref(a, b);
    return by_pref != 0 ? by_pref : compare_aaaa(a, b, 1);
}

int dns_rr_compare_pref_ipv4(DNS_RR *a, DNS_RR *b) {
    int by_pref = compare_pref(a, b);
    return by_pref != 0 ? by_pref : compare_aaaa(a, b, -1);
}

int dns_rr_compare_pref(DNS_RR *a, DNS_RR *b) {
    return dns_rr_compare_pref_ipv6(a, b);
}

DNS_RR *dns_rr_sort(DNS_RR *list, DNS_RR_COMPARE_FN compare) {
    std::vector<DNS_RR *> rrs = rr_array(list);
    DNS_RR_COMPARE_FN saved = std::exchange(sort_compare, compare);
    if (!rrs.empty())
        qsort(rrs.data(), rrs.size(), sizeof(rrs[0]), sort_callback);
    sort_compare = saved;
    return relink(rrs);
}

DNS_RR *dns_rr_shuffle(DNS_RR *list) {
    std::vector<DNS_RR *> rrs = rr_array(list);
    for (size_t i = 0; i < rrs.size(); ++i)
        std::swap(rrs[i], rrs[static_cast<size_t>(myrand()) % rrs.size()]);
    return relink(rrs);
}
