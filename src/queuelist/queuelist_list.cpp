// queuelist_list.cpp - the queue listing. The text is read by people and
// copied unchanged by the listing command, so its columns stay fixed.
#include "queuelist_list.h"

#include "mail_open_ok.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "mail_scan_dir.h"
#include "msg.h"
#include "mymalloc.h"
#include "quote_822_local.h"
#include "rec_type.h"
#include "record.h"
#include "scan_dir.h"
#include "scoped.h"
#include "stringops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

// Walks the queue directories one after another and writes a text entry for each file that passes
// mail_open_ok. Control runs from queuelist_service through list_queue and list_file to
// queuelist_report, and a failed flush travels back up the same way as false and ends the listing.
// One listing_totals goes down the chain: it decides between header and blank line and supplies
// the closing line. queuelist_report works in record order, so the message line shows only what
// was read before the sender record. var_empty_addr starts out null and has to be set before a
// null address is printed.
int var_dup_filter_limit = 1000;
char *var_empty_addr;

void (*queuelist_checked_hook)(const char *queue_name, const char *queue_id);

namespace {

// Queues in listing order.
constexpr const char *listed_queues[] = {
    MAIL_QUEUE_MAILDROP, MAIL_QUEUE_ACTIVE, MAIL_QUEUE_INCOMING,
    MAIL_QUEUE_DEFERRED, MAIL_QUEUE_HOLD,
};

// A reason is padded on the left to this width, then shown in
// parentheses.
constexpr int REASON_COLUMN = 76;

// The first characters of an asctime text: weekday, month, day and time.
constexpr int SHORT_TIME_WIDTH = 20;
// In "Tue Nov 14 22:13:20 2023" the seconds end at character 19; the short layout also takes the
// blank that follows.
constexpr int LONG_TIME_WIDTH = 19;

// The two column layouts differ only in widths; each text is written
// out so that the compiler checks every format.
int time_width(void) {
    return var_long_queue_ids ? LONG_TIME_WIDTH : SHORT_TIME_WIDTH;
}

void write_header(VSTREAM *client) {
    if (var_long_queue_ids) {
        vstream_fprintf(client, "%-17s %8s %-19s %s\n", "----Queue ID-----", "--Size--",
                        "---Arrival Time----", "--Sender/Recipient------");
    } else {
        vstream_fprintf(client, "%-10s %8s %-20s %s\n", "-Queue ID-", "--Size--",
                        "----Arrival Time----", "-Sender/Recipient-------");
    }
}

// In the short layout the mark takes an eleventh column and the size gives one up: 11 + 1 + 7 is
// as wide as the header's 10 + 1 + 8, so the time column still lines up.
void write_message(VSTREAM *client, const char *id_and_mark, long size, const char *when,
                   const char *sender) {
    if (var_long_queue_ids) {
        // The precision cuts off the year and the newline that ends an asctime text; without it
        // the entry would break in two here.
        vstream_fprintf(client, "%-17s %8ld %19.19s %s\n", id_and_mark, size, when, sender);
    } else {
        vstream_fprintf(client, "%-11s %7ld %20.20s %s\n", id_and_mark, size, when, sender);
    }
}

// The blank columns carry the address to the column of the sender: 10 + 1 + 8 + 1 + 20 + 1 = 41
// blanks in the short layout, 47 in the long one.
void write_recipient(VSTREAM *client, const char *printed) {
    if (var_long_queue_ids) {
        vstream_fprintf(client, "%-17s %8s %-19s %s\n", "", "", "", printed);
    } else {
        vstream_fprintf(client, "%-10s %8s %-20s %s\n", "", "", "", printed);
    }
}

// The file could not be opened, so no sender or recipient is known; the owner from the earlier
// check stands in for them.
void write_unreadable_maildrop(VSTREAM *client, const char *queue_id, long size, const char *when,
                               unsigned uid) {
    if (var_long_queue_ids) {
        vstream_fprintf(client, "%-16s%c %8ld %19.19s (maildrop queue, sender UID %u)\n", queue_id,
                        ' ', size, when, uid);
    } else {
        vstream_fprintf(client, "%-10s%c %7ld %20.20s (maildrop queue, sender UID %u)\n", queue_id,
                        ' ', size, when, uid);
    }
}

// The address as a header shows it, unprintable bytes as "?".
const char *printed_address(VSTRING *buf, const char *address) {
    if (*address == 0) {
        vstring_strcpy(buf, var_empty_addr);
    } else {
        // Quoting comes before the replacement of unprintable bytes, so it judges the real
        // address. Bytes above 127 alone do not cause quotes, but each one is later shown as "?".
        quote_822_local_flags(buf, address, QUOTE_OPT_8BIT);
    }
    // The result points into buf and holds until the next call with the same buffer.
    return printable(vstring_str(buf), '?');
}

// The asctime text of when in local time; the caller shows its first
// characters only.
std::string arrival_text(time_t when) {
    struct tm tm;
    char text[64];

    // The substitute is as wide as the time column, so a time that cannot be converted does not
    // shift the sender.
    if (localtime_r(&when, &tm) == nullptr || asctime_r(&tm, text) == nullptr)
        return std::string(time_width(), '?');
    return text;
}

char status_mark(const char *queue_name) {
    if (strcmp(queue_name, MAIL_QUEUE_ACTIVE) == 0)
        return '*';
    if (strcmp(queue_name, MAIL_QUEUE_HOLD) == 0)
        return '!';
    return ' ';
}

// Changes reason in place. "busy" gets 72 blanks and so ends in the same column as other short
// reasons; a text of 76 characters or more gets none and is written in full.
void write_reason(VSTREAM *client, char *reason) {
    printable(reason, '?');
    int len = (int)strlen(reason);
    int padding = len < REASON_COLUMN ? REASON_COLUMN - len : 0;
    vstream_fprintf(client, "%*s(%s)\n", padding, "", reason);
}

// The message size of a size record in OUT: *size; false when the record
// is malformed.
bool size_record_value(const char *data, long *size) {
    // Only the leading number counts: "20 100 1 0" gives 20. Zero and negative numbers are
    // accepted here, and queuelist_report then falls back to the file size.
    return sscanf(data, "%ld", size) == 1;
}

// The defer log of the message, when it has one.
void list_deferred(VSTREAM *client, const char *queue_id, BH_TABLE *dups) {
    BOUNCE_LOG *bp = bounce_log_open(MAIL_QUEUE_DEFER, queue_id, O_RDONLY, 0);
    if (bp == nullptr)
        return;
    RCPT_BUF *rcpt = rcpb_create();
    DSN_BUF *dsn = dsb_create();
    // The addresses written here also land in dups, which is how the caller knows not to list them
    // again.
    queuelist_reasons(client, bp, rcpt, dsn, dups);
    dsb_free(dsn);
    rcpb_free(rcpt);
    (void)bounce_log_close(bp);
}

// Counts of one listing.
struct listing_totals {
    unsigned long size_bytes = 0;
    int files = 0;
};

void write_separator(VSTREAM *client, const listing_totals &totals) {
    if (totals.files == 0) {
        write_header(client);
    } else {
        vstream_fputs("\n", client);
    }
}

// One file that passed the check; false when the client is gone.
bool list_file(VSTREAM *client, const char *queue_name, const char *queue_id, const char *path,
               const struct stat &st, listing_totals &totals) {
    // The separator goes out before the open is tried, so a file that vanishes in between still
    // leaves a blank line or the header behind.
    write_separator(client, totals);
    if (queuelist_checked_hook)
        queuelist_checked_hook(queue_name, queue_id);
    // Counted even when it vanishes now: its separator is out already.
    totals.files++;
    if (VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0)) {
        queuelist_report(client, queue_name, queue_id, fp, st.st_size, st.st_mtime);
        // The total adds up file sizes, while an entry may show the smaller content size of its
        // size record; the closing line need not equal the sum of the entries.
        totals.size_bytes += st.st_size;
        if (vstream_fclose(fp) != 0)
            msg_warn("close file %s %s: %m", queue_name, queue_id);
    } else if (strcmp(queue_name, MAIL_QUEUE_MAILDROP) == 0) {
        write_unreadable_maildrop(client, queue_id, (long)st.st_size,
                                  arrival_text(st.st_mtime).c_str(), (unsigned)st.st_uid);
        totals.size_bytes += st.st_size;
    } else if (errno != ENOENT) {
        // Files are moved and removed while the listing runs, so ENOENT is passed over; other
        // errors end the process.
        msg_fatal("open %s %s: %m", queue_name, queue_id);
    }
    // Flushing per file is what reveals a departed client before the next file is read.
    return vstream_fflush(client) == 0;
}

// Lists one queue; false when the client is gone.
bool list_queue(VSTREAM *client, const char *queue_name, listing_totals &totals) {
    SCAN_DIR *scan = scan_dir_open(queue_name);
    std::string previous;
    bool client_ok = true;

    while (client_ok) {
        const char *queue_id = mail_scan_dir_next(scan);
        if (queue_id == nullptr)
            break;
        // The same ID twice in a row is taken for a directory scan that no longer advances. Only
        // this queue is cut short: client_ok stays true and the next queue is still listed.
        if (queue_id == previous) {
            msg_warn("readdir loop on queue %s id %s", queue_name, queue_id);
            break;
        }
        previous = queue_id;
        struct stat st;
        const char *path;
        if (mail_open_ok(queue_name, queue_id, &st, &path) == MAIL_OPEN_YES) {
            // The path lives in a buffer of the check's own.
            std::string file_path(path);
            client_ok = list_file(client, queue_name, queue_id, file_path.c_str(), st, totals);
        }
    }
    scan_dir_close(scan);
    return client_ok;
}

} // namespace

void queuelist_reasons(VSTREAM *client, BOUNCE_LOG *bp, RCPT_BUF *rcpt, DSN_BUF *dsn,
                       BH_TABLE *dups) {
    vstring_ptr printed(vstring_alloc(100));
    std::string previous_reason;
    // Without this flag an empty first reason would equal the empty previous_reason and get no
    // line.
    bool first = true;

    while (bounce_log_read(bp, rcpt, dsn) != nullptr) {
        // The printed form is what goes into dups, because queuelist_report looks up the printed
        // form too. The result of the insertion is ignored, so a recipient logged twice is written
        // twice.
        const char *address = printed_address(printed.get(), vstring_str(rcpt->address));
        (void)been_here_fixed(dups, address);
        char *reason = vstring_str(dsn->reason);
        if (first || previous_reason != reason) {
            // Copied before write_reason replaces unprintable bytes in place; a later copy would
            // differ from the same raw reason in the next entry and the line would be repeated.
            previous_reason = reason;
            write_reason(client, reason);
            first = false;
        }
        write_recipient(client, address);
    }
}

void queuelist_report(VSTREAM *client, const char *queue_name, const char *queue_id, VSTREAM *qfile,
                      off_t size_bytes, time_t mtime) {
    vstring_ptr buf(vstring_alloc(100));
    vstring_ptr printed(vstring_alloc(100));
    // A fresh filter per message, so that a recipient of one message does not hide the same
    // address in the next.
    BH_TABLE *dups = been_here_init(var_dup_filter_limit, 0);
    long message_size = 0;
    bool size_seen = false;
    time_t arrival = 0;
    bool sender_seen = false;
    int type;

    while ((type = rec_get(qfile, buf.get(), 0)) > 0 && type != REC_TYPE_END) {
        const char *data = vstring_str(buf.get());
        switch (type) {
        case REC_TYPE_SIZE:
            if (size_seen)
                break;
            size_seen = true;
            if (!size_record_value(data, &message_size)) {
                msg_warn("%s: malformed size record: %.100s", queue_id, data);
                message_size = 0;
            }
            break;
        // With a known size the content is skipped in one seek. Without one, its records are read
        // singly and fall through to the default case.
        case REC_TYPE_MESG:
            // Recipients that follow the content are listed too.
            if (message_size > 0 && vstream_fseek(qfile, message_size, SEEK_CUR) < 0) {
                msg_warn("seek file %s %s: %m", queue_name, queue_id);
                type = REC_TYPE_ERROR;
            }
            break;
        case REC_TYPE_TIME:
            // The first nonzero time wins. atol stops at the blank, so "1700000000 0" gives
            // 1700000000.
            if (arrival == 0)
                arrival = atol(data);
            break;
        case REC_TYPE_FROM: {
            if (sender_seen)
                break;
            sender_seen = true;
            std::string id_and_mark = std::string(queue_id) + status_mark(queue_name);
            write_message(client, id_and_mark.c_str(),
                          message_size > 0 ? message_size : (long)size_bytes,
                          arrival_text(arrival > 0 ? arrival : mtime).c_str(),
                          printed_address(printed.get(), data));
            // Has to run before the recipient records are reached, since it fills dups for them.
            list_deferred(client, queue_id, dups);
            break;
        }
        case REC_TYPE_RCPT: {
            const char *address = printed_address(printed.get(), data);
            if (!been_here_check_fixed(dups, address))
                write_recipient(client, address);
            break;
        }
        default:
            break;
        }
        // A break inside the switch leaves only the switch, so the failed seek is carried here in
        // type.
        if (type == REC_TYPE_ERROR)
            break;
    }
    been_here_free(dups);
}

void queuelist_service(VSTREAM *client, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);

    listing_totals totals;
    for (const char *queue_name : listed_queues)
        if (!list_queue(client, queue_name, totals))
            return;
    if (totals.files > 0) {
        // The division rounds down, so 1023 bytes show as 0 Kbytes. A file that vanished is in the
        // count but not in the bytes.
        vstream_fprintf(client, "\n-- %lu Kbytes in %d Request%s.\n", totals.size_bytes / 1024,
                        totals.files, totals.files == 1 ? "" : "s");
    } else {
        vstream_fputs("Mail queue is empty\n", client);
    }
    (void)vstream_fflush(client);
}
