// dns_strings.cpp - texts of resolver errors and record types.
#include "dns.h"
#include "stringops.h"
#include "vstring.h"

#include <netdb.h>

namespace {

// Resolver error codes and record types are turned into text, and type names back into numbers, by
// scanning constant tables from the top until a row matches. Numbers without a row are printed
// into a static buffer, one for errors and one for types, allocated at first need and then reused.
// Such a text therefore lasts only until the next unknown number of its kind, and the functions
// must not be called from several threads at once.
struct type_name {
    unsigned type;
    const char *text;
};

// AAAA appears twice: the first row answers both directions.
constexpr type_name type_names[] = {
    {.type = T_A, .text = "A"},         {.type = T_AAAA, .text = "AAAA"},
    {.type = T_NS, .text = "NS"},       {.type = T_MD, .text = "MD"},
    {.type = T_MF, .text = "MF"},       {.type = T_CNAME, .text = "CNAME"},
    {.type = T_SOA, .text = "SOA"},     {.type = T_MB, .text = "MB"},
    {.type = T_MG, .text = "MG"},       {.type = T_MR, .text = "MR"},
    {.type = T_NULL, .text = "NULL"},   {.type = T_WKS, .text = "WKS"},
    {.type = T_PTR, .text = "PTR"},     {.type = T_HINFO, .text = "HINFO"},
    {.type = T_MINFO, .text = "MINFO"}, {.type = T_MX, .text = "MX"},
    {.type = T_TXT, .text = "TXT"},     {.type = T_RP, .text = "RP"},
    {.type = T_AFSDB, .text = "AFSDB"}, {.type = T_X25, .text = "X25"},
    {.type = T_ISDN, .text = "ISDN"},   {.type = T_RT, .text = "RT"},
    {.type = T_NSAP, .text = "NSAP"},   {.type = T_NSAP_PTR, .text = "NSAP_PTR"},
    {.type = T_SIG, .text = "SIG"},     {.type = T_KEY, .text = "KEY"},
    {.type = T_PX, .text = "PX"},       {.type = T_GPOS, .text = "GPOS"},
    {.type = T_AAAA, .text = "AAAA"},   {.type = T_LOC, .text = "LOC"},
    {.type = T_AXFR, .text = "AXFR"},   {.type = T_MAILB, .text = "MAILB"},
    {.type = T_MAILA, .text = "MAILA"}, {.type = T_ANY, .text = "ANY"},
};

struct error_text {
    unsigned h_error;
    const char *text;
};

constexpr error_text error_texts[] = {
    {.h_error = HOST_NOT_FOUND, .text = "Host not found"},
    {.h_error = TRY_AGAIN, .text = "Host not found, try again"},
    {.h_error = NO_RECOVERY, .text = "Non-recoverable error"},
    {.h_error = NO_DATA, .text = "Host found but no data record of requested type"},
};

} // namespace

// A code outside the table is printed as unsigned: 77 gives "Unknown error 77", and the negative
// NETDB_INTERNAL, which is -1, gives "Unknown error 4294967295".
const char *dns_strerror(unsigned h_error) {
    static VSTRING *unknown;
    for (const error_text &e : error_texts)
        if (e.h_error == h_error)
            return e.text;
    if (unknown == nullptr)
        unknown = vstring_alloc(sizeof("Unknown error XXXXXXXXXX"));
    vstring_sprintf(unknown, "Unknown error %u", h_error);
    return vstring_str(unknown);
}

const char *dns_strtype(unsigned type) {
    static VSTRING *unknown;
    for (const type_name &t : type_names)
        if (t.type == type)
            return t.text;
    // The buffer is made once, with room for the ten digits of the largest 32-bit number.
    if (unknown == nullptr)
        unknown = vstring_alloc(sizeof("Unknown type XXXXXXXXXX"));
    vstring_sprintf(unknown, "Unknown type %u", type);
    return vstring_str(unknown);
}

// Letter case is ignored, so "mx" and "Mx" both find T_MX. 0 means that the name is unknown, which
// works because no row has type 0. The "Unknown type" texts of dns_strtype() don't convert back.
unsigned dns_type(const char *name) {
    for (const type_name &t : type_names)
        if (fix_strcasecmp(t.text, name) == 0)
            return t.type;
    return 0;
}
