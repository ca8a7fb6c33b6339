// vstream_test.cpp - buffered streams on files, pipes and socket pairs.
#include "iostuff.h"
#include "pipe_fds.h"
#include "test_support.h"
#include "vstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Keeps the newline, so an empty result means that the stream ended or failed before any byte. A
// last line without a newline is returned as it is.
std::string read_line(VSTREAM *stream) {
    std::string line;
    for (int ch; (ch = VSTREAM_GETC(stream)) != VSTREAM_EOF;) {
        line += static_cast<char>(ch);
        if (ch == '\n')
            break;
    }
    return line;
}

// Reads the descriptor directly, past any stream, and takes only what has already arrived. This
// lets a test show that output is still held in a buffer: the result is then empty instead of the
// read blocking.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    while (readable(fd)) {
        ssize_t n = read(fd, buf, sizeof(buf));
        // A descriptor at end of file also counts as readable, so without this exit the loop would
        // not end.
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// The tests give the first end to a stream, which closes it, so the destructor closes only the
// peer.
struct socket_pair {
    int mine = -1, peer = -1;

    socket_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
            abort();
        mine = fds[0];
        peer = fds[1];
    }

    ~socket_pair() {
        if (peer >= 0)
            close(peer);
    }
};

TEST(vstream, open_mode_decides_what_the_stream_may_do) {
    struct {
        int flags;
        bool can_read;
        bool can_write;
    } cases[] = {
        {.flags = O_RDONLY, .can_read = true, .can_write = false},
        {.flags = O_RDWR, .can_read = true, .can_write = true},
        {.flags = O_WRONLY, .can_read = false, .can_write = true},
        {.flags = O_RDWR | O_APPEND, .can_read = false, .can_write = true},
    };

    temp_dir dir;
    std::string path = dir.file("f");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        // Every case starts from the same three bytes, since the case before may have changed the
        // file.
        write_file(path, "abc");
        VSTREAM *stream = vstream_fopen(path.c_str(), c.flags, 0600);
        ASSERT_NE(stream, nullptr);

        errno = 0;
        int ch = VSTREAM_GETC(stream);
        EXPECT_EQ(ch, c.can_read ? 'a' : VSTREAM_EOF);
        if (!c.can_read) {
            EXPECT_EQ(errno, EBADF);
            EXPECT_TRUE(stream->buf.flags & VBUF_FLAG_RD_ERR);
        }
        // The refused read has set an error flag on the append and write-only streams. It is
        // cleared so that the vstream_ferror() check below tells about the writes alone.
        vstream_clearerr(stream);

        // Byte, block and formatted output all refuse a read-only stream.
        EXPECT_EQ(VSTREAM_PUTC('x', stream), c.can_write ? 'x' : VSTREAM_EOF);
        EXPECT_EQ(vstream_fputs("yz", stream), c.can_write ? 0 : VSTREAM_EOF);
        vstream_fprintf(stream, "%d", 7);
        EXPECT_EQ(vstream_fflush(stream), c.can_write ? 0 : VSTREAM_EOF);
        EXPECT_EQ(vstream_ferror(stream), !c.can_write);
        vstream_fclose(stream);

        // The read-write case has consumed "a", so "xyz7" starts at offset 1, replaces "bc" and
        // extends the file to "axyz7". The write-only case starts at 0 and replaces all of "abc".
        // The append case leaves the old text whole and adds to its end.
        std::string expect = !c.can_write           ? "abc"
                             : (c.flags & O_APPEND) ? "abcxyz7"
                             : c.can_read           ? "axyz7"
                                                    : "xyz7";
        EXPECT_EQ(read_file(path), expect);
    }
}

TEST(vstream, output_is_buffered_until_flush_and_buffer_is_allocated_lazily) {
    pipe_fds p;
    VSTREAM *stream = vstream_fdopen(p.wr, O_WRONLY);
    // The stream owns the descriptor from here on, and -1 keeps the pipe object from closing it as
    // well.
    p.wr = -1;
    EXPECT_EQ(stream->buf.data, nullptr);
    // The buffer size can still change before the first I/O.
    vstream_control(stream, VSTREAM_CTL_BUFSIZE, static_cast<ssize_t>(8192), VSTREAM_CTL_END);
    // A smaller request after a larger one does not shrink the size: 8192 stays.
    vstream_control(stream, VSTREAM_CTL_BUFSIZE, static_cast<ssize_t>(100), VSTREAM_CTL_END);
    EXPECT_EQ(stream->req_bufsize, 8192);

    // The first write allocates the buffer at the requested size. The ten bytes then count as
    // pending while the pipe is still empty, and only the flush moves them.
    EXPECT_EQ(vstream_fwrite(stream, "0123456789", 10), 10);
    EXPECT_EQ(stream->buf.len, 8192);
    EXPECT_EQ(vstream_bufstat(stream, VSTREAM_BST_OUT_PEND), 10);
    EXPECT_EQ(readable(p.rd), 0);
    EXPECT_EQ(vstream_fflush(stream), 0);
    EXPECT_EQ(drain(p.rd), "0123456789");
    EXPECT_EQ(vstream_fclose(stream), 0);
}

TEST(vstream, large_block_and_formatted_writes_arrive_whole) {
    temp_dir dir;
    std::string path = dir.file("big");
    // The repeating alphabet makes chunks written out of order or shifted visible, which a block
    // of one letter would hide.
    std::string block(100000, 'x');
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + i % 26);
    std::string wide(10000, 'w');

    VSTREAM *stream = vstream_fopen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(vstream_fwrite(stream, block.data(), static_cast<ssize_t>(block.size())),
              static_cast<ssize_t>(block.size()));
    vstream_fprintf(stream, "<%s|%5000d>", wide.c_str(), 42);
    EXPECT_EQ(vstream_fclose(stream), 0);

    // The number 42 padded to 5000 columns is 4998 spaces and two digits. The block and the
    // formatted text together make 100000 + 15003 bytes, far more than one buffer holds, so both
    // have to go out in several pieces.
    std::string expect = block + "<" + wide + "|" + std::string(4998, ' ') + "42>";
    EXPECT_EQ(read_file(path), expect);
}

TEST(vstream, read_then_write_on_a_file_writes_at_the_logical_position) {
    // Records are marked in place: a write after a read must land right
    // after the bytes consumed, not after the buffered read-ahead.
    struct {
        const char *name;
        bool flush_between;
        bool tell_first;
    } cases[] = {
        {.name = "direct", .flush_between = false, .tell_first = false},
        {.name = "flush", .flush_between = true, .tell_first = false},
        {.name = "tell", .flush_between = false, .tell_first = true},
    };

    temp_dir dir;
    std::string path = dir.file("q");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, "line1\nline2\nline3\n");
        VSTREAM *stream = vstream_fopen(path.c_str(), O_RDWR, 0);
        ASSERT_NE(stream, nullptr);
        // Asking for the position first stores an offset before any input is buffered. The later
        // answers must still be right once the read-ahead has moved the descriptor.
        if (c.tell_first) {
            EXPECT_EQ(vstream_ftell(stream), 0);
        }
        EXPECT_EQ(read_line(stream), "line1\n");
        // The file has 18 bytes and the first read buffers all of them. After "line1\n" 12 bytes
        // are unread, so the position is 18 - 12 = 6.
        EXPECT_EQ(vstream_ftell(stream), 6);
        // A flush on this single-buffered stream must leave the logical position at 6, although
        // there is no output to write.
        if (c.flush_between) {
            EXPECT_EQ(vstream_fflush(stream), 0);
        }
        EXPECT_EQ(vstream_fputs("LINE2", stream), 0);
        // Five bytes written from position 6 end at 11, where the old newline of the second line
        // still stands. The next read therefore returns just "\n" before the third line.
        EXPECT_EQ(vstream_ftell(stream), 11);
        EXPECT_EQ(vstream_fflush(stream), 0);
        EXPECT_EQ(read_line(stream), "\n");
        EXPECT_EQ(read_line(stream), "line3\n");
        EXPECT_EQ(vstream_fclose(stream), 0);
        EXPECT_EQ(read_file(path), "line1\nLINE2\nline3\n");
    }
}

TEST(vstream, seek_and_tell_follow_the_logical_position) {
    temp_dir dir;
    std::string path = dir.file("s");
    write_file(path, "0123456789");
    VSTREAM *stream = vstream_fopen(path.c_str(), O_RDWR, 0);
    ASSERT_NE(stream, nullptr);

    EXPECT_EQ(VSTREAM_GETC(stream), '0');
    EXPECT_EQ(VSTREAM_GETC(stream), '1');
    // The descriptor is at 10 with 8 bytes unread, which gives 2. The relative seek that follows
    // starts from 2 and not from 10, so 3 further on is 5.
    EXPECT_EQ(vstream_ftell(stream), 2);
    EXPECT_EQ(vstream_fseek(stream, 3, SEEK_CUR), 5);
    EXPECT_EQ(VSTREAM_GETC(stream), '5');

    EXPECT_EQ(vstream_fseek(stream, 0, SEEK_END), 10);
    EXPECT_EQ(VSTREAM_GETC(stream), VSTREAM_EOF);
    EXPECT_TRUE(vstream_feof(stream));
    // Writing is still possible after end of file was seen. The two bytes are pending at offset
    // 10, hence 12; the seek back by 4 flushes them first and lands on 8.
    EXPECT_EQ(vstream_fputs("ab", stream), 0);
    EXPECT_EQ(vstream_ftell(stream), 12);
    EXPECT_EQ(vstream_fseek(stream, -4, SEEK_CUR), 8);
    // A successful seek clears the end-of-file state, so the read after it can return '8'.
    EXPECT_FALSE(vstream_feof(stream));
    EXPECT_EQ(VSTREAM_GETC(stream), '8');

    EXPECT_EQ(vstream_fseek(stream, 1, SEEK_SET), 1);
    EXPECT_EQ(VSTREAM_GETC(stream), '1');
    EXPECT_EQ(vstream_fclose(stream), 0);
    EXPECT_EQ(read_file(path), "0123456789ab");
}

TEST(vstream, pipe_is_found_not_seekable_and_seek_then_fails_at_once) {
    pipe_fds p;
    VSTREAM *stream = vstream_fdopen(p.rd, O_RDONLY);
    p.rd = -1;
    // The failed lseek() marks the stream as not seekable. The seek below then sets ESPIPE from
    // that flag alone, and neither call counts as an I/O error of the stream.
    EXPECT_EQ(vstream_ftell(stream), -1);
    EXPECT_TRUE(stream->buf.flags & VSTREAM_FLAG_NSEEK);
    errno = 0;
    EXPECT_EQ(vstream_fseek(stream, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_FALSE(vstream_ferror(stream));
    vstream_fclose(stream);
}

TEST(vstream, close_reports_an_earlier_write_failure) {
    // By default SIGPIPE would end the test process at the write; ignored, the write fails with
    // EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    pipe_fds p;
    close(p.rd);
    p.rd = -1;
    VSTREAM *stream = vstream_fdopen(p.wr, O_WRONLY);
    p.wr = -1;
    // This only fills the buffer, so the closed pipe goes unnoticed until the flush.
    vstream_fputs("lost", stream);
    EXPECT_EQ(vstream_fflush(stream), VSTREAM_EOF);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(vstream_ferror(stream));
    EXPECT_FALSE(vstream_ftimeout(stream));
    // The failure seen by the flush is remembered, so a caller that checks only the close still
    // learns that output was lost.
    EXPECT_EQ(vstream_fclose(stream), -1);
}

TEST(vstream, double_buffered_stream_holds_replies_back_while_input_is_pipelined) {
    socket_pair sp;
    VSTREAM *stream = vstream_fdopen(sp.mine, O_RDWR);
    vstream_control(stream, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_END);

    // Three requests arrive at once, as from a peer that does not wait for replies. The first read
    // buffers all six bytes and uses two.
    ASSERT_EQ(write(sp.peer, "a\nb\nc\n", 6), 6);
    EXPECT_EQ(read_line(stream), "a\n");
    vstream_fputs("reply-a\n", stream);
    // The stream is writing now, so the count comes from the saved read buffer and not from the
    // active one.
    EXPECT_EQ(vstream_peek(stream), 4); // "b\nc\n" still buffered for reading
    EXPECT_EQ(read_line(stream), "b\n");
    EXPECT_EQ(drain(sp.peer), "") << "reply written while input remained";

    // A flush while reading writes the held-back output but keeps the input.
    EXPECT_EQ(vstream_bufstat(stream, VSTREAM_BST_OUT_PEND), 8);
    EXPECT_EQ(vstream_fflush(stream), 0);
    EXPECT_EQ(drain(sp.peer), "reply-a\n");
    EXPECT_EQ(read_line(stream), "c\n");

    // The input buffer is empty again after "c\n". Both replies stay in the output buffer until
    // the next read has to go to the descriptor.
    vstream_fputs("reply-b\n", stream);
    vstream_fputs("reply-c\n", stream);
    ASSERT_EQ(write(sp.peer, "d\n", 2), 2);
    // This read needs new input: the replies go out first, in one piece.
    EXPECT_EQ(read_line(stream), "d\n");
    EXPECT_EQ(drain(sp.peer), "reply-b\nreply-c\n");

    // Nothing is read after this, so the close has to flush the last reply.
    vstream_fputs("bye\n", stream);
    EXPECT_EQ(vstream_fclose(stream), 0);
    EXPECT_EQ(drain(sp.peer), "bye\n");
}

TEST(vstream, double_buffered_stream_can_use_separate_descriptors) {
    pipe_fds in, out;
    VSTREAM *stream = vstream_fdopen(in.rd, O_RDWR);
    in.rd = -1;
    // The double-buffer request comes before the write descriptor because a separate descriptor
    // needs double buffering, and the list is worked through in order.
    vstream_control(stream, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_WRITE_FD, out.wr, VSTREAM_CTL_END);
    out.wr = -1;
    ASSERT_EQ(write(in.wr, "ping\n", 5), 5);
    EXPECT_EQ(read_line(stream), "ping\n");
    vstream_fputs("pong\n", stream);
    // The descriptor reported follows the direction: after the write it is the output pipe, not
    // the one that was read.
    EXPECT_EQ(vstream_fileno(stream), stream->write_fd);
    EXPECT_EQ(vstream_fflush(stream), 0);
    EXPECT_EQ(drain(out.rd), "pong\n");
    EXPECT_EQ(vstream_fclose(stream), 0);
    // Both descriptors were closed.
    EXPECT_EQ(write(in.wr, "x", 1), -1);
    EXPECT_EQ(drain(out.rd), "");
}

TEST(vstream, stream_made_double_after_a_seek_still_writes) {
    // After the seek the stream has a buffer but no direction; the output
    // buffer it hands to double buffering must show its free room.
    temp_dir dir;
    std::string path = dir.file("d");
    child_result child = run_in_child([&] {
        // A buffer that shows no free room could make the write loop forever. The alarm then kills
        // the child, and the test fails instead of hanging.
        alarm(5);
        VSTREAM *stream = vstream_fopen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        vstream_fputs("abc", stream);
        // Failures inside the child are told by exit code, 2 for the seek and 3 for the write or
        // the close. On success "X" lands at offset 1, over the "b".
        if (vstream_fseek(stream, 1, SEEK_SET) != 1)
            _exit(2);
        vstream_control(stream, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_END);
        if (vstream_fputs("X", stream) != 0 || vstream_fclose(stream) != 0)
            _exit(3);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.status;
    EXPECT_EQ(read_file(path), "aXc");
}

TEST(vstream, peek_purge_and_pushback_work_on_the_buffered_bytes) {
    temp_dir dir;
    std::string path = dir.file("p");
    write_file(path, "abcdef");
    VSTREAM *stream = vstream_fopen(path.c_str(), O_RDWR, 0);
    ASSERT_NE(stream, nullptr);

    EXPECT_EQ(vstream_peek(stream), 0);
    EXPECT_EQ(vstream_peek_data(stream), nullptr);
    EXPECT_EQ(VSTREAM_GETC(stream), 'a');
    // One byte of six is consumed and the rest is unread. Looking at the data takes nothing away,
    // so the count stays 5 in the checks that follow.
    EXPECT_EQ(vstream_peek(stream), 5);
    EXPECT_EQ(std::string(vstream_peek_data(stream), 5), "bcdef");
    EXPECT_EQ(vstream_bufstat(stream, VSTREAM_BST_IN_PEND), 5);
    // The byte pushed back differs from the one read. It changes only the buffer and is what the
    // next read returns; the file keeps its 'a'.
    EXPECT_EQ(VSTREAM_UNGETC(stream, 'A'), 'A');
    EXPECT_EQ(VSTREAM_GETC(stream), 'A');

    // The unread bytes are gone and the stored offset with them, which shows in the cleared seek
    // flag.
    EXPECT_EQ(vstream_fpurge(stream, VSTREAM_PURGE_READ), 0);
    EXPECT_EQ(vstream_peek(stream), 0);
    EXPECT_FALSE(stream->buf.flags & VSTREAM_FLAG_SEEK);

    EXPECT_EQ(vstream_fseek(stream, 0, SEEK_SET), 0);
    // The output is purged before any flush, so the close has nothing to write and the file stays
    // as it was.
    vstream_fputs("XYZ", stream);
    EXPECT_EQ(vstream_fpurge(stream, VSTREAM_PURGE_WRITE), 0);
    EXPECT_EQ(vstream_bufstat(stream, VSTREAM_BST_OUT_PEND), 0);
    EXPECT_EQ(vstream_fclose(stream), 0);
    EXPECT_EQ(read_file(path), "abcdef");
}

TEST(vstream, control_moves_and_swaps_descriptors) {
    pipe_fds a, b;
    VSTREAM *sa = vstream_fdopen(a.rd, O_RDONLY);
    VSTREAM *sb = vstream_fdopen(b.rd, O_RDONLY);
    a.rd = b.rd = -1;

    int old_fd = vstream_fileno(sa);
    // The descriptor moves to a number of at least 200 and the old number is closed, which fcntl()
    // confirms by failing.
    vstream_control(sa, VSTREAM_CTL_DUPFD, 200, VSTREAM_CTL_END);
    EXPECT_GE(vstream_fileno(sa), 200);
    EXPECT_EQ(fcntl(old_fd, F_GETFD), -1);

    // After the swap each stream reads from the other's pipe: "B" was written to the second pipe
    // and comes out of the first stream.
    vstream_control(sa, VSTREAM_CTL_SWAP_FD, sb, VSTREAM_CTL_END);
    ASSERT_EQ(write(a.wr, "A", 1), 1);
    ASSERT_EQ(write(b.wr, "B", 1), 1);
    EXPECT_EQ(VSTREAM_GETC(sa), 'B');
    EXPECT_EQ(VSTREAM_GETC(sb), 'A');

    vstream_control(sa, VSTREAM_CTL_PATH, "first", VSTREAM_CTL_CONTEXT, &a, VSTREAM_CTL_END);
    EXPECT_STREQ(VSTREAM_PATH(sa), "first");
    // Naming one stream leaves the other with the default name.
    EXPECT_STREQ(VSTREAM_PATH(sb), "unknown_stream");
    EXPECT_EQ(vstream_context(sa), &a);
    EXPECT_EQ(vstream_fclose(sa), 0);
    EXPECT_EQ(vstream_fdclose(sb), 0);
}

TEST(vstream, standard_error_has_a_fixed_buffer_that_still_writes_long_text) {
    // Standard error is shared by the whole process, so its settings are changed in a child, whose
    // output can also be captured.
    child_result child = run_in_child([] {
        EXPECT_EQ(VSTREAM_ERR->buf.len, 4096);
        vstream_control(VSTREAM_ERR, VSTREAM_CTL_BUFSIZE, static_cast<ssize_t>(65536),
                        VSTREAM_CTL_END);
        if (VSTREAM_ERR->req_bufsize != 4096 || !(VSTREAM_ERR->buf.flags & VBUF_FLAG_FIXED))
            _exit(2);
        // The text is more than twice the size of the fixed buffer, so it must be written in
        // several pieces; the buffer may not grow, as the length check at the end confirms.
        std::string text(10000, 'e');
        vstream_fputs(text.c_str(), VSTREAM_ERR);
        vstream_fprintf(VSTREAM_ERR, "[%3000d]\n", 1);
        // A precision larger than the buffer limits the text, not the room.
        vstream_fprintf(VSTREAM_ERR, "%.*s\n", 100000, "short");
        if (vstream_fflush(VSTREAM_ERR) != 0 || VSTREAM_ERR->buf.len != 4096)
            _exit(3);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.status;
    EXPECT_EQ(child.err,
              std::string(10000, 'e') + "[" + std::string(2999, ' ') + "1]\n" + "short\n");
}

// Made double-buffered, standard error writes from its static buffer and
// reads into one of its own; closing it frees only the latter.
TEST(vstream, double_buffered_standard_error_keeps_its_fixed_buffer) {
    child_result child = run_in_child([] {
        pipe_fds in;
        if (write(in.wr, "question\n", 9) != 9)
            _exit(2);
        in.close_writer();
        // Output stays on standard error while input comes from the pipe, which already holds one
        // line. The reply is written first and has to reach standard error as well as the line
        // being read.
        vstream_control(VSTREAM_ERR, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_READ_FD, in.rd,
                        VSTREAM_CTL_END);
        vstream_fputs("reply\n", VSTREAM_ERR);
        printf("%s", read_line(VSTREAM_ERR).c_str());
        // stdio holds the text in its own buffer, and an early _exit() would drop it.
        fflush(stdout);
        if (vstream_fclose(VSTREAM_ERR) != 0)
            _exit(3);
        // The close of the stream has closed this descriptor too, so the pipe object must not
        // close it again.
        in.rd = -1;
        // The stream object can still be looked at after its close: it is single-buffered again
        // and keeps its 4096-byte buffer.
        if (VSTREAM_ERR->buf.flags & VSTREAM_FLAG_DOUBLE || VSTREAM_ERR->buf.len != 4096)
            _exit(4);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.status;
    EXPECT_EQ(child.out, "question\n");
    EXPECT_EQ(child.err, "reply\n");
}

TEST(vstream, tweak_tcp_sizes_the_buffer_after_the_segment_size) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    // The port was left at zero, so bind() picked a free one; this reads it back for the connect
    // below.
    getsockname(listener, reinterpret_cast<struct sockaddr *>(&sin), &len);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so no accept() is needed in this
    // single thread.
    ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);

    int mss = 0;
    len = sizeof(mss);
    ASSERT_EQ(getsockopt(client, IPPROTO_TCP, TCP_MAXSEG, &mss, &len), 0);
    VSTREAM *stream = vstream_fdopen(client, O_RDWR);
    EXPECT_EQ(vstream_tweak_sock(stream), 0);
    // Room for two segments, but never less than 4096: a segment size of 1460 gives 2920 and so
    // 4096, while 32000 gives 64000.
    EXPECT_EQ(stream->req_bufsize, std::max<ssize_t>(4096, 2 * mss));
    vstream_fclose(stream);

    // Not a network socket: nothing changes.
    socket_pair sp;
    VSTREAM *local = vstream_fdopen(sp.mine, O_RDWR);
    EXPECT_EQ(vstream_tweak_sock(local), 0);
    EXPECT_EQ(local->req_bufsize, 4096);
    vstream_fclose(local);
    close(listener);
}

// ---- leaving a dialogue through the stream ----

enum { ERR_EOF = 1, ERR_TIME = 2 };

// Counts destructor runs through a pointer, so the count outlives the object and shows which
// frames were unwound.
struct tracker {
    int *destroyed;

    ~tracker() { ++*destroyed; }
};

// Puts one more frame with a destructor between the jump and the jump point.
[[noreturn]] void fail_deep(VSTREAM *stream, int code, int *destroyed) {
    tracker t{destroyed};
    vstream_longjmp(stream, code);
}

TEST(vstream, jump_point_returns_the_code_and_unwinds_cleanly) {
    VSTREAM *stream = vstream_fdopen(open("/dev/null", O_RDWR), O_RDWR);
    // Asking for the exception buffer twice in one call must work like asking once.
    vstream_control(stream, VSTREAM_CTL_EXCEPT, VSTREAM_CTL_EXCEPT, VSTREAM_CTL_END);

    int destroyed = 0;
    // A body that ends normally gives 0, which is why vstream_longjmp() refuses 0 as a code.
    EXPECT_EQ(vstream_setjmp(stream, [&] { tracker t{&destroyed}; }), 0);
    EXPECT_EQ(destroyed, 1);

    // The signal mask at the jump point comes back, as after a jump that
    // saved it; the frames in between are destroyed.
    sigset_t before, blocked, after;
    sigprocmask(SIG_BLOCK, nullptr, &before);
    // If the signal were blocked already, the check after the jump could not tell a restored mask
    // from one left behind.
    ASSERT_FALSE(sigismember(&before, SIGUSR1));
    int code = vstream_setjmp(stream, [&] {
        tracker t{&destroyed};
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        fail_deep(stream, ERR_TIME, &destroyed);
    });
    EXPECT_EQ(code, ERR_TIME);
    // One from the first body, one from the second body and one from fail_deep().
    EXPECT_EQ(destroyed, 3);
    sigprocmask(SIG_BLOCK, nullptr, &after);
    EXPECT_FALSE(sigismember(&after, SIGUSR1));
    EXPECT_EQ(stream->jbuf->depth, 0);
    vstream_fclose(stream);
}

TEST(vstream, jump_reaches_the_jump_point_of_its_own_stream) {
    VSTREAM *outer = vstream_fdopen(open("/dev/null", O_RDWR), O_RDWR);
    VSTREAM *inner = vstream_fdopen(open("/dev/null", O_RDWR), O_RDWR);
    vstream_control(outer, VSTREAM_CTL_EXCEPT, VSTREAM_CTL_END);
    vstream_control(inner, VSTREAM_CTL_EXCEPT, VSTREAM_CTL_END);

    int inner_code = -1;
    int outer_code = vstream_setjmp(outer, [&] {
        // The inner jump is taken by the inner jump point, and the outer body goes on after it.
        inner_code = vstream_setjmp(inner, [&] { vstream_longjmp(inner, ERR_EOF); });
        // The inner dialogue failed; the outer one is still usable.
        vstream_setjmp(inner, [&] { vstream_longjmp(outer, ERR_TIME); });
        ADD_FAILURE() << "not reached";
    });
    // The second inner jump point sees a jump meant for the outer stream and must let it pass. Its
    // own depth still has to return to 0, or a later jump on the inner stream would believe that a
    // jump point exists.
    EXPECT_EQ(inner_code, ERR_EOF);
    EXPECT_EQ(outer_code, ERR_TIME);
    EXPECT_EQ(inner->jbuf->depth, 0);
    vstream_fclose(outer);
    vstream_fclose(inner);
}

// ---- misuse ends the process ----

struct misuse {
    const char *text; // expected in the panic message; null: only the abort
    // Runs in a forked child and is expected not to return; if it does, the child exits with 0 and
    // the case fails.
    std::function<void()> body;
};

// Runs each body in its own child, all at once (every panic pauses a
// second), and checks that each one aborted with its message.
void expect_panics(const std::vector<misuse> &cases) {
    std::vector<std::pair<pid_t, std::string>> children;
    temp_dir dir;
    for (size_t i = 0; i < cases.size(); i++) {
        std::string err_path = dir.file("err" + std::to_string(i));
        // Text still buffered at the fork would be written twice, once by each process.
        fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The panic message goes to descriptor 2, so each child gets a file of its own and the
            // messages cannot mix.
            dup2(fd, 2);
            cases[i].body();
            _exit(0);
        }
        children.emplace_back(pid, err_path);
    }
    // The waiting starts only when all children are running, so their pauses overlap and the whole
    // list takes about as long as one case.
    for (size_t i = 0; i < cases.size(); i++) {
        int status = 0;
        // The message file is read after the child has ended, when the text is complete.
        waitpid(children[i].first, &status, 0);
        std::string err = read_file(children[i].second);
        SCOPED_TRACE(cases[i].text ? cases[i].text : "(no message)");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status << err;
        if (cases[i].text) {
            EXPECT_NE(err.find(cases[i].text), std::string::npos) << err;
        }
    }
}

TEST(vstream, misuse_panics) {
    // Called inside the bodies, so each stream is created in the child that misuses it. The bodies
    // hold this lambda by reference, which works because expect_panics() is done with them before
    // the test returns.
    auto dev_null = [] { return vstream_fdopen(open("/dev/null", O_RDWR), O_RDWR); };
    expect_panics({
        {.text = "vstream_fdopen: bad file -1", .body = [] { vstream_fdopen(-1, O_RDONLY); }},
        {.text = "vstream_control: bad name 7",
         .body = [&] { vstream_control(dev_null(), 7, VSTREAM_CTL_END); }},
        {.text = "vstream_control: bad name 16",
         .body = [&] { vstream_control(dev_null(), 16, VSTREAM_CTL_END); }},
        {.text = "vstream_control: bad timeout -1",
         .body = [&] { vstream_control(dev_null(), VSTREAM_CTL_TIMEOUT, -1, VSTREAM_CTL_END); }},
        {.text = "vstream_control: bad timeout 0",
         .body = [&] { vstream_control(dev_null(), VSTREAM_CTL_START_DEADLINE, VSTREAM_CTL_END); }},
        {.text = "VSTREAM_CTL_BUFSIZE with negative size: -5",
         .body =
             [&] {
                 // The size is read from the variable arguments as ssize_t, so a plain int would
                 // not be a valid match.
                 vstream_control(dev_null(), VSTREAM_CTL_BUFSIZE, static_cast<ssize_t>(-5),
                                 VSTREAM_CTL_END);
             }},
        {.text = "VSTREAM_CTL_READ_FD requires double buffering",
         .body = [&] { vstream_control(dev_null(), VSTREAM_CTL_READ_FD, 0, VSTREAM_CTL_END); }},
        {.text = "VSTREAM_CTL_SWAP_FD can't swap descriptors between single-buffered and "
                 "double-buffered streams",
         .body =
             [&] {
                 // One stream with two buffers and one with a single buffer have no matching sets
                 // of descriptors to exchange.
                 VSTREAM *d = dev_null();
                 vstream_control(d, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_END);
                 vstream_control(dev_null(), VSTREAM_CTL_SWAP_FD, d, VSTREAM_CTL_END);
             }},
        {.text = "vstream_bufstat: unknown command: 1",
         .body = [&] { vstream_bufstat(dev_null(), 1); }},
        {.text = "vstream_fclose: stream has process",
         .body =
             [&] {
                 VSTREAM *s = dev_null();
                 // A nonzero pid is enough for the panic, which comes before anything is done with
                 // that process. Such a stream must go through vstream_pclose().
                 s->pid = 1;
                 vstream_fclose(s);
             }},
        {.text = "has no exception buffer", .body = [&] { vstream_setjmp(dev_null(), [] {}); }},
        {.text = "has no jump point",
         .body =
             [&] {
                 // The exception buffer exists here but its depth is 0, as no vstream_setjmp() is
                 // active. This is the second of the two conditions that vstream_longjmp() reports
                 // with the same message.
                 VSTREAM *s = dev_null();
                 vstream_control(s, VSTREAM_CTL_EXCEPT, VSTREAM_CTL_END);
                 vstream_longjmp(s, 1);
             }},
    });
}

} // namespace
