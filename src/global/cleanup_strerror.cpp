// cleanup_strerror.cpp - the cleanup status bits as SMTP replies and texts.

#include "cleanup_user.h"
#include "msg.h"

#include <iterator>

namespace {

// Turns a cleanup status word, in which several failure bits may be set at once, into one SMTP
// reply code, DSN and text. Both public functions go through find_detail, which scans the table
// from the top and stops at the first row whose bit is set, so row order decides what the client
// is told. Status zero has a row of its own because no bit test could match it. Results point into
// constant data, so a caller must not free them.
constexpr CLEANUP_STAT_DETAIL stat_success = {
    .status = CLEANUP_STAT_OK, .smtp = 250, .dsn = "2.0.0", .text = "Success"};

// Precedence order: a deferral or an internal fault outranks what the
// message itself did wrong, so the client retries rather than gives up.
constexpr CLEANUP_STAT_DETAIL stat_table[] = {
    {.status = CLEANUP_STAT_DEFER, .smtp = 451, .dsn = "4.7.1", .text = "service unavailable"},
    {.status = CLEANUP_STAT_PROXY, .smtp = 451, .dsn = "4.3.0", .text = "queue file write error"},
    {.status = CLEANUP_STAT_BAD, .smtp = 451, .dsn = "4.3.0", .text = "internal protocol error"},
    {.status = CLEANUP_STAT_RCPT, .smtp = 550, .dsn = "5.1.0", .text = "no recipients specified"},
    {.status = CLEANUP_STAT_HOPS, .smtp = 554, .dsn = "5.4.0", .text = "too many hops"},
    {.status = CLEANUP_STAT_SIZE, .smtp = 552, .dsn = "5.3.4", .text = "message file too big"},
    {.status = CLEANUP_STAT_CONT, .smtp = 550, .dsn = "5.7.1", .text = "message content rejected"},
    {.status = CLEANUP_STAT_WRITE, .smtp = 451, .dsn = "4.3.0", .text = "queue file write error"},
};

// Bits without a row are ignored as long as a known one is set; null means a nonzero status with
// no known bit at all.
const CLEANUP_STAT_DETAIL *find_detail(unsigned status) {
    if (status == CLEANUP_STAT_OK)
        return &stat_success;
    for (const CLEANUP_STAT_DETAIL &row : stat_table)
        if (status & row.status)
            return &row;
    return nullptr;
}

} // namespace

const CLEANUP_STAT_DETAIL *cleanup_stat_detail(unsigned status) {
    const CLEANUP_STAT_DETAIL *row = find_detail(status);
    if (row == nullptr)
        msg_panic("cleanup_stat_detail: unknown status %u", status);
    return row;
}

const char *cleanup_strerror(unsigned status) {
    const CLEANUP_STAT_DETAIL *row = find_detail(status);
    if (row == nullptr)
        msg_panic("cleanup_strerror: unknown status %u", status);
    return row->text;
}
