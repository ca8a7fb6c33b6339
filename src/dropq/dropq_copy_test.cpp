// The record loop of the posting command over streams in memory: what
// passes into a maildrop file, and where a user's stream is refused.
#include "dropq_copy.h"
#include "log_capture.h"
#include "memory_stream.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using records = std::vector<std::pair<char, std::string>>;

// Appears as "uid=4321" in the warning texts expected below, so the two must change together.
constexpr long test_uid = 4321;
// The limit applies to the data of one record: 2048 bytes still pass, 2049 make the record
// malformed.
constexpr ssize_t test_limit = 2048;

// Puts the records down in the order given and checks nothing, so a test can build streams that
// break the segment order.
std::string encode(const records &recs) {
    return written_by([&recs](VSTREAM *out) {
        for (const auto &[type, data] : recs)
            rec_put(out, type, data.data(), (ssize_t)data.size());
    });
}

// Stops at the first type that is not positive. The end of the bytes, a malformed record and a
// record of type zero therefore all end the list the same way, and a damaged tail shows only as
// missing records.
records decode(const std::string &bytes) {
    records recs;
    VSTREAM *in = stream_of(bytes);
    VSTRING *buf = vstring_alloc(100);
    int type;
    while ((type = rec_get_raw(in, buf, 0, REC_FLAG_NONE)) > 0)
        recs.emplace_back((char)type, std::string(vstring_str(buf), VSTRING_LEN(buf)));
    vstring_free(buf);
    vstream_fclose(in);
    return recs;
}

struct copied {
    DROPQ_COPY copy;
    // Decoded again, so that tests compare types and data instead of raw bytes.
    records file;
    std::string rest; // what the loop left unread
};

// Runs the loop over input held in memory. The unread rest is collected from the same stream after
// dropq_copy returns, so it starts exactly where the loop stopped reading.
copied run_copy(const std::string &input) {
    copied result;
    VSTREAM *in = stream_of(input);
    std::string out = written_by(
        [&](VSTREAM *file) { result.copy = dropq_copy(in, file, test_uid, test_limit); });
    VSTRING *rest = vstring_alloc(100);
    int ch;
    while ((ch = VSTREAM_GETC(in)) != VSTREAM_EOF)
        VSTRING_ADDCH(rest, ch);
    // Taken by length, because the characters were added one by one without a terminating null.
    result.rest.assign(vstring_str(rest), VSTRING_LEN(rest));
    vstring_free(rest);
    vstream_fclose(in);
    result.file = decode(out);
    return result;
}

// One sender and one recipient, closed by M. Without the M the loop would stay in the first
// segment and refuse the N records that follow.
const records envelope = {{'S', "alice"}, {'R', "bob@example.test"}, {'M', ""}};
const records content_and_end = {{'N', "Subject: t"}, {'N', ""}, {'N', "x"}, {'X', ""}, {'E', ""}};

// Joins an envelope with the rest of a message; by default that is a short content closed by X and
// then the end record E.
records message(const records &env, const records &rest = content_and_end) {
    records all = env;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

} // namespace

// Attributes and a recipient appear both before and after the content. The recipients are bob, the
// empty one and carol, which makes 3: an empty address counts too. The attributes are already in
// name=value form, so writing them again leaves the file equal to the input, E included.
TEST(dropq_copy, copies_a_message_and_counts_senders_and_recipients) {
    records input = message({{'A', "rewrite_context=local"},
                             {'F', "Alice"},
                             {'S', "alice"},
                             {'V', "+="},
                             {'A', "notify_flags=2"},
                             {'R', "bob"},
                             {'R', ""},
                             {'M', ""}},
                            {{'N', "a"},
                             {'L', "piece"},
                             {'N', ""},
                             {'X', ""},
                             {'A', "notify_flags=4"},
                             {'R', "carol"},
                             {'E', ""}});
    copied c = run_copy(encode(input) + "trailing");
    EXPECT_EQ(c.copy.result, DROPQ_COPY_DONE);
    EXPECT_EQ(c.copy.senders, 1);
    EXPECT_EQ(c.copy.recipients, 3);
    EXPECT_EQ(c.file, input);
    EXPECT_EQ(c.rest, "trailing") << "nothing is read after the end record";
}

// Values are compared as whole strings, not as bits: 512 and 1024 each pass, but their sum 1536 is
// dropped. Names without a rule of their own, such as ret_flags and client_address, are decided by
// rec_attr_map. An accepted record is rebuilt from its parsed parts, so "encoding = 7bit" loses
// its spaces.
TEST(dropq_copy, attribute_records_pass_only_as_a_user_may_set_them) {
    struct {
        const char *data;
        const char *written; // null: dropped
        const char *warning; // null: none
    } cases[] = {
        {.data = "encoding=8bit", .written = "encoding=8bit", .warning = nullptr},
        {.data = "encoding = 7bit", .written = "encoding=7bit", .warning = nullptr},
        {.data = "encoding=", .written = "encoding=", .warning = nullptr},
        {.data = "encoding=binary",
         .written = nullptr,
         .warning = "uid=4321: ignoring attribute record: encoding=binary"},
        {.data = "rewrite_context=remote", .written = "rewrite_context=remote", .warning = nullptr},
        {.data = "rewrite_context=evil",
         .written = nullptr,
         .warning = "uid=4321: ignoring attribute record: rewrite_context=evil"},
        {.data = "trace_flags=512", .written = "trace_flags=512", .warning = nullptr},
        {.data = "trace_flags=1024", .written = "trace_flags=1024", .warning = nullptr},
        // The probe bit of the verification service, and anything else.
        {.data = "trace_flags=256",
         .written = nullptr,
         .warning = "uid=4321: ignoring attribute record: trace_flags=256"},
        {.data = "trace_flags=1536",
         .written = nullptr,
         .warning = "uid=4321: ignoring attribute record: trace_flags=1536"},
        {.data = "envelope_id=any thing", .written = "envelope_id=any thing", .warning = nullptr},
        {.data = "dsn_orig_rcpt=rfc822;b@x",
         .written = "dsn_orig_rcpt=rfc822;b@x",
         .warning = nullptr},
        {.data = "ret_flags=1", .written = "ret_flags=1", .warning = nullptr},
        {.data = "client_address=10.0.0.1",
         .written = nullptr,
         .warning = "uid=4321: ignoring attribute record: client_address=10.0.0.1"},
        {.data = "no equals sign",
         .written = nullptr,
         .warning = "uid=4321: ignoring malformed record: missing '=' after attribute name: "
                    "no equals sign"},
    };

    for (const auto &c : cases) {
        // Started for each case, since the warnings compared below must belong to this case alone.
        log_capture_start();
        // A dropped attribute does not end the copy: the records after it must still arrive and
        // the result stays DONE.
        copied r = run_copy(encode(message({{'A', c.data}, {'S', "a"}, {'R', "b"}, {'M', ""}})));
        EXPECT_EQ(r.copy.result, DROPQ_COPY_DONE) << c.data;
        records expected = message({{'S', "a"}, {'R', "b"}, {'M', ""}});
        if (c.written != nullptr)
            expected.insert(expected.begin(), {'A', c.written});
        EXPECT_EQ(r.file, expected) << c.data;
        std::vector<std::string> warnings = logged_texts(MSG_WARN);
        if (c.warning != nullptr)
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.data;
        else
            EXPECT_TRUE(warnings.empty()) << c.data;
    }
}

// The last case needs its own check in the loop: strchr would find type zero as the terminator of
// the segment string and let it pass.
TEST(dropq_copy, refuses_records_out_of_their_segment) {
    struct {
        const char *what;
        records input;
        int bad_type;
    } cases[] = {
        {.what = "arrival time from the client", .input = {{'T', "1 0"}}, .bad_type = 'T'},
        {.what = "recipient in the content",
         .input = {{'S', "a"}, {'M', ""}, {'N', "x"}, {'R', "b"}},
         .bad_type = 'R'},
        {.what = "content filter in the envelope", .input = {{'L', "smtp:evil"}}, .bad_type = 'L'},
        {.what = "pointer record", .input = {{'S', "a"}, {'p', "0"}}, .bad_type = 'p'},
        {.what = "text before the content", .input = {{'N', "x"}}, .bad_type = 'N'},
        {.what = "sender after the content",
         .input = {{'M', ""}, {'X', ""}, {'S', "a"}},
         .bad_type = 'S'},
        {.what = "type zero", .input = {{'S', "a"}, {'\0', ""}}, .bad_type = 0},
    };

    for (const auto &c : cases) {
        // These streams have no end record, so a record wrongly let through would give
        // DROPQ_COPY_EOF instead of the expected refusal.
        copied r = run_copy(encode(c.input));
        EXPECT_EQ(r.copy.result, DROPQ_COPY_UNEXPECTED) << c.what;
        // Zero is also the initial value of bad_type, so for type zero only the result above
        // proves the refusal.
        EXPECT_EQ(r.copy.bad_type, c.bad_type) << c.what;
    }
}

TEST(dropq_copy, end_of_input_and_malformed_records) {
    // The envelope stops after M. What was read before the end of input has already been written,
    // which is why the caller has to remove the file.
    copied eof = run_copy(encode(envelope));
    EXPECT_EQ(eof.copy.result, DROPQ_COPY_EOF);
    EXPECT_EQ(eof.file, envelope);

    std::string too_long = encode({{'S', "a"}, {'M', ""}, {'N', std::string(test_limit + 1, 'x')}});
    EXPECT_EQ(run_copy(too_long).copy.result, DROPQ_COPY_MALFORMED);

    // A length that never ends.
    EXPECT_EQ(run_copy(std::string("S\xff\xff\xff\xff\xff\xff", 7)).copy.result,
              DROPQ_COPY_MALFORMED);
}

// Output is buffered, so a small message might never reach the device before its end record. Three
// records of 2048 bytes, 6144 in all, force a write while input is still left to drain.
TEST(dropq_copy, write_error_reads_the_input_to_its_end_record) {
    VSTREAM *full = vstream_fopen("/dev/full", O_WRONLY, 0);
    ASSERT_NE(full, nullptr);
    records big = message(envelope, {{'L', std::string(test_limit, 'y')},
                                     {'L', std::string(test_limit, 'y')},
                                     {'L', std::string(test_limit, 'y')},
                                     {'N', ""},
                                     {'X', ""},
                                     {'E', ""}});
    VSTREAM *in = stream_of(encode(big) + "after");
    DROPQ_COPY copy = dropq_copy(in, full, test_uid, test_limit);
    EXPECT_EQ(copy.result, DROPQ_COPY_WRITE_ERROR);
    // The errno is saved before the remaining input is read, so those reads cannot replace it.
    EXPECT_EQ(copy.write_errno, ENOSPC);
    // Five bytes are read; the sixth stays zero and ends the string.
    char rest[6] = {};
    EXPECT_EQ(vstream_fread(in, rest, 5), 5);
    EXPECT_STREQ(rest, "after");
    vstream_fclose(in);
    // Closing may fail again on a device that takes no data, so the result of the close is
    // ignored.
    vstream_clearerr(full);
    (void)vstream_fclose(full);
}
