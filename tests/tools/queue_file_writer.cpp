// queue_file_writer - writes queue files for the queue manager's tests,
// record by record, through the record and queue-file library.
//
// Usage: queue_file_writer [-m mode] [-t mtime-offset] queue id [id ...]
//
// Standard input holds one record per line: its type letter, then its
// data (the rest of the line; "\n" inside stands for a line feed, "\\" for
// a backslash, "{id}" for the queue id). The line "Cauto [flags]" becomes a size record that
// the writer fills in when the file is complete: content size and offset
// (from the "M" record to the "X" record), the number of recipient records ("R", "D", "/"), the
// flags. The files are made in the named queue of MAIL_CONFIG's queue
// directory with the final mode (default 0700: complete) and time stamps,
// owned by the mail owner when the writer runs as root. Each is built
// under a temporary name outside the queues and renamed into place, so
// that a running queue manager never sees a file half made.
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "msg_vstream.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 'n' ? '\n' : next == '0' ? '\0' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

void write_file(const char *queue, const char *id, const std::vector<std::string> &lines,
                mode_t mode, long mtime_offset) {
    vstring_ptr path(vstring_alloc(100));
    mail_queue_path(path.get(), queue, id);
    (void)mail_queue_mkdirs(vstring_str(path.get()));
    std::string temp = "queue_file_writer." + std::to_string(getpid());
    VSTREAM *fp = vstream_fopen(temp.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    if (fp == nullptr)
        msg_fatal("open %s: %m", temp.c_str());

    off_t size_offset = -1, data_offset = 0, extra_offset = 0;
    int nrcpt = 0;
    std::string size_flags = "0";
    for (const std::string &line : lines) {
        if (line.empty())
            continue;
        int type = static_cast<unsigned char>(line[0]);
        std::string data = unescape(line.substr(1));
        for (size_t at; (at = data.find("{id}")) != std::string::npos;)
            data.replace(at, 4, id);
        if (type == REC_TYPE_SIZE && data.rfind("auto", 0) == 0) {
            size_offset = vstream_ftell(fp);
            if (data.size() > 5)
                size_flags = data.substr(5);
            rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15s %15ld", 0L, 0L, 0L, "0", 0L);
            continue;
        }
        if (type == REC_TYPE_XTRA)
            extra_offset = vstream_ftell(fp);
        if (type == REC_TYPE_RCPT || type == REC_TYPE_DONE || type == REC_TYPE_DRCP)
            nrcpt++;
        if (rec_put(fp, type, data.data(), static_cast<ssize_t>(data.size())) < 0)
            msg_fatal("write %s: %m", vstring_str(path.get()));
        if (type == REC_TYPE_MESG)
            data_offset = vstream_ftell(fp);
    }
    if (size_offset >= 0) {
        long data_size = static_cast<long>(extra_offset - data_offset);
        if (vstream_fseek(fp, size_offset, SEEK_SET) < 0)
            msg_fatal("seek %s: %m", vstring_str(path.get()));
        rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15s %15ld", data_size,
                    static_cast<long>(data_offset), static_cast<long>(nrcpt), size_flags.c_str(),
                    data_size);
    }
    int fd = vstream_fileno(fp);
    if (vstream_fflush(fp) != 0 || fchmod(fd, mode) < 0)
        msg_fatal("finish %s: %m", temp.c_str());
    if (geteuid() == 0) {
        const struct passwd *owner = getpwnam(var_mail_owner);
        if (owner == nullptr)
            msg_fatal("unknown mail owner %s", var_mail_owner);
        if (fchown(fd, owner->pw_uid, owner->pw_gid) < 0)
            msg_fatal("chown %s: %m", temp.c_str());
    }
    if (mtime_offset != 0) {
        time_t when = time(nullptr) + mtime_offset;
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        if (futimens(fd, times) < 0)
            msg_fatal("utime %s: %m", temp.c_str());
    }
    if (vstream_fclose(fp) != 0)
        msg_fatal("finish %s: %m", temp.c_str());
    if (rename(temp.c_str(), vstring_str(path.get())) < 0)
        msg_fatal("rename %s to %s: %m", temp.c_str(), vstring_str(path.get()));
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    mode_t mode = 0700;
    long mtime_offset = 0;
    int ch;
    while ((ch = getopt(argc, argv, "m:t:")) > 0) {
        if (ch == 'm')
            mode = static_cast<mode_t>(strtol(optarg, nullptr, 8));
        else if (ch == 't')
            mtime_offset = strtol(optarg, nullptr, 10);
        else
            msg_fatal("usage: %s [-m mode] [-t mtime-offset] queue id...", argv[0]);
    }
    if (argc - optind < 2)
        msg_fatal("usage: %s [-m mode] [-t mtime-offset] queue id...", argv[0]);
    mail_conf_read();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);

    std::vector<std::string> lines;
    for (std::string line; std::getline(std::cin, line);)
        lines.push_back(line);
    for (int i = optind + 1; i < argc; i++)
        write_file(argv[optind], argv[i], lines, mode, mtime_offset);
    return 0;
}
