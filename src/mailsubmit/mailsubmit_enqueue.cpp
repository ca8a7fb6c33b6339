// mailsubmit_enqueue.cpp - the deliver mode: the envelope of the command
// line and the message of standard input as a record stream into dropq.
#include "argv.h"
#include "cleanup_user.h"
#include "cmd_setup.h"
#include "fullname.h"
#include "header_opts.h"
#include "mail_params.h"
#include "mail_stream.h"
#include "mailsubmit.h"
#include "mime_state.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_streamlf.h"
#include "rec_type.h"
#include "record.h"
#include "sys_exits.h"
#include "tok822.h"
#include "user_acl.h"
#include "username.h"
#include "vstream.h"
#include "vstring.h"

#include <cstring>
#include <unistd.h>

namespace {

// The context of the header callbacks of -t.
struct MSUB_STATE {
    VSTREAM *dst;       // the record stream to dropq
    ARGV *recipients;   // from To, Cc, Bcc
    ARGV *resent_recip; // from Resent-To, Resent-Cc, Resent-Bcc
    int resent;         // a Resent- recipient header was seen
    const char *saved_sender;
    long uid;
    VSTRING *temp; // one address
};

// Who the messages of the enqueue step are about.
const char *log_sender = "";
long log_uid;

// Must follow the failed write directly, because %m prints errno, which another call could change.
[[noreturn]] void write_error(void) {
    msg_fatal_status(EX_TEMPFAIL, "%s(%ld): error writing queue file: %m", log_sender, log_uid);
}

// The put_ helpers end the process when a write fails, so their callers need no checks.
void put_record(VSTREAM *dst, int type, const char *data, ssize_t len) {
    if (rec_put(dst, type, data, len) < 0)
        write_error();
}

void put_text(VSTREAM *dst, int type, const char *text) {
    put_record(dst, type, text, (ssize_t)strlen(text));
}

void put_attr(VSTREAM *dst, const char *name, const char *value) {
    if (rec_fprintf(dst, REC_TYPE_ATTR, "%s=%s", name, value) < 0)
        write_error();
}

void put_int_attr(VSTREAM *dst, const char *name, int value) {
    if (rec_fprintf(dst, REC_TYPE_ATTR, "%s=%d", name, value) < 0)
        write_error();
}

// The addresses of an address list in internal form, appended to list.
void add_addresses(ARGV *list, const char *text, VSTRING *temp) {
    TOK822 *tree = tok822_parse_limit(text, var_token_limit);
    // "List <ops>, root" gives two entries, "ops" and "root"; the display name is left out.
    TOK822 **addrs = tok822_grep(tree, TOK822_T_ADDRESS);

    for (TOK822 **tpp = addrs; *tpp != nullptr; tpp++) {
        // temp is reset for each address, so the list has to hold copies.
        tok822_internalize(temp, (*tpp)->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
        argv_add(list, vstring_str(temp), (char *)nullptr);
    }
    myfree(addrs);
    tok822_free_tree(tree);
}

// The recipient records of one command-line argument: an argument that
// holds no address still gives one (empty) recipient.
void put_recipients(VSTREAM *dst, const char *arg, int dsn_notify, VSTRING *temp) {
    ARGV *addrs = argv_alloc(1);

    add_addresses(addrs, arg, temp);
    if (addrs->argc == 0)
        put_text(dst, REC_TYPE_RCPT, "");
    for (int n = 0; n < addrs->argc; n++) {
        // The flags go in front of each recipient they apply to, not once for the whole list.
        if (dsn_notify)
            put_int_attr(dst, "notify_flags", dsn_notify);
        put_text(dst, REC_TYPE_RCPT, addrs->argv[n]);
    }
    argv_free(addrs);
}

// -f: the first address of the list, in internal form.
char *parse_sender(const char *text, VSTRING *temp) {
    ARGV *addrs = argv_alloc(1);
    add_addresses(addrs, text, temp);
    // Extra addresses bring a warning, not a refusal, and the first one is used. No address at
    // all, as with an empty -f value, gives the empty sender.
    if (addrs->argc > 1)
        msg_warn("-f option specified malformed sender: %s", text);
    char *sender = mystrdup(addrs->argc > 0 ? addrs->argv[0] : "");
    argv_free(addrs);
    return sender;
}

// Writes a header line by line, over-long lines as pieces.
void output_header_lines(VSTREAM *dst, const char *text) {
    const ssize_t limit = var_line_limit;

    for (const char *line = text;;) {
        const char *end = strchr(line, '\n');
        ssize_t len = end ? end - line : (ssize_t)strlen(line);
        // With a limit of 10, a line of 25 characters becomes CONT records of 10 and 10 and a NORM
        // record of 5, which ends the line. A line of exactly 10 is one NORM record.
        for (; len > limit; line += limit, len -= limit)
            put_record(dst, REC_TYPE_CONT, line, limit);
        put_record(dst, REC_TYPE_NORM, line, len);
        if (end == nullptr)
            break;
        line = end + 1;
    }
}

// The MIME parser calls this for a header that may span several lines. Addresses are collected on
// the side; the header itself is written out in either case, so -t does not take it from the
// message.
void output_header(void *context, int header_class, const HEADER_OPTS *header_info, VSTRING *buf,
                   off_t) {
    MSUB_STATE *state = (MSUB_STATE *)context;
    // Both bits are required, so a header that has just one of them is not searched.
    constexpr int wanted = HDR_BIT_RECIPIENT | HDR_BIT_EXTRACT;

    if (header_class == MIME_HDR_PRIMARY && header_info != nullptr &&
        (header_info->flags & wanted) == wanted) {
        ARGV *list = nullptr;
        // Once a Resent- recipient header is seen, later plain ones are no longer collected, and
        // enqueue passes over those gathered before. "To: a" followed by "Resent-To: b" therefore
        // gives just b.
        if (header_info->flags & HDR_BIT_RESENT) {
            state->resent = 1;
            list = state->resent_recip;
        } else if (!state->resent) {
            list = state->recipients;
        }
        if (list != nullptr) {
            const char *colon = strchr(vstring_str(buf), ':');
            add_addresses(list, colon ? colon + 1 : "", state->temp);
        }
    }
    output_header_lines(state->dst, vstring_str(buf));
}

void output_text(void *context, int rec_type, const char *text, ssize_t len, off_t) {
    MSUB_STATE *state = (MSUB_STATE *)context;
    put_record(state->dst, rec_type, text, len);
}

[[noreturn]] void extract_error(int err) {
    msg_fatal_status(EX_DATAERR, "%s(%ld): unable to extract recipients: %s", log_sender, log_uid,
                     mime_state_error(err));
}

// A mailbox separator ("From ", after any number of ">").
bool is_from_line(const char *text) {
    // "From x" and ">>From x" match, "From: x" does not, because the blank is part of the
    // comparison.
    while (*text == '>')
        text++;
    return strncmp(text, "From ", 5) == 0;
}

// Standard input as text records: to dropq, or through the MIME parser
// with -t.
void copy_input(const MSUB_REQUEST *req, MSUB_STATE *state, MIME_STATE *mime) {
    VSTRING *buf = vstring_alloc(100);
    int crlf_mode = req->crlf_mode;
    bool skip_from = true;
    int prev_type = 0;
    int type;

    while ((type = rec_streamlf_get(VSTREAM_IN, buf, var_line_limit)) != REC_TYPE_EOF) {
        // The first complete line settles the mode for the rest of the input: a carriage return at
        // its end selects stripping, while an empty line or one without it selects keeping. This
        // comes before the separator test, so a skipped "From " line decides too.
        if (type == REC_TYPE_NORM && crlf_mode == MSUB_CRLF_UNDECIDED)
            crlf_mode = VSTRING_LEN(buf) > 0 && vstring_end(buf)[-1] == '\r' ? MSUB_CRLF_STRIP
                                                                             : MSUB_CRLF_KEEP;
        // Separators are dropped just at the top. The first other record turns the test off, so a
        // "From " line further down stays in the message.
        if (skip_from) {
            if (type == REC_TYPE_NORM && is_from_line(vstring_str(buf)))
                continue;
            skip_from = false;
        }
        // A carriage return at the end of a CONT piece lies in the middle of a line and stays. At
        // a real line end all of them go: two in a row after "a" leave "a".
        if (type == REC_TYPE_NORM && crlf_mode == MSUB_CRLF_STRIP) {
            while (VSTRING_LEN(buf) > 0 && vstring_end(buf)[-1] == '\r')
                vstring_truncate(buf, VSTRING_LEN(buf) - 1);
            VSTRING_TERMINATE(buf);
        }
        // This comes after the stripping, so a dot followed by a carriage return also ends the
        // input in that mode. The previous type is tested because the last piece of an over-long
        // line may be "." without being a line of its own.
        if ((req->flags & MSUB_FLAG_DOT_ENDS_INPUT) && type == REC_TYPE_NORM &&
            prev_type != REC_TYPE_CONT && strcmp(vstring_str(buf), ".") == 0)
            break;
        prev_type = type;
        if (mime != nullptr) {
            if (int err =
                    mime_state_update(mime, type, vstring_str(buf), (ssize_t)VSTRING_LEN(buf)))
                extract_error(err);
        } else {
            put_record(state->dst, type, vstring_str(buf), (ssize_t)VSTRING_LEN(buf));
        }
    }
    vstring_free(buf);
}

// The probe message of -bv: the arguments as typed in a folded To header.
void write_probe(const MSUB_REQUEST *req, VSTREAM *dst, const char *sender) {
    if (*sender)
        if (rec_fprintf(dst, REC_TYPE_NORM, "From: %s", sender) < 0)
            write_error();
    put_text(dst, REC_TYPE_NORM, "Subject: probe");
    // The CONT type keeps the line open, so the first argument completes it: a and b give "To:", a
    // tab and "a,", then a line with a tab and "b". Without arguments it would stay open, but
    // enqueue then stops with a usage error.
    put_text(dst, REC_TYPE_CONT, "To:");
    for (char **cpp = req->recipients; *cpp != nullptr; cpp++)
        if (rec_fprintf(dst, REC_TYPE_NORM, "\t%s%s", *cpp, cpp[1] ? "," : "") < 0)
            write_error();
}

[[noreturn]] void final_status(int status) {
    // status is a bit mask, so the order counts: with both bits set, CLEANUP_STAT_BAD decides and
    // the result is EX_SOFTWARE.
    int exit_status = (status & CLEANUP_STAT_BAD)     ? EX_SOFTWARE
                      : (status & CLEANUP_STAT_WRITE) ? EX_TEMPFAIL
                                                      : EX_UNAVAILABLE;
    msg_fatal_status(exit_status, "%s(%ld): %s", log_sender, log_uid, cleanup_strerror(status));
}

} // namespace

// Writes one record stream in a fixed order: envelope data and command-line recipients, the MESG
// record, the message, the XTRA record, the recipients found by -t, and END. Those from headers
// can come only after the message, as they are not known until it has been copied.
void enqueue(const MSUB_REQUEST *req) {
    uid_t uid = getuid();
    VSTRING *temp = vstring_alloc(100);

    log_uid = (long)uid;
    // The user is checked before dropq is started and before any input is read.
    if (const char *who = check_user_acl_byuid(var_submit_acl, uid))
        msg_fatal_status(EX_NOPERM, "User %s(%ld) is not allowed to submit mail", who, (long)uid);
    cmd_setup_file_limit();

    char *sender;
    if (req->sender != nullptr) {
        sender = parse_sender(req->sender, temp);
    } else {
        const char *login = username();
        if (login == nullptr)
            msg_fatal_status(EX_OSERR, "no login name found for user ID %lu", (unsigned long)uid);
        sender = mystrdup(login);
    }
    // The log messages borrow this string, so it must stay allocated until the process ends.
    log_sender = sender;

    VSTRING *cmd = vstring_alloc(100);
    vstring_sprintf(cmd, "%s/dropq -r", var_command_dir);
    for (int n = 0; n < msg_verbose; n++)
        vstring_strcat(cmd, " -v");
    MAIL_STREAM *handle = mail_stream_command(vstring_str(cmd));
    if (handle == nullptr)
        msg_fatal_status(EX_UNAVAILABLE, "%s(%ld): unable to execute %s: %m", sender, log_uid,
                         vstring_str(cmd));
    // The stream belongs to the handle, so it is not closed here; mail_stream_finish takes the
    // handle at the end.
    VSTREAM *dst = handle->stream;

    if (req->dsn_envid)
        put_attr(dst, "envelope_id", req->dsn_envid);
    put_attr(dst, "rewrite_context", req->rewrite_context);
    const char *full_name = req->full_name ? req->full_name : fullname();
    // An empty -F value suppresses the record. Just a missing -F falls back to the user's own full
    // name.
    if (full_name != nullptr && *full_name)
        put_text(dst, REC_TYPE_FULL, full_name);
    put_text(dst, REC_TYPE_FROM, sender);
    // VERP works the recipient into the sender address, so an empty sender leaves nothing to build
    // on.
    if (req->verp_delims && *sender == 0)
        msg_fatal_status(EX_USAGE, "%s(%ld): -V option requires non-null sender address", sender,
                         log_uid);
    if (req->encoding)
        put_attr(dst, "encoding", req->encoding);
    // The mask keeps local flags such as 0x1 and 0x2 out of the stream.
    if (req->flags & MSUB_TRACE_FLAGS)
        put_int_attr(dst, "trace_flags", req->flags & MSUB_TRACE_FLAGS);
    if (req->verp_delims)
        put_text(dst, REC_TYPE_VERP, req->verp_delims);
    int recipient_count = 0;
    // The count is of arguments, not addresses. With -t these recipients are written as well,
    // ahead of those from the headers.
    for (char **cpp = req->recipients; *cpp != nullptr; cpp++, recipient_count++)
        put_recipients(dst, *cpp, req->dsn_notify, temp);
    put_text(dst, REC_TYPE_MESG, "");

    MSUB_STATE state = {.dst = dst,
                        .recipients = argv_alloc(2),
                        .resent_recip = argv_alloc(2),
                        .resent = 0,
                        .saved_sender = sender,
                        .uid = log_uid,
                        .temp = temp};
    // A probe takes its text from the command line, so standard input is not read.
    if (req->flags & MSUB_FLAG_VERIFY) {
        if (req->flags & MSUB_FLAG_EXTRACT)
            msg_fatal_status(EX_USAGE, "%s(%ld): -t option cannot be used with -bv", sender,
                             log_uid);
        write_probe(req, dst, sender);
    } else {
        MIME_STATE *mime = nullptr;
        // Without -t the parser stays null and copy_input writes the text records itself.
        if (req->flags & MSUB_FLAG_EXTRACT)
            mime = mime_state_alloc(MIME_OPTION_NO_MIME | MIME_OPTION_REPORT_HEADER_LENGTH,
                                    output_header, nullptr, output_text, nullptr, nullptr, &state);
        copy_input(req, &state, mime);
        if (mime != nullptr) {
            // A last call with a type that is not text tells the parser that the input is over, so
            // an error found at the end is still reported before the recipients are used.
            if (int err = mime_state_update(mime, REC_TYPE_XTRA, "", 0))
                extract_error(err);
            mime_state_free(mime);
        }
    }
    put_text(dst, REC_TYPE_XTRA, "");
    if (req->flags & MSUB_FLAG_EXTRACT) {
        ARGV *list = state.resent ? state.resent_recip : state.recipients;
        // Recipients on the command line do not make up for an empty list here. A Resent-
        // recipient header without addresses also ends up here, even if To named some.
        if (list->argc == 0)
            msg_fatal_status(EX_USAGE, "%s(%ld): No recipient addresses found in message header",
                             sender, log_uid);
        for (int n = 0; n < list->argc; n++) {
            if (req->dsn_notify)
                put_int_attr(dst, "notify_flags", req->dsn_notify);
            put_text(dst, REC_TYPE_RCPT, list->argv[n]);
        }
    } else if (recipient_count == 0) {
        msg_fatal_status(EX_USAGE,
                         "Recipient addresses must be specified on the command line or via the "
                         "-t option");
    }
    put_text(dst, REC_TYPE_END, "");
    if (vstream_ferror(VSTREAM_IN))
        msg_fatal_status(EX_DATAERR, "%s(%ld): error reading input: %m", sender, log_uid);

    VSTRING *why = vstring_alloc(10);
    int status = mail_stream_finish(handle, why);
    if (status != CLEANUP_STAT_OK)
        final_status(status);
    // The notice waits until the status is known to be good, so it is not printed for a message
    // that was not queued.
    if (req->flags & MSUB_TRACE_FLAGS) {
        vstream_printf("Mail Delivery Status Report will be mailed to <%s>.\n", sender);
        vstream_fflush(VSTREAM_OUT);
    }
    vstring_free(why);
    vstring_free(cmd);
    argv_free(state.recipients);
    argv_free(state.resent_recip);
    vstring_free(temp);
}
