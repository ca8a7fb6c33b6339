// cleanup_message.cpp - the message content: fed to the MIME parser, which
// hands back complete headers and body records. Headers and body lines go
// through the administrator's checks; sender and recipient headers are
// rewritten; some headers are dropped, "Received:" headers counted, and
// missing headers added at the end of the primary header.
#include "argv.h"
#include "cleanup.h"
#include "ext_prop.h"
#include "header_opts.h"
#include "is_header.h"
#include "mail_date.h"
#include "mail_params.h"
#include "maps.h"
#include "mime_state.h"
#include "msg.h"
#include "mymalloc.h"
#include "nvtable.h"
#include "quote_822_local.h"
#include "record.h"
#include "scoped.h"
#include "stringops.h"
#include "tok822.h"
#include "vstream.h"
#include "vstring.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

// Filters edit headers through pointer records; a lower limit keeps
// their header copies small.
constexpr int MILTER_HEADER_LIMIT = 60000;

// A rewritten header's lines are joined while the line stays this short.
constexpr size_t FOLD_LINE_MAX = 69;

unsigned header_bit(int header_type) {
    // Each header type takes one bit of headers_seen, so a type number must be smaller than the
    // number of bits in an unsigned int.
    return 1U << header_type;
}

bool seen(const CLEANUP_STATE *state, int header_type) {
    return (state->headers_seen & header_bit(header_type)) != 0;
}

// The header's value: the text after its colon and leading blanks.
const char *header_value(const char *header) {
    const char *colon = strchr(header, ':');
    // Without a colon the value is the empty string at the header's end, so callers need no null
    // test.
    const char *value = colon ? colon + 1 : header + strlen(header);
    return value + strspn(value, " \t");
}

// The checks table of a header class, with the parameter that names it.
MAPS *header_checks_for(int header_class, const HEADER_OPTS *hdr_opts) {
    // The MIME test comes first: a MIME header inside the primary header goes to the MIME table
    // and not to the primary one. The result can be null when that table is not configured.
    if ((hdr_opts && (hdr_opts->flags & HDR_BIT_MIME)) || header_class == MIME_HDR_MULTIPART)
        return cleanup_mimehdr_checks;
    if (header_class == MIME_HDR_PRIMARY)
        return cleanup_header_checks;
    return cleanup_nesthdr_checks;
}

// Consecutive lines are joined with one blank while the joined line stays
// short; the others remain continuation lines.
void cleanup_fold_header(CLEANUP_STATE *state, VSTRING *header_buf) {
    // The result is built in a separate string, because the lines being read still point into
    // header_buf.
    std::string folded;
    size_t line_start = 0;
    const char *text = vstring_str(header_buf);

    for (const char *line = text; line != nullptr;) {
        const char *end = strchr(line, '\n');
        size_t len = end ? size_t(end - line) : strlen(line);
        if (line == text) {
            // The first line is taken whole, whatever its length; no line is split here, only
            // joined.
            folded.assign(line, len);
        } else if (folded.size() - line_start + 1 + len <= FOLD_LINE_MAX) {
            // The sum counts the current output line, one blank and the new text. After a
            // 40-character line, 28 more give 40 + 1 + 28 = 69 and are joined; 29 would give 70
            // and start a new line.
            folded.append(" ").append(line, len);
        } else {
            folded.append("\n");
            // The length is counted from here on, so each output line is measured by itself and
            // not together with the lines before it.
            line_start = folded.size();
            folded.append(line, len);
        }
        line = end ? end + 1 : nullptr;
    }
    vstring_strcpy(header_buf, folded.c_str());
    cleanup_out_header(state, header_buf);
}

// Rewrites and maps the addresses of a sender or recipient header; a
// header that changed is rebuilt with one address per line and folded.
void cleanup_rewrite_addresses(CLEANUP_STATE *state, const HEADER_OPTS *hdr_opts,
                               VSTRING *header_buf, MAPS *own_maps, int own_flags, int class_bit) {
    std::unique_ptr<TOK822, free_with<tok822_free_tree>> tree(
        tok822_parse_limit(header_value(vstring_str(header_buf)), var_token_limit));
    // This array only points at nodes inside the tree. Freeing it leaves the nodes alone, and it
    // is destroyed before the tree that owns them.
    std::unique_ptr<TOK822 *, free_with<myfree>> addrs(tok822_grep(tree.get(), TOK822_T_ADDRESS));
    const int propagate = cleanup_ext_prop_mask & EXT_PROP_CANONICAL;
    int changed = 0;

    for (TOK822 **tpp = addrs.get(); *tpp; ++tpp) {
        // The steps run in a fixed order, each on the result of the one before: context rewriting,
        // the sender or recipient map, the common map, then masquerading. A map therefore sees the
        // completed address, and masquerading sees the mapped one.
        changed |= cleanup_rewrite_tree(state->hdr_rewrite_context, *tpp);
        // Without this flag an address gets context rewriting only, with no mapping or
        // masquerading.
        if ((state->flags & CLEANUP_FLAG_MAP_OK) == 0)
            continue;
        if (own_maps && (own_flags & class_bit))
            changed |= cleanup_map11_tree(state, *tpp, own_maps, propagate);
        if (cleanup_comm_canon_maps && (cleanup_comm_canon_flags & class_bit))
            changed |= cleanup_map11_tree(state, *tpp, cleanup_comm_canon_maps, propagate);
        if (cleanup_masq_domains && (cleanup_masq_flags & class_bit))
            changed |= cleanup_masquerade_tree(state, *tpp, cleanup_masq_domains);
    }
    if (changed) {
        // This replaces the old header text with the name as spelled in the header table. The call
        // below leaves out TOK822_OUT_RESET, so the addresses are added after the name.
        vstring_sprintf(header_buf, "%s: ", hdr_opts->name);
        tok822_externalize(header_buf, tree.get(),
                           TOK822_OUT_NEWLINE | TOK822_OUT_TRIM | TOK822_OUT_TERMINATE);
    }
    // primary_header() hands address headers over before its own drop test, so the flag has to be
    // tested here as well.
    if (hdr_opts->flags & HDR_BIT_DROP)
        return;
    if (changed)
        cleanup_fold_header(state, header_buf);
    else
        cleanup_out_header(state, header_buf);
}

void cleanup_rewrite_sender(CLEANUP_STATE *state, const HEADER_OPTS *hdr_opts,
                            VSTRING *header_buf) {
    cleanup_rewrite_addresses(state, hdr_opts, header_buf, cleanup_send_canon_maps,
                              cleanup_send_canon_flags, CLEANUP_CANON_FLAG_HDR_FROM);
}

void cleanup_rewrite_recip(CLEANUP_STATE *state, const HEADER_OPTS *hdr_opts, VSTRING *header_buf) {
    cleanup_rewrite_addresses(state, hdr_opts, header_buf, cleanup_rcpt_canon_maps,
                              cleanup_rcpt_canon_flags, CLEANUP_CANON_FLAG_HDR_RCPT);
}

// Header checks of one header. Returns false when the header is dropped;
// a replacement takes the header's place in buf and *hdr_opts follows it.
bool check_header(CLEANUP_STATE *state, int header_class, const HEADER_OPTS **hdr_opts,
                  VSTRING *buf) {
    // A class without a table lets the header through unchecked.
    MAPS *maps = header_checks_for(header_class, *hdr_opts);
    if (maps == nullptr)
        return true;
    const char *answer = maps_find(maps, vstring_str(buf), 0);
    if (answer == nullptr) {
        if (maps->error) {
            msg_warn("%s: %s map lookup problem -- deferring delivery", state->queue_id,
                     maps->title);
            // A failed lookup is recorded as an error, but the header itself is passed on as if no
            // rule had matched.
            state->errs |= CLEANUP_STAT_WRITE;
        }
        return true;
    }
    // The copy stays unchanged while buf may be replaced. Its pointer also serves as a marker:
    // cleanup_act() returning that same pointer means that the header stands, so the comparison
    // below is by address and not by text.
    std::string header(vstring_str(buf));
    const char *result = cleanup_act(state, "header", header.c_str(), answer, maps->title);
    if (result == CLEANUP_ACT_DROP)
        return false;
    if (result != header.c_str()) {
        // The options are looked up again under the new text, so a replacement with another name
        // is handled as that header from here on. They may become null for a name that is not in
        // the table.
        vstring_strcpy(buf, result);
        *hdr_opts = header_opts_find(vstring_str(buf));
    }
    return true;
}

// "8bit" and "binary" content marks the message as 8-bit.
void note_encoding(CLEANUP_STATE *state, const char *header) {
    const char *value = header_value(header);
    // The word ends at a blank, ';' or '(', and its length must match too: "8bit (comment)" gives
    // length 4 and matches, "8bitmime" gives 8 and does not. Both words are stored as "8bit".
    size_t len = strcspn(value, " \t;(");

    for (const char *word : {"8bit", "binary"})
        if (len == strlen(word) && strncasecmp(value, word, len) == 0)
            nvtable_update(state->attr, "encoding", "8bit");
}

// The bookkeeping of a known primary header. Returns false when the
// header is not written here (rewritten, dropped, or output stopped).
bool primary_header(CLEANUP_STATE *state, const HEADER_OPTS *hdr_opts, VSTRING *buf) {
    // The bit is set before the tests below, so a header dropped for its type still counts as
    // present. A header dropped by the checks does not get this far, and its missing counterpart
    // may be added later.
    state->headers_seen |= header_bit(hdr_opts->type);
    if (hdr_opts->type == HDR_MESSAGE_ID)
        msg_info("%s: message-id=%s", state->queue_id, header_value(vstring_str(buf)));
    if (hdr_opts->type == HDR_RESENT_MESSAGE_ID)
        msg_info("%s: resent-message-id=%s", state->queue_id, header_value(vstring_str(buf)));
    // The counter moves only for "Received:" headers, as the type is tested first. With a limit of
    // 50 the 50th one sets the error; the error bit then keeps later ones from being logged again.
    if (hdr_opts->type == HDR_RECEIVED && ++state->hop_count >= var_hopcount_limit) {
        if ((state->errs & CLEANUP_STAT_HOPS) == 0)
            cleanup_act_log(state, "reject", "header", vstring_str(buf), "5.4.0 too many hops");
        state->errs |= CLEANUP_STAT_HOPS;
    }
    // Tested after the hop count, because the code above may just have set an error.
    if (!CLEANUP_OUT_OK(state))
        return false;
    // Set before the address headers leave through the returns below, since "Resent-From:" and the
    // like are such headers themselves. The prefix later selects which missing headers are added.
    if (hdr_opts->flags & HDR_BIT_RESENT)
        state->resent = "Resent-";
    // Without a rewrite context, sender and recipient headers skip both branches and are written
    // unchanged, unless the drop flag is set.
    if ((hdr_opts->flags & HDR_BIT_SENDER) && state->hdr_rewrite_context) {
        cleanup_rewrite_sender(state, hdr_opts, buf);
        // False tells the caller not to write the header again; the rewrite function has already
        // written or dropped it.
        return false;
    }
    if ((hdr_opts->flags & HDR_BIT_RECIPIENT) && state->hdr_rewrite_context) {
        cleanup_rewrite_recip(state, hdr_opts, buf);
        return false;
    }
    return (hdr_opts->flags & HDR_BIT_DROP) == 0;
}

void cleanup_header_callback(void *context, int header_class, const HEADER_OPTS *hdr_opts,
                             VSTRING *buf, off_t) {
    auto *state = static_cast<CLEANUP_STATE *>(context);

    if (msg_verbose)
        msg_info("cleanup_header_callback: '%.200s'", vstring_str(buf));
    // The checks come first, because they may replace both buf and hdr_opts, and all later steps
    // must work on the replacement.
    if ((state->flags & CLEANUP_FLAG_FILTER) && !check_header(state, header_class, &hdr_opts, buf))
        return;
    // This applies to every header class, so an 8-bit part inside a multipart message marks the
    // whole message.
    if (var_auto_8bit_enc_hdr && hdr_opts && hdr_opts->type == HDR_CONTENT_TRANSFER_ENCODING)
        note_encoding(state, vstring_str(buf));
    // Headers that are unknown, nested or MIME-related skip the bookkeeping and are written as
    // they stand.
    if (header_class == MIME_HDR_PRIMARY && hdr_opts && (hdr_opts->flags & HDR_BIT_MIME) == 0 &&
        !primary_header(state, hdr_opts, buf))
        return;
    cleanup_out_header(state, buf);
}

void add_header(CLEANUP_STATE *state, const char *text) {
    vstring_ptr buf(vstring_alloc(100));

    vstring_strcpy(buf.get(), text);
    cleanup_out_header(state, buf.get());
}

// The id of an added Message-Id header.
std::string new_message_id(CLEANUP_STATE *state) {
    vstring_ptr id(vstring_alloc(100));

    // A long queue id is used as it is. Otherwise the queue file's change time is put in front as
    // 14 digits in UTC, giving the form time.queueid@host.
    if (var_long_queue_ids) {
        vstring_sprintf(id.get(), "%s@%s", state->queue_id, var_myhostname);
    } else {
        struct stat st;
        // A failure here ends the process, as there would be no time to build the id from.
        if (fstat(vstream_fileno(state->dst), &st) < 0)
            msg_fatal("fstat %s: %m", cleanup_path);
        char stamp[32];
        struct tm tm;
        strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", gmtime_r(&st.st_ctime, &tm));
        vstring_sprintf(id.get(), "%s.%s@%s", stamp, state->queue_id, var_myhostname);
    }
    return vstring_str(id.get());
}

void add_from_header(CLEANUP_STATE *state, const char *resent) {
    vstring_ptr header(vstring_alloc(100));

    vstring_sprintf(header.get(), "%sFrom: ", resent);
    // The null sender, as used by bounces, has no address to show, so a fixed name is written and
    // the full name is left out.
    if (state->sender == nullptr || *state->sender == 0) {
        vstring_strcat(header.get(), "MAILER-DAEMON");
    } else {
        // The append option keeps the header name already in the buffer; without it the address
        // would replace "From: ".
        quote_822_local_flags(header.get(), state->sender, QUOTE_OPT_8BIT | QUOTE_OPT_APPEND);
        if (state->fullname && *state->fullname) {
            std::string comment = std::string("(") + state->fullname + ")";
            std::unique_ptr<TOK822, free_with<tok822_free_tree>> tokens(
                tok822_parse_limit(comment.c_str(), 0));
            vstring_strcat(header.get(), " ");
            tok822_externalize(header.get(), tokens.get(), TOK822_OUT_TERMINATE);
        }
    }
    cleanup_out_header(state, header.get());
}

void cleanup_header_done_callback(void *context) {
    auto *state = static_cast<CLEANUP_STATE *>(context);

    if (!CLEANUP_OUT_OK(state))
        return;
    if (state->hdr_rewrite_context || var_always_add_hdrs) {
        // One "Resent-" header switches the whole set: the Message-Id, Date and From tests then
        // look at the resent variants, and the added headers get the prefix.
        const bool resent = state->resent != nullptr;
        const char *prefix = resent ? state->resent : "";
        if (!seen(state, resent ? HDR_RESENT_MESSAGE_ID : HDR_MESSAGE_ID)) {
            std::string id = new_message_id(state);
            add_header(state, (std::string(prefix) + "Message-Id: <" + id + ">").c_str());
            msg_info("%s: %smessage-id=<%s>", state->queue_id, resent ? "resent-" : "", id.c_str());
            // The bit is set by hand because added headers go straight to output and bypass
            // primary_header(). Without it, the log line further down would report an empty
            // message id as well.
            state->headers_seen |= header_bit(resent ? HDR_RESENT_MESSAGE_ID : HDR_MESSAGE_ID);
        }
        // The date comes from the arrival time and not from the clock at this point, so time spent
        // receiving the message does not shift it.
        if (!seen(state, resent ? HDR_RESENT_DATE : HDR_DATE))
            add_header(
                state,
                (std::string(prefix) + "Date: " + mail_date(state->arrival_time.tv_sec)).c_str());
        if (!seen(state, resent ? HDR_RESENT_FROM : HDR_FROM))
            add_from_header(state, prefix);
        // A single recipient header of the four, resent or not, is enough to leave this one out.
        // An empty parameter turns it off.
        if (!seen(state, HDR_TO) && !seen(state, HDR_CC) && !seen(state, HDR_RESENT_TO) &&
            !seen(state, HDR_RESENT_CC) && *var_undisclosed_hdr) {
            if (is_header(var_undisclosed_hdr))
                add_header(state, var_undisclosed_hdr);
            else
                msg_warn("bad %s header text \"%s\" -- need \"headername: headervalue\"",
                         "undisclosed_recipients_header", var_undisclosed_hdr);
        }
    }
    // This also covers messages to which no headers are added, so that a missing id still leaves a
    // log line. A resent message gets it too when only the resent id is present.
    if (!seen(state, HDR_MESSAGE_ID))
        msg_info("%s: message-id=<>", state->queue_id);
    if (cleanup_milters_active(state)) {
        // This must follow the last added header: the pointer record marks where headers can be
        // appended later, and the body is taken to begin at its target.
        cleanup_out_pointer(state, &state->append_hdr_pt_offset, &state->append_hdr_pt_target);
        state->body_offset = state->append_hdr_pt_target;
    }
}

void cleanup_body_callback(void *context, int type, const char *buf, ssize_t len, off_t offset) {
    auto *state = static_cast<CLEANUP_STATE *>(context);

    if (!CLEANUP_OUT_OK(state))
        return;
    // The limit is compared with the offset at which the line starts. With a limit of 1000, a line
    // starting at 999 is checked in full and one starting at 1000 is not; zero means no limit.
    if ((state->flags & CLEANUP_FLAG_FILTER) && cleanup_body_checks &&
        (var_body_check_len == 0 || offset < var_body_check_len)) {
        // The lookup needs a terminated string, while buf is described by its length. As in
        // check_header(), the copy's pointer also marks an unchanged line.
        std::string line(buf, len);
        const char *answer = maps_find(cleanup_body_checks, line.c_str(), 0);
        if (answer) {
            const char *result = cleanup_act(state, "body", line.c_str(), answer, "body_checks");
            if (result == CLEANUP_ACT_DROP)
                return;
            if (result != line.c_str()) {
                std::string replacement(result);
                // The replacement keeps the record type of the original line, so a partial line
                // stays partial.
                cleanup_out(state, type, replacement.data(), (ssize_t)replacement.size());
                return;
            }
        } else if (cleanup_body_checks->error) {
            // After a failed lookup the error is recorded and the line is still handed to output
            // below.
            msg_warn("%s: %s map lookup problem -- deferring delivery", state->queue_id,
                     cleanup_body_checks->title);
            state->errs |= CLEANUP_STAT_WRITE;
        }
    }
    cleanup_out(state, type, buf, len);
}

void cleanup_mime_error_callback(void *context, int err_code, const char *text, ssize_t len) {
    auto *state = static_cast<CLEANUP_STATE *>(context);

    // A header that is too long is not reported as a fault by itself; the end of the content
    // treats it the same way.
    if ((err_code & ~MIME_FAULT_HEADER_LENGTH) == 0)
        return;
    const char *origin = nvtable_find(state->attr, "log_message_origin");
    // This function only logs. The error status and the reason are set when the content ends, in
    // cleanup_message_headerbody(). At most 100 characters of the text are printed, bounded by
    // len.
    msg_info("%s: reject: mime-error %s: %.*s from %s; from=<%s> to=<%s>", state->queue_id,
             mime_state_error(err_code), (int)std::min<ssize_t>(len, 100), text,
             origin ? origin : "unknown", state->sender ? state->sender : "",
             state->recip ? state->recip : "unknown");
}

int mime_options(const CLEANUP_STATE *state) {
    // Turning MIME off wins over every strict option below.
    if (var_disable_mime_input)
        return MIME_OPTION_NO_MIME;
    // Without filtering, MIME structure is still parsed, but no faults are requested.
    if ((state->flags & CLEANUP_FLAG_FILTER) == 0)
        return 0;
    int options = 0;
    if (var_strict_8bitmime || var_strict_7bit_hdrs)
        options |= MIME_OPTION_REPORT_8BIT_HEADER;
    if (var_strict_8bitmime || var_strict_8bit_body)
        options |= MIME_OPTION_REPORT_8BIT_BODY;
    if (var_strict_encoding)
        options |= MIME_OPTION_REPORT_DOMAIN;
    // Nesting is reported once another report or one of the header check tables is on. Body checks
    // alone do not turn it on.
    if (options || var_strict_7bit_hdrs || *var_header_checks || *var_mimehdr_checks ||
        *var_nesthdr_checks)
        options |= MIME_OPTION_REPORT_NESTING;
    return options;
}

// The lowered header limit holds for this message only.
void restore_header_limit(CLEANUP_STATE *state) {
    // Zero means that the limit was not lowered, so a call without a saved value changes nothing.
    // The limit is a global variable and would otherwise carry over into the next message.
    if (state->saved_header_limit) {
        var_header_limit = state->saved_header_limit;
        state->saved_header_limit = 0;
    }
}

bool has_any_of(const char *buf, ssize_t len, const VSTRING *set) {
    const char *first = vstring_str(set);
    // The search goes by length on both sides, so null bytes are compared like other characters,
    // and an empty set matches nothing.
    return std::find_first_of(buf, buf + len, first, first + VSTRING_LEN(set)) != buf + len;
}

void cleanup_message_headerbody(CLEANUP_STATE *state, int type, const char *buf, ssize_t len) {
    if ((state->flags & CLEANUP_FLAG_FILTER) && (type == REC_TYPE_NORM || type == REC_TYPE_CONT)) {
        // Rejection comes before stripping, so a character listed in both sets is still found. The
        // record is not given to the parser.
        if (cleanup_reject_chars && has_any_of(buf, len, cleanup_reject_chars)) {
            std::string line(buf, len);
            cleanup_act(state, "content", line.c_str(), "REJECT disallowed character",
                        "character reject");
            return;
        }
        if (cleanup_strip_chars && state->stripped_buf) {
            // The buffer is reused for each record, so its text is valid only until the next one.
            // From here on buf and len describe the stripped text, and the parser does not see the
            // original.
            VSTRING_RESET(state->stripped_buf);
            const char *set = vstring_str(cleanup_strip_chars);
            ssize_t set_len = VSTRING_LEN(cleanup_strip_chars);
            for (const char *cp = buf; cp < buf + len; ++cp)
                if (memchr(set, *cp, set_len) == nullptr)
                    VSTRING_ADDCH(state->stripped_buf, *cp);
            // Adding characters one by one does not terminate the string, so that is done once at
            // the end.
            VSTRING_TERMINATE(state->stripped_buf);
            buf = vstring_str(state->stripped_buf);
            len = (ssize_t)VSTRING_LEN(state->stripped_buf);
        }
    }
    switch (type) {
    case REC_TYPE_NORM:
    case REC_TYPE_CONT:
        // The parser calls the header and body callbacks from inside this call, so checks and
        // output happen here too.
        state->mime_errs = mime_state_update(state->mime_state, type, buf, len);
        return;
    case REC_TYPE_XTRA:
        // The end marker goes to the parser first, so that it can finish what it still holds
        // before the records and positions below are written.
        state->mime_errs = mime_state_update(state->mime_state, type, buf, len);
        if (cleanup_milters_active(state)) {
            off_t offset, target;
            // The pointer record follows the body. Its positions are not kept, unlike those of the
            // one after the headers.
            cleanup_out_pointer(state, &offset, &target);
        }
        // The length fault is removed before the test, so an overlong header alone does not make
        // the message fail.
        state->mime_errs &= ~MIME_FAULT_HEADER_LENGTH;
        // An earlier reason is kept, because it names the first problem found. The new text is
        // allocated and belongs to state.
        if (state->mime_errs && state->reason == nullptr) {
            const MIME_STATE_DETAIL *detail = mime_state_detail(state->mime_errs);
            state->errs |= CLEANUP_STAT_CONT;
            state->reason = concatenate(detail->dsn, " ", detail->text, (char *)nullptr);
        }
        // The parser ends with the content, and the pointer takes the return value of the free
        // call, so the old object is not kept.
        state->mime_state = mime_state_free(state->mime_state);
        restore_header_limit(state);
        state->xtra_offset = CLEANUP_OUT_OK(state) ? cleanup_ftell(state) : -1;
        // The content length is the distance between two file positions: content starting at 500
        // and ending at 2500 gives 2000. Both pointer records fall inside that range when milters
        // are active.
        state->cont_length = state->xtra_offset - state->data_offset;
        // Later records go to the next stage, so this function gets no more input for this
        // message.
        state->action = cleanup_extracted;
        return;
    default:
        msg_warn("%s: message rejected: unexpected record type %d in message content",
                 state->queue_id, type);
        state->errs |= CLEANUP_STAT_BAD;
        return;
    }
}

} // namespace

void cleanup_message(CLEANUP_STATE *state, int type, const char *buf, ssize_t len) {
    cleanup_out(state, REC_TYPE_MESG, "", 0);
    // The offset is taken after the marker record, so the marker is not counted in the content
    // length.
    if (CLEANUP_OUT_OK(state))
        state->data_offset = cleanup_ftell(state);
    // The last argument comes back as the context of each callback, which casts it to
    // CLEANUP_STATE, so state must outlive the parser.
    state->mime_state =
        mime_state_alloc(mime_options(state), cleanup_header_callback, cleanup_header_done_callback,
                         cleanup_body_callback, nullptr, cleanup_mime_error_callback, state);
    // The limit is only ever lowered: 100000 becomes 60000 and is saved for later, while 50000
    // stays and nothing is saved.
    if (cleanup_milters_active(state) && var_header_limit > MILTER_HEADER_LIMIT) {
        state->saved_header_limit = var_header_limit;
        var_header_limit = MILTER_HEADER_LIMIT;
    }
    // The action is set before the first record is processed, because that record may already end
    // the content and select cleanup_extracted. In the other order this assignment would undo
    // that.
    state->action = cleanup_message_headerbody;
    cleanup_message_headerbody(state, type, buf, len);
}
