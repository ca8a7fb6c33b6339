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

// Loads a queue file into a SCHEDD_MESSAGE and refills it with recipients later, so that a message
// with many recipients never needs them all in memory at once. schedd_message_alloc creates the
// object, opens and locks the file, reads it, hands the batch on for resolving and assignment to
// jobs, and closes it again. A nonzero rcpt_offset afterwards means that recipients remain, and
// schedd_message_realloc resumes from there. message->fp is set only while one of these two runs.
// The in-place edits open a stream of their own and depend on record offsets noted during the
// read. schedd_message_free comes last, when no references are held and the file is closed.
char schedd_message_locked_marker;
char schedd_message_retry_marker;

// The mask is the union of the three flags below: 0x400 + 0x200 + 0x100 = 0x700. Bits outside it
// are dropped when the attribute is read.
#define SCHEDD_TRACE_FLAG_MASK 0x700
#define SCHEDD_TRACE_FLAG_RECORD 0x400
#define SCHEDD_TRACE_FLAG_VERIFY 0x100
#define SCHEDD_TRACE_FLAG_USR_VRFY 0x200

#define SCHEDD_DSN_NOTIFY_NEVER 1
#define SCHEDD_DSN_NOTIFY_ANY (2 | 4 | 8)
// The argument is evaluated twice, so it must have no side effects.
#define SCHEDD_DSN_RET_OK(v) ((v) == 1 || (v) == 2)

// The empty string is a heap copy, not a literal, because schedd_message_free passes these fields
// to myfree.
char *save_or_empty(char *value) {
    return value ? value : mystrdup("");
}

// The old string is freed before the new one is copied, so value must not point into *field.
// Callers pass text from the record buffer.
void replace(char **field, const char *value) {
    if (*field)
        myfree(*field);
    *field = mystrdup(value);
}

// A decimal field of the size record: digits only, within [0, max].
bool parse_field(std::string_view text, long max, long *out) {
    // LONG_MAX has 19 digits where long is 64 bits wide. Leading zeros count towards the length
    // too.
    if (text.empty() || text.size() > 19)
        return false;
    long value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        int digit = ch - '0';
        // Tests before multiplying, so value never overflows. With max 2147483647 and value
        // 214748364, a digit 7 gives the bound 214748364 and is accepted, while a digit 8 gives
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
        // The third and fourth fields end up in int members (rcpt_unread and rflags), so they get
        // the tighter bound that makes the later casts lossless.
        long max = (count == 2 || count == 3) ? INT_MAX : LONG_MAX;
        if (!parse_field(rest.substr(0, blank), max, &fields[count]))
            return -1;
        count++;
        if (blank == std::string_view::npos)
            return count;
        rest = rest.substr(blank);
    }
}

// Failure ends the process, so callers use the offset without a check.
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
int schedd_message_oldstyle_scan(SCHEDD_MESSAGE *message, off_t limit) {
    VSTREAM *fp = message->fp;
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
        // Finished recipients are counted as well, because the read pass takes one off rcpt_unread
        // for each of them, just as for a pending one.
        if (type == REC_TYPE_RCPT || type == REC_TYPE_DONE || type == REC_TYPE_DRCP) {
            message->rcpt_unread += 1;
        } else if (type == REC_TYPE_MESG && message->data_offset == 0) {
            // The content begins right after this record, whose text gives the offset where the
            // records behind the content start. With the content at 400 and an extra offset of
            // 1500, data_size becomes 1100. The offset must lie beyond the content's start and
            // within the file, so the seek goes forward only.
            message->data_offset = static_cast<long>(tell_or_die(fp));
            if (!parse_field(vstring_str(buf.get()), LONG_MAX, &extra_offset) ||
                extra_offset <= message->data_offset || extra_offset > limit) {
                msg_warn("bad extra offset %s file %s", vstring_str(buf.get()), VSTREAM_PATH(fp));
                break;
            }
            seek_or_die(fp, extra_offset);
            message->data_size = extra_offset - message->data_offset;
        } else if (type == REC_TYPE_END) {
            // An end record counts as success only once the content has been located.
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
    struct ClientField {
        const char *plain;
        const char *log;
        char *SCHEDD_MESSAGE::*field;
    };

    // The log form beats the plain form in either order: a log value replaces a plain one already
    // stored, and seen_log blocks plain ones that follow. The flag is shared by all five fields,
    // so after log_client_name a plain client_port is not taken either.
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

    // The first value is kept for these, and repeats are logged and dropped, whereas encoding
    // takes the last one.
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
        // The offset is kept only if the record flag stands alone. "1024" (0x400) stores it;
        // "1280" (0x500) sets two flags but leaves the offset 0, which means there is no record to
        // edit.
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
    if (value == SCHEDD_DSN_NOTIFY_NEVER || (value & ~SCHEDD_DSN_NOTIFY_ANY) == 0)
        return static_cast<int>(value);
    return 0;
}

} // namespace

// Special results of schedd_message_alloc: addresses of two private bytes, hence different from
// null, from each other and from any real message. They may only be compared, never dereferenced
// or freed.
SCHEDD_MESSAGE *const SCHEDD_MESSAGE_LOCKED =
    reinterpret_cast<SCHEDD_MESSAGE *>(&schedd_message_locked_marker);
SCHEDD_MESSAGE *const SCHEDD_MESSAGE_RETRY =
    reinterpret_cast<SCHEDD_MESSAGE *>(&schedd_message_retry_marker);

// The object is raw zeroed memory, so every string starts out null, which both the "first value
// wins" tests of the read pass and schedd_message_free depend on. The recipient list must be
// initialised here, because a message whose file fails to open is freed without ever being read.
// The increment of schedd_message_count is undone in schedd_message_free.
SCHEDD_MESSAGE *schedd_message_create(const char *queue_name, const char *queue_id, int qflags) {
    auto *message = static_cast<SCHEDD_MESSAGE *>(mymalloc(sizeof(SCHEDD_MESSAGE)));
    memset(static_cast<void *>(message), 0, sizeof(*message));
    schedd_message_count++;
    message->qflags = qflags;
    message->rflags = SCHEDD_READ_FLAG_DEFAULT;
    gettimeofday(&message->active_time, nullptr);
    message->queued_time = time(nullptr);
    message->queue_name = mystrdup(queue_name);
    message->queue_id = mystrdup(queue_id);
    message->rcpt_limit = var_schedd_msg_rcpt_limit;
    message->job_list = SCHEDD_JOB_LIST();
    recipient_list_init(&message->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
    return message;
}

// Reads one batch of recipients, and on the first pass all other records too. Expects message->fp
// to be open and leaves closing it to the caller. Returns 0, or -1 with the recipient list emptied
// and the recipient offset and count put back as they were, so a reload can be tried again from
// the same place.
int schedd_message_read(SCHEDD_MESSAGE *message) {
    VSTREAM *fp = message->fp;
    const char *id = message->queue_id;

    struct stat st;
    if (fstat(vstream_fileno(fp), &st) < 0)
        msg_fatal("fstat %s: %m", VSTREAM_PATH(fp));
    off_t file_size = st.st_size;
    // An empty file gets a limit of 1, because rec_get_raw takes 0 to mean no limit at all.
    ssize_t limit = file_size > 0 ? static_cast<ssize_t>(file_size) : 1;

    // Kept for the failure path, since the loop changes both as it goes.
    long save_offset = message->rcpt_offset;
    int save_unread = message->rcpt_unread;
    int budget;
    if (message->rcpt_offset) {
        if (message->rcpt_list.len)
            msg_panic("%s: recipient list not empty on recipient reload", id);
        seek_or_die(fp, message->rcpt_offset);
        // Cleared so that it becomes nonzero again only if this batch fills up. If the end record
        // comes first, 0 says that nothing is left to read.
        message->rcpt_offset = 0;
        // A refill may only use what the message has left of its own limit: with rcpt_limit 1000
        // and 400 recipients still in memory, 600.
        budget = message->rcpt_limit - message->rcpt_count;
    } else {
        // A first read gets the message's own limit, or the unused part of the global limit if
        // that is larger. With a message limit of 1000, a global limit of 20000 and 5000 in
        // memory, the budget is 15000 before the batch cap applies.
        budget = message->rcpt_limit;
        if (var_schedd_rcpt_limit - schedd_recipient_count > budget)
            budget = var_schedd_rcpt_limit - schedd_recipient_count;
    }
    if (budget > SCHEDD_MSG_MAX_BATCH)
        budget = SCHEDD_MSG_MAX_BATCH;
    if (budget <= 0)
        msg_panic("%s: no recipient slots available", id);
    if (msg_verbose)
        msg_info("%s: recipient limit %d", id, budget);

    vstring_ptr buf(vstring_alloc(100));
    // Details that precede the recipient they belong to. They are held until the next recipient
    // record, pending or done, uses them up.
    vstring_ptr dsn_orcpt, orig_rcpt;
    int dsn_notify = 0;
    bool seen_time = false, seen_sender = false, seen_size = false, seen_ctime = false;
    bool seen_warn = false, seen_verp = false, seen_log = false;
    bool failed = false;
    const bool first_pass = (message->rflags & SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT) == 0;
    if (!first_pass) {
        // Records of these types are skipped in later passes, so they must count as seen or the
        // checks at the end would reject every refill.
        seen_time = seen_sender = seen_size = true;
    }

    for (;;) {
        // The offset is taken before the record is read, because it identifies the record for
        // later in-place edits.
        off_t curr_offset = tell_or_die(fp);
        // Steps over the message content, which is never needed here. With content at 400 and size
        // 1100, reading resumes at 1500.
        if (message->data_offset > 0 && curr_offset == message->data_offset) {
            curr_offset = message->data_offset + message->data_size;
            seek_or_die(fp, curr_offset);
        }
        int type = rec_get_raw(fp, buf.get(), limit, REC_FLAG_NONE);
        // REC_FLAG_NONE makes pointer records show up here instead of being followed inside the
        // call. After the jump the loop takes a new offset, so later records are known by where
        // they really are.
        if (type == REC_TYPE_PTR) {
            if (rec_goto(fp, vstring_str(buf.get())) < 0) {
                failed = true;
                break;
            }
            continue;
        }
        // Covers both end of file and a read error: a good file always finishes with an explicit
        // end record.
        if (type <= 0) {
            msg_warn("%s: message rejected: missing end record", id);
            failed = true;
            break;
        }
        char *start = vstring_str(buf.get());
        if (msg_verbose > 1)
            msg_info("record %c %s", type, start);
        if (type == REC_TYPE_END) {
            message->rflags |= SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT;
            break;
        }
        // Set only for attributes that have no record type of their own. The others are turned
        // into that type, with start at the value, and handled like the plain record. The strings
        // point into buf and last until the next read.
        const char *name = nullptr;
        if (type == REC_TYPE_ATTR) {
            char *aname, *avalue;
            if (const char *error = split_nameval(start, &aname, &avalue)) {
                msg_warn("%s: ignoring bad attribute: %s: %.200s", id, error, start);
                failed = true;
                break;
            }
            if (int mapped = rec_attr_map(aname)) {
                type = mapped;
                start = avalue;
            } else {
                name = aname;
                start = avalue;
            }
        }
        // Once the batch is full, recipient records are passed over without touching the count or
        // the pending details. The next pass starts behind the last recipient taken and meets them
        // again.
        bool batch_full = message->rcpt_list.len >= budget;

        // Recipient records, in every pass.
        if (type == REC_TYPE_ORCP) {
            if (orig_rcpt) {
                msg_warn("%s: ignoring out-of-order original recipient <%.200s>", id,
                         vstring_str(orig_rcpt.get()));
                orig_rcpt.reset();
            }
            if (!batch_full)
                orig_rcpt.reset(vstring_strcpy(vstring_alloc(100), start));
            continue;
        }
        if (type == REC_TYPE_DSN_ORCPT) {
            if (dsn_orcpt) {
                msg_warn("%s: ignoring out-of-order DSN original recipient address <%.200s>", id,
                         vstring_str(dsn_orcpt.get()));
                dsn_orcpt.reset();
            }
            if (!batch_full)
                dsn_orcpt.reset(vstring_strcpy(vstring_alloc(100), start));
            continue;
        }
        if (type == REC_TYPE_DSN_NOTIFY) {
            if (dsn_notify) {
                msg_warn("%s: ignoring out-of-order DSN notify flags <%d>", id, dsn_notify);
                dsn_notify = 0;
            }
            if (!batch_full) {
                dsn_notify = schedd_notify_value(start);
                if (dsn_notify == 0)
                    msg_warn("%s: ignoring malformed DSN notify flags <%.200s>", id, start);
            }
            continue;
        }
        if (type == REC_TYPE_DONE || type == REC_TYPE_DRCP) {
            // A finished recipient also uses up the details before it, which would otherwise
            // attach to the next one.
            if (!batch_full) {
                message->rcpt_unread--;
                dsn_orcpt.reset();
                orig_rcpt.reset();
                dsn_notify = 0;
            }
            continue;
        }
        if (type == REC_TYPE_RCPT) {
            // The size record always leads a queue file; a recipient at
            // offset 0 could never be marked done.
            if (curr_offset <= 0) {
                msg_warn("%s: message rejected: recipient record at offset 0", id);
                failed = true;
                break;
            }
            if (!batch_full) {
                message->rcpt_unread--;
                recipient_list_add(&message->rcpt_list, curr_offset,
                                   dsn_orcpt ? vstring_str(dsn_orcpt.get()) : "", dsn_notify,
                                   orig_rcpt ? vstring_str(orig_rcpt.get()) : "", start);
                dsn_orcpt.reset();
                orig_rcpt.reset();
                dsn_notify = 0;
                if (message->rcpt_list.len >= budget) {
                    // This is where the next recipient record, or the details before it, can
                    // start, so the next pass resumes here. The tests that follow decide whether
                    // this pass must still look for other kinds of records.
                    message->rcpt_offset = static_cast<long>(tell_or_die(fp));
                    if (message->rflags & SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT)
                        break;
                    // Other records may sit between the recipients, so the rest has to be read one
                    // by one up to the end record.
                    if (message->rflags & SCHEDD_READ_FLAG_MIXED_RCPT_OTHER)
                        continue;
                    // A recipient that lies behind the content implies that the other records have
                    // gone by, so the pass can stop without reaching the end record.
                    if (message->data_offset > 0 && curr_offset > message->data_offset) {
                        message->rflags |= SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT;
                        break;
                    }
                    // The recipients stand before the content, so the remaining ones and the
                    // content are skipped in one jump, to reach the other records behind it.
                    seek_or_die(fp, message->data_offset + message->data_size);
                }
            }
            continue;
        }

        // Only recipients matter once everything else has been stored. Processing the rest again
        // would repeat log lines and warnings.
        if (message->rflags & SCHEDD_READ_FLAG_SEEN_ALL_NON_RCPT)
            continue;

        if (type == REC_TYPE_SIZE) {
            if (message->data_offset != 0)
                continue;
            long f[5] = {0, 0, 0, 0, 0};
            int count = parse_size_record(start, f);
            // The size is compared with file_size - f[1], not added to the offset, so nothing can
            // overflow; the test before it keeps that difference from going negative. In a 2000
            // byte file, size 1100 at offset 400 passes (1100 <= 1600) and size 1700 fails.
            if (count >= 3) {
                // A content that does not lie inside the file would make the
                // skip over it seek anywhere.
                if (f[0] < 1 || f[1] < 1 || f[1] > file_size || f[0] > file_size - f[1]) {
                    msg_warn("%s: invalid size record: %.100s", id, start);
                    failed = true;
                    break;
                }
                if (count > 3 && (f[3] < 0 || f[3] > 31)) {
                    msg_warn("%s: invalid flags in size record: %.100s", id, start);
                    failed = true;
                    break;
                }
                message->data_size = f[0];
                message->data_offset = f[1];
                message->rcpt_unread = static_cast<int>(f[2]);
                if (count > 3)
                    message->rflags = static_cast<int>(f[3]);
                message->cont_length = count > 4 ? f[4] : 0;
            } else if (count == 1) {
                message->data_size = f[0];
                if (schedd_message_oldstyle_scan(message, limit) < 0) {
                    failed = true;
                    break;
                }
            } else if (count < 0) {
                msg_warn("%s: invalid size record: %.100s", id, start);
                failed = true;
                break;
            } else {
                msg_warn("%s: message rejected: weird size record", id);
                failed = true;
                break;
            }
            // With no content length given, or 0, the data size stands in for it.
            if (message->cont_length == 0)
                message->cont_length = message->data_size;
            seen_size = true;
            continue;
        }
        if (type == REC_TYPE_TIME) {
            if (!seen_time) {
                char *end;
                errno = 0;
                message->arrival_time.tv_sec = strtol(start, &end, 10);
                // The microseconds follow after one separator: "1700000000 250000" gives tv_sec
                // 1700000000 and tv_usec 250000. Without a second number tv_usec stays 0.
                if (*end)
                    message->arrival_time.tv_usec = strtol(end + 1, nullptr, 10);
                seen_time = true;
            }
            continue;
        }
        if (type == REC_TYPE_CTIME) {
            if (!seen_ctime) {
                message->create_time = strtol(start, nullptr, 10);
                seen_ctime = true;
            }
            continue;
        }
        if (type == REC_TYPE_FROM) {
            if (!seen_sender) {
                message->sender = mystrdup(start);
                seen_sender = true;
                // The logged length and recipient count come from the size record, which therefore
                // has to be read before the sender.
                opened(id, message->sender, message->cont_length, message->rcpt_unread, "queue %s",
                       message->queue_name);
            }
            continue;
        }
        if (type == REC_TYPE_WARN) {
            if (!seen_warn) {
                // schedd_message_update_warn writes over the record at this place.
                message->warn_offset = static_cast<long>(curr_offset);
                message->warn_time = strtol(start, nullptr, 10);
                seen_warn = true;
            }
            continue;
        }
        if (type == REC_TYPE_VERP) {
            if (!seen_verp) {
                // Set before the checks, so a refused request is not followed by a second try. The
                // sender record must come first, because the request is ignored while the sender
                // is unset or empty.
                seen_verp = true;
                if (message->sender == nullptr || *message->sender == 0) {
                    msg_warn("%s: ignoring VERP request for null sender", id);
                } else if (verp_delims_verify(start) != nullptr) {
                    msg_warn("%s: ignoring bad VERP request: \"%.100s\"", id, start);
                } else {
                    if (msg_verbose)
                        msg_info("%s: enabling VERP for sender \"%.100s\"", id, message->sender);
                    message->single_rcpt = 1;
                    message->verp_delims = mystrdup(start);
                }
            }
            continue;
        }
        if (type == REC_TYPE_FILT && name == nullptr) {
            replace(&message->filter_xport, start);
            continue;
        }
        if (type == REC_TYPE_INSP) {
            replace(&message->inspect_xport, start);
            continue;
        }
        if (type == REC_TYPE_RDR) {
            replace(&message->redirect_addr, start);
            continue;
        }
        if (type == REC_TYPE_DSN_RET) {
            // A malformed value leaves dsn_ret at 0, so a later valid record can still set it; the
            // first valid one stays.
            if (message->dsn_ret == 0) {
                if (alldig(start) && SCHEDD_DSN_RET_OK(atoi(start)))
                    message->dsn_ret = atoi(start);
                else
                    msg_warn("%s: ignoring malformed DSN RET flags in queue file record:%.100s", id,
                             start);
            }
            continue;
        }
        if (type == REC_TYPE_DSN_ENVID) {
            if (message->dsn_envid == nullptr)
                message->dsn_envid = mystrdup(start);
            continue;
        }
        if (type == REC_TYPE_ATTR && name != nullptr)
            schedd_message_attr(message, name, start, static_cast<long>(curr_offset), &seen_log);
    }

    if (dsn_orcpt)
        msg_warn("%s: ignoring out-of-order DSN original recipient <%.200s>", id,
                 vstring_str(dsn_orcpt.get()));
    if (orig_rcpt)
        msg_warn("%s: ignoring out-of-order original recipient <%.200s>", id,
                 vstring_str(orig_rcpt.get()));
    message->refill_time = time(nullptr);
    // From here on these strings are never null, so their users need no test. On a refill they are
    // already set and stay as they are. The transport, redirect and VERP fields are not filled in:
    // null there means that none was given.
    message->encoding = save_or_empty(message->encoding);
    message->sender = save_or_empty(message->sender);
    message->dsn_envid = save_or_empty(message->dsn_envid);
    message->client_name = save_or_empty(message->client_name);
    message->client_addr = save_or_empty(message->client_addr);
    message->client_port = save_or_empty(message->client_port);
    message->client_proto = save_or_empty(message->client_proto);
    message->client_helo = save_or_empty(message->client_helo);
    message->sasl_method = save_or_empty(message->sasl_method);
    message->sasl_username = save_or_empty(message->sasl_username);
    message->sasl_sender = save_or_empty(message->sasl_sender);
    message->log_ident = save_or_empty(message->log_ident);
    if (message->rewrite_context == nullptr)
        message->rewrite_context = mystrdup("local");
    if (message->create_time == 0)
        message->create_time = message->arrival_time.tv_sec;
    // Each recipient taken or found done lowered the count by one, so it must be exactly 0 when
    // the file has been read to the end, and must not be negative while more remain. A mismatch is
    // logged and reset, not treated as a damaged file.
    if (message->rcpt_unread < 0 || (message->rcpt_offset == 0 && message->rcpt_unread != 0)) {
        msg_warn("%s: rcpt count mismatch (%d)", id, message->rcpt_unread);
        message->rcpt_unread = 0;
    }

    if (!failed) {
        if (!seen_time) {
            msg_warn("%s: message rejected: missing arrival time record", id);
            failed = true;
        } else if (!seen_sender) {
            msg_warn("%s: message rejected: missing sender record", id);
            failed = true;
        } else if (!seen_size) {
            msg_warn("%s: message rejected: missing size record", id);
            failed = true;
        }
    }
    if (failed) {
        message->rcpt_offset = save_offset;
        message->rcpt_unread = save_unread;
        // Drops a partly filled batch. The fresh list keeps the message fit for another read,
        // which panics on leftover recipients, and for schedd_message_free.
        recipient_list_free(&message->rcpt_list);
        recipient_list_init(&message->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
        return -1;
    }
    return 0;
}

namespace {

// A null fp is what schedd_message_free and schedd_message_realloc insist on. Closing the
// descriptor also gives up the POSIX lock that schedd_message_alloc took, so it has to come after
// the work the lock covers.
void schedd_message_close(SCHEDD_MESSAGE *message) {
    if (vstream_fclose(message->fp) != 0)
        msg_warn("close %s: %m", message->queue_id);
    message->fp = nullptr;
}

// The steps after a successful read: sort, resolve, sort, assign.
void schedd_message_process(SCHEDD_MESSAGE *message) {
    schedd_message_sort(message);
    schedd_message_resolve(message);
    schedd_message_sort(message);
    schedd_message_log_sorted(message);
    schedd_message_assign(message);
    // Every recipient is in memory: the slots the jobs hold beyond that
    // go back to the transports.
    if (message->rcpt_offset == 0)
        for (SCHEDD_JOB *job = message->job_list.next; job; job = job->message_peers.next)
            schedd_job_move_limits(job);
}

} // namespace

// Returns the loaded message, null if the file is gone or fails the read, SCHEDD_MESSAGE_RETRY if
// it could not be opened for another reason, or SCHEDD_MESSAGE_LOCKED if it is in use. In the last
// three cases the half-built object has already been freed.
SCHEDD_MESSAGE *schedd_message_alloc(const char *queue_name, const char *queue_id, int qflags,
                                     mode_t mode) {
    const char *myname = "schedd_message_alloc";
    if (msg_verbose)
        msg_info("%s: %s %s", myname, queue_name, queue_id);

    SCHEDD_MESSAGE *message = schedd_message_create(queue_name, queue_id, qflags);
    if ((message->fp = mail_queue_open(queue_name, queue_id, O_RDWR, 0)) == nullptr) {
        // Saved at once, because the logging and freeing below may change errno before the result
        // is chosen.
        int err = errno;
        // Out of descriptors or memory stops everything anyway; any other
        // failure belongs to this one file and passes or needs a look.
        if (err == EMFILE || err == ENFILE || err == ENOMEM)
            msg_fatal("open %s %s: %m", queue_name, queue_id);
        msg_warn("open %s %s: %m", queue_name, queue_id);
        schedd_message_free(message);
        return err == ENOENT ? nullptr : SCHEDD_MESSAGE_RETRY;
    }
    // The lock is requested without waiting, so one busy file cannot hold up the whole manager.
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
    // The mode changes only after a good read, so a rejected file keeps the one it had. A mode of
    // 0 means leave it alone.
    if (mode != 0 && fchmod(vstream_fileno(message->fp), mode) < 0)
        msg_fatal("fchmod %s: %m", VSTREAM_PATH(message->fp));
    vstring_ptr path(vstring_alloc(100));
    // Not every message has a file in this queue, so ENOENT is normal.
    if (unlink(mail_queue_path(path.get(), MAIL_QUEUE_DEFER, queue_id)) < 0 && errno != ENOENT)
        msg_fatal("%s: %s: remove %s %s: %m", queue_id, myname, MAIL_QUEUE_DEFER, queue_id);
    schedd_message_process(message);
    schedd_message_close(message);
    return message;
}

// Loads the next batch into a message that still has recipients on disk. On null the message stays
// with the caller, unfreed and with its old rcpt_offset, so the call can be repeated.
SCHEDD_MESSAGE *schedd_message_realloc(SCHEDD_MESSAGE *message) {
    const char *myname = "schedd_message_realloc";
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
    if (message->refcount != 0)
        msg_panic("schedd_message_free: reference len: %d", message->refcount);
    if (message->fp)
        msg_panic("schedd_message_free: queue file is open");
    // Always takes the first job, so the loop ends only because schedd_job_free removes the job
    // from this list.
    while (SCHEDD_JOB *job = message->job_list.next)
        schedd_job_free(job);
    // Every string the message owns must be listed here or it leaks, so a new string field needs
    // an entry. Null ones are skipped: a message may be freed before any read has filled them in.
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
    // The flush hands the buffered bytes to the system and fsync then puts them on disk, so the
    // order matters. After both succeed the edit is durable, and the result of the close no longer
    // counts.
    if (vstream_fflush(fp) != 0 || fsync(vstream_fileno(fp)) < 0)
        msg_fatal("update queue file %s: %m", message->queue_id);
    (void)vstream_fclose(fp);
}

} // namespace

// Writes zero over the warning time, so a later read of the file gets warn_time 0. The text is
// padded to 15 characters to fill exactly the space of the existing record; another length would
// garble the records behind it.
void schedd_message_update_warn(SCHEDD_MESSAGE *message) {
    VSTREAM *fp = schedd_message_open_update(message);
    if (vstream_fseek(fp, message->warn_offset, SEEK_SET) < 0 ||
        rec_fprintf(fp, REC_TYPE_WARN, "%15ld", 0L) < 0)
        msg_fatal("update queue file %s: %m", message->queue_id);
    schedd_message_close_update(message, fp);
}

// Overwrites just the type byte at offset, leaving length and text alone, so the records behind it
// stay where they are. Offset 0 stands for "no record", as in tflags_offset, and must not be
// passed.
void schedd_message_kill_record(SCHEDD_MESSAGE *message, long offset) {
    if (offset <= 0)
        msg_panic("schedd_message_kill_record: bad offset 0x%lx", offset);
    VSTREAM *fp = schedd_message_open_update(message);
    if (rec_put_type(fp, REC_TYPE_KILL, offset) < 0)
        msg_fatal("update queue file %s: %m", message->queue_id);
    schedd_message_close_update(message, fp);
}
