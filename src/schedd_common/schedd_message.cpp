// schedd_message.cpp - one queue file in memory: creation, the read pass
// over its records in batches of recipients, and the two in-place edits.
//
// Every field of a queue file is outside input: a record is read with the
// file's size as its length limit, the numbers of the size record must be
// digits that fit and point inside the file, and any flaw fails the read,
// so that the file goes to "corrupt" rather than stop the manager.
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "opened.h"
#include "rec_attr_map.h"
#include "rec_type.h"
#include "record.h"
#include "schedd.h"
#include "scoped.h"
#include "stringops.h"
#include "verp_sender.h"
#include "vstring.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Loads a queue file into a SCHEDD_MESSAGE and later edits single records of that file.
// schedd_message_alloc opens, locks and reads a new file, while schedd_message_realloc fetches the
// next batch of recipients for a message already in memory. Both go through schedd_message_read,
// whose loop takes records from read_next_record and passes them to the handler found in
// record_kinds. A read_pass carries the state of one pass; what must survive until the next, above
// all rcpt_offset and rflags, lives in the message. The file is closed between passes, and the
// in-place edits open it for themselves.
char schedd_message_locked_marker;
char schedd_message_retry_marker;

// The union of the three flags below (0x100 + 0x200 + 0x400). A flag added there but not here
// would be dropped from tflags.
#define SCHEDD_TRACE_FLAG_MASK 0x700
#define SCHEDD_TRACE_FLAG_RECORD 0x400
#define SCHEDD_TRACE_FLAG_VERIFY 0x100
#define SCHEDD_TRACE_FLAG_USR_VRFY 0x200

#define SCHEDD_DSN_NOTIFY_NEVER 1
#define SCHEDD_DSN_NOTIFY_ANY (2 | 4 | 8)
#define SCHEDD_DSN_RET_OK(v) ((v) == 1 || (v) == 2)

// Keeps the pointer it is given, or allocates an empty string, so the field can go to myfree
// either way.
char *save_or_empty(char *value) {
    return value ? value : mystrdup("");
}

// The last value wins. The old string is freed before the copy is made, so value must not point
// into the field itself.
void replace(char **field, const char *value) {
    if (*field)
        myfree(*field);
    *field = mystrdup(value);
}

// A decimal field of the size record: digits only, within [0, max].
bool parse_field(std::string_view text, long max, long *out) {
    // 19 digits is the length of the largest 64-bit long.
    if (text.empty() || text.size() > 19)
        return false;
    long value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        int digit = ch - '0';
        // Tested before the multiplication, so value cannot overflow. With max 2147483647 and
        // value 214748364, digit 7 passes since (max - 7) / 10 is 214748364; digit 8 gives
        // 214748363 and is refused.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// Splits the size record into fields (the cleanup service pads each to a
// fixed width with blanks): the number of fields, or -1 when one of them
// is not a number that fits.
int parse_size_record(const char *text, long fields[5]) {
    // The count tells the caller which form of the record it has. A blank text gives 0, and
    // trailing blanks add no field. After -1 some of the fields may already be filled in.
    std::string_view rest(text);
    int count = 0;
    for (;;) {
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return count;
        if (count == 5)
            return -1;
        rest = rest.substr(start);
        size_t blank = rest.find(' ');
        // The third and fourth fields end up in int members (rcpt_unread and rflags), so their
        // limit is INT_MAX; the casts in read_size rely on this.
        long max = (count == 2 || count == 3) ? INT_MAX : LONG_MAX;
        if (!parse_field(rest.substr(0, blank), max, &fields[count]))
            return -1;
        count++;
        if (blank == std::string_view::npos)
            return count;
        rest = rest.substr(blank);
    }
}

off_t tell_or_die(VSTREAM *fp) {
    off_t pos = vstream_ftell(fp);
    if (pos < 0)
        msg_fatal("vstream_ftell %s: %m", VSTREAM_PATH(fp));
    return pos;
}

void seek_or_die(VSTREAM *fp, off_t offset) {
    if (vstream_fseek(fp, offset, SEEK_SET) < 0)
        msg_fatal("seek file %s: %m", VSTREAM_PATH(fp));
}

// Old-style files say nothing of the content's place: find it. -1 (with
// a warning) when the file does not hold what it must.
int schedd_message_oldstyle_scan(SCHEDD_MESSAGE *message, off_t limit, bool count_unread) {
    VSTREAM *fp = message->fp;
    // The scan runs in the middle of the read loop, so the position is put back at the end and the
    // loop goes on with the record after the size record.
    off_t orig = tell_or_die(fp);
    seek_or_die(fp, 0);
    vstring_ptr buf(vstring_alloc(100));
    long extra_offset = -1;
    int result = -1;
    for (;;) {
        int type = rec_get_raw(fp, buf.get(), limit, REC_FLAG_NONE);
        if (type <= 0)
            break;
        if (msg_verbose > 1)
            msg_info("old-style scan record %c %s", type, vstring_str(buf.get()));
        // Recipients already done are counted as well, because read_done subtracts them again when
        // the pass meets them.
        if (type == REC_TYPE_RCPT || type == REC_TYPE_DONE || type == REC_TYPE_DRCP) {
            if (count_unread)
                message->rcpt_unread += 1;
        } else if (type == REC_TYPE_MESG && message->data_offset == 0) {
            // The position just after this record is where the content starts, and the record's
            // own text says where the content ends. With a start of 500 and a text of 2500,
            // data_size becomes 2000 and the scan goes on at 2500. Requiring the end to lie beyond
            // the start keeps the scan moving forward.
            message->data_offset = static_cast<long>(tell_or_die(fp));
            if (!parse_field(vstring_str(buf.get()), LONG_MAX, &extra_offset) ||
                extra_offset <= message->data_offset || extra_offset > limit) {
                msg_warn("bad extra offset %s file %s", vstring_str(buf.get()), VSTREAM_PATH(fp));
                break;
            }
            seek_or_die(fp, extra_offset);
            message->data_size = extra_offset - message->data_offset;
        } else if (type == REC_TYPE_END) {
            // An end record counts as success when the content was found before it.
            if (message->data_offset > 0)
                result = 0;
            break;
        }
    }
    if (result < 0 && extra_offset < 0)
        msg_warn("%s: envelope records out of order", message->queue_id);
    seek_or_die(fp, orig);
    return result;
}

// The named attributes that the manager keeps.
void schedd_message_attr(SCHEDD_MESSAGE *message, const char *name, const char *value, long offset,
                         bool *seen_log) {
    // Each client field has two names in the file, and the log_ form takes precedence wherever it
    // stands.
    struct ClientField {
        const char *plain;
        const char *log;
        char *SCHEDD_MESSAGE::*field;
    };

    static const ClientField client_fields[] = {
        {"client_name", "log_client_name", &SCHEDD_MESSAGE::client_name},
        {"client_address", "log_client_address", &SCHEDD_MESSAGE::client_addr},
        {"client_port", "log_client_port", &SCHEDD_MESSAGE::client_port},
        {"protocol_name", "log_protocol_name", &SCHEDD_MESSAGE::client_proto},
        {"helo_name", "log_helo_name", &SCHEDD_MESSAGE::client_helo},
    };

    struct OnceField {
        const char *name;
        char *SCHEDD_MESSAGE::*field;
    };

    static const OnceField once_fields[] = {
        {"sasl_method", &SCHEDD_MESSAGE::sasl_method},
        {"sasl_username", &SCHEDD_MESSAGE::sasl_username},
        {"sasl_sender", &SCHEDD_MESSAGE::sasl_sender},
        {"log_ident", &SCHEDD_MESSAGE::log_ident},
        {"rewrite_context", &SCHEDD_MESSAGE::rewrite_context},
    };

    if (strcmp(name, "encoding") == 0) {
        replace(&message->encoding, value);
        return;
    }
    for (const ClientField &f : client_fields) {
        if (strcmp(name, f.log) == 0) {
            // Replaces a plain value read earlier. seen_log then shuts out later plain values of
            // all five fields: after log_client_name, a client_port that follows is ignored, and
            // the port becomes an empty string in read_pass_end.
            replace(&(message->*f.field), value);
            *seen_log = true;
            return;
        }
        if (strcmp(name, f.plain) == 0) {
            if (!*seen_log && message->*f.field == nullptr)
                message->*f.field = mystrdup(value);
            return;
        }
    }
    for (const OnceField &f : once_fields) {
        if (strcmp(name, f.name) == 0) {
            // The first value stays; a repeated attribute draws a warning.
            if (message->*f.field == nullptr)
                message->*f.field = mystrdup(value);
            else
                msg_warn("%s: ignoring multiple %s attribute: %s", message->queue_id, name, value);
            return;
        }
    }
    if (strcmp(name, "trace_flags") == 0) {
        int flags = atoi(value);
        message->tflags = flags & SCHEDD_TRACE_FLAG_MASK;
        // The offset is kept when the recording flag stands alone. A value of 1024 (0x400) stores
        // the attribute's offset, while 1280 (0x500) sets two flags and stores 0, which
        // schedd_message_kill_record refuses.
        message->tflags_offset = (flags == SCHEDD_TRACE_FLAG_RECORD) ? offset : 0;
    }
}

// A DSN notify mask: never alone, or any mix of success, failure, delay.
int schedd_notify_value(const char *text) {
    if (!alldig(text))
        return 0;
    long value;
    if (!parse_field(text, INT_MAX, &value) || value == 0)
        return 0;
    // 10 (2 + 8) is accepted, while 3 (1 + 2) is refused because it combines never with another
    // condition. The result 0 doubles as "not set" in read_pass.
    if (value == SCHEDD_DSN_NOTIFY_NEVER || (value & ~SCHEDD_DSN_NOTIFY_ANY) == 0)
        return static_cast<int>(value);
    return 0;
}

} // namespace

// Addresses of two private bytes, so they differ from null and from each allocated message.
// Callers must compare against them before using the result as a message.
SCHEDD_MESSAGE *const SCHEDD_MESSAGE_LOCKED =
    reinterpret_cast<SCHEDD_MESSAGE *>(&schedd_message_locked_marker);
SCHEDD_MESSAGE *const SCHEDD_MESSAGE_RETRY =
    reinterpret_cast<SCHEDD_MESSAGE *>(&schedd_message_retry_marker);

SCHEDD_MESSAGE *schedd_message_create(const char *queue_name, const char *queue_id, int qflags) {
    auto *message = static_cast<SCHEDD_MESSAGE *>(mymalloc(sizeof(SCHEDD_MESSAGE)));
    // Zero means "not read yet" throughout: handlers test for null strings, and a zero data_offset
    // or rcpt_offset for a place not known.
    memset(static_cast<void *>(message), 0, sizeof(*message));
    // Paired with the decrement in schedd_message_free, so a message that fails to load must be
    // freed there too.
    schedd_message_count++;
    message->qflags = qflags;
    message->rflags = SCHEDD_READ_FLAG_DEFAULT;
    gettimeofday(&message->active_time, nullptr);
    message->queued_time = schedd_now();
    message->queue_name = mystrdup(queue_name);
    message->queue_id = mystrdup(queue_id);
    message->rcpt_limit = var_schedd_msg_rcpt_limit;
    // mymalloc runs no constructors, so the member gets its starting value by assignment.
    message->job_list = SCHEDD_JOB_LIST();
    recipient_list_init(&message->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
    return message;
}

namespace {

// One read pass over a queue file: one batch of recipients and, in the
// first pass, the envelope.
struct read_pass {
    SCHEDD_MESSAGE *message;
    const char *id;
    off_t file_size;            // records and offsets must lie inside it
    ssize_t limit;              // the longest record
    int budget;                 // recipients this pass may read
    bool count_unread;          // rcpt_unread counts the recipients still in the file
    off_t offset = 0;           // where the record in hand starts
    const char *name = nullptr; // a named attribute the record map does not know
    vstring_ptr dsn_orcpt{};    // recipient attributes that wait for their recipient
    vstring_ptr orig_rcpt{};    // (they precede it)
    int dsn_notify = 0;
    bool seen_time = false; // the envelope records that count once
    bool seen_sender = false;
    bool seen_size = false;
    bool seen_ctime = false;
    bool seen_warn = false;
    bool seen_verp = false;
    bool seen_log = false; // a log_client_* attribute overrides client_*

    // Once this is true, the recipient handlers pass over records without keeping or counting
    // them. The next pass starts at rcpt_offset and meets the same records again.
    bool batch_full() const { return message->rcpt_list.len >= budget; }

    // Called once a recipient is used up, so that its attributes do not stick to the next one.
    void forget_rcpt_attrs() {
        dsn_orcpt.reset();
        orig_rcpt.reset();
        dsn_notify = 0;
    }
};

// What a record handler leaves the loop to do.
enum class read_step { next, stop, fail };

using record_handler = read_step (*)(read_pass &pass, char *value);

// ---- Recipient records: read in every pass ----

read_step read_orig_rcpt(read_pass &pass, char *value) {
    // An attribute still held here had no recipient after it.
    if (pass.orig_rcpt) {
        msg_warn("%s: ignoring out-of-order original recipient <%.200s>", pass.id,
                 vstring_str(pass.orig_rcpt.get()));
        pass.orig_rcpt.reset();
    }
    // With a full batch the attribute belongs to a recipient of the next pass. rcpt_offset points
    // just behind the last recipient taken, so the attribute is read again then.
    if (!pass.batch_full())
        pass.orig_rcpt.reset(vstring_strcpy(vstring_alloc(100), value));
    return read_step::next;
}

read_step read_dsn_orcpt(read_pass &pass, char *value) {
    if (pass.dsn_orcpt) {
        msg_warn("%s: ignoring out-of-order DSN original recipient address <%.200s>", pass.id,
                 vstring_str(pass.dsn_orcpt.get()));
        pass.dsn_orcpt.reset();
    }
    if (!pass.batch_full())
        pass.dsn_orcpt.reset(vstring_strcpy(vstring_alloc(100), value));
    return read_step::next;
}

read_step read_dsn_notify(read_pass &pass, char *value) {
    if (pass.dsn_notify) {
        msg_warn("%s: ignoring out-of-order DSN notify flags <%d>", pass.id, pass.dsn_notify);
        pass.dsn_notify = 0;
    }
    if (!pass.batch_full()) {
        pass.dsn_notify = schedd_notify_value(value);
        if (pass.dsn_notify == 0)
            msg_warn("%s: ignoring malformed DSN notify flags <%.200s>", pass.id, value);
    }
    return read_step::next;
}

// A recipient already delivered: counted as read, not kept.
read_step read_done(read_pass &pass, char *) {
    // Left uncounted when the batch is full: the next pass reads this record again, and it would
    // be subtracted twice.
    if (!pass.batch_full()) {
        if (pass.count_unread)
            pass.message->rcpt_unread--;
        pass.forget_rcpt_attrs();
    }
    return read_step::next;
}

// The batch just filled: remember where the next one starts, and decide
// whether this pass still has envelope records to read.
read_step read_batch_end(read_pass &pass) {
    SCHEDD_MESSAGE *message = pass.message;
    // With content from 500 to 2500 and the batch full at offset 330, rcpt_offset becomes 330 and
    // reading jumps to 2500 for the remaining envelope records. The next pass resumes at 330.
    message->rcpt_offset = static_cast<long>(tell_or_die(message->fp));
    if (message->rflags & SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT)
        return read_step::stop;
    // Envelope records may follow anywhere: read on, taking no recipient.
    if (message->rflags & SCHEDD_READ_FLAG_MIXED_RCPT_OTHER)
        return read_step::next;
    // Past the content only recipients were left.
    if (message->data_offset > 0 && pass.offset > message->data_offset) {
        message->rflags |= SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT;
        return read_step::stop;
    }
    // The rest of the envelope lies after the content.
    seek_or_die(message->fp, message->data_offset + message->data_size);
    return read_step::next;
}

read_step read_rcpt(read_pass &pass, char *value) {
    // The size record always leads a queue file; a recipient at offset 0
    // could never be marked done.
    if (pass.offset <= 0) {
        msg_warn("%s: message rejected: recipient record at offset 0", pass.id);
        return read_step::fail;
    }
    if (pass.batch_full())
        return read_step::next;
    SCHEDD_MESSAGE *message = pass.message;
    if (pass.count_unread)
        message->rcpt_unread--;
    // The offset is stored with the recipient because marking it done later means writing at that
    // place. Attributes that were not given are passed as empty strings.
    recipient_list_add(&message->rcpt_list, pass.offset,
                       pass.dsn_orcpt ? vstring_str(pass.dsn_orcpt.get()) : "", pass.dsn_notify,
                       pass.orig_rcpt ? vstring_str(pass.orig_rcpt.get()) : "", value);
    pass.forget_rcpt_attrs();
    return pass.batch_full() ? read_batch_end(pass) : read_step::next;
}

// ---- Envelope records: read in the first pass only ----

read_step read_size(read_pass &pass, char *value) {
    SCHEDD_MESSAGE *message = pass.message;
    // A known content offset means that a size record was accepted earlier, so a later one cannot
    // move the content.
    if (message->data_offset != 0)
        return read_step::next;
    long f[5] = {0, 0, 0, 0, 0};
    int count = parse_size_record(value, f);
    // The fields are content size, content offset and recipient count, then optionally read flags
    // and message length. The offset is checked against the file size before the subtraction, so
    // that cannot go negative. In a file of 5000 bytes with offset 600, a size of 4400 passes and
    // 4401 is refused.
    if (count >= 3) {
        // A content that does not lie inside the file would make the skip
        // over it seek anywhere.
        if (f[0] < 1 || f[1] < 1 || f[1] > pass.file_size || f[0] > pass.file_size - f[1]) {
            msg_warn("%s: invalid size record: %.100s", pass.id, value);
            return read_step::fail;
        }
        if (count > 3 && (f[3] < 0 || f[3] > 31)) {
            msg_warn("%s: invalid flags in size record: %.100s", pass.id, value);
            return read_step::fail;
        }
        message->data_size = f[0];
        message->data_offset = f[1];
        message->rcpt_unread = static_cast<int>(f[2]);
        // Without a fourth field the flags keep the default from schedd_message_create.
        if (count > 3)
            message->rflags = static_cast<int>(f[3]);
        message->cont_length = count > 4 ? f[4] : 0;
    } else if (count == 1) {
        // The lone field is provisional: the scan replaces it with the size it measures. Records
        // with no field or with two are rejected below.
        message->data_size = f[0];
        if (schedd_message_oldstyle_scan(message, pass.limit, pass.count_unread) < 0)
            return read_step::fail;
    } else if (count < 0) {
        msg_warn("%s: invalid size record: %.100s", pass.id, value);
        return read_step::fail;
    } else {
        msg_warn("%s: message rejected: weird size record", pass.id);
        return read_step::fail;
    }
    // Covers forms of the record without a message length, so that delivery requests and the log
    // still carry a size.
    if (message->cont_length == 0)
        message->cont_length = message->data_size;
    pass.seen_size = true;
    return read_step::next;
}

read_step read_time(read_pass &pass, char *value) {
    if (!pass.seen_time) {
        char *end;
        errno = 0;
        pass.message->arrival_time.tv_sec = strtol(value, &end, 10);
        // Microseconds may follow the seconds after one separator: "1000 250000" gives 1000 and
        // 250000, and "1000" alone leaves tv_usec at 0.
        if (*end)
            pass.message->arrival_time.tv_usec = strtol(end + 1, nullptr, 10);
        pass.seen_time = true;
    }
    return read_step::next;
}

read_step read_ctime(read_pass &pass, char *value) {
    if (!pass.seen_ctime) {
        // Text without a number gives 0, which read_pass_end replaces with the arrival time.
        pass.message->create_time = strtol(value, nullptr, 10);
        pass.seen_ctime = true;
    }
    return read_step::next;
}

read_step read_sender(read_pass &pass, char *value) {
    SCHEDD_MESSAGE *message = pass.message;
    if (!pass.seen_sender) {
        message->sender = mystrdup(value);
        pass.seen_sender = true;
        // Logs the size and recipient count known at this point, so the size record has to come
        // before the sender for these to be right.
        opened(pass.id, message->sender, message->cont_length, message->rcpt_unread, "queue %s",
               message->queue_name);
    }
    return read_step::next;
}

read_step read_warn(read_pass &pass, char *value) {
    if (!pass.seen_warn) {
        // The start of the record is kept because schedd_message_update_warn later overwrites it
        // in place.
        pass.message->warn_offset = static_cast<long>(pass.offset);
        pass.message->warn_time = strtol(value, nullptr, 10);
        pass.seen_warn = true;
    }
    return read_step::next;
}

read_step read_verp(read_pass &pass, char *value) {
    SCHEDD_MESSAGE *message = pass.message;
    if (pass.seen_verp)
        return read_step::next;
    pass.seen_verp = true;
    // Relies on the sender record coming first: a request ahead of it is ignored like one for a
    // null sender, and seen_verp keeps a second request from being considered.
    if (message->sender == nullptr || *message->sender == 0) {
        msg_warn("%s: ignoring VERP request for null sender", pass.id);
    } else if (verp_delims_verify(value) != nullptr) {
        msg_warn("%s: ignoring bad VERP request: \"%.100s\"", pass.id, value);
    } else {
        if (msg_verbose)
            msg_info("%s: enabling VERP for sender \"%.100s\"", pass.id, message->sender);
        // The VERP sender holds one recipient, and schedd_deliver_send_request builds it just for
        // single-recipient requests.
        message->single_rcpt = 1;
        message->verp_delims = mystrdup(value);
    }
    return read_step::next;
}

read_step read_filter(read_pass &pass, char *value) {
    // The last record wins here, and likewise for the inspect and redirect records below.
    replace(&pass.message->filter_xport, value);
    return read_step::next;
}

read_step read_inspect(read_pass &pass, char *value) {
    replace(&pass.message->inspect_xport, value);
    return read_step::next;
}

read_step read_redirect(read_pass &pass, char *value) {
    replace(&pass.message->redirect_addr, value);
    return read_step::next;
}

read_step read_dsn_ret(read_pass &pass, char *value) {
    if (pass.message->dsn_ret == 0) {
        // A malformed value leaves dsn_ret at 0, so a later valid record can still set it.
        if (alldig(value) && SCHEDD_DSN_RET_OK(atoi(value)))
            pass.message->dsn_ret = atoi(value);
        else
            msg_warn("%s: ignoring malformed DSN RET flags in queue file record:%.100s", pass.id,
                     value);
    }
    return read_step::next;
}

read_step read_dsn_envid(read_pass &pass, char *value) {
    if (pass.message->dsn_envid == nullptr)
        pass.message->dsn_envid = mystrdup(value);
    return read_step::next;
}

read_step read_named_attr(read_pass &pass, char *value) {
    schedd_message_attr(pass.message, pass.name, value, static_cast<long>(pass.offset),
                        &pass.seen_log);
    return read_step::next;
}

// Ties a record type to its handler. An entry with every_pass false is left out once
// SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT is set, so a handler whose data belongs to recipients needs
// it true or reloads would lose that data.
struct record_kind {
    int type;
    bool every_pass; // a recipient record; else an envelope record
    record_handler handle;
};

// Record types that no entry names are skipped.
constexpr record_kind record_kinds[] = {
    {.type = REC_TYPE_ORCP, .every_pass = true, .handle = read_orig_rcpt},
    {.type = REC_TYPE_DSN_ORCPT, .every_pass = true, .handle = read_dsn_orcpt},
    {.type = REC_TYPE_DSN_NOTIFY, .every_pass = true, .handle = read_dsn_notify},
    {.type = REC_TYPE_DONE, .every_pass = true, .handle = read_done},
    {.type = REC_TYPE_DRCP, .every_pass = true, .handle = read_done},
    {.type = REC_TYPE_RCPT, .every_pass = true, .handle = read_rcpt},
    {.type = REC_TYPE_SIZE, .every_pass = false, .handle = read_size},
    {.type = REC_TYPE_TIME, .every_pass = false, .handle = read_time},
    {.type = REC_TYPE_CTIME, .every_pass = false, .handle = read_ctime},
    {.type = REC_TYPE_FROM, .every_pass = false, .handle = read_sender},
    {.type = REC_TYPE_WARN, .every_pass = false, .handle = read_warn},
    {.type = REC_TYPE_VERP, .every_pass = false, .handle = read_verp},
    {.type = REC_TYPE_FILT, .every_pass = false, .handle = read_filter},
    {.type = REC_TYPE_INSP, .every_pass = false, .handle = read_inspect},
    {.type = REC_TYPE_RDR, .every_pass = false, .handle = read_redirect},
    {.type = REC_TYPE_DSN_RET, .every_pass = false, .handle = read_dsn_ret},
    {.type = REC_TYPE_DSN_ENVID, .every_pass = false, .handle = read_dsn_envid},
    {.type = REC_TYPE_ATTR, .every_pass = false, .handle = read_named_attr},
};

const record_kind *record_kind_of(int type) {
    for (const record_kind &kind : record_kinds)
        if (kind.type == type)
            return &kind;
    return nullptr;
}

// The next record of the pass, over the content and along pointer
// records, in buf: its type (a named attribute that the record map knows
// as its record type, with pass.name null; an unknown one as
// REC_TYPE_ATTR with pass.name set), and *value its text; REC_TYPE_END at
// the end record, or -1 (with a warning) when the file is damaged.
int read_next_record(read_pass &pass, VSTRING *buf, char **value) {
    SCHEDD_MESSAGE *message = pass.message;
    VSTREAM *fp = message->fp;
    for (;;) {
        // Taken anew on each turn, so after a pointer record the offset is that of the record it
        // leads to, which is the one to mark or overwrite later.
        pass.offset = tell_or_die(fp);
        // The content is not made of envelope records and has to be jumped over as a whole. With
        // offset 600 and size 4400, reaching 600 moves the reading to 5000.
        if (message->data_offset > 0 && pass.offset == message->data_offset) {
            pass.offset = message->data_offset + message->data_size;
            seek_or_die(fp, pass.offset);
        }
        int type = rec_get_raw(fp, buf, pass.limit, REC_FLAG_NONE);
        if (type == REC_TYPE_PTR) {
            if (rec_goto(fp, vstring_str(buf)) < 0)
                return -1;
            continue;
        }
        if (type <= 0) {
            msg_warn("%s: message rejected: missing end record", pass.id);
            return -1;
        }
        *value = vstring_str(buf);
        pass.name = nullptr;
        if (msg_verbose > 1)
            msg_info("record %c %s", type, *value);
        if (type != REC_TYPE_ATTR)
            return type;
        char *aname, *avalue;
        // Splits the text in place: name and value point into buf and last until the next record
        // is read. A null result means success.
        if (const char *error = split_nameval(*value, &aname, &avalue)) {
            msg_warn("%s: ignoring bad attribute: %s: %.200s", pass.id, error, *value);
            return -1;
        }
        *value = avalue;
        // A named attribute that has a record type of its own is handled as that record, so both
        // spellings reach the same handler.
        if (int mapped = rec_attr_map(aname))
            return mapped;
        pass.name = aname;
        return REC_TYPE_ATTR;
    }
}

// After the last record of a pass: drops recipient attributes without a
// recipient and gives every text field a value.
void read_pass_end(read_pass &pass) {
    SCHEDD_MESSAGE *message = pass.message;
    if (pass.dsn_orcpt)
        msg_warn("%s: ignoring out-of-order DSN original recipient <%.200s>", pass.id,
                 vstring_str(pass.dsn_orcpt.get()));
    if (pass.orig_rcpt)
        msg_warn("%s: ignoring out-of-order original recipient <%.200s>", pass.id,
                 vstring_str(pass.orig_rcpt.get()));
    message->refill_time = schedd_now();
    char *SCHEDD_MESSAGE::*const texts[] = {
        &SCHEDD_MESSAGE::encoding,      &SCHEDD_MESSAGE::sender,      &SCHEDD_MESSAGE::dsn_envid,
        &SCHEDD_MESSAGE::client_name,   &SCHEDD_MESSAGE::client_addr, &SCHEDD_MESSAGE::client_port,
        &SCHEDD_MESSAGE::client_proto,  &SCHEDD_MESSAGE::client_helo, &SCHEDD_MESSAGE::sasl_method,
        &SCHEDD_MESSAGE::sasl_username, &SCHEDD_MESSAGE::sasl_sender, &SCHEDD_MESSAGE::log_ident,
    };
    // Later code can use these fields without a null test. verp_delims, filter_xport,
    // inspect_xport and redirect_addr are left out and stay null when absent, so their users must
    // test them.
    for (auto field : texts)
        message->*field = save_or_empty(message->*field);
    if (message->rewrite_context == nullptr)
        message->rewrite_context = mystrdup("local");
    if (message->create_time == 0)
        message->create_time = message->arrival_time.tv_sec;
    // A rest is expected while rcpt_offset says that another batch follows. If the size record
    // promised 5 recipients and the file ended after 3, the offset is 0 and the count 2: that is
    // reported and set to 0.
    if (pass.count_unread &&
        (message->rcpt_unread < 0 || (message->rcpt_offset == 0 && message->rcpt_unread != 0))) {
        msg_warn("%s: rcpt count mismatch (%d)", pass.id, message->rcpt_unread);
        message->rcpt_unread = 0;
    }
}

// Whether the envelope holds the records that every queue file must.
bool read_pass_has_envelope(const read_pass &pass) {
    const char *missing = !pass.seen_time     ? "arrival time"
                          : !pass.seen_sender ? "sender"
                          : !pass.seen_size   ? "size"
                                              : nullptr;
    if (missing)
        msg_warn("%s: message rejected: missing %s record", pass.id, missing);
    return missing == nullptr;
}

} // namespace

int schedd_message_read(SCHEDD_MESSAGE *message) {
    VSTREAM *fp = message->fp;
    struct stat st;
    if (fstat(vstream_fileno(fp), &st) < 0)
        msg_fatal("fstat %s: %m", VSTREAM_PATH(fp));

    // The budget must be above 0: an empty batch would count as full from the start, so no
    // recipient would be taken and no rcpt_offset stored.
    const SCHEDD_BATCH batch = schedd_message_batch(message);
    if (batch.limit <= 0)
        msg_panic("%s: no recipient slots available", message->queue_id);
    // An empty file gets a record limit of 1, because rec_get_raw takes 0 to mean no limit.
    read_pass pass = {.message = message,
                      .id = message->queue_id,
                      .file_size = st.st_size,
                      .limit = st.st_size > 0 ? static_cast<ssize_t>(st.st_size) : 1,
                      .budget = batch.limit,
                      .count_unread = batch.count_unread};
    if (msg_verbose)
        msg_info("%s: recipient limit %d", pass.id, pass.budget);
    // A reload reads recipients only, from where the last batch ended.
    const bool first_pass = (message->rflags & SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT) == 0;
    // The first pass already proved these records present, and a reload does not see them again.
    if (!first_pass)
        pass.seen_time = pass.seen_sender = pass.seen_size = true;
    // Put back if the pass fails, so that a later reload starts from the same place with the same
    // count.
    const long save_offset = message->rcpt_offset;
    const int save_unread = message->rcpt_unread;
    // Old recipients still in the list would use up the new budget. The offset is then cleared,
    // and a zero after the pass means that no batch remains; read_batch_end sets it again if one
    // does.
    if (message->rcpt_offset) {
        if (message->rcpt_list.len)
            msg_panic("%s: recipient list not empty on recipient reload", pass.id);
        seek_or_die(fp, message->rcpt_offset);
        message->rcpt_offset = 0;
    }

    vstring_ptr buf(vstring_alloc(100));
    read_step step = read_step::next;
    while (step == read_step::next) {
        char *value;
        int type = read_next_record(pass, buf.get(), &value);
        if (type < 0) {
            step = read_step::fail;
        } else if (type == REC_TYPE_END) {
            // The end record proves the envelope complete, so later passes handle recipient
            // records alone.
            message->rflags |= SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT;
            step = read_step::stop;
        } else if (const record_kind *kind = record_kind_of(type)) {
            if (kind->every_pass || (message->rflags & SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT) == 0)
                step = kind->handle(pass, value);
        }
    }
    // Runs before the verdict, so the text fields get their values after a failed pass too.
    read_pass_end(pass);
    if (step == read_step::fail || !read_pass_has_envelope(pass)) {
        message->rcpt_offset = save_offset;
        message->rcpt_unread = save_unread;
        // Drops the recipients of the broken pass but leaves a valid empty list, which both a
        // retry and schedd_message_free need.
        recipient_list_free(&message->rcpt_list);
        recipient_list_init(&message->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
        return -1;
    }
    return 0;
}

namespace {

void schedd_message_close(SCHEDD_MESSAGE *message) {
    if (vstream_fclose(message->fp) != 0)
        msg_warn("close %s: %m", message->queue_id);
    // schedd_message_free and schedd_message_realloc panic when fp is still set, so each path
    // closes through here first.
    message->fp = nullptr;
}

// The steps after a successful read: sort, resolve, sort, assign.
void schedd_message_process(SCHEDD_MESSAGE *message) {
    schedd_message_sort(message);
    schedd_message_resolve(message);
    schedd_message_sort(message);
    schedd_message_log_sorted(message);
    schedd_message_assign(message);
}

} // namespace

// Returns the message, closed and assigned, or one of three other results: SCHEDD_MESSAGE_LOCKED
// when another process holds the file, SCHEDD_MESSAGE_RETRY when opening failed for a reason that
// may pass, and null when the file is gone or its contents were refused.
SCHEDD_MESSAGE *schedd_message_alloc(const char *queue_name, const char *queue_id, int qflags,
                                     mode_t mode) {
    const char *myname = "schedd_message_alloc";
    if (msg_verbose)
        msg_info("%s: %s %s", myname, queue_name, queue_id);

    SCHEDD_MESSAGE *message = schedd_message_create(queue_name, queue_id, qflags);
    if ((message->fp = mail_queue_open(queue_name, queue_id, O_RDWR, 0)) == nullptr) {
        // Saved at once, because the logging and freeing below may change errno.
        int err = errno;
        // Out of descriptors or memory stops everything anyway; any other
        // failure belongs to this one file and passes or needs a look.
        if (err == EMFILE || err == ENFILE || err == ENOMEM)
            msg_fatal("open %s %s: %m", queue_name, queue_id);
        msg_warn("open %s %s: %m", queue_name, queue_id);
        schedd_message_free(message);
        return err == ENOENT ? nullptr : SCHEDD_MESSAGE_RETRY;
    }
    // Locked before the first read, without waiting, so one busy file does not hold up the
    // manager. Closing the file releases the lock.
    if (myflock(vstream_fileno(message->fp), MYFLOCK_STYLE_POSIX,
                MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT) < 0) {
        msg_info("%s: skipped, still being delivered", queue_id);
        schedd_message_close(message);
        schedd_message_free(message);
        return SCHEDD_MESSAGE_LOCKED;
    }
    if (schedd_message_read(message) < 0) {
        schedd_message_close(message);
        schedd_message_free(message);
        return nullptr;
    }
    // Mode 0 leaves the permissions alone. They change after a successful read, so a refused file
    // keeps its old ones.
    if (mode != 0 && fchmod(vstream_fileno(message->fp), mode) < 0)
        msg_fatal("fchmod %s: %m", VSTREAM_PATH(message->fp));
    vstring_ptr path(vstring_alloc(100));
    // The defer log of the previous attempt goes before processing starts, since recipients
    // deferred from then on are logged afresh. A missing log is the normal case for new mail.
    if (unlink(mail_queue_path(path.get(), MAIL_QUEUE_DEFER, queue_id)) < 0 && errno != ENOENT)
        msg_fatal("%s: %s: remove %s %s: %m", queue_id, myname, MAIL_QUEUE_DEFER, queue_id);
    // Precedes the close because schedd_bounce_recipient, if it is called on the way, marks
    // recipients done through message->fp.
    schedd_message_process(message);
    schedd_message_close(message);
    return message;
}

// On failure the result is null but the message still exists and stays with the caller, with
// rcpt_offset and rcpt_unread as they were. Unlike schedd_message_alloc this takes no lock and
// leaves mode and defer log alone.
SCHEDD_MESSAGE *schedd_message_realloc(SCHEDD_MESSAGE *message) {
    const char *myname = "schedd_message_realloc";
    // Offset 0 means that the last pass left no recipients behind, so there is nothing to reload.
    if (message->rcpt_offset <= 0)
        msg_panic("%s: invalid offset: %ld", myname, message->rcpt_offset);
    if (msg_verbose)
        msg_info("%s: %s %s offset %ld", myname, message->queue_name, message->queue_id,
                 message->rcpt_offset);
    if (message->fp)
        msg_panic("%s: queue file is open", message->queue_id);
    if ((message->fp = mail_queue_open(message->queue_name, message->queue_id, O_RDWR, 0)) ==
        nullptr) {
        msg_warn("open %s %s: %m", message->queue_name, message->queue_id);
        return nullptr;
    }
    if (schedd_message_read(message) < 0) {
        schedd_message_close(message);
        return nullptr;
    }
    schedd_message_process(message);
    schedd_message_close(message);
    return message;
}

void schedd_message_free(SCHEDD_MESSAGE *message) {
    // Entries point back to their message, so it may go when none refers to it any more.
    if (message->refcount != 0)
        msg_panic("schedd_message_free: reference len: %d", message->refcount);
    if (message->fp)
        msg_panic("schedd_message_free: queue file is open");
    schedd_message_forget(message);
    // Each string that the message owns must be listed here, or it leaks; a field added to the
    // handlers above needs its line too.
    char *SCHEDD_MESSAGE::*strings[] = {
        &SCHEDD_MESSAGE::queue_name,      &SCHEDD_MESSAGE::queue_id,
        &SCHEDD_MESSAGE::encoding,        &SCHEDD_MESSAGE::sender,
        &SCHEDD_MESSAGE::dsn_envid,       &SCHEDD_MESSAGE::verp_delims,
        &SCHEDD_MESSAGE::filter_xport,    &SCHEDD_MESSAGE::inspect_xport,
        &SCHEDD_MESSAGE::redirect_addr,   &SCHEDD_MESSAGE::client_name,
        &SCHEDD_MESSAGE::client_addr,     &SCHEDD_MESSAGE::client_port,
        &SCHEDD_MESSAGE::client_proto,    &SCHEDD_MESSAGE::client_helo,
        &SCHEDD_MESSAGE::sasl_method,     &SCHEDD_MESSAGE::sasl_username,
        &SCHEDD_MESSAGE::sasl_sender,     &SCHEDD_MESSAGE::log_ident,
        &SCHEDD_MESSAGE::rewrite_context,
    };
    for (auto field : strings)
        if (message->*field)
            myfree(message->*field);
    recipient_list_free(&message->rcpt_list);
    schedd_message_count--;
    myfree(message);
}

namespace {

// Opens the file for one in-place edit; failures are fatal.
VSTREAM *schedd_message_open_update(SCHEDD_MESSAGE *message) {
    VSTREAM *fp = mail_queue_open(message->queue_name, message->queue_id, O_RDWR, 0);
    if (fp == nullptr)
        msg_fatal("update queue file %s: %m", message->queue_id);
    return fp;
}

void schedd_message_close_update(SCHEDD_MESSAGE *message, VSTREAM *fp) {
    // The edit has to be on disk before the caller goes on. Write errors surface here, so the
    // result of the close is not needed.
    if (vstream_fflush(fp) != 0 || fsync(vstream_fileno(fp)) < 0)
        msg_fatal("update queue file %s: %m", message->queue_id);
    (void)vstream_fclose(fp);
}

} // namespace

void schedd_message_update_warn(SCHEDD_MESSAGE *message) {
    VSTREAM *fp = schedd_message_open_update(message);
    // Overwrites the record with a warning time of 0, padded to 15 characters. This works when the
    // record in the file has that same width; another length would damage the record after it.
    // warn_offset must come from a warning record that was read, since 0 is the start of the file.
    // The warn_time in memory does not change.
    if (vstream_fseek(fp, message->warn_offset, SEEK_SET) < 0 ||
        rec_fprintf(fp, REC_TYPE_WARN, "%15ld", 0L) < 0)
        msg_fatal("update queue file %s: %m", message->queue_id);
    schedd_message_close_update(message, fp);
}

void schedd_message_kill_record(SCHEDD_MESSAGE *message, long offset) {
    // Offset 0 holds the size record and also stands for "no record stored", so it must not get
    // this far.
    if (offset <= 0)
        msg_panic("schedd_message_kill_record: bad offset 0x%lx", offset);
    VSTREAM *fp = schedd_message_open_update(message);
    // Changes the type and leaves the record's length and text, so its neighbours stay readable.
    // record_kinds has no entry for the new type, and later passes skip the record.
    if (rec_put_type(fp, REC_TYPE_KILL, offset) < 0)
        msg_fatal("update queue file %s: %m", message->queue_id);
    schedd_message_close_update(message, fp);
}
