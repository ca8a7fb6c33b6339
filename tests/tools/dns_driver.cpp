// dns_driver - runs DNS lookups through the DNS library and prints what
// each returns, for the system tests:
//
//     lookup <name> <types> flags <flags> lflags <lflags>
//     rr qname=<q> rname=<r> type=<type> class=<c> ttl=<t> pref=<p> data=<data>
//     fqdn <owner name of the last record examined>
//     status <status>
//     why <explanation>
//     options <the maskable resolver option bits after the lookup>
//
// usage: dns_driver [-v] [-f flags] [-l lflags] [-n] name type[,type...] ...
// Options apply to the lookups after them, until changed; flags are
// "debug", "defnames" and "dnsrch" joined by commas, or a number (0: none).
// One type runs dns_lookup(), a list (a trailing comma makes one of a
// single type) dns_lookup_v(); -n asks for the status only. Address data
// prints as an address, other data escaped as by escape().
#include "dns.h"
#include "escape.h"
#include "msg.h"
#include "msg_vstream.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct option_bit {
    const char *name;
    unsigned bit;
};

constexpr option_bit option_bits[] = {
    {.name = "debug", .bit = RES_DEBUG},
    {.name = "defnames", .bit = RES_DEFNAMES},
    {.name = "dnsrch", .bit = RES_DNSRCH},
};

unsigned number(const char *text) {
    char *end;
    unsigned long value = strtoul(text, &end, 0);
    if (*text == 0 || *end != 0 || value > 0xffff)
        msg_fatal("bad number: %s", text);
    return static_cast<unsigned>(value);
}

unsigned parse_flags(const char *text) {
    if (text[0] >= '0' && text[0] <= '9')
        return number(text);
    unsigned flags = 0;
    std::string words = text;
    for (char *save = words.data(), *word; (word = mystrtok(&save, ",")) != nullptr;) {
        unsigned bit = 0;
        for (const option_bit &o : option_bits)
            if (strcmp(o.name, word) == 0)
                bit = o.bit;
        if (bit == 0)
            msg_fatal("unknown resolver flag: %s", word);
        flags |= bit;
    }
    return flags;
}

std::string flag_names(unsigned long flags) {
    std::string names;
    for (const option_bit &o : option_bits) {
        if (flags & o.bit) {
            if (!names.empty())
                names += ",";
            names += o.name;
        }
    }
    return names.empty() ? "0" : names;
}

std::vector<unsigned> parse_types(const char *text) {
    std::vector<unsigned> types;
    std::string words = text;
    for (char *save = words.data(), *word; (word = mystrtok(&save, ",")) != nullptr;) {
        unsigned type = dns_type(word);
        if (type == 0)
            type = number(word);
        types.push_back(type);
    }
    types.push_back(0);
    return types;
}

void print_rr(DNS_RR *rr) {
    static VSTRING *shown;
    if (shown == nullptr)
        shown = vstring_alloc(100);
    MAI_HOSTADDR_STR addr;
    const char *data;
    if (rr->type == T_A || rr->type == T_AAAA) {
        data = dns_rr_to_pa(rr, &addr);
        if (data == nullptr)
            data = "(bad address)";
    } else {
        size_t len = rr->data_len > 0 ? rr->data_len - 1 : 0; // the NUL is not data
        data = vstring_str(escape(shown, rr->data, static_cast<ssize_t>(len)));
    }
    vstream_printf("rr qname=%s rname=%s type=%s class=%u ttl=%u pref=%u data=%s\n", rr->qname,
                   rr->rname, dns_strtype(rr->type), static_cast<unsigned>(rr->dnsclass), rr->ttl,
                   static_cast<unsigned>(rr->pref), data);
}

struct lookup_options {
    unsigned flags = 0;
    int lflags = 0;
    bool status_only = false;
};

void run_lookup(const char *name, const char *type_text, const lookup_options &opts) {
    VSTRING *fqdn = vstring_alloc(100);
    VSTRING *why = vstring_alloc(100);
    std::vector<unsigned> types = parse_types(type_text);
    bool is_list = types.size() != 2 || type_text[strlen(type_text) - 1] == ',';
    DNS_RR *rrlist = nullptr;
    DNS_RR **rrp = opts.status_only ? nullptr : &rrlist;

    vstream_printf("lookup %s %s flags %s lflags %d\n", name, type_text,
                   flag_names(opts.flags).c_str(), opts.lflags);
    int status = is_list ? dns_lookup_v(name, opts.flags, rrp, fqdn, why, opts.lflags, types.data())
                         : dns_lookup(name, types[0], opts.flags, rrp, fqdn, why);
    if (status == DNS_OK)
        for (DNS_RR *rr = rrlist; rr != nullptr; rr = rr->next)
            print_rr(rr);
    vstream_printf("fqdn %s\nstatus %d\nwhy %s\noptions %s\n", vstring_str(fqdn), status,
                   vstring_str(why), flag_names(_res.options & DNS_RES_FLAG_MASK).c_str());
    vstream_fflush(VSTREAM_OUT);
    if (status == DNS_OK)
        dns_rr_free(rrlist);
    vstring_free(fqdn);
    vstring_free(why);
}

[[noreturn]] void usage(const char *myname) {
    msg_fatal("usage: %s [-v] [-f flags] [-l lflags] [-n] name type[,type...] ...", myname);
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init("dns_driver", VSTREAM_ERR);
    lookup_options opts;
    int lookups = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "-v") == 0) {
            msg_verbose++;
        } else if (strcmp(arg, "-n") == 0) {
            opts.status_only = true;
        } else if (strcmp(arg, "-f") == 0 && i + 1 < argc) {
            opts.flags = parse_flags(argv[++i]);
        } else if (strcmp(arg, "-l") == 0 && i + 1 < argc) {
            opts.lflags = static_cast<int>(number(argv[++i]));
        } else if (arg[0] == '-' || i + 1 >= argc) {
            usage(argv[0]);
        } else {
            run_lookup(arg, argv[i + 1], opts);
            ++i;
            ++lookups;
        }
    }
    if (lookups == 0)
        usage(argv[0]);
    return vstream_fflush(VSTREAM_OUT) == 0 ? 0 : 1;
}
