// body_check_load - body lines through the cleanup service's body checks,
// or the same patterns matched directly, for bench/body_checks_load.py.
//
//   body_check_load cleanup PATH LINES FLAGS
//       sends one message of LINES body lines of 63 bytes to the service
//       at PATH with the request FLAGS.
//   body_check_load pcre RULES LINES
//       compiles the patterns of the pcre table RULES ("/pattern/ action"
//       lines) and matches each against each of the same LINES lines.
//
// Prints the wall time in seconds; exits 1 when the message was not
// accepted or a line matched.
#include "attr.h"
#include "connect.h"
#include "iostuff.h"
#include "load_procs.h"
#include "msg.h"
#include "msg_vstream.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <pcre.h>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool send_message(const char *path, long lines, int flags) {
    int fd = unix_connect(path, BLOCKING, 30);
    if (fd < 0)
        return false;
    VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
    VSTRING *id = vstring_alloc(20);
    VSTRING *why = vstring_alloc(20);
    int status = -1;

    if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_STR("queue_id", id), ATTR_TYPE_END) == 1) {
        attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT("flags", flags), ATTR_TYPE_END);
        rec_fprintf(stream, REC_TYPE_TIME, "%ld 0", (long)time(nullptr));
        rec_fputs(stream, REC_TYPE_FROM, "sender@example.test");
        rec_fputs(stream, REC_TYPE_RCPT, "user@example.test");
        rec_fputs(stream, REC_TYPE_MESG, "");
        rec_fputs(stream, REC_TYPE_NORM, "Subject: load");
        rec_fputs(stream, REC_TYPE_NORM, "");
        for (long k = 0; k < lines; ++k)
            rec_fputs(stream, REC_TYPE_NORM, load_body_line((int)k).c_str());
        rec_fputs(stream, REC_TYPE_XTRA, "");
        rec_fputs(stream, REC_TYPE_END, "");
        if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_INT("status", &status),
                       RECV_ATTR_STR("reason", why), ATTR_TYPE_END) != 2)
            status = -1;
    }
    vstream_fclose(stream);
    vstring_free(id);
    vstring_free(why);
    return status == 0;
}

// The patterns of a table of "/pattern/ action" lines, compiled and
// studied as the table compiles them.
std::vector<std::pair<pcre *, pcre_extra *>> compile_rules(const char *path) {
    std::vector<std::pair<pcre *, pcre_extra *>> rules;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t end = line.rfind('/');
        if (line.empty() || line[0] != '/' || end == 0)
            continue;
        std::string pattern = line.substr(1, end - 1);
        const char *error;
        int offset;
        pcre *re = pcre_compile(pattern.c_str(), 0, &error, &offset, nullptr);
        if (re == nullptr)
            msg_fatal("%s: %s", pattern.c_str(), error);
        rules.emplace_back(re, pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &error));
    }
    return rules;
}

bool match_lines(const char *rules_path, long lines) {
    auto rules = compile_rules(rules_path);
    int offsets[30];
    bool matched = false;

    for (long k = 0; k < lines; ++k) {
        std::string line = load_body_line((int)k);
        for (auto &[re, extra] : rules)
            if (pcre_exec(re, extra, line.data(), (int)line.size(), 0, 0, offsets, 30) >= 0)
                matched = true;
    }
    for (auto &[re, extra] : rules) {
        pcre_free_study(extra);
        pcre_free(re);
    }
    return !matched;
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    if (argc != 4 && argc != 5)
        msg_fatal("usage: %s cleanup PATH LINES FLAGS | pcre RULES LINES", argv[0]);
    std::string mode = argv[1];
    long lines = atol(argv[3]);

    auto start = std::chrono::steady_clock::now();
    bool ok = mode == "pcre" ? match_lines(argv[2], lines)
                             : send_message(argv[2], lines, argc == 5 ? atoi(argv[4]) : 0);
    printf("%.6f\n", seconds_since(start));
    return ok ? 0 : 1;
}
