// attr_peer.cpp - scripted attribute-protocol servers for tests.
#include "attr_peer.h"

#include "listen.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One field up to the terminator; false at end of input.
bool read_field(VSTREAM *fp, int terminator, std::string &out) {
    out.clear();
    for (int ch; (ch = VSTREAM_GETC(fp)) != VSTREAM_EOF;) {
        if (ch == terminator)
            return true;
        out.push_back(static_cast<char>(ch));
    }
    return false;
}

// Collects pairs until an empty name, which is the end marker: a plain "a=1", newline, newline
// gives one pair. Input that ends before the marker gives nullopt, and the pairs read so far are
// dropped.
std::optional<attr_list> read_list(VSTREAM *fp, bool plain) {
    attr_list list;
    std::string name, value;

    for (;;) {
        if (!read_field(fp, plain ? '\n' : 0, name))
            return std::nullopt;
        if (name.empty())
            return list;
        if (plain) {
            // The first '=' splits, so "a=b=c" gives name "a" and value "b=c"; the value is copied
            // before the resize cuts it off.
            size_t eq = name.find('=');
            if (eq == std::string::npos)
                return std::nullopt;
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (!read_field(fp, 0, value)) {
            return std::nullopt;
        }
        list.emplace_back(name, value);
    }
}

int write_list(VSTREAM *fp, const attr_list &list, bool plain) {
    for (const auto &[name, value] : list) {
        vstream_fwrite(fp, name.data(), name.size());
        VSTREAM_PUTC(plain ? '=' : 0, fp);
        vstream_fwrite(fp, value.data(), value.size());
        VSTREAM_PUTC(plain ? '\n' : 0, fp);
    }
    VSTREAM_PUTC(plain ? '\n' : 0, fp);
    return vstream_fflush(fp) == 0 ? 0 : -1;
}

} // namespace

std::optional<attr_list> attr_peer_read0(VSTREAM *fp) {
    return read_list(fp, false);
}

std::optional<attr_list> attr_peer_read_plain(VSTREAM *fp) {
    return read_list(fp, true);
}

int attr_peer_write0(VSTREAM *fp, const attr_list &list) {
    return write_list(fp, list, false);
}

int attr_peer_write_plain(VSTREAM *fp, const attr_list &list) {
    return write_list(fp, list, true);
}

std::string attr_list_text(const std::optional<attr_list> &list) {
    if (!list)
        return "(eof)";
    std::string text;
    for (const auto &[name, value] : *list)
        text += (text.empty() ? "" : " ") + name + "=" + value;
    return text;
}

peer_process::peer_process(int listen_fd, const std::function<void(int listen_fd)> &body) {
    char name[] = "/tmp/vantrel-peer-XXXXXX";
    if ((out_fd_ = mkstemp(name)) < 0)
        abort();
    unlink(name);
    // Output still buffered here would be copied by fork and turn up in the child's transcript as
    // well.
    fflush(stdout);
    fflush(stderr);
    if ((pid_ = fork()) < 0)
        abort();
    if (pid_ == 0) {
        // A client that hangs up then makes a write fail instead of killing the child.
        signal(SIGPIPE, SIG_IGN);
        alarm(30);
        dup2(out_fd_, 1);
        body(listen_fd);
        // _exit does not flush stdio, and it skips the exit handlers and static destructors
        // inherited from the parent.
        fflush(stdout);
        _exit(0);
    }
    close(listen_fd);
}

peer_process::~peer_process() {
    stop();
    if (out_fd_ >= 0)
        close(out_fd_);
}

std::string peer_process::finish() {
    int status;
    if (pid_ > 0) {
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
            ;
        // Marks the child as reaped, so that stop() in the destructor does not signal a pid that
        // may have been reused.
        pid_ = -1;
    }
    std::string text;
    char buf[4096];
    // The child wrote through the same open file, so the shared offset stands at the end of its
    // output.
    lseek(out_fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(out_fd_, buf, sizeof(buf))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

void peer_process::stop() {
    // The guard matters for -1 too: kill(-1, SIGKILL) would hit every process the caller may
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
            ;
        pid_ = -1;
    }
}

VSTREAM *peer_accept(int listen_fd) {
    int fd = stream_accept(listen_fd);
    if (fd < 0) {
        perror("accept");
        _exit(1);
    }
    return vstream_fdopen(fd, O_RDWR);
}

void peer_say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    // Flushed per line, so that a child killed by the alarm or stop() still leaves what it said.
    std::fflush(stdout);
}
