// milter_driver - runs a filter list through an event script and prints
// every event's reply and every edit request, one line each:
//
//     <event>: continue | <event>: reply <text>
//     edit <function> <arguments...>
//     handover: <result>          (and the receiver's lines, "child " first)
//     fds <count>
//
// Bytes outside printable ASCII are shown as \r, \n, \t or \xHH.
//
// usage: milter_driver [-v] [-p protocol] [-a default_action]
//                      [-C connect_timeout] [-c command_timeout] [-m content_timeout]
//                      [-l message_size_limit] [-s] [-M stage=names]... names script
//
// -s sets soft_bounce; -M replaces a list-wide macro list (default: the
// milter_*_macros defaults) (stage: conn, helo,
// mail, rcpt, data, eoh, eod, unk). Script lines, words separated by
// blanks ("-" is an empty word):
//
//     macro NAME VALUE          a macro value for the lookup (VALUE may be -)
//     connect NAME ADDR PORT FAMILY   FAMILY: 4, 6, L or U
//     helo NAME | mail ARGS... | rcpt ARGS... | rcpt_rejected ARGS...
//     data | unknown TEXT | other | abort | disc
//     message FILE [OFFSET]     the content records of a record file
//     fail FUNCTION REPLY...    that edit function returns REPLY from now on
//     handover FILE [OFFSET]    hand the list to a forked receiver, which
//                               sends the content and frees its copy
//     fds                       the number of open descriptors
#include "argv.h"
#include "htable.h"
#include "mail_params.h"
#include "milter.h"
#include "milter_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Maps a macro name to a heap copy of its value. The "macro" script lines fill it and lookup()
// reads it. main() creates it before any filter list exists, because lookup() does not test for a
// null table.
HTABLE *macro_values;
// Maps an edit function's name to the reply it must return. A function without an entry returns
// null, which stands for a successful edit.
HTABLE *edit_failures;
// Empty in the parent. receive_child() sets it in its own process, so the same callbacks and
// print_reply() serve both sides and their output can still be told apart.
const char *line_prefix = "";

// The result lives in one static buffer that the next call overwrites, so use or copy it before
// calling again. A negative length means null-terminated text, and null text then counts as empty.
const char *shown(const char *text, ssize_t len = -1) {
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(100);
    if (len < 0)
        len = text ? static_cast<ssize_t>(strlen(text)) : 0;
    VSTRING_RESET(buf);
    for (ssize_t n = 0; n < len; ++n) {
        // Without the cast, a byte such as 0xE9 is negative where char is signed, and would print
        // as \xFFFFFFE9 instead of \xE9.
        int ch = static_cast<unsigned char>(text[n]);
        // The backslash is escaped too, to keep the output unambiguous: a newline prints as \n,
        // while a backslash followed by the letter n prints as \\n.
        if (ch == '\n')
            vstring_strcat(buf, "\\n");
        else if (ch == '\r')
            vstring_strcat(buf, "\\r");
        else if (ch == '\t')
            vstring_strcat(buf, "\\t");
        else if (ch == '\\')
            vstring_strcat(buf, "\\\\");
        else if (ascii_isprint(ch))
            VSTRING_ADDCH(buf, ch);
        else
            vstring_sprintf_append(buf, "\\x%02X", static_cast<unsigned>(ch));
    }
    // VSTRING_ADDCH leaves no terminator behind, so the text needs one before it is used as a C
    // string.
    VSTRING_TERMINATE(buf);
    return vstring_str(buf);
}

void print_reply(const char *event, const char *reply) {
    if (reply)
        vstream_printf("%s%s: reply %s\n", line_prefix, event, shown(reply));
    else
        vstream_printf("%s%s: continue\n", line_prefix, event);
    vstream_fflush(VSTREAM_OUT);
}

// Returns null for a name the script has not set. The table keeps ownership of the value, and a
// later "macro" line for the same name frees it, so the pointer is good only until then.
const char *lookup(const char *name, void *) {
    return static_cast<const char *>(htable_find(macro_values, name));
}

// The edit functions print their arguments and return the failure text
// that the script set for them, if any.
const char *edited(const char *function, const std::string &args) {
    // The request is printed before the failure lookup, so an edit that the script makes fail
    // still shows up in the output.
    vstream_printf("%sedit %s%s\n", line_prefix, function, args.c_str());
    // The key is the function name as printed: after "fail add_rcpt 550 5.1.1 No", add_rcpt()
    // returns "550 5.1.1 No".
    return static_cast<const char *>(htable_find(edit_failures, function));
}

// Brackets make empty text and stray blanks visible. Building a std::string here copies shown()'s
// static buffer, which is what lets the callbacks join several arg() results in one expression.
std::string arg(const char *text) {
    return std::string(" <") + shown(text) + ">";
}

// Numbers go without brackets, so position 2 and header name "2" print differently, as 2 and <2>.
std::string arg(long value) {
    return " " + std::to_string(value);
}

// The white space between the colon and the value arrives as an argument of its own and is printed
// as one, for example "edit add_header <X-Test> < > <yes>".
const char *add_header(void *, const char *name, const char *space, const char *value) {
    return edited("add_header", arg(name) + arg(space) + arg(value));
}

const char *upd_header(void *, long pos, const char *name, const char *space, const char *value) {
    return edited("upd_header", arg(pos) + arg(name) + arg(space) + arg(value));
}

const char *ins_header(void *, long pos, const char *name, const char *space, const char *value) {
    return edited("ins_header", arg(pos) + arg(name) + arg(space) + arg(value));
}

const char *del_header(void *, long pos, const char *name) {
    return edited("del_header", arg(pos) + arg(name));
}

const char *chg_from(void *, const char *sender, const char *args) {
    return edited("chg_from", arg(sender) + arg(args));
}

const char *add_rcpt(void *, const char *rcpt) {
    return edited("add_rcpt", arg(rcpt));
}

const char *add_rcpt_par(void *, const char *rcpt, const char *args) {
    return edited("add_rcpt_par", arg(rcpt) + arg(args));
}

const char *del_rcpt(void *, const char *rcpt) {
    return edited("del_rcpt", arg(rcpt));
}

// The text buffer is read only for a body line. Start and end requests print just the word, so a
// null buffer does no harm there.
const char *repl_body(void *, int cmd, VSTRING *buf) {
    if (cmd == MILTER_BODY_LINE)
        return edited("repl_body", " line" + arg(vstring_str(buf)));
    return edited("repl_body", cmd == MILTER_BODY_START ? " start" : " end");
}

// Used for the parent's list and again for the list the child receives. The order of the edit
// functions matters: upd_header and ins_header have the same signature, as do add_rcpt and
// del_rcpt, so the compiler would accept them swapped.
void install_callbacks(MILTERS *milters) {
    milter_macro_callback(milters, lookup, nullptr);
    milter_edit_callback(milters, add_header, upd_header, ins_header, del_header, chg_from,
                         add_rcpt, add_rcpt_par, del_rcpt, repl_body, nullptr);
}

// The total includes the standard streams and the open script, so it is the difference between two
// "fds" lines that tells whether descriptors were left open in between.
int open_fd_count() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        msg_fatal("open /proc/self/fd: %m");
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1; // the directory itself
}

const char *word(const char *text) {
    return strcmp(text, "-") == 0 ? "" : text;
}

// Does not return on failure, so callers need no null test. The caller owns the stream.
VSTREAM *open_content(const char *path) {
    VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
    if (fp == nullptr)
        msg_fatal("open %s: %m", path);
    return fp;
}

// Expects the whole script line, with the command at index 0. "message" and "handover" put the
// file and offset in the same places, so the child can pass on its parent's words unchanged. A
// missing offset means 0.
const char *run_message(MILTERS *milters, ARGV *words) {
    vstream_ptr fp(open_content(words->argv[1]));
    off_t offset = words->argc > 2 ? atol(words->argv[2]) : 0;
    return milter_message(milters, fp.get(), offset);
}

// The receiving side of a hand-over, in a child: the count record, the
// filters, the content, then free.
[[noreturn]] void receive_child(int sock, ARGV *words) {
    line_prefix = "child ";
    VSTREAM *stream = vstream_fdopen(sock, O_RDWR);
    vstream_control(stream, CA_VSTREAM_CTL_PATH("handover"), CA_VSTREAM_CTL_END);
    vstring_ptr buf(vstring_alloc(100));
    // The count has to be read first, because milter_receive() takes it as an argument.
    int type = rec_get(stream, buf.get(), 0);
    if (type != REC_TYPE_MILT_COUNT)
        msg_fatal("expected a filter count record, got %d", type);
    int count = atoi(vstring_str(buf.get()));
    vstream_printf("child count %d\n", count);
    MILTERS *milters = milter_receive(stream, count);
    if (milters == nullptr) {
        vstream_printf("child receive failed\n");
        // _exit() does not flush the stream buffers, so output has to be flushed by hand before
        // each exit here.
        vstream_fflush(VSTREAM_OUT);
        _exit(1);
    }
    install_callbacks(milters);
    // Counts the list that was really built, to be compared with the announced number printed
    // above.
    int filters = 0;
    for (MILTER *m = milters->milter_list; m; m = m->next)
        ++filters;
    vstream_printf("child filters %d\n", filters);
    // With no filters the content file is not even opened.
    if (filters > 0)
        print_reply("message", run_message(milters, words));
    milter_free(milters);
    vstream_fflush(VSTREAM_OUT);
    _exit(0);
}

void handover(MILTERS *milters, ARGV *words) {
    int socks[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, socks) < 0)
        msg_fatal("socketpair: %m");
    // Text still buffered at the fork would be inherited by the child and printed twice.
    vstream_fflush(VSTREAM_OUT);
    pid_t pid = fork();
    if (pid < 0)
        msg_fatal("fork: %m");
    if (pid == 0) {
        // If the child kept the parent's end open, it would not see end of file when the parent
        // closes.
        close(socks[0]);
        receive_child(socks[1], words);
    }
    // Likewise, a copy kept here would hide the child's exit from a parent reading the socket.
    close(socks[1]);
    vstream_ptr stream(vstream_fdopen(socks[0], O_RDWR));
    vstream_control(stream.get(), CA_VSTREAM_CTL_PATH("handover"), CA_VSTREAM_CTL_END);
    int status = milter_send(milters, stream.get());
    int wait_status;
    // Close before waiting: a child still reading then gets end of file, instead of both processes
    // waiting for each other.
    stream.reset();
    if (waitpid(pid, &wait_status, 0) < 0)
        msg_fatal("waitpid: %m");
    // Printed after the child has ended, so its lines come first. A receiver killed by a signal
    // shows as exit -1.
    vstream_printf("handover: %s, receiver exit %d\n", status == 0 ? "sent" : "failed",
                   WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);
}

// The argument vector of a MAIL or RCPT line, from its second word on.
std::vector<const char *> event_args(ARGV *words) {
    // The line "mail <> SIZE=5" gives {"<>", "SIZE=5", nullptr}. The pointers refer to the split
    // line and must not outlive it.
    std::vector<const char *> args;
    for (ssize_t n = 1; n < words->argc; ++n)
        args.push_back(word(words->argv[n]));
    args.push_back(nullptr);
    return args;
}

// "U" has no test of its own: it and unrecognized text end up as AF_UNSPEC.
unsigned family_of(const char *text) {
    if (strcmp(text, "4") == 0)
        return AF_INET;
    if (strcmp(text, "6") == 0)
        return AF_INET6;
    if (strcmp(text, "L") == 0)
        return AF_UNIX;
    return AF_UNSPEC;
}

// The count includes the command itself, so "connect" with its four operands needs 5. Ending the
// program here keeps the callers' argv indexes in range.
void need_words(ARGV *words, ssize_t count) {
    if (words->argc < count)
        msg_fatal("%s: needs %ld words", words->argv[0], static_cast<long>(count));
}

void run_line(MILTERS *milters, ARGV *words) {
    const char *cmd = words->argv[0];
    if (strcmp(cmd, "macro") == 0) {
        need_words(words, 3);
        // Only the first value word may be "-" for empty. Further words are joined by single
        // blanks, so "macro x a   b" stores "a b".
        std::string value = word(words->argv[2]);
        for (ssize_t n = 3; n < words->argc; ++n)
            value += " " + std::string(words->argv[n]);
        // The table owns its values: a redefinition frees the old copy and puts the new one in the
        // same entry.
        if (HTABLE_INFO *ht = htable_locate(macro_values, words->argv[1])) {
            myfree(ht->value);
            ht->value = mystrdup(value.c_str());
        } else {
            htable_enter(macro_values, words->argv[1], mystrdup(value.c_str()));
        }
    } else if (strcmp(cmd, "fail") == 0) {
        need_words(words, 3);
        std::string reply;
        for (ssize_t n = 2; n < words->argc; ++n)
            reply += (n > 2 ? " " : "") + std::string(words->argv[n]);
        htable_enter(edit_failures, words->argv[1], mystrdup(reply.c_str()));
    } else if (strcmp(cmd, "connect") == 0) {
        need_words(words, 5);
        print_reply(cmd, milter_conn_event(milters, words->argv[1], word(words->argv[2]),
                                           words->argv[3], family_of(words->argv[4])));
    } else if (strcmp(cmd, "helo") == 0) {
        need_words(words, 2);
        print_reply(cmd, milter_helo_event(milters, words->argv[1], 1));
    } else if (strcmp(cmd, "mail") == 0) {
        need_words(words, 2);
        // Held in a variable so that the array stays alive during the event call.
        auto args = event_args(words);
        print_reply(cmd, milter_mail_event(milters, args.data()));
    } else if (strcmp(cmd, "rcpt") == 0 || strcmp(cmd, "rcpt_rejected") == 0) {
        need_words(words, 2);
        auto args = event_args(words);
        int flags = strcmp(cmd, "rcpt") == 0 ? 0 : MILTER_FLAG_RCPT_REJECTED;
        print_reply(cmd, milter_rcpt_event(milters, flags, args.data()));
    } else if (strcmp(cmd, "data") == 0) {
        print_reply(cmd, milter_data_event(milters));
    } else if (strcmp(cmd, "unknown") == 0) {
        need_words(words, 2);
        print_reply(cmd, milter_unknown_event(milters, words->argv[1]));
    } else if (strcmp(cmd, "other") == 0) {
        print_reply(cmd, milter_other_event(milters));
    } else if (strcmp(cmd, "message") == 0) {
        need_words(words, 2);
        print_reply(cmd, run_message(milters, words));
    } else if (strcmp(cmd, "abort") == 0) {
        // This call and the disconnect give no reply to print, so a fixed line marks that they
        // ran.
        milter_abort(milters);
        vstream_printf("abort: done\n");
    } else if (strcmp(cmd, "disc") == 0) {
        milter_disc_event(milters);
        vstream_printf("disc: done\n");
    } else if (strcmp(cmd, "handover") == 0) {
        need_words(words, 2);
        handover(milters, words);
    } else if (strcmp(cmd, "fds") == 0) {
        vstream_printf("fds %d\n", open_fd_count());
    } else {
        msg_fatal("unknown script command: %s", cmd);
    }
    // Covers the branches that print without print_reply().
    vstream_fflush(VSTREAM_OUT);
}

// Returns the address of the member rather than its value, so that the caller can replace the
// string.
char **macro_stage(MILTER_MACROS *mp, const char *stage) {
    static const struct {
        const char *name;
        char *MILTER_MACROS::*member;
    } stages[] = {
        {"conn", &MILTER_MACROS::conn_macros}, {"helo", &MILTER_MACROS::helo_macros},
        {"mail", &MILTER_MACROS::mail_macros}, {"rcpt", &MILTER_MACROS::rcpt_macros},
        {"data", &MILTER_MACROS::data_macros}, {"eoh", &MILTER_MACROS::eoh_macros},
        {"eod", &MILTER_MACROS::eod_macros},   {"unk", &MILTER_MACROS::unk_macros},
    };

    for (const auto &entry : stages)
        if (strcmp(entry.name, stage) == 0)
            return &(mp->*entry.member);
    msg_fatal("unknown macro stage: %s", stage);
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    // Writing to a filter or receiver that has closed its end then fails with an error instead of
    // killing the driver. The forked child inherits the setting.
    signal(SIGPIPE, SIG_IGN);
    const char *protocol = DEF_MILT_PROTOCOL;
    const char *def_action = DEF_MILT_DEF_ACTION;
    int conn_timeout = 30;
    int cmd_timeout = 30;
    int msg_timeout = 300;
    // Created before the options are read, since -M replaces single entries of it.
    MILTER_MACROS *macros = milter_macros_create(
        DEF_MILT_CONN_MACROS, DEF_MILT_HELO_MACROS, DEF_MILT_MAIL_MACROS, DEF_MILT_RCPT_MACROS,
        DEF_MILT_DATA_MACROS, DEF_MILT_EOH_MACROS, DEF_MILT_EOD_MACROS, DEF_MILT_UNK_MACROS);
    int ch;
    while ((ch = getopt(argc, argv, "a:C:c:l:M:m:p:sv")) > 0) {
        switch (ch) {
        case 'a':
            def_action = optarg;
            break;
        case 'C':
            conn_timeout = atoi(optarg);
            break;
        case 'c':
            cmd_timeout = atoi(optarg);
            break;
        case 'l':
            var_message_limit = atol(optarg);
            break;
        case 'M': {
            // Split in place at the first "=": "helo=a b" becomes stage "helo" and names "a b".
            char *eq = strchr(optarg, '=');
            if (eq == nullptr)
                msg_fatal("-M needs stage=names");
            *eq = 0;
            char **target = macro_stage(macros, optarg);
            // The entry is a heap string, so the old one is freed and the new one copied rather
            // than pointed into argv.
            myfree(*target);
            *target = mystrdup(eq + 1);
            break;
        }
        case 'm':
            msg_timeout = atoi(optarg);
            break;
        case 'p':
            protocol = optarg;
            break;
        case 's':
            var_soft_bounce = 1;
            break;
        case 'v':
            msg_verbose++;
            break;
        default:
            msg_fatal("usage: %s [-v] [-p protocol] [-a action] [-C sec] [-c sec] [-m sec] "
                      "[-l limit] [-s] [-M stage=names] names script",
                      argv[0]);
        }
    }
    if (argc - optind != 2)
        msg_fatal("usage: %s [options] names script", argv[0]);
    macro_values = htable_create(10);
    edit_failures = htable_create(10);
    MILTERS *milters = milter_new(argv[optind], conn_timeout, cmd_timeout, msg_timeout, protocol,
                                  def_action, macros);
    install_callbacks(milters);

    vstream_ptr script(vstream_fopen(argv[optind + 1], O_RDONLY, 0));
    if (!script)
        msg_fatal("open %s: %m", argv[optind + 1]);
    vstring_ptr line(vstring_alloc(100));
    while (vstring_get_nonl(line.get(), script.get()) != VSTREAM_EOF) {
        argv_ptr words(argv_split(vstring_str(line.get()), " \t"));
        // The count is tested first because a blank line has no first word to look at. A "#"
        // starts a comment only at the beginning of the first word.
        if (words->argc == 0 || words->argv[0][0] == '#')
            continue;
        run_line(milters, words.get());
    }
    milter_free(milters);
    vstream_fflush(VSTREAM_OUT);
    // Filter replies, rejections included, are output and do not affect the exit status.
    return 0;
}
