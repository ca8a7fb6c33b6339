// inet_proto.cpp - the address families in use.
#include "inet_proto.h"

#include "msg.h"
#include "mymalloc.h"
#include "name_mask.h"

#include <cerrno>
#include <cstdarg>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The current setting. inet_proto_init() frees the previous table when it installs a new one, so a
// pointer obtained earlier must not be used after that.
INET_PROTO_INFO *inet_proto_table = nullptr;

namespace {

const NAME_MASK proto_table[] = {
    {.name = INET_PROTO_NAME_ALL, .mask = INET_PROTO_MASK_IPV4 | INET_PROTO_MASK_IPV6},
    {.name = INET_PROTO_NAME_IPV6, .mask = INET_PROTO_MASK_IPV6},
    {.name = INET_PROTO_NAME_IPV4, .mask = INET_PROTO_MASK_IPV4},
    {.name = nullptr, .mask = 0},
};

constexpr unsigned dns_type_a = 1;
constexpr unsigned dns_type_aaaa = 28;

// A new vector of len elements, the last being the zero terminator; the
// arguments are the len - 1 elements before it.
template <typename T> T *make_vector(const char *myname, int len, ...) {
    if (len < 1)
        msg_panic("%s: bad vector length: %d", myname, len);
    T *vector = static_cast<T *>(mymalloc(static_cast<ssize_t>(sizeof(T)) * len));
    va_list ap;
    va_start(ap, len);
    // Small integer types are promoted when passed through "...", so va_arg cannot name unsigned
    // char; the values are read as unsigned and then narrowed to T. For len 3 the loop stores two
    // values and leaves the last place for the zero.
    for (int i = 0; i < len - 1; i++)
        vector[i] = static_cast<T>(va_arg(ap, unsigned));
    va_end(ap);
    vector[len - 1] = 0;
    return vector;
}

// Drops the family from the mask when the kernel does not support it.
int probe_family(const char *context, int mask, int family_mask, int family, const char *label) {
    // A family that the setting does not ask for is neither probed nor warned about.
    if ((mask & family_mask) == 0)
        return mask;
    int sock = socket(family, SOCK_STREAM, 0);
    if (sock >= 0) {
        close(sock);
        return mask;
    }
    // Only these two errors say that the family is missing. Another one, such as running out of
    // descriptors, tells nothing about support, so it must not silently disable the family.
    if (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT)
        msg_fatal("socket: %m");
    msg_warn("%s: disabling %s name/address support: %m", context, label);
    return mask & ~family_mask;
}

// The vectors go first, as their pointers are read from the structure.
void inet_proto_free(INET_PROTO_INFO *pf) {
    myfree(pf->ai_family_list);
    myfree(pf->dns_atype_list);
    myfree(pf->sa_family_list);
    myfree(pf);
}

} // namespace

// Turns the setting into a mask, removes families that the kernel lacks and builds the matching
// lists. With "all" on a kernel without IPv6, the mask shrinks to IPv4 and the result equals that
// of "ipv4".
INET_PROTO_INFO *inet_proto_init(const char *context, const char *protocols) {
    int mask = name_mask_delim_opt(context, proto_table, protocols, NAME_MASK_DEFAULT_DELIM,
                                   NAME_MASK_FATAL);
    mask = probe_family(context, mask, INET_PROTO_MASK_IPV6, AF_INET6, "IPv6");
    mask = probe_family(context, mask, INET_PROTO_MASK_IPV4, AF_INET, "IPv4");

    INET_PROTO_INFO *pf = static_cast<INET_PROTO_INFO *>(mymalloc(sizeof(*pf)));
    const char *uvec = "make_unsigned_vector";
    const char *cvec = "make_uchar_vector";
    switch (mask) {
    case INET_PROTO_MASK_IPV4:
        pf->ai_family = PF_INET;
        pf->ai_family_list = make_vector<unsigned>(uvec, 2, AF_INET);
        pf->dns_atype_list = make_vector<unsigned>(uvec, 2, dns_type_a);
        pf->sa_family_list = make_vector<unsigned char>(cvec, 2, AF_INET);
        break;
    case INET_PROTO_MASK_IPV6:
        pf->ai_family = PF_INET6;
        pf->ai_family_list = make_vector<unsigned>(uvec, 2, AF_INET6);
        pf->dns_atype_list = make_vector<unsigned>(uvec, 2, dns_type_aaaa);
        pf->sa_family_list = make_vector<unsigned char>(cvec, 2, AF_INET6);
        break;
    case INET_PROTO_MASK_IPV4 | INET_PROTO_MASK_IPV6:
        pf->ai_family = PF_UNSPEC;
        pf->ai_family_list = make_vector<unsigned>(uvec, 3, AF_INET, AF_INET6);
        pf->dns_atype_list = make_vector<unsigned>(uvec, 3, dns_type_a, dns_type_aaaa);
        pf->sa_family_list = make_vector<unsigned char>(cvec, 3, AF_INET, AF_INET6);
        break;
    // No family is left: each list holds just its terminator. ai_family is PF_UNSPEC here as it is
    // for both families, so only the lists tell the two cases apart.
    case 0:
        pf->ai_family = PF_UNSPEC;
        pf->ai_family_list = make_vector<unsigned>(uvec, 1);
        pf->dns_atype_list = make_vector<unsigned>(uvec, 1);
        pf->sa_family_list = make_vector<unsigned char>(cvec, 1);
        break;
    default:
        msg_panic("%s: bad inet_proto_mask 0x%x", "inet_proto", static_cast<unsigned>(mask));
    }
    // The old table is released only when its replacement is complete.
    if (inet_proto_table != nullptr)
        inet_proto_free(inet_proto_table);
    return inet_proto_table = pf;
}

// The first call without an earlier inet_proto_init() installs the default of all families. The
// table stays owned by this module, so callers must not free it.
const INET_PROTO_INFO *inet_proto_info(void) {
    if (inet_proto_table == nullptr)
        inet_proto_init("default protocol setting", INET_PROTO_NAME_ALL);
    return inet_proto_table;
}
