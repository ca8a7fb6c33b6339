// smtp_proto - the conversation with one server: greeting and EHLO, HELO
// or LHLO, then one mail transaction in lock-step (each command waits for
// its reply), the message content and QUIT.
#include "dsn_mask.h"
#include "ehlo_mask.h"
#include "ext_prop.h"
#include "mail_params.h"
#include "mark_corrupt.h"
#include "msg.h"
#include "mymalloc.h"
#include "name_code.h"
#include "name_mask.h"
#include "quote_821_local.h"
#include "quote_822_local.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "smtp.h"
#include "smtp_content.h"
#include "smtp_params.h"
#include "smtp_reuse.h"
#include "smtp_sasl.h"
#include "smtp_stream.h"
#include "smtp_tables.h"
#include "stringops.h"
#include "xtext.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Bytes of commands that may be in flight unacknowledged: together with a
// socket send buffer at least this large, the client never blocks writing
// while the server blocks writing replies.
constexpr int SMTP_PIPELINING_WINDOW = 4096;

// Transaction stages, in the order of a transaction.
enum class stage { xforward_name, xforward_proto, mail, rcpt, data, dot, abort, rset, quit, last };

// One row per stage. The timeout is kept as the address of the configuration variable, so its
// value is read at each use and not when the table is first built.
struct stage_info {
    int *timeout;
    const char *while_text; // what broke, for "lost connection ... while %s"
    const char *command;    // for "(in reply to %s)"
};

// The stage's enum value is the index, so the rows must stay in the order of stage: stage::mail is
// 2 and finds the third row. The last row repeats QUIT so that stage::last is a valid index too.
const stage_info &info_of(stage s) {
    static const stage_info table[] = {
        {.timeout = &var_smtp_xfwd_tmout,
         .while_text = "sending XFORWARD name/address",
         .command = "XFORWARD name/address command"},
        {.timeout = &var_smtp_xfwd_tmout,
         .while_text = "sending XFORWARD protocol/helo_name",
         .command = "XFORWARD helo/protocol command"},
        {.timeout = &var_smtp_mail_tmout,
         .while_text = "sending MAIL FROM",
         .command = "MAIL FROM command"},
        {.timeout = &var_smtp_rcpt_tmout,
         .while_text = "sending RCPT TO",
         .command = "RCPT TO command"},
        {.timeout = &var_smtp_data0_tmout,
         .while_text = "sending DATA command",
         .command = "DATA command"},
        {.timeout = &var_smtp_data2_tmout,
         .while_text = "sending end of data -- message may be sent more than once",
         .command = "end of DATA command"},
        {.timeout = &var_smtp_rset_tmout,
         .while_text = "sending final RSET",
         .command = "final RSET command"},
        {.timeout = &var_smtp_rset_tmout,
         .while_text = "sending RSET probe",
         .command = "RSET probe"},
        {.timeout = &var_smtp_quit_tmout, .while_text = "sending QUIT", .command = "QUIT command"},
        {.timeout = &var_smtp_quit_tmout, .while_text = "sending QUIT", .command = "QUIT command"},
    };
    return table[static_cast<int>(s)];
}

// The reply text on one line, for reports.
const char *one_line(SMTP_RESP *resp) {
    // One buffer serves all calls, so a result holds until the next call. A caller must format it
    // into its own buffer before it asks for another, and must not use two results in one argument
    // list.
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(100);
    vstring_strcpy(buf, resp->str);
    return translit(vstring_str(buf), "\n", " ");
}

// The limit stays on the stream until the next call, so each stage sets its own before it writes a
// command or waits for a reply.
void set_timeout(SMTP_SESSION *session, int seconds) {
    smtp_stream_setup(session->stream, seconds, var_smtp_rec_deadline);
}

bool is_lmtp(SMTP_STATE *state) {
    return state->misc_flags & SMTP_MISC_FLAG_USE_LMTP;
}

// ---- handshake ----

// Greeting words: ESMTP announced, and a server using this host's name.
void scan_greeting(SMTP_STATE *state, const char *text) {
    SMTP_SESSION *session = state->session;
    // mystrtok() cuts the string it walks, and the reply is still needed afterwards, hence the
    // copy. Skipping digits and hyphens drops the reply code of the first line:
    // "220-mail.example.com" starts at "mail".
    char *copy = mystrdup(text + strspn(text, "0123456789-"));
    char *cp = copy;
    bool first = true;
    while (char *word = mystrtok(&cp, " \t\n")) {
        // Only the first word is taken as the server's name; the own hostname further on in the
        // text is no sign of a loop. A match here is just logged, while scan_features() fails the
        // site for it.
        if (first && strcasecmp(word, var_myhostname) == 0) {
            if (state->misc_flags & SMTP_MISC_FLAG_LOOP_DETECT)
                msg_warn("host %s greeted me with my own hostname %s", session->namaddrport,
                         var_myhostname);
        } else if (strcasecmp(word, "ESMTP") == 0) {
            session->features |= SMTP_FEATURE_ESMTP;
        }
        first = false;
    }
    myfree(copy);
}

// A per-server table value, else the default; a failed lookup ends the
// handshake as a local data error.
const char *per_server_words(SMTP_STATE *state, MAPS *maps, const char *def) {
    SMTP_SESSION *session = state->session;
    if (maps == nullptr)
        return def;
    if (const char *value = maps_find(maps, session->addr, 0))
        return value;
    // maps_find() gives null both for "no entry" and for a failed lookup; the map's error field
    // tells them apart. Falling back to the default after a failure would apply the wrong settings
    // to this server.
    if (maps->error != 0) {
        msg_warn("%s: %s map lookup error for %s", state->request->queue_id, maps->title,
                 session->addr);
        // This does not return. It needs a vstream_setjmp() in progress on the stream, which
        // smtp_helo() provides, and it skips whatever cleanup the callers had still to do.
        vstream_longjmp(session->stream, SMTP_ERR_DATA);
    }
    return def;
}

// The EHLO keywords to ignore from this server, as ehlo_mask() bits.
int discard_mask(SMTP_STATE *state) {
    int mask = ehlo_mask(per_server_words(state, smtp_ehlo_dis_maps, var_smtp_ehlo_dis_words));
    // The silent bit travels in the same mask as the keywords and just turns off the log line; it
    // does not change which keywords are dropped.
    if (mask && !(mask & EHLO_MASK_SILENT))
        msg_info("discarding EHLO keywords: %s", str_ehlo_mask(mask));
    return mask;
}

// The XFORWARD attributes a server names after the keyword.
constexpr NAME_CODE xforward_words[] = {
    {"NAME", SMTP_FEATURE_XFORWARD_NAME},     {"ADDR", SMTP_FEATURE_XFORWARD_ADDR},
    {"PORT", SMTP_FEATURE_XFORWARD_PORT},     {"PROTO", SMTP_FEATURE_XFORWARD_PROTO},
    {"HELO", SMTP_FEATURE_XFORWARD_HELO},     {"IDENT", SMTP_FEATURE_XFORWARD_IDENT},
    {"SOURCE", SMTP_FEATURE_XFORWARD_DOMAIN}, {nullptr, 0},
};

// Features from an EHLO or LHLO reply; -1 after a loop was found and
// reported.
int scan_features(SMTP_STATE *state, SMTP_RESP *resp) {
    SMTP_SESSION *session = state->session;
    // Fetched before the reply is copied: the lookup may leave by a long jump, which would pass
    // over the myfree() at the end.
    int discard = discard_mask(state);
    char *copy = mystrdup(resp->str);
    char *lines = copy;
    bool first = true;
    int result = 0;
    while (char *line = mystrtok(&lines, "\n")) {
        // Each line still carries its code, as in "250-SIZE 1000" or "250 DSN". The digits and one
        // separator are skipped, and the first word up to a blank or "=" is the keyword, so
        // "AUTH=LOGIN" is read as AUTH with "LOGIN" left in cp.
        char *cp = line + strspn(line, "0123456789");
        if (*cp == '-' || *cp == ' ')
            cp++;
        char *word = mystrtok(&cp, " \t=");
        if (word == nullptr)
            continue;
        // The first line with a word on it names the server and is not a keyword, even if it looks
        // like one. Blank lines before it do not count as the first.
        if (first) {
            first = false;
            session->helo = mystrdup(word);
            if (strcasecmp(word, var_myhostname) == 0 &&
                (state->misc_flags & SMTP_MISC_FLAG_LOOP_DETECT)) {
                msg_warn("host %s replied to HELO/EHLO with my own hostname %s",
                         session->namaddrport, var_myhostname);
                SMTP_RESP fake;
                // The status is permanent when this host is already talking to the best mail
                // exchanger, as no other server could then take the mail. Otherwise it is
                // temporary.
                smtp_resp_init(&fake,
                               (session->features & SMTP_FEATURE_BEST_MX) ? "5.4.6" : "4.4.6", "");
                result = smtp_site_fail(state, nullptr, &fake, "mail for %s loops back to myself",
                                        state->request->nexthop);
                // Leaving the loop instead of returning lets the copy be freed; the failure
                // travels in result, and run_helo() ends the handshake on it.
                break;
            }
            continue;
        }
        // Discarding works by bit, so a keyword named in the table or default list is treated just
        // like an unknown one, and its feature bit stays off for the whole session.
        if (int bit = ehlo_mask(word); bit == 0 || (bit & discard)) {
            // A keyword this client does not know, or one to ignore.
        } else if (strcasecmp(word, "8BITMIME") == 0) {
            session->features |= SMTP_FEATURE_8BITMIME;
        } else if (strcasecmp(word, "PIPELINING") == 0) {
            session->features |= SMTP_FEATURE_PIPELINING;
        } else if (strcasecmp(word, "DSN") == 0) {
            session->features |= SMTP_FEATURE_DSN;
        } else if (strcasecmp(word, "XFORWARD") == 0) {
            // An attribute that is not in the table yields 0 from its last row, so an unknown name
            // adds no feature.
            while (char *attr = mystrtok(&cp, " \t"))
                session->features |= name_code(xforward_words, NAME_CODE_FLAG_EXACT_CASE, attr);
        } else if (strcasecmp(word, "SIZE") == 0) {
            session->features |= SMTP_FEATURE_SIZE;
            // SIZE without a number is valid and leaves size_limit as it was. A limit of 0 sets no
            // bound, because smtp_xfer() compares sizes for a positive limit alone.
            if (char *limit = mystrtok(&cp, " \t")) {
                if (alldig(limit))
                    session->size_limit = static_cast<off_t>(strtoll(limit, nullptr, 10));
                else
                    msg_warn("bad EHLO SIZE limit \"%s\" from %s", limit, session->namaddrport);
            }
        } else if (strcasecmp(word, "AUTH") == 0) {
            if (var_smtp_sasl_enable)
                smtp_sasl_helo_auth(session, cp ? cp : "");
        }
    }
    myfree(copy);
    return result;
}

// A pipelined window of commands must fit the socket's send buffer, so
// that writing it never blocks.
void size_send_buffer(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    int fd = vstream_fileno(session->stream);
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) < 0)
        msg_fatal("%s: getsockopt: %m", __func__);
    // The buffer is only ever raised: a system default of, say, 16384 stays as it is, while 2048
    // becomes 4096. must_read() counts on this minimum when it lets commands go out without
    // reading replies.
    if (size < SMTP_PIPELINING_WINDOW) {
        size = SMTP_PIPELINING_WINDOW;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0)
            msg_fatal("%s: setsockopt: %m", __func__);
    }
    if (msg_verbose)
        msg_info("Using %s PIPELINING, TCP send buffer size is %d, PIPELINING buffer size is %d",
                 is_lmtp(state) ? "LMTP" : "ESMTP", size, SMTP_PIPELINING_WINDOW);
}

// Workarounds for firewalls that mask the greeting (its text made of
// "2", "0", blanks and "*"), which also break EHLO and the final dot.
constexpr NAME_MASK pix_bug_table[] = {
    {"disable_esmtp", SMTP_FEATURE_PIX_NO_ESMTP},
    {"delay_dotcrlf", SMTP_FEATURE_PIX_DELAY_DOT},
    {nullptr, 0},
};

void check_pix_greeting(SMTP_STATE *state, const char *text) {
    SMTP_SESSION *session = state->session;
    // "220 ****2****0*" consists of the listed characters alone and passes this test; a single
    // other character, such as a letter of a hostname, marks a normal greeting and ends the check.
    if (text[strspn(text, "20 *\t\n")] != 0)
        return;
    const char *words = per_server_words(state, smtp_pix_bug_maps, var_smtp_pix_bug_words);
    if (*words == 0)
        return;
    // The names map straight to session feature bits, so the mask can be merged into features
    // below without translation. Names that are not in the table are ignored.
    int bits = name_mask_delim_opt("smtp_pix_workarounds", pix_bug_table, words,
                                   NAME_MASK_DEFAULT_DELIM, NAME_MASK_CASELESS | NAME_MASK_IGNORE);
    if (bits == 0)
        return;
    msg_info("%s: enabling PIX workarounds: %s for %s", state->request->queue_id,
             str_name_mask_opt(nullptr, "smtp_pix_workarounds", pix_bug_table, bits,
                               NAME_MASK_COMMA_DELIM | NAME_MASK_IGNORE),
             session->namaddrport);
    session->features |= bits;
}

int helo_refused(SMTP_STATE *state, SMTP_RESP *resp) {
    SMTP_SESSION *session = state->session;
    return smtp_site_fail(state, session->host, resp, "host %s refused to talk to me: %s",
                          session->namaddr, one_line(resp));
}

// Each step first stores its description in *where, which smtp_helo() reads if the stream fails in
// the middle. resp holds the latest reply, so after the branches it is the EHLO, LHLO or HELO
// reply that feature scanning works from.
int run_helo(SMTP_STATE *state, const char **where) {
    SMTP_SESSION *session = state->session;
    *where = "receiving the initial server greeting";
    SMTP_RESP *resp = smtp_chat_resp(session);
    if (resp->code / 100 != 2) {
        // Changes the first digit of the enhanced status, so "5.7.1" is reported as "4.7.1" and
        // the refusal reads as temporary. The reply code itself stays 5xx.
        if (resp->code / 100 == 5 && var_smtp_skip_5xx_greeting)
            vstring_str(resp->dsn_buf)[0] = '4';
        return helo_refused(state, resp);
    }
    // Must come before the choice between EHLO and HELO below, since the workaround bit set here
    // decides it.
    check_pix_greeting(state, resp->str);
    scan_greeting(state, resp->str);
    if (is_lmtp(state)) {
        // LHLO has no older form to fall back to, so a refusal ends the handshake at once, and the
        // bit is set without a look at the greeting to have the reply scanned for features.
        session->features |= SMTP_FEATURE_ESMTP;
        *where = "performing the LHLO handshake";
        smtp_chat_cmd(session, "LHLO %s", var_smtp_helo_name);
        resp = smtp_chat_resp(session);
        if (resp->code / 100 != 2)
            return helo_refused(state, resp);
    } else {
        // The bit may already be on from the word ESMTP in the greeting. The test after this one
        // clears it again, so the setting against EHLO and the firewall workaround win when both
        // settings are on.
        if (var_smtp_always_ehlo && !(session->features & SMTP_FEATURE_PIX_NO_ESMTP))
            session->features |= SMTP_FEATURE_ESMTP;
        if (var_smtp_never_ehlo || (session->features & SMTP_FEATURE_PIX_NO_ESMTP))
            session->features &= ~SMTP_FEATURE_ESMTP;
        if (session->features & SMTP_FEATURE_ESMTP) {
            *where = "performing the EHLO handshake";
            smtp_chat_cmd(session, "EHLO %s", var_smtp_helo_name);
            resp = smtp_chat_resp(session);
            // 421 means that the server is closing the connection, so trying HELO on it would be
            // pointless. Other refusals of EHLO clear the bit and fall through to HELO.
            if (resp->code == 421)
                return helo_refused(state, resp);
            if (resp->code / 100 != 2)
                session->features &= ~SMTP_FEATURE_ESMTP;
        }
        if (!(session->features & SMTP_FEATURE_ESMTP)) {
            *where = "performing the HELO handshake";
            smtp_chat_cmd(session, "HELO %s", var_smtp_helo_name);
            resp = smtp_chat_resp(session);
            if (resp->code / 100 != 2)
                return helo_refused(state, resp);
        }
    }
    // A HELO reply lists no extensions. With the bit cleared on that path, no optional feature is
    // turned on and the transaction runs command by command.
    if (session->features & SMTP_FEATURE_ESMTP)
        if (scan_features(state, resp) != 0)
            return -1;
    if (msg_verbose)
        msg_info("server features: 0x%x size %.0f", session->features,
                 static_cast<double>(session->size_limit));
    if (session->features & SMTP_FEATURE_PIPELINING)
        size_send_buffer(state);
    if (var_smtp_sasl_enable && (session->features & SMTP_FEATURE_AUTH))
        return smtp_sasl_helo_login(state);
    return 0;
}

} // namespace

// ---- content ----

// One content record with dot-stuffing and folding at the line limit. A
// normal record folds only while the rest is longer than the free space
// (one that fits exactly ends with its own line end); a continued record
// folds once it fills the line, since more text follows on it.
void smtp_text_out(SMTP_STATE *state, int rec_type, const char *text, ssize_t len) {
    VSTREAM *stream = state->session->stream;
    // space_left is the room on the current output line, carried from one record to the next. It
    // equals the limit at the start of a line. With a limit of 10, a normal record of 25 bytes
    // goes out as 10 bytes, a blank with 9, and a blank with the last 6.
    ssize_t limit = var_smtp_line_limit;
    bool continued = rec_type == REC_TYPE_CONT;
    for (;;) {
        // Doubles a leading dot so that the server does not take the line for the end of the
        // message. The added dot is not counted against the limit. A folded line starts with a
        // blank and needs no doubling.
        if (state->space_left == limit && len > 0 && text[0] == '.')
            smtp_fputc('.', stream);
        // A limit of zero or less turns folding off. Without that test first, the chunk size taken
        // from space_left would be zero or negative.
        if (limit <= 0 || len < state->space_left || (!continued && len == state->space_left))
            break;
        smtp_fputs(text, state->space_left, stream);
        text += state->space_left;
        len -= state->space_left;
        state->space_left = limit;
        // The blank makes the next output line a continuation and takes one byte of its room. A
        // normal record that is used up gets none, but a continued one does even at length 0,
        // since its text goes on in the next record.
        if (len > 0 || continued) {
            smtp_fputc(' ', stream);
            state->space_left -= 1;
        }
    }
    if (continued) {
        // No line end is written here: the next record continues on this line, and the reduced
        // space_left tells it how much room is left and that it is not at a line start.
        smtp_fwrite(text, len, stream);
        state->space_left -= len;
    } else {
        smtp_fputs(text, len, stream);
        state->space_left = limit;
    }
}

namespace {

// The converter refused the content: the message fails, and since a
// transaction in progress cannot be cancelled, the connection closes
// without ".".
int converter_failed(SMTP_STATE *state, int mime_errs) {
    // Dropping the unsent output and marking the session dead keep smtp_xfer() from calling the
    // session complete. A nonzero result makes run_loop() stop before it writes the final dot.
    SMTP_SESSION *session = state->session;
    (void)vstream_fpurge(session->stream, VSTREAM_PURGE_WRITE);
    session->dead = 1;
    return smtp_mime_fail(state, mime_errs);
}

// Copies the message content: 0, or -1 for a queue file whose content is
// damaged or content the converter refused.
int send_content(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    set_timeout(session, var_smtp_data1_tmout);
    // The queue file is read from the start of the content each time, as an earlier attempt over
    // another session may have left the position elsewhere.
    if (vstream_fseek(state->src, request->data_offset, SEEK_SET) < 0)
        msg_fatal("seek queue file: %m");
    state->space_left = var_smtp_line_limit;
    // The current record lives in the session's scratch buffer, so nothing that runs for a record
    // may use that buffer for its own work.
    VSTRING *buf = session->scratch;
    // Null when the content needs no conversion; the records then go straight to smtp_text_out().
    // The owner pointer frees the converter on the early returns too.
    std::unique_ptr<MIME_STATE, free_with<mime_state_free>> mime(smtp_mime_open(state));
    int prev_type = 0;
    int rec_type;
    while ((rec_type = rec_get(state->src, buf, 0)) == REC_TYPE_NORM || rec_type == REC_TYPE_CONT) {
        if (mime) {
            if (int errs =
                    mime_state_update(mime.get(), rec_type, vstring_str(buf), VSTRING_LEN(buf)))
                return converter_failed(state, errs);
        } else {
            smtp_text_out(state, rec_type, vstring_str(buf), VSTRING_LEN(buf));
        }
        prev_type = rec_type;
    }
    if (mime) {
        // This closing call tells the converter that the content is over. It can still report
        // errors at this point, so its result counts like that of a record.
        if (int errs = mime_state_update(mime.get(), REC_TYPE_XTRA, "", 0))
            return converter_failed(state, errs);
    } else if (prev_type == REC_TYPE_CONT) {
        // The content stopped in the middle of a line. An empty normal record adds the line end;
        // without it the final dot would be glued to the text and not stand on a line of its own.
        smtp_text_out(state, REC_TYPE_NORM, "", 0);
    }
    // Counts the age of the message from its arrival, so a fresh message goes out without the
    // pause and one that has waited long enough gets it.
    if ((session->features & SMTP_FEATURE_PIX_DELAY_DOT) &&
        time(nullptr) - request->msg_stats.incoming_arrival.sec >= var_smtp_pix_thresh) {
        // The flush before the pause sends the content off by itself, so that the dot follows in a
        // separate write. Sleeping with the data still buffered would gain nothing.
        smtp_flush(session->stream);
        sleep(var_smtp_pix_delay);
    }
    // Tested before the damage check: a read error says nothing about the file's content, and
    // going on would set an intact message aside as corrupt.
    if (rec_type == REC_TYPE_ERROR && vstream_ferror(state->src))
        msg_fatal("queue file read error");
    if (rec_type != REC_TYPE_XTRA) {
        // A file cut before its end record: no "." (the server would take
        // the part for the whole message) and no report for any recipient;
        // the file is set aside and the queue manager moves it to corrupt/.
        msg_warn("%s: bad record type: %d in message content", request->queue_id, rec_type);
        (void)vstream_fpurge(session->stream, VSTREAM_PURGE_BOTH);
        session->dead = 1;
        (void)mark_corrupt(state->src);
        // Recipients that already have a result, such as those refused at RCPT TO, are marked and
        // keep it; the others are dropped without a report.
        for (int n = 0; n < SMTP_RCPT_LEFT(state); n++)
            if (!SMTP_RCPT_ISMARKED(request->rcpt_list.info + n))
                smtp_rcpt_drop(state, request->rcpt_list.info + n);
        state->status = -1;
        return -1;
    }
    return 0;
}

// ---- transaction ----

// A connection quiet this long is read before more is written, so that the
// client's own delays do not add up.
constexpr long long quiet_usec = 10 * 1000000LL;

// Stages are compared by number in sender_ahead() and smtp_loop(), so a new stage must be placed
// in the enum where the conversation reaches it.
int state_number(stage s) {
    return static_cast<int>(s);
}

// Two positions move through one conversation: the sender's, at the next command to write, and the
// receiver's, at the next reply to read. The receiver does not pass a sender that still has a
// reply due, and where both are equal nothing is in flight. The other fields carry what the
// replies have shown so far.
struct transaction {
    SMTP_STATE *state;
    bool send_proto_helo = false; // the second XFORWARD command is due
    stage send_state = stage::mail;
    stage recv_state = stage::mail;
    // Index into the request's recipient list while send_state is rcpt, and 0 in other stages;
    // recv_rcpt follows the same rule. sender_ahead() relies on this when it compares the two.
    int send_rcpt = 0;
    int recv_rcpt = 0;
    // Once set, replies to RCPT TO are read but not acted on, and run_loop() turns to RSET instead
    // of sending more recipients.
    bool mail_rejected = false;
    int accepted = 0;                // recipients accepted; -1 once DATA was refused
    std::vector<int> accepted_index; // LMTP: in order of acceptance
    // Stays true when an error leaves the content by a long jump, which is how smtp_loop() chooses
    // the wording of its report.
    bool in_content = false;   // between the DATA reply and the final "."
    bool content_broke = false; // the connection was lost during the content
    bool read_any = false;
    // Decided when "." or RSET is built, hence before its reply is read: by then read_reply() must
    // know whether a QUIT reply will follow.
    bool keep_open = false; // the session ends without QUIT, for the connection cache
};

void report_text(VSTRING *buf, SMTP_SESSION *session, SMTP_RESP *resp, stage s) {
    vstring_sprintf(buf, "host %s said: %s (in reply to %s)", session->namaddr, one_line(resp),
                    info_of(s).command);
}

int mesg_fail(transaction &t, SMTP_RESP *resp, stage s) {
    SMTP_SESSION *session = t.state->session;
    report_text(session->scratch2, session, resp, s);
    // The reply text comes from the server, so it is passed as an argument of "%s"; used as the
    // format itself, a percent sign in it would be interpreted.
    return smtp_mesg_fail(t.state, session->host, resp, "%s", vstring_str(session->scratch2));
}

// The result lies in session->scratch, and scratch2 is used on the way, so the caller must copy it
// before either buffer is used again. An empty address is neither mapped nor quoted, which keeps
// the null sender as "<>".
const char *quoted(SMTP_SESSION *session, const char *addr) {
    if (*addr && smtp_generic_maps) {
        vstring_strcpy(session->scratch2, addr);
        smtp_map11_internal(session->scratch2, smtp_generic_maps,
                            smtp_ext_prop_mask & EXT_PROP_GENERIC);
        addr = vstring_str(session->scratch2);
    }
    if (*addr && var_smtp_quote_821_env) {
        quote_821_local_flags(session->scratch, addr, QUOTE_OPT_8BIT);
        return vstring_str(session->scratch);
    }
    vstring_strcpy(session->scratch, addr);
    return vstring_str(session->scratch);
}

// XFORWARD values: absent, empty and "unknown" are not sent.
bool xforward_value(const char *value) {
    return value && *value && strcasecmp(value, "unknown") != 0;
}

bool offers(SMTP_SESSION *session, int feature) {
    return session->features & feature;
}

// " NAME=value" with the value xtext-encoded.
void append_xtext(VSTRING *cmd, const char *name, const char *value, const char *special) {
    vstring_sprintf_append(cmd, " %s=", name);
    xtext_quote_append(cmd, value, special);
}

// Applies the same tests as xforward_name_command(). The two must change together, or a bare
// XFORWARD without attributes could be sent.
bool needs_xforward_name(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    return (offers(session, SMTP_FEATURE_XFORWARD_NAME) && xforward_value(request->client_name)) ||
           (offers(session, SMTP_FEATURE_XFORWARD_ADDR) && xforward_value(request->client_addr)) ||
           (offers(session, SMTP_FEATURE_XFORWARD_PORT) && xforward_value(request->client_port));
}

// HELO, IDENT and SOURCE are tested for being non-empty alone, so the text "unknown" does count
// for them. The tests must match those in xforward_proto_command().
bool needs_xforward_proto(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    return (offers(session, SMTP_FEATURE_XFORWARD_PROTO) &&
            xforward_value(request->client_proto)) ||
           (offers(session, SMTP_FEATURE_XFORWARD_HELO) && request->client_helo &&
            *request->client_helo) ||
           (offers(session, SMTP_FEATURE_XFORWARD_IDENT) && request->log_ident &&
            *request->log_ident) ||
           (offers(session, SMTP_FEATURE_XFORWARD_DOMAIN) && request->rewrite_context &&
            *request->rewrite_context);
}

void xforward_name_command(SMTP_STATE *state, VSTRING *cmd) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    vstring_strcpy(cmd, "XFORWARD");
    if (offers(session, SMTP_FEATURE_XFORWARD_NAME) && xforward_value(request->client_name))
        append_xtext(cmd, "NAME", request->client_name, "");
    if (offers(session, SMTP_FEATURE_XFORWARD_ADDR) && xforward_value(request->client_addr))
        append_xtext(cmd, "ADDR", request->client_addr, "");
    if (offers(session, SMTP_FEATURE_XFORWARD_PORT) && xforward_value(request->client_port))
        append_xtext(cmd, "PORT", request->client_port, "");
}

void xforward_proto_command(SMTP_STATE *state, VSTRING *cmd) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    vstring_strcpy(cmd, "XFORWARD");
    if (offers(session, SMTP_FEATURE_XFORWARD_PROTO) && xforward_value(request->client_proto))
        append_xtext(cmd, "PROTO", request->client_proto, "");
    if (offers(session, SMTP_FEATURE_XFORWARD_HELO) && request->client_helo &&
        *request->client_helo)
        append_xtext(cmd, "HELO", request->client_helo, "");
    if (offers(session, SMTP_FEATURE_XFORWARD_IDENT) && request->log_ident && *request->log_ident)
        append_xtext(cmd, "IDENT", request->log_ident, "");
    if (offers(session, SMTP_FEATURE_XFORWARD_DOMAIN) && request->rewrite_context &&
        *request->rewrite_context)
        append_xtext(cmd, "SOURCE",
                     strcmp(request->rewrite_context, "local") == 0 ? "LOCAL" : "REMOTE", "");
}

// The RCPT TO command with its DSN options.
void rcpt_command(SMTP_STATE *state, RECIPIENT *rcpt, VSTRING *cmd) {
    SMTP_SESSION *session = state->session;
    // The address is formatted into cmd at once, which leaves session->scratch free to build the
    // ORCPT value further down.
    vstring_sprintf(cmd, "RCPT TO:<%s>", quoted(session, rcpt->address));
    if (!offers(session, SMTP_FEATURE_DSN))
        return;
    if (rcpt->dsn_orcpt && *rcpt->dsn_orcpt) {
        append_xtext(cmd, "ORCPT", rcpt->dsn_orcpt, "");
    } else if (rcpt->orig_addr && *rcpt->orig_addr) {
        vstring_strcpy(session->scratch, "rfc822;");
        quote_822_local_flags(session->scratch, rcpt->orig_addr, QUOTE_OPT_8BIT | QUOTE_OPT_APPEND);
        append_xtext(cmd, "ORCPT", vstring_str(session->scratch), "");
    }
    if (rcpt->dsn_notify)
        vstring_sprintf_append(cmd, " NOTIFY=%s", dsn_notify_str(rcpt->dsn_notify));
}

bool is_verify(DELIVER_REQUEST *request) {
    return request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY);
}

// The MAIL FROM command with its options.
void mail_command(SMTP_STATE *state, VSTRING *cmd) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    // Building MAIL FROM marks the end of connection setup in the delivery statistics. A reused
    // session records its reuse count at the same point.
    msg_time_now(&request->msg_stats.conn_setup_done);
    request->msg_stats.reuse_count = session->reuse_count;
    vstring_sprintf(cmd, "MAIL FROM:<%s>", quoted(session, request->sender));
    // Converted content changes size: the announced one would be wrong.
    if ((session->features & SMTP_FEATURE_SIZE) && !smtp_content_downgrades(state))
        vstring_sprintf_append(cmd, " SIZE=%lu", static_cast<unsigned long>(request->data_size));
    if (session->features & SMTP_FEATURE_8BITMIME) {
        if (strcmp(request->encoding, "8bit") == 0)
            vstring_strcat(cmd, " BODY=8BITMIME");
        else if (strcmp(request->encoding, "7bit") == 0)
            vstring_strcat(cmd, " BODY=7BIT");
        else if (*request->encoding)
            msg_warn("%s: unknown content encoding: %s", request->queue_id, request->encoding);
    }
    if (session->features & SMTP_FEATURE_DSN) {
        // ENVID names "+" and "=" as characters to encode, while the other xtext values pass an
        // empty list.
        if (request->dsn_envid && *request->dsn_envid)
            append_xtext(cmd, "ENVID", request->dsn_envid, "+=");
        if (request->dsn_ret)
            vstring_sprintf_append(cmd, " RET=%s", dsn_ret_str(request->dsn_ret));
    }
    if (var_smtp_sasl_enable && var_smtp_dummy_mail_auth && (session->features & SMTP_FEATURE_AUTH))
        vstring_strcat(cmd, " AUTH=<>");
}

// The next command of the sender side and the state after it. A
// transaction ends with QUIT, unless the session may go to the
// connection cache.
stage next_command(transaction &t, VSTRING *cmd) {
    // Building a command has side effects: it takes the time stamp for MAIL FROM, sets keep_open,
    // and clears the expiry time for QUIT. The sender's state itself is left alone; run_loop()
    // moves it with advance() once the command is dealt with.
    SMTP_STATE *state = t.state;
    DELIVER_REQUEST *request = state->request;
    switch (t.send_state) {
    case stage::xforward_name:
        xforward_name_command(state, cmd);
        return t.send_proto_helo ? stage::xforward_proto : stage::mail;
    case stage::xforward_proto:
        xforward_proto_command(state, cmd);
        return stage::mail;
    case stage::mail:
        mail_command(state, cmd);
        return stage::rcpt;
    case stage::rcpt:
        rcpt_command(state, request->rcpt_list.info + t.send_rcpt, cmd);
        // With three recipients, indexes 0 and 1 stay in this stage and index 2 leaves it. An
        // address probe goes on to RSET in place of DATA, so no message is delivered.
        if (t.send_rcpt + 1 < SMTP_RCPT_LEFT(state))
            return stage::rcpt;
        return is_verify(request) ? stage::abort : stage::data;
    case stage::data:
        vstring_strcpy(cmd, "DATA");
        return stage::dot;
    case stage::dot:
        vstring_strcpy(cmd, ".");
        // When the session may be parked, the sender goes to its end without QUIT, and
        // read_reply() skips the QUIT reply by the same flag.
        t.keep_open = smtp_session_may_park(state->session);
        return t.keep_open ? stage::last : stage::quit;
    case stage::abort:
        vstring_strcpy(cmd, "RSET");
        t.keep_open = smtp_session_may_park(state->session);
        return t.keep_open ? stage::last : stage::quit;
    case stage::rset:
        vstring_strcpy(cmd, "RSET");
        return stage::last;
    case stage::quit:
        vstring_strcpy(cmd, "QUIT");
        // A site failure's mark (-1) stays: it keeps the logical
        // destination for the next good session.
        if (state->session->expire_time > 0)
            state->session->expire_time = 0;
        return stage::last;
    case stage::last:
        break;
    }
    // Nothing is left to send, and the command is emptied so that the text of the last one does
    // not linger in the buffer.
    VSTRING_RESET(cmd);
    VSTRING_TERMINATE(cmd);
    return stage::last;
}

// Where the sender goes after a state, and the recipient index with it.
void advance(stage &s, int &rcpt, stage next) {
    // The index has to be worked out while s still holds the old stage. It counts up from one
    // recipient to the next and returns to 0 on any other step.
    rcpt = (s == stage::rcpt && next == stage::rcpt) ? rcpt + 1 : 0;
    s = next;
}

// Handles one reply for the receiver state and moves the receiver on.
void read_reply(transaction &t) {
    SMTP_STATE *state = t.state;
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    // The timeout is that of the command being answered, which with pipelining can lie several
    // stages behind the one sent last.
    set_timeout(session, *info_of(t.recv_state).timeout);
    SMTP_RESP *resp = smtp_chat_resp(session);
    t.read_any = true;
    switch (t.recv_state) {
    case stage::xforward_name:
    case stage::xforward_proto:
        // A refused XFORWARD is only logged. The attributes are extra information, and the mail
        // transaction goes on without them.
        if (resp->code / 100 != 2) {
            report_text(session->scratch2, session, resp, t.recv_state);
            msg_warn("%s", vstring_str(session->scratch2));
        }
        t.recv_state = t.recv_state == stage::xforward_name && t.send_proto_helo
                           ? stage::xforward_proto
                           : stage::mail;
        return;
    case stage::mail:
        if (resp->code / 100 != 2) {
            (void)mesg_fail(t, resp, stage::mail);
            t.mail_rejected = true;
        }
        // Moves on to the recipients even after a refusal, since RCPT TO commands may already be
        // in flight and their replies have to be consumed.
        t.recv_state = stage::rcpt;
        t.recv_rcpt = 0;
        return;
    case stage::rcpt: {
        // After a rejected MAIL FROM the recipients were failed with it:
        // their replies only keep the conversation in step.
        if (!t.mail_rejected) {
            RECIPIENT *rcpt = request->rcpt_list.info + t.recv_rcpt;
            if (resp->code / 100 == 2) {
                t.accepted++;
                t.accepted_index.push_back(t.recv_rcpt);
                // For an address probe the answer to RCPT TO is the result, so the recipient is
                // finished here; a real delivery waits for the reply to the final dot.
                if (is_verify(request))
                    smtp_rcpt_done(state, resp, rcpt);
            } else {
                report_text(session->scratch2, session, resp, stage::rcpt);
                smtp_rcpt_fail(state, rcpt, session->host, resp, "%s",
                               vstring_str(session->scratch2));
            }
        }
        if (++t.recv_rcpt < SMTP_RCPT_LEFT(state))
            return;
        t.recv_rcpt = 0;
        t.recv_state = is_verify(request) ? stage::abort : stage::data;
        return;
    }
    case stage::data:
        if (resp->code / 100 != 3) {
            // With no recipient accepted, each already has its own failure, and a refused DATA is
            // just the consequence, so the message is not failed again.
            if (t.accepted > 0)
                (void)mesg_fail(t, resp, stage::data);
            // The value -1 tells run_loop() that the server is not waiting for content, so it
            // sends RSET where "." was planned.
            t.accepted = -1;
        }
        t.recv_state = stage::dot;
        return;
    case stage::dot:
        msg_time_now(&request->msg_stats.deliver_done);
        if (is_lmtp(state)) {
            // One reply per accepted recipient, in the order of acceptance.
            for (size_t got = 0;; resp = smtp_chat_resp(session)) {
                RECIPIENT *rcpt = request->rcpt_list.info + t.accepted_index[got];
                if (resp->code / 100 == 2) {
                    smtp_rcpt_done(state, resp, rcpt);
                } else {
                    report_text(session->scratch2, session, resp, stage::dot);
                    smtp_rcpt_fail(state, rcpt, session->host, resp, "%s",
                                   vstring_str(session->scratch2));
                }
                if (msg_verbose)
                    msg_info("%s: got %zu of %zu end-of-data replies", request->queue_id, got + 1,
                             t.accepted_index.size());
                if (++got >= t.accepted_index.size())
                    break;
            }
        } else if (resp->code / 100 == 2) {
            // SMTP gives a single reply for the whole message. Recipients refused earlier are
            // marked and skipped, so the success covers the accepted ones alone.
            for (int n = 0; n < SMTP_RCPT_LEFT(state); n++) {
                RECIPIENT *rcpt = request->rcpt_list.info + n;
                if (!SMTP_RCPT_ISMARKED(rcpt))
                    smtp_rcpt_done(state, resp, rcpt);
            }
        } else {
            (void)mesg_fail(t, resp, stage::dot);
        }
        // Ends the receiver here when no QUIT reply is to be read: by configuration, because the
        // connection broke and QUIT is not written, or because the session is kept open.
        t.recv_state =
            var_smtp_skip_quit_resp || t.content_broke || t.keep_open ? stage::last : stage::quit;
        return;
    case stage::abort:
        // The reply to RSET is not looked at: the recipients have their results by now, and it can
        // change none of them.
        t.recv_state = var_smtp_skip_quit_resp || t.keep_open ? stage::last : stage::quit;
        return;
    case stage::rset:
        // The refusal is recorded as a feature bit and not as a failure, so smtp_rset() still
        // returns 0 and its caller has to look at the bit.
        if (resp->code / 100 != 2)
            session->features |= SMTP_FEATURE_RSET_REJECTED;
        t.recv_state = stage::last;
        return;
    case stage::quit:
    case stage::last:
        t.recv_state = stage::last;
        return;
    }
}

// Within the recipient stage both states are equal and the indexes decide: sender at 2 and
// receiver at 0 means that two RCPT TO replies are outstanding.
bool sender_ahead(const transaction &t) {
    return state_number(t.recv_state) < state_number(t.send_state) || t.recv_rcpt != t.send_rcpt;
}

// Whether the replies in flight must be read before the next command.
bool must_read(const transaction &t, VSTRING *cmd) {
    // cmd is the command about to be written, and its two line end bytes count too: with 4070
    // bytes pending, a command of 30 makes 4102, over the window of 4096, and the replies are read
    // first.
    SMTP_SESSION *session = t.state->session;
    if (!sender_ahead(t))
        return false;
    // Before the content, the outcome of DATA and of each recipient must be known. At the end
    // there is no further command whose sending could bring the loop forward, so the remaining
    // replies are read.
    if (t.send_state == stage::dot || t.send_state == stage::last)
        return true;
    // Without PIPELINING a command may not be sent while an earlier one is unanswered.
    if (!(session->features & SMTP_FEATURE_PIPELINING))
        return true;
    // QUIT may follow "." at once, without waiting for its reply.
    if (!(t.recv_state == stage::dot && t.send_state == stage::quit) &&
        static_cast<ssize_t>(VSTRING_LEN(cmd)) + 2 +
                vstream_bufstat(session->stream, VSTREAM_BST_OUT_PEND) >
            SMTP_PIPELINING_WINDOW)
        return true;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long now = ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
    long long last = session->stream->iotime.tv_sec * 1000000LL + session->stream->iotime.tv_usec;
    return now - last > quiet_usec;
}

// The content, guarded: a connection lost while it is written leaves the
// "." unsent, and the reply the server may have sent before closing is
// still read as the end-of-data reply.
int send_guarded_content(transaction &t) {
    SMTP_SESSION *session = t.state->session;
    int result = 0;
    t.in_content = true;
    // This guard takes the place of the one in smtp_loop() while the content is written. If it
    // catches a lost connection, result is still 0, and run_loop() goes on to the reply.
    int code = vstream_setjmp(session->stream, [&] { result = send_content(t.state); });
    if (code != 0) {
        if (code != SMTP_ERR_EOF)
            vstream_longjmp(session->stream, code);
        (void)vstream_fpurge(session->stream, VSTREAM_PURGE_WRITE);
        // The error state has to go before the stream can be read again. The purge above it drops
        // output that could not be delivered any more.
        vstream_clearerr(session->stream);
        t.content_broke = true;
        // A broken connection must not be offered for reuse, whatever reply may still be read from
        // it.
        session->expire_time = 0;
    }
    return result;
}

// The command exchange from the given states until the receiver is done:
// 0, or the first failure report's result.
int run_loop(transaction &t) {
    SMTP_SESSION *session = t.state->session;
    VSTRING *cmd = vstring_alloc(100);
    int result = 0;
    set_timeout(session, *info_of(t.send_state).timeout);
    while (t.recv_state != stage::last) {
        // Built before any reply is read, because must_read() needs its length. The replies may
        // then change the plan, in which case it is built anew.
        stage next = next_command(t, cmd);
        if (must_read(t, cmd))
            while (sender_ahead(t) && t.recv_state != stage::last)
                read_reply(t);
        // Replies that make the rest of the plan pointless: end with RSET.
        if ((t.send_state == stage::rcpt && t.mail_rejected) ||
            (t.send_state == stage::data && !sender_ahead(t) && t.accepted == 0) ||
            (t.send_state == stage::dot && t.accepted < 0)) {
            // Replies are read until the sender is no longer ahead, so none is outstanding when
            // the plan changes, and both positions can jump to RSET together. For the same reason
            // an accepted count of 0 at DATA is trusted only after the last RCPT TO reply has come
            // in. The command is rebuilt, which also decides keep_open again.
            t.send_state = t.recv_state = stage::abort;
            t.send_rcpt = t.recv_rcpt = 0;
            next = next_command(t, cmd);
        }
        // The sender is done and only the receiver has work left. must_read() is true as long as a
        // reply is due, so each pass makes progress.
        if (t.send_state == stage::last)
            continue;
        // The content goes out ahead of its dot, which is sent further down like other commands.
        // By now all earlier replies are in, so the accepted count is final.
        if (t.send_state == stage::dot && t.accepted > 0) {
            if ((result = send_guarded_content(t)) != 0)
                break;
            t.in_content = false;
        }
        // After a broken connection the commands are skipped but the sender's state still moves
        // on, which lets the receiver read the end-of-data reply.
        if (!t.content_broke) {
            set_timeout(session, *info_of(t.send_state).timeout);
            smtp_chat_cmd(session, "%s", vstring_str(cmd));
        }
        advance(t.send_state, t.send_rcpt, next);
    }
    // A QUIT whose reply is not awaited still goes out now.
    if (result == 0 && !t.content_broke)
        smtp_flush(session->stream);
    vstring_free(cmd);
    return result;
}

// Runs the loop with the stream's error exit armed.
int smtp_loop(SMTP_STATE *state, stage send_state, stage recv_state, bool send_proto_helo = false) {
    SMTP_SESSION *session = state->session;
    // Lives outside the guarded call, so that the stage reached can still be inspected after a
    // stream error has ended run_loop().
    transaction t;
    t.state = state;
    t.send_proto_helo = send_proto_helo;
    t.send_state = send_state;
    t.recv_state = recv_state;
    int result = 0;
    int code = vstream_setjmp(session->stream, [&] { result = run_loop(t); });
    // The conversation stopped with replies unread or content incomplete. Client and server are
    // then out of step, so the session must not be cached.
    if (t.recv_state != stage::last)
        session->expire_time = 0;
    if (code == 0)
        return result;
    // Past the final dot the recipients already have their results. An error on RSET or QUIT is
    // passed to the caller as -1 without reporting the delivery as failed.
    if (state_number(t.recv_state) > state_number(stage::dot))
        return -1;
    // A failure while waiting for the reply to the dot has its own wording, because the server may
    // already have taken the message. An error during the content says that the body was being
    // sent.
    return smtp_stream_except(state, code,
                              t.in_content || t.content_broke ? "sending message body"
                                                              : info_of(t.recv_state).while_text);
}

} // namespace

int smtp_helo(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    const char *where = "receiving the initial server greeting";
    int result = 0;
    set_timeout(session, var_smtp_helo_tmout);
    // The guard covers the whole handshake, including the table lookups that give up through
    // per_server_words(), and where tells which step was under way.
    int code = vstream_setjmp(session->stream, [&] { result = run_helo(state, &where); });
    if (code != 0)
        return smtp_stream_except(state, code, where);
    return result;
}

int smtp_xfer(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    DELIVER_REQUEST *request = state->request;
    // The caller must supply at least one recipient, the first of them without a result; sending
    // starts at index 0 and does not look at marks.
    if (SMTP_RCPT_LEFT(state) < 1)
        msg_panic("smtp_xfer: bad recipient count: %d", SMTP_RCPT_LEFT(state));
    if (SMTP_RCPT_ISMARKED(request->rcpt_list.info))
        msg_panic("smtp_xfer: bad recipient status: %d", request->rcpt_list.info->u.status);
    if (session->size_limit > 0 && request->data_size > session->size_limit) {
        SMTP_RESP fake;
        smtp_mesg_fail(state, nullptr, smtp_resp_init(&fake, "5.3.4", ""),
                       "message size %lu exceeds size limit %.0f of server %s",
                       static_cast<unsigned long>(request->data_size),
                       static_cast<double>(session->size_limit), session->namaddr);
        // Nothing was sent, so the connection is still in step and counts as complete although the
        // message failed. With a limit of 1000, a message of 1001 bytes ends here and one of 1000
        // is sent.
        state->misc_flags |= SMTP_MISC_FLAG_COMPLETE_SESSION;
        return 0;
    }
    stage first = stage::mail;
    bool send_proto_helo = false;
    if (var_smtp_send_xforward) {
        // Recorded even when the name command goes first, since both sides of the loop use it to
        // decide whether the second XFORWARD follows or MAIL FROM does.
        send_proto_helo = needs_xforward_proto(state);
        if (needs_xforward_name(state))
            first = stage::xforward_name;
        else if (send_proto_helo)
            first = stage::xforward_proto;
    }
    int result = smtp_loop(state, first, first, send_proto_helo);
    // A zero result alone is not enough: the content may have broken off with its reply still
    // read, or the session may have been marked dead.
    if (result == 0 && !session->dead && !vstream_ferror(session->stream) &&
        !vstream_feof(session->stream) && !vstream_ftimeout(session->stream))
        state->misc_flags |= SMTP_MISC_FLAG_COMPLETE_SESSION;
    return result;
}

// Runs the loop from the RSET probe, which ends after one reply and leaves the recipients alone. A
// stream error gives -1, while a refusal by the server shows in the session's features.
int smtp_rset(SMTP_STATE *state) {
    return smtp_loop(state, stage::rset, stage::rset);
}

int smtp_quit(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    if (session->expire_time > 0)
        session->expire_time = 0;
    set_timeout(session, var_smtp_quit_tmout);
    // Sent outside the loop, so errors are caught here. They become -1 without a report, since no
    // delivery depends on this command.
    int code = vstream_setjmp(session->stream, [&] {
        smtp_chat_cmd(session, "QUIT");
        // With no reply to wait for, the buffered command has to be pushed out explicitly.
        if (var_smtp_skip_quit_resp)
            smtp_flush(session->stream);
        else
            (void)smtp_chat_resp(session);
    });
    return code == 0 ? 0 : -1;
}
