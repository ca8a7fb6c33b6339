// attr_bench.cpp - request/reply round trips of attribute lists over a
// UNIX-domain socket, against a raw write/read exchange of the same bytes.
//
// The server is the same forked process in every case: it reads a request
// of known length and writes a fixed reply. Only the client differs: the
// attribute writer and reader (NUL and plain form, directly on a stream or
// through the request client), or plain write() and read() calls.
// items_per_second is round trips per second of wall-clock time.

#include "attr.h"
#include "attr_clnt.h"
#include "vstream.h"
#include "vstring.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Times a closed loop in which one client sends a request, waits for the complete reply and only
// then sends the next. The server does not parse: it counts bytes, so request_bytes() renders the
// request once through print_request() to learn its length, and the attributes that a client sends
// must add up to exactly that length. The raw and direct stream cases share a socket pair server,
// while the request client gets a listening socket because it connects by name. A reply that fails
// or is incomplete ends the benchmark with an error, and the child is killed on the way out.
enum class form { nul, plain };

// The two writers have the same signature, so the form just selects a function pointer.
// clnt_round_trip() repeats this attribute list by hand and must be changed together with it: with
// fewer bytes than the server counts, the server waits for the rest of the request while the
// client waits for the reply.
int print_request(form f, VSTREAM *fp) {
    ATTR_PRINT_MASTER_FN print = f == form::nul ? attr_print0 : attr_print_plain;
    return print(
        fp, ATTR_FLAG_NONE, SEND_ATTR_STR("request", "ingressd_access_policy"),
        SEND_ATTR_STR("protocol_state", "RCPT"), SEND_ATTR_STR("client_address", "192.0.2.1"),
        SEND_ATTR_STR("client_name", "mail.example.com"),
        SEND_ATTR_STR("sender", "alice@example.org"), SEND_ATTR_STR("recipient", "bob@example.com"),
        SEND_ATTR_INT("size", 12345), ATTR_TYPE_END);
}

// The s suffix keeps the embedded NULs, which a plain C string conversion would cut at the first
// one. The literal is split after "status\0" because "\00" would be read as a single octal escape.
// The last two NULs end the value DUNNO and the list. Both reply forms are 23 bytes long.
const std::string reply_nul = "status\0"s
                              "0\0action\0DUNNO\0\0"s;
const std::string reply_plain = "status=0\naction=DUNNO\n\n";

const std::string &reply_bytes(form f) {
    return f == form::nul ? reply_nul : reply_plain;
}

// The request as the writer puts it on the wire.
std::string request_bytes(form f) {
    int fds[2];
    if (pipe(fds) < 0)
        abort();
    // The request is written completely before anything reads the pipe, so it has to fit in the
    // pipe's buffer; a much larger one would block here forever.
    VSTREAM *fp = vstream_fdopen(fds[1], O_WRONLY);
    print_request(f, fp);
    // Closing must come before the read loop. It pushes out what the stream still buffers, and it
    // closes the last write end, without which read() would never report end of input.
    vstream_fclose(fp);
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return bytes;
}

// A stream socket may deliver a message in pieces, so this adds up short reads until len bytes are
// there. End of input and read errors both return false, even after part of the data has arrived.
bool read_exactly(int fd, char *buf, size_t len) {
    for (size_t done = 0; done < len;) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Answers every request of request_len bytes with reply until end of input.
void serve_connection(int fd, size_t request_len, const std::string &reply) {
    std::string request(request_len, '\0');
    while (read_exactly(fd, request.data(), request_len))
        if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            break;
    close(fd);
}

pid_t fork_or_die() {
    pid_t pid = fork();
    if (pid < 0)
        abort();
    return pid;
}

// The kill is needed because the listening server loops on accept() and does not end by itself.
// The wait reaps the child, so repeated calls of a benchmark function leave no zombies. A child
// that has already exited keeps its pid until this wait, so the signal cannot hit another process.
void stop_child(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A server on one end of a socket pair; returns the client end.
int start_pair_server(form f, pid_t *pid) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
        abort();
    if ((*pid = fork_or_die()) == 0) {
        // If the child kept its copy of the client end, it would never see end of input after the
        // client closes.
        close(fds[0]);
        serve_connection(fds[1], request_bytes(f).size(), reply_bytes(f));
        // _exit() skips the exit handlers and stdio buffers inherited from the parent.
        _exit(0);
    }
    // With the server end closed here, a dead child shows up as end of input in the client instead
    // of a read that hangs.
    close(fds[1]);
    return fds[0];
}

void attr_round_trip(benchmark::State &state, form f) {
    pid_t pid;
    VSTREAM *fp = vstream_fdopen(start_pair_server(f, &pid), O_RDWR);
    ATTR_SCAN_MASTER_FN scan = f == form::nul ? attr_scan0 : attr_scan_plain;
    VSTRING *action = vstring_alloc(10);
    unsigned status;

    for (auto _ : state) {
        // The flush is required: a request still in the stream buffer would leave both sides
        // waiting. The scan returns the number of attributes it stored, so 2 means that status and
        // action both arrived.
        if (print_request(f, fp) != 0 || vstream_fflush(fp) != 0 ||
            scan(fp, ATTR_FLAG_STRICT, RECV_ATTR_INT("status", &status),
                 RECV_ATTR_STR("action", action), ATTR_TYPE_END) != 2) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    vstring_free(action);
    vstream_fclose(fp);
    stop_child(pid);
}

void raw_round_trip(benchmark::State &state, form f) {
    pid_t pid;
    int fd = start_pair_server(f, &pid);
    // Rendered once before the loop, so the timed part is one write and the reads of the reply.
    std::string request = request_bytes(f);
    std::string reply(reply_bytes(f).size(), '\0');

    for (auto _ : state) {
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !read_exactly(fd, reply.data(), reply.size())) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
    stop_child(pid);
}

// The request client: a listening socket in a temporary directory.
void clnt_round_trip(benchmark::State &state, form f) {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array. The
    // finished socket path is 29 characters long, well within sun_path.
    char dir[] = "/tmp/attr-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    std::string path = std::string(dir) + "/server";
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    int listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
        listen(listen_fd, 10) < 0)
        abort();
    // The socket is listening before the fork, so a connection made before the child reaches
    // accept() waits in the backlog and is not refused.
    pid_t pid = fork_or_die();
    if (pid == 0) {
        // Connections are served one after the other; a second one would wait until the first is
        // closed.
        for (int fd; (fd = accept(listen_fd, nullptr, nullptr)) >= 0;)
            serve_connection(fd, request_bytes(f).size(), reply_bytes(f));
        _exit(0);
    }
    close(listen_fd);

    ATTR_CLNT *client = attr_clnt_create(("unix:" + path).c_str(), 10, 0, 0);
    // The client is used as created for the plain form. The NUL form needs both functions replaced
    // together, before the first request, so that writing and reading agree.
    if (f == form::nul)
        attr_clnt_control(client, CA_ATTR_CLNT_CTL_PROTO(attr_vprint0, attr_vscan0),
                          CA_ATTR_CLNT_CTL_END);
    VSTRING *action = vstring_alloc(10);
    unsigned status;

    for (auto _ : state) {
        // One call carries two lists: the request up to the first ATTR_TYPE_END, then the flags
        // and targets for the reply. The result counts the reply attributes received.
        int count = attr_clnt_request(
            client, ATTR_FLAG_NONE, SEND_ATTR_STR("request", "ingressd_access_policy"),
            SEND_ATTR_STR("protocol_state", "RCPT"), SEND_ATTR_STR("client_address", "192.0.2.1"),
            SEND_ATTR_STR("client_name", "mail.example.com"),
            SEND_ATTR_STR("sender", "alice@example.org"),
            SEND_ATTR_STR("recipient", "bob@example.com"), SEND_ATTR_INT("size", 12345),
            ATTR_TYPE_END, ATTR_FLAG_STRICT, RECV_ATTR_INT("status", &status),
            RECV_ATTR_STR("action", action), ATTR_TYPE_END);
        if (count != 2) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    vstring_free(action);
    attr_clnt_free(client);
    stop_child(pid);
    // The socket has to go first, since rmdir() removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

void BM_raw_nul(benchmark::State &state) {
    raw_round_trip(state, form::nul);
}

void BM_attr_nul(benchmark::State &state) {
    attr_round_trip(state, form::nul);
}

void BM_attr_clnt_nul(benchmark::State &state) {
    clnt_round_trip(state, form::nul);
}

void BM_raw_plain(benchmark::State &state) {
    raw_round_trip(state, form::plain);
}

void BM_attr_plain(benchmark::State &state) {
    attr_round_trip(state, form::plain);
}

void BM_attr_clnt_plain(benchmark::State &state) {
    clnt_round_trip(state, form::plain);
}

} // namespace

// Wall time is used because the server's share of a round trip is spent in another process, which
// the client's CPU time would leave out.
BENCHMARK(BM_raw_nul)->UseRealTime();
BENCHMARK(BM_attr_nul)->UseRealTime();
BENCHMARK(BM_attr_clnt_nul)->UseRealTime();
BENCHMARK(BM_raw_plain)->UseRealTime();
BENCHMARK(BM_attr_plain)->UseRealTime();
BENCHMARK(BM_attr_clnt_plain)->UseRealTime();

BENCHMARK_MAIN();
