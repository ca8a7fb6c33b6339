// rec_type.h - the record types of queue files and of the message stream
// to the cleanup service, with their display names.
//
// A record type is one byte; the letters below are the ones the system
// writes. L means content_filter in the envelope and a piece of a text
// line that continues in the next record in the message content, where N
// is a line that ends with its record: the two uses never meet.
#pragma once

// Results of the readers, never record types.
#define REC_TYPE_EOF (-1)   // end of input
#define REC_TYPE_ERROR (-2) // malformed input, or a failed write

#define REC_TYPE_SIZE 'C'       // message_size
#define REC_TYPE_TIME 'T'       // message_arrival_time
#define REC_TYPE_CTIME 'c'      // queue_file_create_time
#define REC_TYPE_FULL 'F'       // sender_fullname
#define REC_TYPE_INSP 'I'       // content_inspector
#define REC_TYPE_FILT 'L'       // content_filter
#define REC_TYPE_FROM 'S'       // sender
#define REC_TYPE_DONE 'D'       // done_recipient
#define REC_TYPE_DRCP '/'       // canceled_recipient
#define REC_TYPE_RCPT 'R'       // recipient
#define REC_TYPE_ORCP 'O'       // original_recipient
#define REC_TYPE_WARN 'W'       // warning_message_time
#define REC_TYPE_ATTR 'A'       // named_attribute, name=value
#define REC_TYPE_PTR 'p'        // pointer_record, a decimal offset
#define REC_TYPE_KILL 'K'       // killed_record
#define REC_TYPE_MESG 'M'       // message_content
#define REC_TYPE_CONT 'L'       // unterminated_text
#define REC_TYPE_NORM 'N'       // regular_text
#define REC_TYPE_DTXT 'w'       // padding
#define REC_TYPE_XTRA 'X'       // extracted_info
#define REC_TYPE_RRTO 'r'       // return_receipt
#define REC_TYPE_ERTO 'e'       // errors_to
#define REC_TYPE_PRIO 'P'       // priority
#define REC_TYPE_VERP 'V'       // verp_delimiters
#define REC_TYPE_END 'E'        // message_end
#define REC_TYPE_RDR '>'        // redirect_to
#define REC_TYPE_FLGS 'f'       // flags
#define REC_TYPE_DSN_RET '<'    // dsn_return_flags
#define REC_TYPE_DSN_ENVID 'i'  // dsn_envelope_id
#define REC_TYPE_DSN_ORCPT 'o'  // dsn_original_recipient
#define REC_TYPE_DSN_NOTIFY 'n' // dsn_notify_flags
#define REC_TYPE_MILT_COUNT 'm' // milter_count: filters handed over

// One row of the display-name table.
struct REC_TYPE_NAME {
    int type;
    const char *name;
};

// Every type with its display name, the readers' results first; ends with
// a row whose name is null.
extern const REC_TYPE_NAME rec_type_names[];

// The display name of the first row for type (so L shows as
// "content_filter"), or "unknown_record_type". Static text.
const char *rec_type_name(int type);
