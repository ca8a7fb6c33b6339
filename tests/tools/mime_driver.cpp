// mime_driver - feeds a message file to the MIME parser as N and L records
// and prints every callback, one line each, for the golden-output tests:
//
//     H <class> <offset> <known header name or -> | <header>
//     HEAD_END
//     B <N|L> <offset> | <text>
//     BODY_END
//     ERR <bit> | <text>
//     flags <bits> [error: <text of the highest-priority bit>]
//
// Bytes outside printable ASCII are shown as \n, \t or \xHH; "\" as "\\".
//
// usage: mime_driver [-v] [-o options] [-l record_length] [-H header_size_limit]
//                    [-N mime_nesting_limit] [-B mime_boundary_length_limit] [file]
// Options are MIME_OPTION_* bits (a number, e.g. 0x81). Without a file the
// message is read from standard input.
#include "mail_params.h"
#include "mime_state.h"
#include "msg.h"
#include "msg_vstream.h"
#include "rec_streamlf.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char *shown(const char *text, ssize_t len) {
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(100);
    VSTRING_RESET(buf);
    for (ssize_t n = 0; n < len; ++n) {
        int ch = static_cast<unsigned char>(text[n]);
        if (ch == '\n')
            vstring_strcat(buf, "\\n");
        else if (ch == '\t')
            vstring_strcat(buf, "\\t");
        else if (ch == '\\')
            vstring_strcat(buf, "\\\\");
        else if (ascii_isprint(ch))
            VSTRING_ADDCH(buf, ch);
        else
            vstring_sprintf_append(buf, "\\x%02X", static_cast<unsigned>(ch));
    }
    VSTRING_TERMINATE(buf);
    return vstring_str(buf);
}

void head_out(void *, int header_class, const HEADER_OPTS *info, VSTRING *buf, off_t offset) {
    vstream_printf("H %d %ld %s | %s\n", header_class, static_cast<long>(offset),
                   info ? info->name : "-", shown(vstring_str(buf), VSTRING_LEN(buf)));
}

void head_end(void *) {
    vstream_printf("HEAD_END\n");
}

void body_out(void *, int rec_type, const char *text, ssize_t len, off_t offset) {
    vstream_printf("B %c %ld | %s\n", rec_type, static_cast<long>(offset), shown(text, len));
}

void body_end(void *) {
    vstream_printf("BODY_END\n");
}

void err_print(void *, int err_flag, const char *text, ssize_t len) {
    vstream_printf("ERR 0x%02x | %s\n", static_cast<unsigned>(err_flag), shown(text, len));
}

int number(const char *text) {
    char *end;
    long value = strtol(text, &end, 0);
    if (*text == 0 || *end != 0 || value < 0 || value > 0x7fffffff)
        msg_fatal("bad number: %s", text);
    return static_cast<int>(value);
}

} // namespace

int main(int argc, char **argv) {
    int options = 0;
    int record_length = 2048;

    msg_vstream_init("mime_driver", VSTREAM_ERR);
    var_header_limit = DEF_HEADER_LIMIT;
    var_mime_maxdepth = DEF_MIME_MAXDEPTH;
    var_mime_bound_len = DEF_MIME_BOUND_LEN;
    for (int ch; (ch = getopt(argc, argv, "vo:l:H:N:B:")) > 0;) {
        switch (ch) {
        case 'v':
            msg_verbose++;
            break;
        case 'o':
            options = number(optarg);
            break;
        case 'l':
            record_length = number(optarg);
            break;
        case 'H':
            var_header_limit = number(optarg);
            break;
        case 'N':
            var_mime_maxdepth = number(optarg);
            break;
        case 'B':
            var_mime_bound_len = number(optarg);
            break;
        default:
            msg_fatal("usage: %s [-v] [-o options] [-l record_length] [-H header_size_limit] "
                      "[-N mime_nesting_limit] [-B mime_boundary_length_limit] [file]",
                      argv[0]);
        }
    }
    if (record_length < 1)
        msg_fatal("bad record length: %d", record_length);
    VSTREAM *in = VSTREAM_IN;
    if (optind < argc && (in = vstream_fopen(argv[optind], O_RDONLY, 0)) == nullptr)
        msg_fatal("open %s: %m", argv[optind]);

    MIME_STATE *state =
        mime_state_alloc(options, head_out, head_end, body_out, body_end, err_print, nullptr);
    VSTRING *buf = vstring_alloc(100);
    int err_flags = 0;
    for (int rec_type; (rec_type = rec_streamlf_get(in, buf, record_length)) != REC_TYPE_EOF;)
        err_flags = mime_state_update(state, rec_type, vstring_str(buf), VSTRING_LEN(buf));
    if (vstream_ferror(in))
        msg_fatal("read %s: %m", VSTREAM_PATH(in));
    err_flags = mime_state_update(state, REC_TYPE_XTRA, "", 0);
    if (err_flags)
        vstream_printf("flags 0x%02x error: %s (%s)\n", static_cast<unsigned>(err_flags),
                       mime_state_error(err_flags), mime_state_detail(err_flags)->dsn);
    else
        vstream_printf("flags 0x00\n");
    mime_state_free(state);
    vstring_free(buf);
    if (in != VSTREAM_IN)
        vstream_fclose(in);
    return vstream_fflush(VSTREAM_OUT) == 0 ? 0 : 1;
}
