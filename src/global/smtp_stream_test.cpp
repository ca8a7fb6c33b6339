// smtp_stream_test.cpp - protocol lines over socket pairs and loopback TCP,
// against a peer process.
#include "smtp_stream.h"
#include "vstring.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

enum class link_kind { socket_pair, loopback_tcp };

// Two connected stream sockets of the given kind.
void connect_pair(link_kind kind, int fds[2]) {
    if (kind == link_kind::socket_pair) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            abort();
        return;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len) != 0 ||
        listen(listener, 1) != 0)
        abort();
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (fds[0] < 0 || connect(fds[0], reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
        (fds[1] = accept(listener, nullptr, nullptr)) < 0)
        abort();
    close(listener);
}

// A session stream whose other end is served by body() in a child process
// (which exits 0 when body returns, 1 when body returns false).
class smtp_stream_peer : public ::testing::TestWithParam<link_kind> {
protected:
    VSTREAM *stream = nullptr;
    pid_t peer = -1;

    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void start(const std::function<bool(int)> &body, int maxtime = 10, int deadline = 0) {
        int fds[2];
        connect_pair(GetParam(), fds);
        peer = fork();
        ASSERT_GE(peer, 0);
        if (peer == 0) {
            close(fds[0]);
            alarm(20);
            _exit(body(fds[1]) ? 0 : 1);
        }
        close(fds[1]);
        stream = vstream_fdopen(fds[0], O_RDWR);
        smtp_stream_setup(stream, maxtime, deadline);
    }

    // The peer's wait status.
    int reap() {
        int status = -1;
        waitpid(peer, &status, 0);
        peer = -1;
        return status;
    }

    void TearDown() override {
        if (stream)
            vstream_fclose(stream);
        if (peer > 0) {
            kill(peer, SIGKILL);
            waitpid(peer, nullptr, 0);
        }
    }
};

bool write_all(int fd, const std::string &text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A peer that sends text and closes its end.
std::function<bool(int)> sends(const std::string &text) {
    return [text](int fd) { return write_all(fd, text); };
}

std::string text_of(VSTRING *vp) {
    return std::string(vstring_str(vp), VSTRING_LEN(vp));
}

double now_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct line {
    ssize_t bound;
    int flags;
    std::string content;
    int result;
};

} // namespace

TEST_P(smtp_stream_peer, get_removes_terminators_and_honours_bounds) {
    struct {
        std::string input;
        std::vector<line> lines;
    } cases[] = {
        // CR CR LF loses both CRs, a CR inside the line stays, a bare LF ends a line.
        {"a\r\r\nb\rc\r\nd\n",
         {{0, SMTP_GET_FLAG_NONE, "a", '\n'},
          {0, SMTP_GET_FLAG_NONE, "b\rc", '\n'},
          {0, SMTP_GET_FLAG_NONE, "d", '\n'}}},
        // Cut at 5: with the skip flag the next call reads the next line.
        {"0123456789\r\nnext\r\n",
         {{5, SMTP_GET_FLAG_SKIP, "01234", '4'}, {5, SMTP_GET_FLAG_NONE, "next", '\n'}}},
        // Without it the rest of the line comes next.
        {"0123456789\r\nnext\r\n",
         {{5, SMTP_GET_FLAG_NONE, "01234", '4'},
          {0, SMTP_GET_FLAG_NONE, "56789", '\n'},
          {0, SMTP_GET_FLAG_NONE, "next", '\n'}}},
        // The bound falls between CR and LF: the LF belongs to the line.
        {"abc\r\nx\r\n",
         {{4, SMTP_GET_FLAG_NONE, "abc", '\n'}, {4, SMTP_GET_FLAG_NONE, "x", '\n'}}},
        // A CR cut at the bound and not followed by LF is kept.
        {"abc\rdef\r\n",
         {{4, SMTP_GET_FLAG_NONE, "abc\r", '\r'}, {0, SMTP_GET_FLAG_NONE, "def", '\n'}}},
        {"abc\rdef\r\nx\n",
         {{4, SMTP_GET_FLAG_SKIP, "abc\r", '\r'}, {0, SMTP_GET_FLAG_NONE, "x", '\n'}}},
        {"\r\n\n", {{0, SMTP_GET_FLAG_NONE, "", '\n'}, {0, SMTP_GET_FLAG_NONE, "", '\n'}}},
    };

    VSTRING *buf = vstring_alloc(10);
    for (const auto &c : cases) {
        start(sends(c.input));
        for (const line &want : c.lines) {
            int got = 0;
            EXPECT_EQ(vstream_setjmp(stream,
                                     [&] { got = smtp_get(buf, stream, want.bound, want.flags); }),
                      0);
            EXPECT_EQ(got, want.result) << c.input;
            EXPECT_EQ(text_of(buf), want.content) << c.input;
        }
        EXPECT_EQ(vstream_setjmp(stream, [&] { smtp_get(buf, stream, 0, 0); }), SMTP_ERR_EOF);
        EXPECT_EQ(reap(), 0);
        vstream_fclose(stream);
        stream = nullptr;
    }
    vstring_free(buf);
}

// The line end is reported: one CR, several, a bare LF, or none for a
// cut line. "." CR CR LF reads as "." but must not pass for "." CR LF.
TEST_P(smtp_stream_peer, get_reports_the_line_end) {
    VSTRING *buf = vstring_alloc(10);

    const struct {
        ssize_t bound;
        const char *content;
        smtp_line_end end;
    } want[] = {
        {0, ".", smtp_line_end::crlf},   {0, ".", smtp_line_end::lf},
        {0, "x", smtp_line_end::crs_lf}, {0, ".", smtp_line_end::crs_lf},
        {3, "lon", smtp_line_end::none}, {0, "g", smtp_line_end::crlf},
        {0, "\r.", smtp_line_end::lf},
    };

    start(sends(".\r\n.\nx\r\r\n.\r\r\r\nlong\r\n\r.\n"));
    for (const auto &w : want) {
        smtp_line_end end = smtp_line_end::none;
        EXPECT_EQ(vstream_setjmp(stream, [&] { smtp_get(buf, stream, w.bound, 0, &end); }), 0);
        EXPECT_EQ(text_of(buf), w.content);
        EXPECT_EQ(end, w.end) << text_of(buf);
    }
    EXPECT_EQ(reap(), 0);
    vstream_fclose(stream);
    stream = nullptr;
    vstring_free(buf);
}

// What a reader gets before the close in mid-line makes it leave: never
// the final partial line (only pieces of it cut at the bound).
TEST_P(smtp_stream_peer, close_in_mid_line_is_end_of_input) {
    struct {
        ssize_t bound;
        int flags;
        std::vector<std::string> lines;
    } cases[] = {
        {0, SMTP_GET_FLAG_NONE, {"whole"}},
        {0, SMTP_GET_FLAG_SKIP, {"whole"}},
        {3, SMTP_GET_FLAG_NONE, {"who", "le", "par", "tia"}},
        {3, SMTP_GET_FLAG_SKIP, {"who"}},
    };

    VSTRING *buf = vstring_alloc(10);
    for (const auto &c : cases) {
        start(sends("whole\r\npartial"));
        std::vector<std::string> lines;
        int code = vstream_setjmp(stream, [&] {
            for (;;) {
                smtp_get(buf, stream, c.bound, c.flags);
                lines.push_back(text_of(buf));
            }
        });
        EXPECT_EQ(code, SMTP_ERR_EOF);
        EXPECT_TRUE(vstream_feof(stream));
        EXPECT_EQ(lines, c.lines) << c.bound << " " << c.flags;
        EXPECT_EQ(reap(), 0);
        vstream_fclose(stream);
        stream = nullptr;
    }
    vstring_free(buf);
}

TEST_P(smtp_stream_peer, fgetc_reads_bytes_and_leaves_at_end_of_input) {
    start(sends("ab"));
    std::string got;
    EXPECT_EQ(vstream_setjmp(stream,
                             [&] {
                                 for (;;)
                                     got.push_back(static_cast<char>(smtp_fgetc(stream)));
                             }),
              SMTP_ERR_EOF);
    EXPECT_EQ(got, "ab");
}

TEST_P(smtp_stream_peer, writes_are_buffered_until_read_or_flush) {
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    // The peer reports what it has received before our flush, then echoes
    // every byte count back as a line.
    start([&](int fd) {
        close(sync[1]);
        std::string got;
        char chunk[512];
        char dummy;
        if (read(sync[0], &dummy, 1) != 0) // wait until the writes are done
            return false;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        ssize_t early = read(fd, chunk, sizeof(chunk));
        fcntl(fd, F_SETFL, 0);
        if (early > 0)
            return false;
        ssize_t n;
        while (got.find("QUIT\r\n") == std::string::npos &&
               (n = read(fd, chunk, sizeof(chunk))) > 0)
            got.append(chunk, static_cast<size_t>(n));
        return got == "250 ok\r\n250-x 42\r\nab\r\nQUIT\r\n" && write_all(fd, "bye\r\n");
    });
    close(sync[0]);
    VSTRING *buf = vstring_alloc(10);
    EXPECT_EQ(vstream_setjmp(stream,
                             [&] {
                                 smtp_fputs("250 ok", 6, stream);
                                 smtp_printf(stream, "250-%s %d", "x", 42);
                                 smtp_fwrite("abc", 1, stream);
                                 smtp_fputc('b', stream);
                                 smtp_fputs("", 0, stream);
                                 close(sync[1]);
                                 usleep(100 * 1000);
                                 smtp_fputs("QUIT", 4, stream);
                                 smtp_get(buf, stream, 0, 0); // writes the pending output first
                             }),
              0);
    EXPECT_EQ(text_of(buf), "bye");
    vstring_free(buf);
    EXPECT_EQ(reap(), 0);
}

// The peer resets the connection: the failed write shows at the next flush,
// or at the read that writes the pending output.
TEST_P(smtp_stream_peer, peer_reset_shows_at_the_next_flush_or_read) {
    for (bool by_read : {false, true}) {
        start([](int fd) {
            struct linger lg = {.l_onoff = 1, .l_linger = 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            char ch;
            return read(fd, &ch, 1) == 1; // then close (a reset over TCP)
        });
        VSTRING *buf = vstring_alloc(10);
        EXPECT_EQ(vstream_setjmp(stream,
                                 [&] {
                                     smtp_fputs("x", 1, stream);
                                     smtp_flush(stream);
                                 }),
                  0);
        EXPECT_EQ(reap(), 0);
        int stage = 0;
        int code = vstream_setjmp(stream, [&] {
            // Writes into a reset connection may need more than one try to fail.
            for (;;) {
                smtp_fputs("more", 4, stream);
                stage = 1;
                if (by_read)
                    smtp_get(buf, stream, 0, 0);
                else
                    smtp_flush(stream);
                stage = 2;
            }
        });
        EXPECT_EQ(code, SMTP_ERR_EOF);
        EXPECT_EQ(stage, 1) << "the buffered write itself reported the failure";
        EXPECT_TRUE(vstream_ferror(stream));
        vstring_free(buf);
        vstream_fclose(stream);
        stream = nullptr;
    }
}

// A peer that reads nothing: the write times out, and the sending half is
// shut down, so that the peer, once it reads, sees the end of the data.
TEST_P(smtp_stream_peer, slow_write_time_out_shuts_the_sending_half) {
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    start(
        [&](int fd) {
            close(sync[1]);
            char ch;
            if (read(sync[0], &ch, 1) != 0)
                return false;
            char chunk[65536];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof(chunk))) > 0)
                /* void */;
            return n == 0;
        },
        1);
    close(sync[0]);
    std::string block(65536, 'x');
    int code = vstream_setjmp(stream, [&] {
        for (;;)
            smtp_fwrite(block.data(), static_cast<ssize_t>(block.size()), stream);
    });
    EXPECT_EQ(code, SMTP_ERR_TIME);
    EXPECT_TRUE(vstream_ftimeout(stream));
    close(sync[1]);
    int status = reap(); // our descriptor is still open
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer saw no end of input";
}

INSTANTIATE_TEST_SUITE_P(links, smtp_stream_peer,
                         ::testing::Values(link_kind::socket_pair, link_kind::loopback_tcp),
                         [](const auto &param_info) {
                             return param_info.param == link_kind::socket_pair ? "socketpair"
                                                                               : "tcp";
                         });

// A peer that sends "abc\n" one byte a second: a 3-second deadline for the
// whole line runs out, a 3-second limit for each read does not.
class smtp_stream_slow_peer : public smtp_stream_peer {};

TEST_P(smtp_stream_slow_peer, slow_deadline_bounds_the_whole_line) {
    for (int deadline : {1, 0}) {
        start(
            [](int fd) {
                for (char ch : std::string("abc\n")) {
                    sleep(1);
                    if (write(fd, &ch, 1) != 1)
                        return true; // the reader gave up
                }
                char dummy;
                (void)read(fd, &dummy, 1);
                return true;
            },
            3, deadline);
        VSTRING *buf = vstring_alloc(10);
        double start_sec = now_sec();
        int code = vstream_setjmp(stream, [&] { smtp_get(buf, stream, 0, 0); });
        double elapsed = now_sec() - start_sec;
        if (deadline) {
            EXPECT_EQ(code, SMTP_ERR_TIME);
            EXPECT_TRUE(vstream_ftimeout(stream));
            EXPECT_GE(elapsed, 2.9);
            EXPECT_LT(elapsed, 3.9);
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(text_of(buf), "abc");
        }
        vstring_free(buf);
        vstream_fclose(stream);
        stream = nullptr;
        kill(peer, SIGKILL);
        reap();
    }
}

INSTANTIATE_TEST_SUITE_P(links, smtp_stream_slow_peer, ::testing::Values(link_kind::loopback_tcp),
                         [](const auto &) { return "tcp"; });

TEST(smtp_stream_death, negative_lengths_panic) {
    VSTREAM *out = vstream_fdopen(dup(1), O_WRONLY);
    smtp_stream_setup(out, 10, 0);
    EXPECT_DEATH(vstream_setjmp(out, [&] { smtp_fputs("x", -1, out); }),
                 "smtp_fputs: negative todo -1");
    EXPECT_DEATH(vstream_setjmp(out, [&] { smtp_fwrite("x", -2, out); }),
                 "smtp_fwrite: negative todo -2");
    vstream_fclose(out);
}
