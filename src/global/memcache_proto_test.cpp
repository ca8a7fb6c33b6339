// memcache_proto_test.cpp - reply lines and values read from a pipe, and
// the request bytes written to one.
#include "memcache_proto.h"
#include "vstream.h"
#include "vstring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// A read stream over a pipe that holds input and then ends.
VSTREAM *input_stream(const std::string &input) {
    int fds[2];
    // The write happens before anything reads, so the input has to fit in the pipe's capacity or
    // the test would block.
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the write end closed, the reader meets end of input after the last byte instead of
    // waiting for more.
    close(fds[1]);
    return vstream_fdopen(fds[0], O_RDONLY);
}

TEST(memcache_proto, get_reads_bounded_lines) {
    struct {
        const char *input;
        ssize_t bound;
        int status;
        // Null for the cases that must fail; the buffer is not checked then.
        const char *line;
    } cases[] = {
        {"END\r\n", 0, 0, "END"},
        {"END\n", 0, 0, "END"},
        {"END\r\n", 5, 0, "END"},
        // The bound counts the carriage return, not the line feed.
        {"END\r\n", 4, 0, "END"},
        {"END\r\n", 3, -1, nullptr},
        {"ENDX\r\n", 4, -1, nullptr},
        {"END", 0, -1, nullptr},
        {"END", 10, -1, nullptr},
        {"", 10, -1, nullptr},
    };

    // One buffer serves all cases, so text left over from an earlier line would show up in a later
    // comparison.
    VSTRING *buf = vstring_alloc(10);
    for (const auto &c : cases) {
        VSTREAM *fp = input_stream(c.input);
        EXPECT_EQ(memcache_get(fp, buf, c.bound), c.status) << c.input << " " << c.bound;
        if (c.line) {
            EXPECT_STREQ(vstring_str(buf), c.line);
        }
        vstream_fclose(fp);
    }
    vstring_free(buf);
}

TEST(memcache_proto, fread_takes_exact_length_and_line_ending) {
    // The failing cases are a length that is too small, a missing carriage return, input that ends
    // early, and a carriage return without its line feed.
    struct {
        const char *input;
        ssize_t len;
        int status;
    } cases[] = {
        {"hello\r\n", 5, 0}, {"\r\n", 0, 0}, {"hello\r\n", 4, -1},
        {"hello\n", 5, -1},  {"hel", 5, -1}, {"hello\rX", 5, -1},
    };

    VSTRING *buf = vstring_alloc(10);
    for (const auto &c : cases) {
        VSTREAM *fp = input_stream(c.input);
        EXPECT_EQ(memcache_fread(fp, buf, c.len), c.status) << c.input << " " << c.len;
        if (c.status == 0) {
            EXPECT_EQ(std::string(vstring_str(buf)), std::string(c.input, c.len));
        }
        vstream_fclose(fp);
    }
    vstring_free(buf);
}

TEST(memcache_proto, writes_end_with_crlf) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    VSTREAM *fp = vstream_fdopen(fds[1], O_WRONLY);
    EXPECT_EQ(memcache_printf(fp, "set %s %d %d %ld", "k", 0, 60, 5L), 0);
    EXPECT_EQ(memcache_fwrite(fp, "hello", 5), 0);
    // Closing flushes the stream, so it must come before the read, which would otherwise wait on
    // an empty pipe. The two lines take 14 + 7 = 21 bytes and fit in buf.
    vstream_fclose(fp);
    char buf[100];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "set k 0 60 5\r\nhello\r\n");
}

TEST(memcache_proto, negative_lengths_panic) {
    VSTRING *buf = vstring_alloc(10);
    // The statement runs in a child process, so buf remains valid here for the next check and the
    // free. The length is checked before any input or output, so the standard streams only fill
    // the argument.
    EXPECT_DEATH(memcache_fwrite(VSTREAM_ERR, "x", -1), "memcache_fwrite: negative todo -1");
    EXPECT_DEATH(memcache_fread(VSTREAM_IN, buf, -2), "memcache_fread: negative todo -2");
    vstring_free(buf);
}

} // namespace
