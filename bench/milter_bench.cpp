// milter_bench.cpp - one message through the mail filter client (connect,
// HELO, MAIL, 5 RCPT, DATA, 20 headers, a 4 KB body, end of body, QUIT)
// to a no-op responder on a unix socket, against a raw exchange of the
// same packets with plain write() and read() on the same kind of socket.
// The baseline replays exactly what the responder received from the
// client, so both sides move the same bytes and wait for the same replies.
//
//     build/release/bench/milter_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "connect.h"
#include "milter.h"
#include "msg.h"
#include "record.h"
#include "vstream.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Times a full mail filter session through the client library against a replay of the same packets
// over a bare socket. A background thread plays the filter: it accepts one connection at a time,
// answers each packet that wants a reply, and keeps the packets of the first session. The replay
// needs that recording, so it runs an untimed client session first if there is none yet. Packets
// carry a four-byte length in network order, then a command byte and data; the helpers here read
// and write them whole or report failure.
bool read_all(int fd, void *buf, size_t len) {
    auto *cp = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, cp, len);
        if (n <= 0)
            return false;
        cp += n;
        len -= n;
    }
    return true;
}

// Expects a single write to take all the data; a short or failed write ends the program.
void write_all(int fd, const std::string &data) {
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        abort();
}

// Packets that get no reply: macros, abort and quit.
bool wants_reply(char cmd) {
    return cmd != 'D' && cmd != 'A' && cmd != 'Q';
}

// The length counts the command byte as well as the data, so a packet with no data has length 1
// and takes 5 bytes in total.
std::string packet(char cmd, const std::string &data = "") {
    uint32_t len = htonl(static_cast<uint32_t>(data.size() + 1));
    return std::string(reinterpret_cast<char *>(&len), sizeof(len)) + cmd + data;
}

// Answers the negotiation with version 6 and no options, every event
// with SMFIR_CONTINUE; keeps the first session's packets.
class responder {
public:
    responder() {
        path_ = "/tmp/milter_bench." + std::to_string(getpid()) + ".sock";
        // bind fails if the path already exists, so a leftover socket file is removed first.
        unlink(path_.c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy stops one byte short, so the path stays
        // terminated.
        strncpy(sun.sun_path, path_.c_str(), sizeof(sun.sun_path) - 1);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
            listen(listen_fd_, 16) < 0)
            abort();
        // Starts once the socket is listening, so clients can connect as soon as the constructor
        // returns. By now the members declared after the thread, which serve() uses, have been
        // constructed too.
        thread_ = std::thread([this] { serve(); });
    }

    const std::string &path() const { return path_; }

    // The packets of the first session, in order.
    std::vector<std::string> first_session() {
        // Returns a copy made under the lock, because the serving thread may still be appending.
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

private:
    void serve() {
        for (;;) {
            // Sessions are served one after another; a further client waits in the listen queue
            // until the current session ends.
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                return;
            session(fd);
            close(fd);
        }
    }

    void session(int fd) {
        // The explicit length of 12 is needed because the data contains zero bytes, at which a
        // plain C string would end.
        const std::string optneg_reply =
            packet('O', std::string("\0\0\0\x06\0\0\x01\xff\0\0\0\0", 12));
        const std::string cont = packet('c');
        bool record = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The first session claims the recording under the lock; later sessions find the flag
            // set and record nothing.
            record = !recorded_;
            recorded_ = true;
        }
        for (;;) {
            uint32_t len;
            if (!read_all(fd, &len, sizeof(len)))
                return;
            std::string body(ntohl(len), '\0');
            if (!read_all(fd, body.data(), body.size()))
                return;
            if (record) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The length goes back in front exactly as received, still in network order, so
                // the replay can write each entry unchanged.
                first_.push_back(std::string(reinterpret_cast<char *>(&len), sizeof(len)) + body);
            }
            if (body[0] == 'O')
                write_all(fd, optneg_reply);
            else if (wants_reply(body[0]))
                write_all(fd, cont);
            if (body[0] == 'Q')
                return;
        }
    }

    std::string path_;
    int listen_fd_;
    std::thread thread_;
    std::mutex mutex_;
    bool recorded_ = false;
    std::vector<std::string> first_;
};

responder &the_responder() {
    static responder *r = [] {
        // Set before the thread starts, so that writing to a closed connection returns an error
        // and doesn't kill the process.
        signal(SIGPIPE, SIG_IGN);
        // Never deleted: the thread runs until the process ends, and destroying a std::thread that
        // is still joinable calls std::terminate.
        return new responder;
    }();
    return *r;
}

VSTREAM *message_file() {
    // The message lives in memory, so disk access stays out of the timing.
    int fd = memfd_create("milter_bench", 0);
    VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
    rec_fputs(fp, REC_TYPE_NORM, "Received: by us");
    for (int n = 0; n < 20; ++n)
        rec_fprintf(fp, REC_TYPE_NORM, "X-Header-%02d: value number %d of the message", n, n);
    rec_fputs(fp, REC_TYPE_NORM, "");
    const std::string line(62, 'b');
    for (int n = 0; n < 64; ++n) // 64 lines of 64 bytes with CR LF: 4 KB
        rec_put(fp, REC_TYPE_NORM, line.data(), static_cast<ssize_t>(line.size()));
    rec_fputs(fp, REC_TYPE_XTRA, "");
    // Pushes the buffered records into the file before the stream is handed on for reading.
    vstream_fflush(fp);
    return fp;
}

const char *lookup(const char *name, void *) {
    return name[0] == 'i' ? "4F2A1B" : "value";
}

void one_message(MILTERS *milters, VSTREAM *qfile) {
    const char *sender[] = {"<sender@example.com>", "SIZE=4096", nullptr};
    // A non-null result from an event stops the program, since the responder only ever tells the
    // client to continue.
    if (milter_conn_event(milters, "client.example", "192.0.2.1", "4321", AF_INET) ||
        milter_helo_event(milters, "client.example", 1) || milter_mail_event(milters, sender))
        abort();
    for (int n = 0; n < 5; ++n) {
        std::string rcpt = "<rcpt" + std::to_string(n) + "@example.com>";
        const char *argv[] = {rcpt.c_str(), nullptr};
        if (milter_rcpt_event(milters, 0, argv))
            abort();
    }
    if (milter_data_event(milters) || milter_message(milters, qfile, 0))
        abort();
    // Ends the session, so that each message pays for its own connection, as each pass of the raw
    // exchange does.
    milter_disc_event(milters);
}

MILTERS *new_list(responder &r) {
    std::string name = "unix:" + r.path();
    MILTERS *milters =
        milter_new(name.c_str(), 10, 10, 10, "6", "tempfail",
                   milter_macros_create("j {daemon_name}", "", "i", "i", "i", "i", "i", ""));
    milter_macro_callback(milters, lookup, nullptr);
    return milters;
}

void filter_client(benchmark::State &state) {
    responder &r = the_responder();
    MILTERS *milters = new_list(r);
    VSTREAM *qfile = message_file();
    for (auto _ : state)
        one_message(milters, qfile);
    milter_free(milters);
    vstream_fclose(qfile);
}

void raw_exchange(benchmark::State &state) {
    responder &r = the_responder();
    std::vector<std::string> packets = r.first_session();
    // The recording is still empty when filter_client hasn't run earlier in this process, for
    // example when a filter selects only this benchmark.
    if (packets.empty()) {
        // One client session first, untimed, records the packets.
        MILTERS *milters = new_list(r);
        VSTREAM *qfile = message_file();
        one_message(milters, qfile);
        milter_free(milters);
        vstream_fclose(qfile);
        packets = r.first_session();
    }
    for (auto _ : state) {
        int fd = unix_connect(r.path().c_str(), BLOCKING, 10);
        if (fd < 0)
            abort();
        char reply[64];
        for (const std::string &p : packets) {
            write_all(fd, p);
            // Index 4 is the command byte, just after the length. Waiting for a reply to a packet
            // that gets none would block forever.
            if (!wants_reply(p[4]))
                continue;
            uint32_t len;
            // The longest reply is the negotiation answer, 1 + 12 = 13 bytes, which fits the
            // 64-byte buffer.
            if (!read_all(fd, &len, sizeof(len)) || !read_all(fd, reply, ntohl(len)))
                abort();
        }
        close(fd);
    }
}

} // namespace

// Wall time is used because much of each exchange is spent waiting for the responder thread.
BENCHMARK(filter_client)->UseRealTime();
BENCHMARK(raw_exchange)->UseRealTime();
BENCHMARK_MAIN();
