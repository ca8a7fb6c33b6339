// dsn_mask.cpp - the RFC 3461 NOTIFY and RET keywords.
#include "dsn_mask.h"

#include "msg.h"
#include "name_code.h"
#include "name_mask.h"

namespace {

const NAME_MASK dsn_notify_table[] = {
    {.name = "NEVER", .mask = DSN_NOTIFY_NEVER},
    {.name = "SUCCESS", .mask = DSN_NOTIFY_SUCCESS},
    {.name = "FAILURE", .mask = DSN_NOTIFY_FAILURE},
    {.name = "DELAY", .mask = DSN_NOTIFY_DELAY},
    {.name = nullptr, .mask = 0},
};

const NAME_CODE dsn_ret_table[] = {
    {.name = "FULL", .code = DSN_RET_FULL},
    {.name = "HDRS", .code = DSN_RET_HDRS},
    {.name = nullptr, .code = 0},
};

} // namespace

int dsn_notify_mask(const char *text) {
    int mask = name_mask_delim_opt("DSN NOTIFY command", dsn_notify_table, text,
                                   NAME_MASK_DEFAULT_DELIM, NAME_MASK_CASELESS | NAME_MASK_RETURN);
    return dsn_notify_ok(mask) ? mask : 0;
}

const char *dsn_notify_str(int mask) {
    return str_name_mask_opt(nullptr, "DSN NOTIFY command", dsn_notify_table, mask,
                             NAME_MASK_FATAL | NAME_MASK_COMMA_DELIM);
}

int dsn_ret_code(const char *text) {
    return name_code(dsn_ret_table, NAME_CODE_FLAG_NONE, text);
}

const char *dsn_ret_str(int code) {
    const char *text = str_name_code(dsn_ret_table, code);
    if (text == nullptr)
        msg_panic("dsn_ret_str: unknown code %d", code);
    return text;
}
