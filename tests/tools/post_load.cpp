// post_load - messages posted through the posting library, or the same
// durable writes without any service, for the end-to-end benchmark and
// the crash test of the delivery chain.
//
//   post_load post PROCS COUNT RCPT TAG
//       PROCS processes each post COUNT messages of about 1 KB through
//       the public cleanup service of MAIL_CONFIG's instance. Message n
//       of process p goes to the recipient RCPT with "%d" replaced by
//       p, and carries the header "X-Load-Id: TAG-p-n". One line per
//       message on standard output: "TAG-p-n STATUS", STATUS the cleanup
//       status (0 accepted) or "none" when the service did not answer.
//       A client that the posting library ends (a service that closed
//       the connection before it announced a queue id) is started again
//       with the next message.
//   post_load files DIR PROCS COUNT
//       PROCS processes each write COUNT files of the same bytes into
//       DIR: create, write, fsync, rename.
//
// The last line of standard output is the wall time in seconds of the
// whole run.
#include "load_procs.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "post_mail.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int BODY_LINES = 13;

std::string message_text(const std::string &id) {
    std::string text = "Subject: load " + id + "\nX-Load-Id: " + id + "\n\n";
    for (int k = 0; k < BODY_LINES; ++k)
        text += load_body_line(k) + "\n";
    return text;
}

std::string expand(const char *pattern, int p) {
    std::string out;
    for (const char *cp = pattern; *cp; ++cp) {
        if (cp[0] == '%' && cp[1] == 'd') {
            out += std::to_string(p);
            ++cp;
        } else {
            out += *cp;
        }
    }
    return out;
}

// The status of one posting; -1 when the service did not answer. Lost
// connections are retried only before the message went out.
int post_one(const std::string &rcpt, const std::string &id) {
    VSTREAM *stream = nullptr;
    for (int attempt = 0; stream == nullptr && attempt < 600; ++attempt) {
        if ((stream = post_mail_fopen_nowait("load@example.test", rcpt.c_str(), 0, 0, nullptr)) ==
            nullptr)
            usleep(100000);
    }
    if (stream == nullptr)
        return -1;
    std::string text = message_text(id);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        (void)post_mail_buffer(stream, text.data() + start, static_cast<ssize_t>(nl - start));
    int status = post_mail_fclose(stream);
    return status;
}

bool write_file(const char *dir, const std::string &id) {
    std::string name = std::string(dir) + "/" + id;
    std::string tmp = name + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    std::string text = "Received: from local\nDate: now\n" + message_text(id);
    bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp.c_str(), name.c_str()) == 0;
}

std::string load_id(const char *tag, int p, long n) {
    return std::string(tag) + "-" + std::to_string(p) + "-" + std::to_string(n);
}

// Posts messages from..count-1 of client p, one result line each to fd.
[[noreturn]] void post_client(int fd, const char *rcpt, const char *tag, int p, long from,
                              long count) {
    for (long n = from; n < count; ++n) {
        std::string id = load_id(tag, p, n);
        int status = post_one(expand(rcpt, p), id);
        std::string line = id + " " + (status < 0 ? "none" : std::to_string(status)) + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(2);
    }
    _exit(0);
}

// Runs client p until all its messages are done; a message during which
// the client ended has no answer. The lines go to standard output in one
// write per message.
[[noreturn]] void supervise_client(const char *rcpt, const char *tag, int p, long count) {
    for (long next = 0; next < count;) {
        int fds[2];
        if (pipe(fds) < 0)
            msg_fatal("pipe: %m");
        pid_t pid = fork();
        if (pid < 0)
            msg_fatal("fork: %m");
        if (pid == 0) {
            close(fds[0]);
            post_client(fds[1], rcpt, tag, p, next, count);
        }
        close(fds[1]);
        VSTREAM *in = vstream_fdopen(fds[0], O_RDONLY);
        vstring_ptr line(vstring_alloc(100));
        while (vstring_get_nonl(line.get(), in) != VSTREAM_EOF) {
            vstring_strcat(line.get(), "\n");
            if (write(1, vstring_str(line.get()), VSTRING_LEN(line.get())) < 0)
                _exit(1);
            ++next;
        }
        (void)vstream_fclose(in);
        int status;
        if (waitpid(pid, &status, 0) < 0)
            msg_fatal("waitpid: %m");
        if (next < count && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::string none = load_id(tag, p, next++) + " none\n";
            if (write(1, none.data(), none.size()) < 0)
                _exit(1);
        }
    }
    _exit(0);
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "post" && argc == 6) || (mode == "files" && argc == 5)))
        msg_fatal("usage: %s post PROCS COUNT RCPT TAG | files DIR PROCS COUNT", argv[0]);
    bool posting = mode == "post";
    const char *dir = posting ? nullptr : argv[2];
    int procs = atoi(argv[posting ? 2 : 3]);
    long count = atol(argv[posting ? 3 : 4]);
    if (posting) {
        mail_conf_read();
        if (chdir(var_queue_dir) < 0)
            msg_fatal("chdir %s: %m", var_queue_dir);
    }

    return load_run_procs(procs, [&](int p) {
        if (posting)
            supervise_client(argv[4], argv[5], p, count);
        for (long n = 0; n < count; ++n) {
            if (!write_file(dir, load_id("f", p, n))) {
                msg_warn("file %s failed", load_id("f", p, n).c_str());
                return 1;
            }
        }
        return 0;
    });
}
