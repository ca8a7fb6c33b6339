/*
 * Builds queue and maildrop files in memory, runs queuedump_print() over them and compares the
 * output, the result, the failure reason and the captured warnings with fixed texts. encode()
 * turns lists of records into bytes, queue_file() joins such pieces into a complete file, and
 * print() feeds the bytes to the printer and gathers what comes back. The fixture sets the time
 * zone and starts the log capture before each test, since the expected texts hold local times and
 * several tests read the warnings. Further cases cover damaged input: bad sizes, pointer loops,
 * misplaced markers and a huge declared length.
 */
#include "log_capture.h"
#include "memory_stream.h"
#include "queuedump_print.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

struct record_text {
    int type;
    std::string data;
};

using records = std::vector<record_text>;

// A short record takes two bytes more than its data, one for the type and one for the length, so
// "bbb" takes 5 and an empty marker 2. The expected offsets below rest on this.
std::string encode(const records &list) {
    return written_by([&](VSTREAM *out) {
        for (const record_text &r : list)
            rec_put(out, r.type, r.data.data(), (ssize_t)r.data.size());
    });
}

// The time 1700000000 is Tue Nov 14 22:13:20 2023 in UTC, the text expected in the output.
const records envelope = {
    {REC_TYPE_TIME, "1700000000 0"},
    {REC_TYPE_ATTR, "create_time=1700000000"},
    {REC_TYPE_FROM, "alice@example.test"},
    {REC_TYPE_RCPT, "bob@example.test"},
};

// A long header line in three pieces, a continued header, the empty line
// and the body.
const records content = {
    {REC_TYPE_NORM, "Subject: hi"},
    {REC_TYPE_CONT, "X-Long: aaa"},
    {REC_TYPE_CONT, "bbb"},
    {REC_TYPE_NORM, "ccc"},
    {REC_TYPE_NORM, "To: bob"},
    {REC_TYPE_NORM, "\tcont"},
    {REC_TYPE_NORM, ""},
    {REC_TYPE_NORM, "body line"},
    {REC_TYPE_NORM, "Not: hdr"},
};

// Follows the extracted marker in queue_file() and carries the end record, so it closes the file.
const records extracted = {
    {REC_TYPE_ATTR, "rewrite_context=local"},
    {REC_TYPE_END, ""},
};

// A complete queue file, as the cleanup service lays it out: the size
// record first, its data offset just past the content marker.
std::string queue_file() {
    // The fixed field width gives the record the same length for small numbers: 79 characters,
    // whether the sizes are zero or real.
    auto size_record = [](long size, long offset) {
        char text[100];
        snprintf(text, sizeof(text), "%15ld %15ld %15ld %15ld %15ld", size, offset, 1L, 0L, 0L);
        return encode({{REC_TYPE_SIZE, text}});
    };
    // The offset depends on the length of the size record that must hold it. A record with zeros
    // is just as long, so the head can be measured before the numbers are known.
    std::string head = size_record(0, 0) + encode(envelope) + encode({{REC_TYPE_MESG, ""}});
    std::string body = encode(content);
    // The head ends with the content marker, so its length is the offset of the first content
    // record.
    return size_record((long)body.size(), (long)head.size()) + encode(envelope) +
           encode({{REC_TYPE_MESG, ""}}) + body + encode({{REC_TYPE_XTRA, ""}}) + encode(extracted);
}

struct printed {
    int result;
    std::string out;
    std::string why;
};

// Without a limit argument the record length is not bounded, as for input that is no regular file.
printed print(const std::string &bytes, int flags, ssize_t limit = 0) {
    VSTREAM *in = stream_of(bytes);
    VSTRING *why = vstring_alloc(10);
    printed p{};
    // The printer runs inside the callback, which stores its result in p while written_by()
    // collects the output.
    p.out =
        written_by([&](VSTREAM *out) { p.result = queuedump_print(in, out, flags, limit, why); });
    // Copied into the string before the buffer is freed.
    p.why = vstring_str(why);
    vstring_free(why);
    vstream_fclose(in);
    return p;
}

class QueuedumpPrint : public ::testing::Test {
protected:
    void SetUp() override {
        // format_time() prints local time; with a fixed zone the expected texts hold on any
        // machine. tzset() makes the new value take effect.
        setenv("TZ", "UTC", 1);
        tzset();
        log_capture_start();
    }
};

// A format for expected_envelope(): the first two numbers depend on the file, the last three are
// the constants that queue_file() writes.
const char envelope_text[] = "*** ENVELOPE RECORDS test_input ***\n"
                             "message_size: %15ld %15ld               1               0"
                             "               0\n"
                             "message_arrival_time: Tue Nov 14 22:13:20 2023\n"
                             "create_time: Tue Nov 14 22:13:20 2023\n"
                             "sender: alice@example.test\n"
                             "recipient: bob@example.test\n"
                             "*** MESSAGE CONTENTS test_input ***\n";
const char header_text[] = "Subject: hi\nX-Long: aaabbbccc\nTo: bob\n\tcont\n";
const char body_text[] = "\nbody line\nNot: hdr\n";
const char extracted_text[] = "*** HEADER EXTRACTED test_input ***\n"
                              "named_attribute: rewrite_context=local\n"
                              "*** MESSAGE FILE END test_input ***\n";

std::string expected_envelope(const std::string &file) {
    // The numbers of the size record, as the file holds them.
    long size = 0;
    long offset = 0;
    // Skips the type byte and the length byte of the size record, which comes first. Its 79
    // characters are few enough for a one-byte length.
    sscanf(file.c_str() + 2, "%ld %ld", &size, &offset);
    char text[1000];
    snprintf(text, sizeof(text), envelope_text, size, offset);
    return text;
}

TEST_F(QueuedumpPrint, SectionsSelectWhatIsPrinted) {
    // One file serves all cases, so the differences in output come from the flags alone.
    const std::string file = queue_file();
    const std::string env = expected_envelope(file);

    struct {
        int flags;
        std::string want;
    } cases[] = {
        {QUEUEDUMP_SECTIONS, env + header_text + body_text + extracted_text},
        // Seeks by the size record, stops at the first body line.
        {QUEUEDUMP_HEADER, header_text},
        {QUEUEDUMP_BODY, body_text},
        {QUEUEDUMP_HEADER | QUEUEDUMP_BODY, std::string(header_text) + body_text},
        // Skips the content by its size.
        {QUEUEDUMP_ENVELOPE, env + extracted_text},
        {QUEUEDUMP_ENVELOPE | QUEUEDUMP_HEADER, env + header_text + extracted_text},
    };

    for (const auto &c : cases) {
        // The file's size as limit is what queuedump_limit() gives for a regular file.
        printed p = print(file, c.flags, (ssize_t)file.size());
        EXPECT_EQ(p.result, QUEUEDUMP_OK) << c.flags << p.why;
        EXPECT_EQ(p.out, c.want) << c.flags;
    }
    // A well-formed file gives no warning with any of these selections, including those that seek.
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST_F(QueuedumpPrint, OffsetsAndTypesPutEachRecordOnItsOwnLine) {
    // The marker takes 2 bytes, "X-Long: aaa" 13, "bbb" 5 and "ccc" 5, so the records begin at 0,
    // 2, 15, 20 and 25.
    const std::string file = encode({{REC_TYPE_MESG, ""},
                                     {REC_TYPE_CONT, "X-Long: aaa"},
                                     {REC_TYPE_CONT, "bbb"},
                                     {REC_TYPE_NORM, "ccc"},
                                     {REC_TYPE_END, ""}});
    EXPECT_EQ(print(file, QUEUEDUMP_HEADER | QUEUEDUMP_OFFSET).out, "        2 X-Long: aaa\n"
                                                                    "       15 bbb\n"
                                                                    "       20 ccc\n");
    // Type numbers alone do not split the line: the three pieces stay joined, each with its number
    // in front.
    EXPECT_EQ(print(file, QUEUEDUMP_HEADER | QUEUEDUMP_DECIMAL).out,
              " 76 X-Long: aaa 76 bbb 78 ccc\n");
    // With both flags the offset comes before the type number, and the section markers get the
    // same prefix as records.
    EXPECT_EQ(print(file, QUEUEDUMP_SECTIONS | QUEUEDUMP_OFFSET | QUEUEDUMP_DECIMAL).out,
              "*** ENVELOPE RECORDS test_input ***\n"
              "        0  77 *** MESSAGE CONTENTS test_input ***\n"
              "        2  76 X-Long: aaa\n"
              "       15  76 bbb\n"
              "       20  78 ccc\n"
              "       25  69 *** MESSAGE FILE END test_input ***\n");
}

TEST_F(QueuedumpPrint, MaildropFileHasNoSizeRecord) {
    // The extracted marker and the end marker stand next to each other, with no record between
    // them.
    const std::string file = encode(envelope) + encode({{REC_TYPE_MESG, ""},
                                                        {REC_TYPE_NORM, "Subject: hi"},
                                                        {REC_TYPE_NORM, ""},
                                                        {REC_TYPE_NORM, "body"},
                                                        {REC_TYPE_XTRA, ""},
                                                        {REC_TYPE_END, ""}});
    printed all = print(file, QUEUEDUMP_SECTIONS);
    // The empty line shows up as part of the body, between the header and the text.
    EXPECT_EQ(all.out, "*** ENVELOPE RECORDS test_input ***\n"
                       "message_arrival_time: Tue Nov 14 22:13:20 2023\n"
                       "create_time: Tue Nov 14 22:13:20 2023\n"
                       "sender: alice@example.test\n"
                       "recipient: bob@example.test\n"
                       "*** MESSAGE CONTENTS test_input ***\n"
                       "Subject: hi\n\nbody\n"
                       "*** HEADER EXTRACTED test_input ***\n"
                       "*** MESSAGE FILE END test_input ***\n");
    // The envelope is read, not printed.
    EXPECT_EQ(print(file, QUEUEDUMP_HEADER).out, "Subject: hi\n");
    // No size to skip by: the body is read, not printed.
    EXPECT_EQ(print(file, QUEUEDUMP_ENVELOPE).out, all.out.substr(0, all.out.find("Subject")) +
                                                       "*** HEADER EXTRACTED test_input ***\n"
                                                       "*** MESSAGE FILE END test_input ***\n");
}

TEST_F(QueuedumpPrint, InputThatIsNoQueueFile) {
    // Empty input is no error and gives no warning; the heading appears because it is printed
    // before the first read.
    printed empty = print("", QUEUEDUMP_ENVELOPE);
    EXPECT_EQ(empty.out, "*** ENVELOPE RECORDS test_input ***\n");
    EXPECT_EQ(print("", QUEUEDUMP_BODY).out, "");
    // An unlisted letter, a zero byte, and a record that is well formed but has a type that may
    // not come first.
    for (std::string bad : {std::string("x"), std::string(1, '\0'), std::string("Z\1a")}) {
        // Each input must produce its own warning, so the one from the turn before is dropped.
        log_capture_clear();
        printed p = print(bad, QUEUEDUMP_SECTIONS);
        EXPECT_EQ(p.result, QUEUEDUMP_OK);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(logged_texts(MSG_WARN),
                  std::vector<std::string>{"test_input: input is not a valid queue file"});
    }
}

TEST_F(QueuedumpPrint, VerboseShowsPointersAndPadding) {
    // The pointer jumps over a killed piece to a record appended at the end.
    std::string start = encode({{REC_TYPE_FROM, "alice"}});
    // A padding record, shown in verbose mode and passed over otherwise.
    std::string pad = encode({{REC_TYPE_DTXT, "   "}});
    std::string skipped = encode({{REC_TYPE_RCPT, "gone"}});
    // The parts around the pointer take 7, 5 and 6 bytes. With "0" the pointer takes 3, which
    // gives 21; with "21" it takes 4, which gives 22; the third pass writes "22" and arrives at 22
    // again.
    long target = 0;
    std::string ptr;
    // The pointer's own length moves the target: until it settles.
    for (int pass = 0; pass < 3; pass++) {
        ptr = encode({{REC_TYPE_PTR, std::to_string(target)}});
        target = (long)(start.size() + pad.size() + ptr.size() + skipped.size());
    }
    std::string file = start + pad + ptr + skipped + encode({{REC_TYPE_RCPT, "bob"}}) +
                       encode({{REC_TYPE_END, ""}});
    std::string verbose = print(file, QUEUEDUMP_SECTIONS | QUEUEDUMP_VERBOSE).out;
    // The recipient "gone" must not appear: the walk goes from the pointer straight to "bob".
    EXPECT_EQ(verbose, "*** ENVELOPE RECORDS test_input ***\n"
                       "sender: alice\n"
                       "padding:    \n"
                       "pointer_record: " +
                           std::to_string(target) +
                           "\n"
                           "recipient: bob\n"
                           "*** MESSAGE FILE END test_input ***\n");
    // Without the verbose flag the jump still happens, but neither the pointer nor the padding is
    // shown.
    std::string plain = print(file, QUEUEDUMP_SECTIONS).out;
    EXPECT_EQ(plain, "*** ENVELOPE RECORDS test_input ***\n"
                     "sender: alice\n"
                     "recipient: bob\n"
                     "*** MESSAGE FILE END test_input ***\n");
}

TEST_F(QueuedumpPrint, PointerLoopEnds) {
    // The pointer leads to itself, at offset 3.
    std::string file = encode({{REC_TYPE_FROM, "a"}}) + encode({{REC_TYPE_PTR, "3"}});
    // Each turn prints the pointer: more than a pipe holds.
    VSTREAM *in = stream_of(file);
    VSTREAM *devnull = vstream_fopen("/dev/null", O_WRONLY, 0);
    VSTRING *why = vstring_alloc(10);
    // In verbose mode the printer follows the pointer itself through rec_goto(), whose refusal
    // ends the loop with the printer's own message.
    EXPECT_EQ(queuedump_print(in, devnull, QUEUEDUMP_SECTIONS | QUEUEDUMP_VERBOSE, 0, why),
              QUEUEDUMP_FAILED);
    EXPECT_STREQ(vstring_str(why), "bad pointer record, or input is not seekable");
    vstring_free(why);
    vstream_fclose(devnull);
    vstream_fclose(in);
    // Here the record layer follows the pointer, so the same loop comes back as a failed read with
    // a different reason.
    printed plain = print(file, QUEUEDUMP_SECTIONS);
    EXPECT_EQ(plain.result, QUEUEDUMP_FAILED);
    EXPECT_EQ(plain.why, "record read error");
}

TEST_F(QueuedumpPrint, InvalidSizeRecordIsAnError) {
    // Covers missing fields, zeros, signs, trailing letters, a number too large to hold, and two
    // numbers that are valid alone but whose sum overflows.
    for (const char *text : {"", "12", "0 5", "5 0", "-1 5", "1x 5", "5 +3",
                             "99999999999999999999 1", "9223372036854775807 9223372036854775807"}) {
        printed p = print(encode({{REC_TYPE_SIZE, text}, {REC_TYPE_END, ""}}), QUEUEDUMP_SECTIONS);
        EXPECT_EQ(p.result, QUEUEDUMP_FAILED) << text;
        EXPECT_EQ(p.why, std::string("invalid size record: ") + text);
    }
    // The first record is accepted with 5 and 7, and its third field is ignored. "junk" would fail
    // as a first size record, but as a second one it brings just the warning. Input that stops
    // without an end marker is still a success.
    printed twice =
        print(encode({{REC_TYPE_SIZE, "5 7 1"}, {REC_TYPE_SIZE, "junk"}}), QUEUEDUMP_ENVELOPE);
    EXPECT_EQ(twice.result, QUEUEDUMP_OK) << twice.why;
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{"file contains multiple size records"});
}

TEST_F(QueuedumpPrint, MisplacedMarkersAndAttributesAreWarned) {
    // The extracted marker comes while the walk is in the envelope and leaves it there, so the
    // first content marker is in place. The second one is not, and the end marker then arrives in
    // the header section. That makes four warnings, in file order.
    std::string file = encode({{REC_TYPE_ATTR, "novalue"},
                               {REC_TYPE_XTRA, ""},
                               {REC_TYPE_MESG, ""},
                               {REC_TYPE_MESG, ""},
                               {REC_TYPE_END, ""}});
    printed p = print(file, QUEUEDUMP_SECTIONS);
    EXPECT_EQ(p.result, QUEUEDUMP_OK);
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{
                  "test_input: malformed attribute: missing '=' after attribute name: novalue",
                  "test_input: out-of-order extracted segment marker",
                  "test_input: out-of-order message content marker",
                  "test_input: out-of-order message end marker"}));
}

// The peak never goes down, so the difference between two calls shows how far memory use rose
// beyond its earlier maximum.
long peak_rss_kb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(QueuedumpPrint, HugeDeclaredLengthAllocatesNothingLarge) {
    // A sender record that claims 2 GB, in a file of a few bytes.
    std::string file = encode({{REC_TYPE_TIME, "1 0"}});
    // The length is stored seven bits a byte, lowest first: four bytes of 0xff give 28 one bits
    // and 0x07 adds three more, which makes 2147483647.
    file += std::string{REC_TYPE_FROM, '\xff', '\xff', '\xff', '\xff', '\x07'} + "tiny";
    long before = peak_rss_kb();
    // With the file's size as limit the length itself is too large. With no limit the reader has
    // to run out of data after four bytes without having reserved the declared length first.
    for (ssize_t limit : {(ssize_t)file.size(), (ssize_t)0}) {
        printed p = print(file, QUEUEDUMP_SECTIONS, limit);
        EXPECT_EQ(p.result, QUEUEDUMP_FAILED);
        EXPECT_EQ(p.why, "record read error");
    }
    // 32 megabytes leaves room for ordinary growth, yet is far below the 2 GB that the record
    // declares.
    EXPECT_LT(peak_rss_kb() - before, 32 * 1024) << "kilobytes";
}

} // namespace
