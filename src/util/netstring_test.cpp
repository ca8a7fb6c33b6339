/*
 * Feeds byte strings through pipes to check what the reader accepts, which code it raises and how
 * much it consumes. Each stream is set up first, and the calls then run inside vstream_setjmp,
 * which gives 0 if the body completes and the error code if it jumps out. Other tests cover memory
 * use, timeouts, flushing and the bytes produced by the writers. Contents are compared by length,
 * since netstrings may hold null bytes.
 */
#include "netstring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace {

// A netstring stream whose peer sent exactly these bytes and then closed.
VSTREAM *stream_of(const std::string &bytes) {
    int fds[2];
    // Nobody is reading yet, so the bytes must fit into the pipe's own buffer or the write would
    // block.
    if (pipe(fds) != 0 || write(fds[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        abort();
    // With the write end closed, the reader meets end of input after the last byte.
    close(fds[1]);
    VSTREAM *fp = vstream_fdopen(fds[0], O_RDONLY);
    netstring_setup(fp, 10);
    return fp;
}

std::string content(VSTRING *vp) {
    return std::string(vstring_str(vp), VSTRING_LEN(vp));
}

// What is left unread in the stream.
std::string rest_of(VSTREAM *fp) {
    std::string rest;
    for (int ch; (ch = VSTREAM_GETC(fp)) != VSTREAM_EOF;)
        rest.push_back(static_cast<char>(ch));
    return rest;
}

} // namespace

TEST(netstring, get_table) {
    // The rest column pins down where reading stopped, which matters as much as the code: "12a:"
    // must consume the a but not the colon.
    struct {
        std::string input;
        ssize_t limit;
        int code; // 0: success
        std::string data;
        std::string rest; // unread afterwards
    } cases[] = {
        {"0:,", 0, 0, "", ""},
        {":,", 0, 0, "", ""}, // no digits: length 0
        {"3:abc,", 0, 0, "abc", ""},
        {"3:abc,", 3, 0, "abc", ""}, // exactly at the limit
        {std::string("3:a\0b,x", 7), 0, 0, std::string("a\0b", 3), "x"},
        {"3:abcd", 0, NETSTRING_ERR_FORMAT, "", ""}, // the d is where "," belongs
        {"12a:", 0, NETSTRING_ERR_FORMAT, "", ":"},
        {" 3:abc,", 0, NETSTRING_ERR_FORMAT, "", "3:abc,"},
        {"-1:", 0, NETSTRING_ERR_FORMAT, "", "1:"},
        {"", 0, NETSTRING_ERR_EOF, "", ""},
        {"3", 0, NETSTRING_ERR_EOF, "", ""},
        {"3:ab", 0, NETSTRING_ERR_EOF, "", ""},  // end of input inside the data
        {"3:abc", 0, NETSTRING_ERR_EOF, "", ""}, // and before the ","
        {"99999999999999999999:x,", 0, NETSTRING_ERR_SIZE, "", "9:x,"}, // stops at digit 19
        // 2**64 + 3: wraps to 3 in 64-bit arithmetic, must not read "abc".
        {"18446744073709551619:abc,", 0, NETSTRING_ERR_SIZE, "", ":abc,"},
        // The largest length that fits is accepted; the data then run out.
        {"9223372036854775807:x", 0, NETSTRING_ERR_EOF, "", ""},
        {"9223372036854775808:x", 0, NETSTRING_ERR_SIZE, "", ":x"},
        // Over the limit: refused before any data is read.
        {"3:abc,", 2, NETSTRING_ERR_SIZE, "", "abc,"},
    };

    VSTRING *buf = vstring_alloc(1);
    for (const auto &c : cases) {
        VSTREAM *fp = stream_of(c.input);
        VSTRING_RESET(buf);
        // A jump skips the remainder of the body and makes its code the result here.
        int code = vstream_setjmp(fp, [&] { netstring_get(fp, buf, c.limit); });
        EXPECT_EQ(code, c.code) << c.input;
        if (c.code == 0) {
            EXPECT_EQ(content(buf), c.data) << c.input;
        }
        // The stream can still be read after an exception, so this is checked for failures too.
        EXPECT_EQ(rest_of(fp), c.rest) << c.input;
        vstream_fclose(fp);
    }
    vstring_free(buf);
}

TEST(netstring, several_netstrings_and_parts) {
    VSTREAM *fp = stream_of("1:a,2:bc,0:,5:hello,");
    VSTRING *buf = vstring_alloc(1);
    int code = vstream_setjmp(fp, [&] {
        EXPECT_EQ(content(netstring_get(fp, buf, 0)), "a");
        EXPECT_EQ(content(netstring_get(fp, buf, 0)), "bc");
        EXPECT_EQ(content(netstring_get(fp, buf, 0)), "");
        // The pieces, one at a time.
        EXPECT_EQ(netstring_get_length(fp), 5);
        // Takes the length just read and also consumes the closing comma.
        netstring_get_data(fp, buf, 5);
        EXPECT_EQ(content(buf), "hello");
        // All four netstrings are used up, so this call jumps and the failure below it is not
        // reached.
        netstring_get_length(fp); // end of input
        ADD_FAILURE() << "no exception at end of input";
    });
    EXPECT_EQ(code, NETSTRING_ERR_EOF);
    vstring_free(buf);
    vstream_fclose(fp);
}

// A peer that announces a huge length and sends a few bytes must not make
// the reader allocate the announced length.
TEST(netstring, lying_length_costs_only_the_bytes_sent) {
    for (const char *input : {"50000000:x", "9223372036854775807:0123456789"}) {
        VSTREAM *fp = stream_of(input);
        VSTRING *buf = vstring_alloc(1);
        int code = vstream_setjmp(fp, [&] { netstring_get(fp, buf, 0); });
        EXPECT_EQ(code, NETSTRING_ERR_EOF) << input;
        // One 8192-byte piece is requested before the input runs out. The bound leaves room for
        // buffer growth but is far below 50000000.
        EXPECT_LE(buf->vbuf.len, 64 * 1024) << input;
        vstring_free(buf);
        vstream_fclose(fp);
    }

    // Legitimate large data still arrive whole, across many reads.
    std::string big(300000, 'q');
    // A null byte in the middle shows that the data are handled by length.
    big[12345] = '\0';
    VSTRING *msg = vstring_alloc(1);
    netstring_memcpy(msg, big.data(), static_cast<ssize_t>(big.size()));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The message is larger than a pipe usually holds, so a second process has to write while this
    // one reads.
    pid_t pid = fork();
    if (pid == 0) {
        ssize_t n = write(fds[1], vstring_str(msg), VSTRING_LEN(msg));
        // Leaves without running the exit handlers that the child inherited from the test program.
        _exit(n == VSTRING_LEN(msg) ? 0 : 1);
    }
    // Otherwise this process would hold the pipe open itself, and a child that died early would
    // cause a timeout and not end of input.
    close(fds[1]);
    VSTREAM *fp = vstream_fdopen(fds[0], O_RDONLY);
    netstring_setup(fp, 10);
    VSTRING *buf = vstring_alloc(1);
    EXPECT_EQ(vstream_setjmp(fp, [&] { netstring_get(fp, buf, 0); }), 0);
    // The 300000 bytes take 36 full pieces of 8192 and a last one of 5088.
    EXPECT_EQ(content(buf), big);
    vstring_free(buf);
    vstring_free(msg);
    vstream_fclose(fp);
    int status;
    // Collects the child so that it does not remain as a zombie.
    waitpid(pid, &status, 0);
}

TEST(netstring, slow_time_out_raises_its_own_code) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "3:a", 3), 3); // the writer stays open but silent
    VSTREAM *fp = vstream_fdopen(fds[0], O_RDONLY);
    // One second keeps the test short; the two missing bytes never come.
    netstring_setup(fp, 1);
    VSTRING *buf = vstring_alloc(1);
    EXPECT_EQ(vstream_setjmp(fp, [&] { netstring_get(fp, buf, 0); }), NETSTRING_ERR_TIME);
    // This flag is what tells the timeout apart from end of input.
    EXPECT_TRUE(vstream_ftimeout(fp));
    vstring_free(buf);
    vstream_fclose(fp);
    // Closed last, because closing it before the read would have produced NETSTRING_ERR_EOF.
    close(fds[1]);
}

TEST(netstring, put_memcpy_and_memcat) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    VSTREAM *out = vstream_fdopen(fds[1], O_WRONLY);
    netstring_setup(out, 10);
    EXPECT_EQ(vstream_setjmp(out,
                             [&] {
                                 netstring_put(out, "hello", 5);
                                 netstring_put(out, "", 0);
                                 // Three parts of 2, 0 and 3 bytes become one netstring of length
                                 // 5. The casts matter because variadic arguments are not
                                 // converted to the type that va_arg reads.
                                 netstring_put_multi(out, "ab", static_cast<ssize_t>(2), "",
                                                     static_cast<ssize_t>(0), "c\0d",
                                                     static_cast<ssize_t>(3),
                                                     static_cast<char *>(nullptr));
                                 // Flushing inside the body lets a write error show up as a
                                 // nonzero code.
                                 netstring_fflush(out);
                             }),
              0);
    vstream_fclose(out);
    char got[64];
    ssize_t n = read(fds[0], got, sizeof(got));
    // The explicit 19 is needed because the expected text contains a null byte.
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), std::string("5:hello,0:,5:abc\0d,", 19));
    close(fds[0]);

    VSTRING *buf = vstring_alloc(1);
    netstring_memcpy(buf, "xyz", 3);
    netstring_memcat(buf, "", 0);
    netstring_memcat(buf, "a\0", 2);
    EXPECT_EQ(content(buf), std::string("3:xyz,0:,2:a\0,", 14));
    // Replaces the three netstrings collected so far.
    netstring_memcpy(buf, "new", 3);
    EXPECT_EQ(content(buf), "3:new,");
    vstring_free(buf);
}

TEST(netstring, failed_flush_raises_eof) {
    // Writing to a pipe without a reader would otherwise kill the test process before any error
    // could be returned.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    VSTREAM *out = vstream_fdopen(fds[1], O_WRONLY);
    netstring_setup(out, 10);
    EXPECT_EQ(vstream_setjmp(out,
                             [&] {
                                 netstring_put(out, "lost", 4);
                                 // The short text waits in the stream's buffer, so the broken pipe
                                 // is met here. It is no timeout and therefore counts as end of
                                 // input.
                                 netstring_fflush(out);
                             }),
              NETSTRING_ERR_EOF);
    vstream_fclose(out);
}

TEST(netstring_death, negative_part_length_panics) {
    // A duplicate descriptor lets the stream be closed at the end without closing standard output.
    VSTREAM *out = vstream_fdopen(dup(1), O_WRONLY);
    netstring_setup(out, 10);
    EXPECT_DEATH(vstream_setjmp(out,
                                [&] {
                                    // The second part is bad, and the panic comes before the first
                                    // is written.
                                    netstring_put_multi(out, "a", static_cast<ssize_t>(1), "b",
                                                        static_cast<ssize_t>(-2),
                                                        static_cast<char *>(nullptr));
                                }),
                 "netstring_put_multi: bad data length -2");
    vstream_fclose(out);
}
