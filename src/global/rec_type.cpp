// rec_type.cpp - display names of the record types.
#include "rec_type.h"

// Rows are searched from the top and the first match wins, so their order matters where two types
// share a value. REC_TYPE_FILT and REC_TYPE_CONT are both 'L' in the record tests: 'L' therefore
// reads as "content_filter", and "unterminated_text" is not reached. The last row, with its null
// name, ends the search, so new rows go above it.
const REC_TYPE_NAME rec_type_names[] = {
    {.type = REC_TYPE_EOF, .name = "end-of-file"},
    {.type = REC_TYPE_ERROR, .name = "error"},
    {.type = REC_TYPE_SIZE, .name = "message_size"},
    {.type = REC_TYPE_TIME, .name = "message_arrival_time"},
    {.type = REC_TYPE_CTIME, .name = "queue_file_create_time"},
    {.type = REC_TYPE_FULL, .name = "sender_fullname"},
    {.type = REC_TYPE_INSP, .name = "content_inspector"},
    {.type = REC_TYPE_FILT, .name = "content_filter"},
    {.type = REC_TYPE_FROM, .name = "sender"},
    {.type = REC_TYPE_DONE, .name = "done_recipient"},
    {.type = REC_TYPE_DRCP, .name = "canceled_recipient"},
    {.type = REC_TYPE_RCPT, .name = "recipient"},
    {.type = REC_TYPE_ORCP, .name = "original_recipient"},
    {.type = REC_TYPE_WARN, .name = "warning_message_time"},
    {.type = REC_TYPE_ATTR, .name = "named_attribute"},
    {.type = REC_TYPE_PTR, .name = "pointer_record"},
    {.type = REC_TYPE_KILL, .name = "killed_record"},
    {.type = REC_TYPE_MESG, .name = "message_content"},
    {.type = REC_TYPE_CONT, .name = "unterminated_text"},
    {.type = REC_TYPE_NORM, .name = "regular_text"},
    {.type = REC_TYPE_DTXT, .name = "padding"},
    {.type = REC_TYPE_XTRA, .name = "extracted_info"},
    {.type = REC_TYPE_RRTO, .name = "return_receipt"},
    {.type = REC_TYPE_ERTO, .name = "errors_to"},
    {.type = REC_TYPE_PRIO, .name = "priority"},
    {.type = REC_TYPE_VERP, .name = "verp_delimiters"},
    {.type = REC_TYPE_END, .name = "message_end"},
    {.type = REC_TYPE_RDR, .name = "redirect_to"},
    {.type = REC_TYPE_FLGS, .name = "flags"},
    {.type = REC_TYPE_DSN_RET, .name = "dsn_return_flags"},
    {.type = REC_TYPE_DSN_ENVID, .name = "dsn_envelope_id"},
    {.type = REC_TYPE_DSN_ORCPT, .name = "dsn_original_recipient"},
    {.type = REC_TYPE_DSN_NOTIFY, .name = "dsn_notify_flags"},
    {.type = 0, .name = nullptr},
};

// The result is a string constant, not to be freed, and is not null even for a type without a row,
// so it can go straight into a log message. The loop stops on the null name rather than on a type
// value, which leaves type free to hold negative values such as REC_TYPE_EOF.
const char *rec_type_name(int type) {
    for (const REC_TYPE_NAME *row = rec_type_names; row->name != nullptr; row++)
        if (row->type == type)
            return row->name;
    return "unknown_record_type";
}
