// sys_exits.cpp - the exit-status table.
#include "sys_exits.h"

#include "vstring.h"

namespace {

// Rows are found by position, so they must follow the numeric order of the codes without gaps: 67
// minus 64 picks row 3, "user unknown".
constexpr SYS_EXITS_DETAIL sys_exits_table[] = {
    {.status = EX_USAGE, .dsn = "5.3.0", .text = "command line usage error"},
    {.status = EX_DATAERR, .dsn = "5.6.0", .text = "data format error"},
    {.status = EX_NOINPUT, .dsn = "5.3.0", .text = "cannot open input"},
    {.status = EX_NOUSER, .dsn = "5.1.1", .text = "user unknown"},
    {.status = EX_NOHOST, .dsn = "5.1.2", .text = "host name unknown"},
    {.status = EX_UNAVAILABLE, .dsn = "5.3.0", .text = "service unavailable"},
    {.status = EX_SOFTWARE, .dsn = "5.3.0", .text = "internal software error"},
    {.status = EX_OSERR, .dsn = "4.3.0", .text = "system resource problem"},
    {.status = EX_OSFILE, .dsn = "5.3.0", .text = "critical OS file missing"},
    {.status = EX_CANTCREAT, .dsn = "5.2.0", .text = "can't create user output file"},
    {.status = EX_IOERR, .dsn = "5.3.0", .text = "input/output error"},
    {.status = EX_TEMPFAIL, .dsn = "4.3.0", .text = "temporary failure"},
    {.status = EX_PROTOCOL, .dsn = "5.5.0", .text = "remote error in protocol"},
    {.status = EX_NOPERM, .dsn = "5.7.0", .text = "permission denied"},
    {.status = EX_CONFIG, .dsn = "5.3.5", .text = "local configuration error"},
};

// This catches a missing or extra row, but not two rows in the wrong order.
static_assert(sizeof(sys_exits_table) / sizeof(sys_exits_table[0]) ==
              SYS_EXITS_LAST - SYS_EXITS_FIRST + 1);

} // namespace

// A known code yields a constant row. Any other code yields the one static record, which the next
// unknown code overwrites, text included.
const SYS_EXITS_DETAIL *sys_exits_detail(int code) {
    static VSTRING *unknown_text;
    static SYS_EXITS_DETAIL unknown;

    if (code >= SYS_EXITS_FIRST && code <= SYS_EXITS_LAST)
        return &sys_exits_table[code - SYS_EXITS_FIRST];
    if (unknown_text == nullptr)
        unknown_text = vstring_alloc(32);
    vstring_sprintf(unknown_text, "unknown mail system error %d", code);
    // The text pointer is taken after formatting, since a growing buffer may move. Unknown codes
    // get a 5.x.x status and so count as permanent.
    unknown = {.status = code, .dsn = "5.3.0", .text = vstring_str(unknown_text)};
    return &unknown;
}

const char *sys_exits_strerror(int code) {
    return sys_exits_detail(code)->text;
}

// The first digit of the status decides: 4 is a temporary failure, as in "4.3.0" for code 75.
int sys_exits_softerror(int code) {
    return sys_exits_detail(code)->dsn[0] == '4';
}
