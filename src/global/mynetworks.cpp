// mynetworks.cpp - the default trusted networks, from the interface
// addresses and netmasks.
#include "mynetworks.h"

#include "argv.h"
#include "been_here.h"
#include "inet_proto.h"
#include "mail_params.h"
#include "mask_addr.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "name_mask.h"
#include "own_inet_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// Each style is a separate mask, so a setting that names several yields a combination that
// mynetworks_build can tell from a single style. The null name ends the table.
const NAME_MASK mask_styles[] = {
    {.name = MYNETWORKS_STYLE_CLASS, .mask = MASK_STYLE_CLASS},
    {.name = MYNETWORKS_STYLE_SUBNET, .mask = MASK_STYLE_SUBNET},
    {.name = MYNETWORKS_STYLE_HOST, .mask = MASK_STYLE_HOST},
    {.name = nullptr, .mask = 0},
};

// The prefix of an IPv6 netmask: 8 for each leading all-ones byte, plus
// the bits of the first other byte up to its last set bit.
unsigned prefix_of_mask(const unsigned char *bytes, unsigned count) {
    unsigned prefix = 0;
    unsigned i = 0;

    while (i < count && bytes[i] == 0xff) {
        prefix += 8;
        i++;
    }
    // For ffff:ffff:ffff:fff0:: seven full bytes give 56, and 0xf0 with its 4 trailing zero bits
    // adds 8 - 4, so the prefix is 60. A zero byte is left out because __builtin_ctz is undefined
    // for 0.
    if (i < count && bytes[i] != 0)
        prefix += 8 - static_cast<unsigned>(__builtin_ctz(bytes[i]));
    return prefix;
}

// The position of the last set bit of an IPv4 netmask, counted from the
// top, so that a mask with holes still covers all of its bits.
unsigned ipv4_mask_prefix(in_addr_t mask) {
    return mask ? 32 - static_cast<unsigned>(__builtin_ctz(mask)) : 0;
}

unsigned ipv4_class_prefix(in_addr_t addr, const struct sockaddr_in *sin) {
    if (IN_CLASSA(addr))
        return 8;
    if (IN_CLASSB(addr))
        return 16;
    if (IN_CLASSC(addr))
        return 24;
    if (IN_CLASSD(addr))
        return 4;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    msg_fatal("%s: unknown address class: %s", VAR_MYNETWORKS, text);
}

void append_ipv4(VSTRING *result, const struct sockaddr_in *addr, const struct sockaddr_in *mask,
                 int style) {
    // Host order, so that the class tests and the shift below work on the numeric value.
    in_addr_t host = ntohl(addr->sin_addr.s_addr);
    unsigned prefix;

    if (style == MASK_STYLE_CLASS)
        prefix = ipv4_class_prefix(host, addr);
    else if (style == MASK_STYLE_SUBNET)
        prefix = ipv4_mask_prefix(ntohl(mask->sin_addr.s_addr));
    else
        prefix = 32;

    struct in_addr net;
    net.s_addr = htonl(prefix ? host & (0xffffffffU << (32 - prefix)) : 0);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, text, sizeof(text));
    // The trailing space separates the entries, and drop_duplicates splits on it.
    vstring_sprintf_append(result, "%s/%u ", text, prefix);
}

void append_ipv6(VSTRING *result, const struct sockaddr_in6 *addr, const struct sockaddr_in6 *mask,
                 int style) {
    // Address classes do not exist in IPv6, so the class style uses the netmask just as the subnet
    // style does.
    unsigned prefix = style == MASK_STYLE_HOST
                          ? 128
                          : prefix_of_mask(mask->sin6_addr.s6_addr, sizeof(mask->sin6_addr));
    // Masking works in place, so it is done on a copy and the caller's address list stays as it
    // is.
    struct sockaddr_in6 net = *addr;

    mask_addr(net.sin6_addr.s6_addr, sizeof(net.sin6_addr), prefix);
    MAI_HOSTADDR_STR text;
    int err = sockaddr_to_hostaddr(reinterpret_cast<struct sockaddr *>(&net), sizeof(net), &text,
                                   nullptr, 0);
    if (err != 0)
        msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(err));
    vstring_sprintf_append(result, "[%s]/%u ", text.buf, prefix);
}

// Rebuilds the text keeping only the first occurrence of each network.
void drop_duplicates(VSTRING *result) {
    // The split comes before the reset, since the loop below writes the same buffer anew.
    ARGV *words = argv_split(vstring_str(result), " ");
    // been_here_fixed both asks and records: it is false at a word's first occurrence and true
    // from then on, which keeps the original order.
    BH_TABLE *seen = been_here_init(0, 0);

    VSTRING_RESET(result);
    VSTRING_TERMINATE(result);
    for (ssize_t i = 0; i < words->argc; i++)
        if (!been_here_fixed(seen, words->argv[i]))
            vstring_sprintf_append(result, "%s ", words->argv[i]);
    been_here_free(seen);
    argv_free(words);
}

} // namespace

// The two lists run in parallel: entry i of mask_list is the netmask of entry i of addr_list, so
// it needs at least as many entries. Earlier contents of result are replaced, and the returned
// text lives in that buffer.
const char *mynetworks_build(VSTRING *result, const INET_ADDR_LIST *addr_list,
                             const INET_ADDR_LIST *mask_list, const char *style) {
    int mask_style = name_mask_delim_opt(VAR_MYNETWORKS_STYLE, mask_styles, style,
                                         NAME_MASK_DEFAULT_DELIM, NAME_MASK_FATAL);
    int networks = 0;

    // An unknown name is already fatal in the parse above. This catches an empty setting, which
    // selects no style, and one like "subnet, host", which selects two.
    if (mask_style != MASK_STYLE_CLASS && mask_style != MASK_STYLE_SUBNET &&
        mask_style != MASK_STYLE_HOST)
        msg_fatal("bad %s value: %s; specify exactly one value", VAR_MYNETWORKS_STYLE, style);

    // Terminated at once, so that an empty address list gives an empty string.
    VSTRING_RESET(result);
    VSTRING_TERMINATE(result);
    for (int i = 0; i < addr_list->used; i++) {
        const struct sockaddr_storage *addr = &addr_list->addrs[i];
        const struct sockaddr_storage *mask = &mask_list->addrs[i];

        if (addr->ss_family == AF_INET) {
            append_ipv4(result, reinterpret_cast<const struct sockaddr_in *>(addr),
                        reinterpret_cast<const struct sockaddr_in *>(mask), mask_style);
        } else if (addr->ss_family == AF_INET6) {
            append_ipv6(result, reinterpret_cast<const struct sockaddr_in6 *>(addr),
                        reinterpret_cast<const struct sockaddr_in6 *>(mask), mask_style);
        } else {
            // A skipped address is not counted in networks and leaves no text.
            msg_warn("%s: skipping unknown address family %d", VAR_MYNETWORKS, addr->ss_family);
            continue;
        }
        networks++;
    }
    // A single network cannot repeat, so the rebuild is needed from two on.
    if (networks > 1)
        drop_duplicates(result);
    return vstring_str(result);
}

const char *mynetworks(void) {
    // Built at the first call and kept for the life of the process: later changes to the style or
    // the interfaces have no effect on it.
    static VSTRING *result;

    if (result != nullptr)
        return vstring_str(result);
    result = vstring_alloc(100);
    // With no protocol enabled the text stays empty, and because result is now set, later calls
    // return that same empty text.
    if (inet_proto_info()->ai_family_list[0] == 0) {
        if (msg_verbose)
            msg_info("skipping %s setting - all network protocols are disabled", VAR_MYNETWORKS);
        return vstring_str(result);
    }
    mynetworks_build(result, own_inet_addr_list(), own_inet_mask_list(), var_mynetworks_style);
    if (msg_verbose)
        msg_info("%s: %s", VAR_MYNETWORKS, vstring_str(result));
    return vstring_str(result);
}
