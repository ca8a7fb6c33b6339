// record_test.cpp - record bytes, the reader's checks, pointer records and
// the line form.
#include "log_capture.h"
#include "msg_private.h"
#include "off_cvt.h"
#include "rec_attr_map.h"
#include "rec_streamlf.h"
#include "record.h"
#include "test_support.h"
#include "vstream.h"
#include "vstring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::string;

// A record file in a temporary directory, written and read through
// streams.
class Records : public ::testing::Test {
protected:
    // Declared before path, whose initializer already uses it.
    temp_dir dir;
    std::string path = dir.file("queuefile");
    VSTRING *buf = vstring_alloc(10);

    void SetUp() override { log_capture_start(log_echo::labelled, MSG_FATAL); }

    void TearDown() override { vstring_free(buf); }

    // Opens without truncating, so that it reads what write_file() put there. A stream_path
    // replaces the name that warnings show, not the file that is opened.
    VSTREAM *open_stream(const char *stream_path = nullptr) {
        VSTREAM *stream = vstream_fopen(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (stream_path != nullptr)
            vstream_control(stream, CA_VSTREAM_CTL_PATH(stream_path), CA_VSTREAM_CTL_END);
        return stream;
    }

    // What the writer calls produce on disk.
    template <typename Write> bytes written(Write write) {
        VSTREAM *stream = vstream_fopen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        write(stream);
        // Closed before the file is read back, since written bytes may still be in the stream's
        // buffer.
        vstream_fclose(stream);
        return read_file(path);
    }

    // Each record that rec_get_raw() returns as "type:data", then the
    // final result as a number.
    std::vector<std::string> read_all(const bytes &content, int flags, ssize_t limit = 0) {
        write_file(path, content);
        VSTREAM *stream = open_stream();
        std::vector<std::string> seen;
        int type;
        // Types are zero or more; -1 for end of input and -2 for an error stop the loop and become
        // the last element. A limit of 0 means no limit.
        while ((type = rec_get_raw(stream, buf, limit, flags)) >= 0)
            seen.push_back(std::string(1, (char)type) + ":" + vstring_str(buf));
        seen.push_back(std::to_string(type));
        vstream_fclose(stream);
        return seen;
    }
};

// Counts what is written and keeps the first bytes.
struct sink {
    size_t total = 0;
    std::string head;
};

// Stands in for the write to a descriptor. It reports the full length as written, so the stream
// carries on as if the data had gone out.
ssize_t sink_write(int, void *data, size_t len, int, void *context) {
    sink *s = static_cast<sink *>(context);
    if (s->head.size() < 16)
        s->head.append(static_cast<const char *>(data), std::min<size_t>(len, 16));
    s->total += len;
    return (ssize_t)len;
}

// The length goes out seven bits at a time, lowest first, with the high bit set while more follow.
// 300 is 2 * 128 + 44, so it becomes 0x2c with the high bit, 0xac, and then 0x02.
TEST_F(Records, golden_bytes) {
    struct {
        size_t len;
        bytes header;
    } cases[] = {
        {0, bytes("N\x00", 2)},
        {127, "N\x7f"},
        {128, "N\x80\x01"},
        {300, "N\xac\x02"},
        {16384, bytes("N\x80\x80\x01", 4)},
    };

    for (const auto &c : cases) {
        std::string data(c.len, 'x');
        bytes got = written([&](VSTREAM *s) {
            EXPECT_EQ(rec_put(s, 'N', data.data(), (ssize_t)data.size()), 'N');
        });
        EXPECT_EQ(got, c.header + data) << c.len;
    }
}

// Four length bytes hold 28 bits, so 1 << 28 is the smallest length that needs five. The sink
// counts the 256 MB instead of storing them.
TEST_F(Records, five_length_bytes_written) {
    sink s;
    VSTREAM *stream = vstream_fdopen(open("/dev/null", O_WRONLY), O_WRONLY);
    vstream_control(stream, CA_VSTREAM_CTL_WRITE_FN(sink_write), CA_VSTREAM_CTL_CONTEXT((void *)&s),
                    CA_VSTREAM_CTL_END);
    std::string data((size_t)1 << 28, 'x');
    EXPECT_EQ(rec_put(stream, 'M', data.data(), (ssize_t)data.size()), 'M');
    vstream_fclose(stream);
    // The type byte and five length bytes come on top of the data.
    EXPECT_EQ(s.total, data.size() + 6);
    EXPECT_EQ(s.head.substr(0, 7), bytes("M\x80\x80\x80\x80\x01x", 7));
}

TEST_F(Records, writers) {
    // The literal is split after the length because "\x03a" would be taken as a single hex escape.
    EXPECT_EQ(written([](VSTREAM *s) { rec_fputs(s, 'S', "a@b"); }), bytes("S\x03"
                                                                           "a@b"));
    EXPECT_EQ(written([](VSTREAM *s) { rec_fputs(s, 'S', nullptr); }), bytes("S\x00", 2));
    EXPECT_EQ(written([](VSTREAM *s) { rec_fprintf(s, 'T', "%d %s", 12, "x"); }), bytes("T\x04"
                                                                                        "12 x"));
    // Verbose logging shows at most ten bytes of unterminated data.
    log_capture_clear();
    // rec_put() logs above level 2. The array has no NUL, so the logged text must stop at the
    // record's length.
    msg_verbose = 3;
    const char unterminated[3] = {'a', 'b', 'c'};
    written([&](VSTREAM *s) { rec_put(s, 'N', unterminated, 3); });
    // Set back at once, as the level is global and would make later writes log too.
    msg_verbose = 0;
    EXPECT_EQ(logged_texts(MSG_INFO).at(0), "rec_put: type N len 3 data abc");
    // A failed stream gives REC_TYPE_ERROR, not end of input.
    VSTREAM *readonly = vstream_fopen("/dev/null", O_RDONLY, 0);
    EXPECT_EQ(rec_fputs(readonly, 'N', "x"), REC_TYPE_ERROR);
    EXPECT_EQ(rec_put_type(readonly, 'D', 0), REC_TYPE_ERROR);
    vstream_fclose(readonly);
}

// A pad record is a type byte, a length byte and at least one blank, so requests of 0 to 3 all
// take 3 bytes. From there the size is exact, up to 129 with 127 blanks.
TEST_F(Records, padding_sizes) {
    struct {
        ssize_t len;
        size_t want_total;
    } cases[] = {{0, 3}, {2, 3}, {3, 3}, {10, 10}, {129, 129}};

    for (const auto &c : cases) {
        bytes got = written([&](VSTREAM *s) { EXPECT_EQ(rec_pad(s, 'w', c.len), 'w'); });
        ASSERT_EQ(got.size(), c.want_total) << c.len;
        // The length byte counts the blanks alone: 8 for a record of 10.
        EXPECT_EQ(got.substr(0, 2), bytes("w") + (char)(c.want_total - 2));
        EXPECT_EQ(got.substr(2), std::string(c.want_total - 2, ' '));
    }
    msg_exit_pause(0);
    // 130 would need 128 blanks and with them a second length byte, making 131 bytes in all.
    EXPECT_DEATH(written([](VSTREAM *s) { rec_pad(s, 'w', 130); }), "rec_pad");
    // A type has to fit one byte; 256 is the first value that does not.
    EXPECT_DEATH(written([](VSTREAM *s) { rec_put(s, 256, "", 0); }),
                 "rec_put: bad record type 256");
    EXPECT_DEATH(written([](VSTREAM *s) { rec_put_type(s, -3, 0); }),
                 "rec_put_type: bad record type -3");
}

// The fifth length byte is shifted by 28, so its bit 0x08 lands on the sign bit and gives
// -2147483648. 0x7f keeps its low four bits, 0xf0000000, which is -268435456. A fifth byte with
// the high bit still set is refused as too long. The 78 in the warnings is 'N'.
TEST_F(Records, malformed_lengths) {
    const std::string p = path + ": ";

    struct {
        bytes content;
        std::vector<std::string> want;
        std::string warning;
    } cases[] = {
        // A non-minimal length in all five bytes is still a length.
        {bytes("N\x81\x80\x80\x80\x00"
               "a",
               7),
         {"N:a", "-1"},
         ""},
        {bytes("N\x80\x80\x80\x80\x80"
               "a",
               7),
         {"-2"},
         "too many length bits, record type 78"},
        {bytes("N\x80\x80\x80\x80\x08", 6), {"-2"}, "illegal length -2147483648, record type 78"},
        {bytes("N\x80\x80\x80\x80\x7f", 6), {"-2"}, "illegal length -268435456, record type 78"},
        // Bits above the 32nd are dropped: this is length 0.
        {bytes("N\x80\x80\x80\x80\x10"
               "S\x00",
               8),
         {"N:", "S:", "-1"},
         ""},
        {bytes("N\x80", 2), {"-2"}, "unexpected EOF reading length, record type 78"},
        {bytes("N"), {"-2"}, "unexpected EOF reading length, record type 78"},
        {bytes("N\x05"
               "abc"),
         {"-2"},
         "unexpected EOF in data, record type 78 length 5"},
        {bytes(""), {"-1"}, ""},
    };

    for (const auto &c : cases) {
        // Emptied for each case, so that the comparison below covers exactly the warnings of this
        // one.
        log_capture_clear();
        EXPECT_EQ(read_all(c.content, REC_FLAG_NONE), c.want) << c.warning;
        if (c.warning.empty())
            EXPECT_TRUE(logged_texts(MSG_WARN).empty());
        else
            EXPECT_EQ(logged_texts(MSG_WARN), std::vector<std::string>{p + c.warning});
    }
}

// The length bytes 0x96 0x01 give 22 + 128 = 150, over the limit of 100. The reader reports the
// error but still consumes the 150 bytes, so the next call starts cleanly at the S record.
TEST_F(Records, over_limit_is_drained) {
    bytes content = bytes("N\x96\x01") + std::string(150, 'x') +
                    "S\x01"
                    "s";
    write_file(path, content);
    VSTREAM *stream = open_stream();
    EXPECT_EQ(rec_get_raw(stream, buf, 100, 0), REC_TYPE_ERROR);
    EXPECT_EQ(last_logged(), path + ": illegal length 150, record type 78");
    EXPECT_EQ(rec_get_raw(stream, buf, 100, 0), 'S');
    EXPECT_STREQ(vstring_str(buf), "s");
    vstream_fclose(stream);
    msg_exit_pause(0);
    // The limit is checked before anything is read, so standard input is not touched.
    EXPECT_DEATH(rec_get_raw(VSTREAM_IN, buf, -1, 0), "rec_get: bad record size limit: -1");
}

// S, a pointer to nowhere, a pointer over a hidden record to padding, a
// line, the end record and a record after it.
bytes pointer_file() {
    bytes head = bytes("S\x01"
                       "s") +
                 bytes("p\x01"
                       "0");
    bytes hidden = bytes("N\x06"
                         "hidden");
    // The two head records take 6 bytes, the pointer record itself 5 (type, length, three
    // characters) and the hidden record 8, so the target is 19, where the padding starts.
    size_t target = head.size() + 5 + hidden.size();
    std::string offset = std::to_string(target);
    // Blanks on the left keep the value three characters wide, as the 5 above assumes; rec_goto()
    // skips them.
    offset = std::string(3 - offset.size(), ' ') + offset;
    return head + "p\x03" + offset + hidden + bytes("w\x02  ") +
           bytes("N\x05"
                 "after") +
           bytes("E\x00", 2) +
           bytes("N\x05"
                 "trail");
}

// The pointer "0" means go on with the next record. Following pointers alone hides both pointer
// records and "hidden"; the default flags also drop the padding and, by seeking to the end after
// the E, the "trail" record.
TEST_F(Records, default_flags_follow_pointers_and_stop_at_the_end) {
    EXPECT_EQ(read_all(pointer_file(), REC_FLAG_DEFAULT),
              (std::vector<std::string>{"S:s", "N:after", "E:", "-1"}));
    EXPECT_EQ(read_all(pointer_file(), REC_FLAG_NONE),
              (std::vector<std::string>{"S:s", "p:0", "p: 19", "N:hidden", "w:  ", "N:after",
                                        "E:", "N:trail", "-1"}));
    EXPECT_EQ(read_all(pointer_file(), REC_FLAG_FOLLOW_PTR),
              (std::vector<std::string>{"S:s", "w:  ", "N:after", "E:", "N:trail", "-1"}));
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

// Blank, empty and zero values succeed without a seek, and malformed ones fail before it, so the
// stream stays at 0 throughout.
TEST_F(Records, pointer_values) {
    struct {
        const char *text;
        int want;
    } cases[] = {{"   ", 0}, {"  0", 0}, {"", 0}, {" 1x", REC_TYPE_ERROR}, {"-5", REC_TYPE_ERROR}};

    write_file(path, "0123456789");
    VSTREAM *stream = open_stream();
    for (const auto &c : cases)
        EXPECT_EQ(rec_goto(stream, c.text), c.want) << c.text;
    EXPECT_EQ(vstream_ftell(stream), 0);
    EXPECT_EQ(last_logged(), path + ": malformed pointer record value: -5");
    vstream_fclose(stream);
}

// S at 0, N at 3, then a pointer back to the N: every read after the
// second makes one backward jump.
const bytes loop_file = bytes("S\x01"
                              "s") +
                        bytes("N\x01"
                              "r") +
                        bytes("p\x01"
                              "3");

// The first jump goes from offset 0 to 3 and counts as forward. Later jumps to 3 are not beyond
// the last target, so they count as reverse: REC_REVERSE_JUMP_LIMIT of them pass and the next one
// fails.
TEST_F(Records, reverse_jumps_are_limited_per_file) {
    write_file(path, loop_file);
    VSTREAM *stream = open_stream();
    EXPECT_EQ(rec_get(stream, buf, 0), 'S');
    EXPECT_EQ(rec_get(stream, buf, 0), 'N');
    EXPECT_EQ(rec_get(stream, buf, 0), 'N'); // forward to 3
    int result = 0, reads = 0;
    while ((result = rec_get(stream, buf, 0)) == 'N')
        reads++;
    EXPECT_EQ(result, REC_TYPE_ERROR);
    EXPECT_EQ(reads, REC_REVERSE_JUMP_LIMIT);
    EXPECT_EQ(last_logged(), path + ": too many reverse jump records");
    vstream_fclose(stream);
}

// The guard remembers one stream. Reading two in turn makes it start over at each jump, with a
// last offset of 0, so the jump to 3 counts as forward again. Either stream read alone for this
// many rounds would hit the limit.
TEST_F(Records, reverse_jump_count_restarts_when_the_file_changes) {
    write_file(path, loop_file);
    VSTREAM *one = open_stream("one");
    VSTREAM *two = open_stream("two");
    for (int i = 0; i < REC_REVERSE_JUMP_LIMIT + 10; i++) {
        ASSERT_GE(rec_get(one, buf, 0), 0) << i;
        ASSERT_GE(rec_get(two, buf, 0), 0) << i;
    }
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
    vstream_fclose(one);
    vstream_fclose(two);
}

// A file read back to front: S, a pointer to the last of n segments, the
// segments (each an N and a pointer to the one before it; the first one's
// points past them all, to the E). Reading it takes n - 1 backward jumps.
bytes backward_chain(int n) {
    constexpr int segment_size = 13; // "N\x01r" and a 10-byte pointer record
    auto pointer = [](long offset) {
        // Eight characters and the NUL, so that each pointer record has the same size whatever its
        // offset.
        char text[9];
        snprintf(text, sizeof(text), "%8ld", offset);
        return bytes("p\x08") + text;
    };
    // S and its pointer also take 13 bytes, so segment 0 starts at 13. With n = 2, S points to 26,
    // segment 1 back to 13, and segment 0 on to the E at 39: one backward jump.
    auto segment_at = [](int i) { return static_cast<long>(segment_size * (i + 1)); };
    bytes out = bytes("S\x01s") + pointer(segment_at(n - 1));
    for (int i = 0; i < n; i++)
        out += bytes("N\x01r") + pointer(i == 0 ? segment_at(n) : segment_at(i - 1));
    return out + bytes("E\x00", 2);
}

// A later pass over the same open file starts its own count: together
// the two passes take more backward jumps than one reading may.
TEST_F(Records, reverse_jump_count_restarts_with_each_pass) {
    // One pass takes segments - 1 backward jumps, REC_REVERSE_JUMP_LIMIT / 2 + 9, which is
    // allowed; two passes together exceed the limit.
    const int segments = REC_REVERSE_JUMP_LIMIT / 2 + 10;
    write_file(path, backward_chain(segments));
    VSTREAM *stream = open_stream();
    for (int pass = 0; pass < 2; pass++) {
        // This seek is not made by rec_goto(), so the stream's seek_serial no longer matches the
        // saved one and the count starts again.
        ASSERT_EQ(vstream_fseek(stream, 0, SEEK_SET), 0);
        int texts = 0, type;
        while ((type = rec_get(stream, buf, 0)) == 'S' || type == 'N')
            texts += type == 'N';
        // Ending at the E, with each segment's text seen once, shows that the chain was walked to
        // its end and not cut off by the guard.
        EXPECT_EQ(type, 'E') << "pass " << pass;
        EXPECT_EQ(texts, segments) << "pass " << pass;
    }
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
    vstream_fclose(stream);
}

// rec_put_type() overwrites the type byte in place, so length and data must come through
// unchanged.
TEST_F(Records, put_type_after_a_read) {
    write_file(path, bytes("R\x01"
                           "a") +
                         bytes("R\x01"
                               "b"));
    VSTREAM *stream = open_stream();
    ASSERT_EQ(rec_get(stream, buf, 0), 'R');
    // The offset has to be noted before the record is read; here it is 3, just past the first
    // record.
    off_t second = vstream_ftell(stream);
    ASSERT_EQ(rec_get(stream, buf, 0), 'R');
    EXPECT_EQ(rec_put_type(stream, REC_TYPE_DONE, second), REC_TYPE_DONE);
    EXPECT_EQ(rec_put_type(stream, REC_TYPE_DONE, 0), REC_TYPE_DONE);
    // The stream stands just after the byte written at 0, in the middle of a record, so it must go
    // back to the start before reading.
    ASSERT_EQ(vstream_fseek(stream, 0, SEEK_SET), 0);
    EXPECT_EQ(rec_get(stream, buf, 0), 'D');
    EXPECT_EQ(rec_get(stream, buf, 0), 'D');
    EXPECT_STREQ(vstring_str(buf), "b");
    vstream_fclose(stream);
    EXPECT_EQ(read_file(path), bytes("D\x01"
                                     "a") +
                                   bytes("D\x01"
                                         "b"));
}

// With pieces of 4, "abcdef" splits into "abcd" and "ef". "last" fills a piece before the end of
// input is seen, so it comes back as 'L', and the next call, with nothing stored, gives
// REC_TYPE_EOF.
TEST_F(Records, line_form) {
    write_file(path, "abcdef\nxy\n\nlast");
    VSTREAM *stream = open_stream();
    std::vector<std::string> seen;
    for (int type; (type = rec_streamlf_get(stream, buf, 4)) != REC_TYPE_EOF;)
        seen.push_back(std::string(1, (char)type) + ":" + vstring_str(buf));
    vstream_fclose(stream);
    EXPECT_EQ(seen, (std::vector<std::string>{"L:abcd", "N:ef", "N:xy", "N:", "L:last"}));

    // REC_TYPE_CONT adds no newline, so "ab" and "cd" join into one line; an empty REC_TYPE_NORM
    // is a bare newline.
    EXPECT_EQ(written([](VSTREAM *s) {
                  rec_streamlf_put(s, REC_TYPE_CONT, "ab", 2);
                  rec_streamlf_put(s, REC_TYPE_NORM, "cd", 2);
                  rec_streamlf_put(s, REC_TYPE_NORM, "", 0);
              }),
              "abcd\n\n");
    VSTREAM *readonly = vstream_fopen("/dev/null", O_RDONLY, 0);
    EXPECT_EQ(rec_streamlf_put(readonly, REC_TYPE_NORM, "x", 1), REC_TYPE_ERROR);
    vstream_fclose(readonly);
}

TEST(record_names, types_attributes_and_offsets) {
    // 'L' is also what rec_streamlf_get() returns for an unfinished line; the name is that of the
    // first row in the table with this value.
    EXPECT_STREQ(rec_type_name('L'), "content_filter");
    EXPECT_STREQ(rec_type_name('N'), "regular_text");
    EXPECT_STREQ(rec_type_name(REC_TYPE_EOF), "end-of-file");
    EXPECT_STREQ(rec_type_name('?'), "unknown_record_type");
    EXPECT_EQ(rec_attr_map("dsn_orig_rcpt"), 'o');
    EXPECT_EQ(rec_attr_map("create_time"), 'c');
    EXPECT_EQ(rec_attr_map("ret_flags"), '<');
    // An attribute without a record type of its own gives 0.
    EXPECT_EQ(rec_attr_map("rewrite_context"), 0);

    // Empty text counts as 0, while a sign or a stray letter gives -1. 9223372036854775807 is the
    // largest 64-bit offset, so one more must be reported as -1 and not wrap around.
    struct {
        const char *text;
        off_t want;
    } cases[] = {{"123", 123},
                 {"", 0},
                 {"12a", -1},
                 {"-1", -1},
                 {"1234567890123456789012345", -1},
                 {"9223372036854775807", 9223372036854775807LL},
                 {"9223372036854775808", -1}};

    for (const auto &c : cases)
        EXPECT_EQ(off_cvt_string(c.text), c.want) << c.text;
    // Starts smaller than the four digits, so the conversion has to make room.
    VSTRING *num = vstring_alloc(1);
    EXPECT_STREQ(vstring_str(off_cvt_number(num, 4096)), "4096");
    msg_exit_pause(0);
    EXPECT_DEATH(off_cvt_number(num, -7), "off_cvt_number: negative offset -7");
    vstring_free(num);
}

} // namespace
