// batchind_packet.cpp - the QMQP packet after its outer length: the
// message, the sender and the recipients, copied into the cleanup stream
// as records.
#include "batchind.h"
#include "cleanup_user.h"
#include "mail_date.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "netstring.h"
#include "quote_822_local.h"
#include "quote_flags.h"
#include "rec_type.h"
#include "record.h"
#include "verp_sender.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A sender of this shape asks for VERP: "user+@domain-@[]" stands for the
// sender "user@domain" with the delimiters "+=".
constexpr std::string_view VERP_SUFFIX = "-@[]";

// The byte before the first "@" becomes the first VERP delimiter.
constexpr size_t VERP_MIN_BEFORE_AT = 2;

void note_write(BATCHIND_STATE *state, int status) {
    if (status < 0)
        state->err |= CLEANUP_STAT_WRITE;
}

// Where the delimiter of a VERP sender is, or npos for a plain sender.
size_t verp_delimiter_offset(std::string_view sender) {
    // For "user+@domain-@[]", 16 bytes long, the first "@" is at 5 and the suffix starts at 12, so
    // the result is 4, the offset of "+".
    if (sender.size() <= VERP_SUFFIX.size() || !sender.ends_with(VERP_SUFFIX))
        return std::string_view::npos;
    size_t at = sender.find('@');
    // Requires a user part before the delimiter and a domain after the "@". "user+@-@[]" has no
    // domain and so stays a plain sender.
    if (at < VERP_MIN_BEFORE_AT || at + 1 >= sender.size() - VERP_SUFFIX.size())
        return std::string_view::npos;
    return at - 1;
}

// From_ lines, written as headers, and their quoted forms ">From ".
bool is_mailbox_line(const char *start, ssize_t len) {
    std::string_view line(start, static_cast<size_t>(len));
    // A line made up only of ">" gives npos, which min turns into the line's length; remove_prefix
    // must not go past the end.
    line.remove_prefix(std::min(line.find_first_not_of('>'), line.size()));
    return line.starts_with("From ");
}

// Needs the recipient count and the queue id, so it runs after the recipients are read.
void write_received(BATCHIND_STATE *state) {
    VSTREAM *fp = state->cleanup;
    const char *date = mail_date(state->arrival_time.tv_sec);

    // A failed header write shows again when the message is closed.
    rec_fprintf(fp, REC_TYPE_NORM, "Received: from %s (%s [%s])", state->name, state->name,
                state->rfc_addr);
    // The recipient is named only when it is the sole one; with several, the header does not show
    // who else got the message. The address is quoted because its local part may hold characters
    // that are special in a header.
    if (state->rcpt_count == 1 && state->recipient) {
        VSTRING *quoted = vstring_alloc(100);
        rec_fprintf(fp, REC_TYPE_NORM, "\tby %s (%s) with %s id %s", var_myhostname, var_mail_name,
                    state->protocol, state->queue_id);
        quote_822_local_flags(quoted, state->recipient, QUOTE_OPT_8BIT);
        rec_fprintf(fp, REC_TYPE_NORM, "\tfor <%s>; %s", vstring_str(quoted), date);
        vstring_free(quoted);
    } else {
        rec_fprintf(fp, REC_TYPE_NORM, "\tby %s (%s) with %s", var_myhostname, var_mail_name,
                    state->protocol);
        rec_fprintf(fp, REC_TYPE_NORM, "\tid %s; %s", state->queue_id, date);
    }
}

} // namespace

void batchind_read_content(BATCHIND_STATE *state) {
    state->where = BATCHIND_WHERE_CONTENT;
    // The message is held in memory because the packet puts it before the sender, while the
    // cleanup stream takes the envelope first. It is later walked by length, not by a terminator.
    netstring_get(state->client, state->message, static_cast<ssize_t>(var_message_limit));
}

// Stores the sender, with a VERP request taken apart into address and delimiters. Invalid
// delimiters set an error and a reason but do not stop the reading.
void batchind_copy_sender(BATCHIND_STATE *state) {
    state->where = BATCHIND_WHERE_SENDER;
    netstring_get(state->client, state->buf, var_line_limit);
    VSTRING_TERMINATE(state->buf);

    std::string_view sender(vstring_str(state->buf), VSTRING_LEN(state->buf));
    size_t delim = verp_delimiter_offset(sender);
    // Two delimiters and a terminating null; an empty string marks a sender without VERP.
    char verp_delims[3] = {};

    if (delim != std::string_view::npos) {
        verp_delims[0] = sender[delim];
        verp_delims[1] = '=';
        if (verp_delims_verify(verp_delims) != nullptr) {
            state->err |= CLEANUP_STAT_CONT;
            vstring_sprintf(state->why_rejected,
                            "Invalid VERP delimiters: \"%s\". Need two characters from \"%s\"",
                            verp_delims, var_verp_filter);
        }
        // The part before the delimiter, then "@" and the domain.
        std::string stored(sender.substr(0, delim));
        // With the delimiter at 4 in "user+@domain-@[]", "user" is joined by the 16 - 4 - 4 - 1 =
        // 7 bytes from offset 5, "@domain". The result is built in a separate string because
        // sender still points into the buffer that is overwritten next.
        stored += sender.substr(delim + 1, sender.size() - VERP_SUFFIX.size() - delim - 1);
        vstring_memcpy(state->buf, stored.data(), static_cast<ssize_t>(stored.size()));
        VSTRING_TERMINATE(state->buf);
    }
    if (state->err == 0) {
        note_write(state, rec_put(state->cleanup, REC_TYPE_FROM, vstring_str(state->buf),
                                  VSTRING_LEN(state->buf)));
        if (verp_delims[0])
            note_write(state, rec_fputs(state->cleanup, REC_TYPE_VERP, verp_delims));
    }
    // Set even when an error kept the record from being written.
    state->sender = mystrdup(vstring_str(state->buf));
}

// Results go unchecked here; batchind_close_file finds a failed write through the stream's error
// flag. The logging attributes carry the address in its header form, client_address the plain one.
void batchind_write_attributes(BATCHIND_STATE *state) {
    const struct {
        const char *name;
        const char *value;
    } attrs[] = {
        {"log_client_name", state->name},       {"log_client_address", state->rfc_addr},
        {"log_client_port", state->port},       {"log_message_origin", state->namaddr},
        {"log_protocol_name", state->protocol}, {"client_name", state->name},
        {"client_address", state->addr},        {"client_port", state->port},
    };

    for (const auto &attr : attrs)
        rec_fprintf(state->cleanup, REC_TYPE_ATTR, "%s=%s", attr.name, attr.value);
    rec_fprintf(state->cleanup, REC_TYPE_ATTR, "%s=%u", "client_address_type",
                static_cast<unsigned>(state->addr_family));
    rec_fprintf(state->cleanup, REC_TYPE_ATTR, "%s=%s", "protocol_name", state->protocol);
}

// Each recipient is its own netstring, with no count sent ahead, so one byte is read to tell
// another recipient from the end of the list.
void batchind_copy_recipients(BATCHIND_STATE *state) {
    state->where = BATCHIND_WHERE_RECIPIENT;
    for (;;) {
        // The comma of the outer netstring ends the list.
        int ch = VSTREAM_GETC(state->client);
        if (ch == ',')
            break;
        // At end of input there is nothing to push back; the netstring read then meets the same
        // end and raises the exception.
        if (ch != VSTREAM_EOF)
            VSTREAM_UNGETC(state->client, ch);
        netstring_get(state->client, state->buf, var_line_limit);
        VSTRING_TERMINATE(state->buf);
        // After an error recipients are still read and counted, only not recorded, so that the
        // closing comma is reached.
        if (state->err == 0)
            note_write(state, rec_put(state->cleanup, REC_TYPE_RCPT, vstring_str(state->buf),
                                      VSTRING_LEN(state->buf)));
        if (++state->rcpt_count == 1)
            state->recipient = mystrdup(vstring_str(state->buf));
    }
}

// With a limit of 4, "abcd\nef" gives "abcd" as REC_TYPE_NORM, then "ef" as REC_TYPE_CONT, then 0.
// "abcdef\n" gives "abcd" as REC_TYPE_CONT and "ef" as REC_TYPE_NORM. An empty line returns
// REC_TYPE_NORM with len 0, so callers must test the type, not the length, for the end.
int batchind_next_line(const VSTRING *message, ssize_t *offset, const char **start, ssize_t *len) {
    ssize_t left = VSTRING_LEN(message) - *offset;

    if (left <= 0)
        return 0;
    *start = vstring_str(message) + *offset;
    // Looking one byte past the limit keeps a line of exactly the limit
    // and its newline in one record.
    ssize_t scan = std::min(left, static_cast<ssize_t>(var_line_limit) + 1);
    if (const void *nl = memchr(*start, '\n', static_cast<size_t>(scan))) {
        *len = static_cast<const char *>(nl) - *start;
        *offset += *len + 1;
        return REC_TYPE_NORM;
    }
    *len = std::min(left, static_cast<ssize_t>(var_line_limit));
    *offset += *len;
    return REC_TYPE_CONT;
}

// Writes the Received header, then any leading mailbox lines as X-Mailbox-Line headers, then the
// rest unchanged. On a failed write it stops at once, and batchind_close_file abandons the file.
void batchind_write_content(BATCHIND_STATE *state) {
    VSTREAM *fp = state->cleanup;
    ssize_t offset = 0;
    const char *start;
    ssize_t len;
    int type;

    rec_fputs(fp, REC_TYPE_MESG, "");
    write_received(state);

    VSTRING *header = vstring_alloc(100);
    // A From_ line is no valid header and would end the header block early. Only the lines at the
    // very top are converted; the first other piece stops the loop and stays in start, len and
    // type for the code below.
    while ((type = batchind_next_line(state->message, &offset, &start, &len)) != 0 &&
           is_mailbox_line(start, len)) {
        vstring_strcpy(header, "X-Mailbox-Line: ");
        vstring_memcat(header, start, len);
        if (rec_put(fp, type, vstring_str(header), VSTRING_LEN(header)) < 0) {
            state->err |= CLEANUP_STAT_WRITE;
            break;
        }
    }
    vstring_free(header);
    // Type 0 means that the message is empty or had nothing but mailbox lines.
    if (type == 0 || state->err)
        return;
    // A leading blank would make the first line continue the Received
    // header.
    if (len > 0 && (*start == ' ' || *start == '\t') && rec_put(fp, REC_TYPE_NORM, "", 0) < 0) {
        state->err |= CLEANUP_STAT_WRITE;
        return;
    }
    // The test comes last because the first piece has already been fetched above.
    do {
        if (rec_put(fp, type, start, len) < 0) {
            state->err |= CLEANUP_STAT_WRITE;
            return;
        }
    } while ((type = batchind_next_line(state->message, &offset, &start, &len)) != 0);
}
