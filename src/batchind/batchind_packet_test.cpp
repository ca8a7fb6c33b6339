/*
 * Feeds literal client bytes to the steps that read a QMQP message and compares the queue records
 * they write with expected pairs of type and text. The fixture holds one connection state. Its
 * run() points the client stream at the input and the cleanup stream at memory, calls one step
 * under vstream_setjmp() and parses the written bytes back into records. The content cases go the
 * same way but fill state.message first, since that step takes no client input, while the
 * line-cutting cases need no stream at all. Expected values depend on the settings from SetUp(),
 * some of which a case raises before it calls a step.
 */
#include "batchind.h"
#include "cleanup_user.h"
#include "mail_params.h"
#include "memory_stream.h"
#include "mymalloc.h"
#include "netstring.h"
#include "rec_type.h"
#include "record.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using records = std::vector<std::pair<char, std::string>>;

// Wraps data as a netstring with its length in bytes: "u@d" becomes "3:u@d," and the empty string
// becomes "0:,".
std::string ns(const std::string &data) {
    return std::to_string(data.size()) + ":" + data + ",";
}

records parse_records(const std::string &bytes) {
    VSTREAM *fp = stream_of(bytes);
    VSTRING *buf = vstring_alloc(100);
    records out;
    int type;

    while ((type = rec_get_raw(fp, buf, 0, REC_FLAG_NONE)) > 0)
        out.emplace_back(static_cast<char>(type), std::string(vstring_str(buf), VSTRING_LEN(buf)));
    // The loop also stops on a negative type, so this check tells a clean end from a damaged
    // record, which would otherwise just look like a shorter list.
    EXPECT_EQ(type, REC_TYPE_EOF);
    vstring_free(buf);
    vstream_fclose(fp);
    return out;
}

// A connection state with a client that sends input; the settings are
// small so that the cases stay short.
class Packet : public testing::Test {
protected:
    void SetUp() override {
        var_line_limit = 8;
        var_message_limit = 0;
        var_verp_filter = const_cast<char *>("-=+");
        var_myhostname = const_cast<char *>("mx.example");
        var_mail_name = const_cast<char *>("Vantrel");
        // Starts with null pointers, which is how TearDown() knows whether a step has set sender
        // or recipient.
        state = BATCHIND_STATE{};
        state.message = vstring_alloc(10);
        state.buf = vstring_alloc(10);
        state.why_rejected = vstring_alloc(10);
        // These fields point at literals, not at allocated memory. TearDown() therefore leaves
        // them alone, and a test must not pass this state to batchind_state_free() or
        // batchind_peer_reset(), which would free them.
        state.name = const_cast<char *>("client.example");
        state.rfc_addr = const_cast<char *>("192.0.2.1");
        state.queue_id = const_cast<char *>("QID");
        state.protocol = "QMQP";
    }

    void TearDown() override {
        vstring_free(state.message);
        vstring_free(state.buf);
        vstring_free(state.why_rejected);
        if (state.sender)
            myfree(state.sender);
        if (state.recipient)
            myfree(state.recipient);
    }

    // The records that step writes while reading input; OUT: the
    // netstring code that ended the step (0: none).
    records run(const std::string &input, void (*step)(BATCHIND_STATE *), int *code = nullptr) {
        VSTREAM *client = stream_of(input);
        int got = 0;

        netstring_setup(client, 10);
        state.client = client;
        std::string out = written_by([&](VSTREAM *fp) {
            state.cleanup = fp;
            // Stays 0 when the step returns normally; a netstring error inside the step jumps out
            // of it and leaves its code here.
            got = vstream_setjmp(client, [&] { step(&state); });
        });
        vstream_fclose(client);
        // Both streams are gone by now, so the state must not keep pointers to them for the next
        // run.
        state.client = state.cleanup = nullptr;
        if (code)
            *code = got;
        else
            EXPECT_EQ(got, 0);
        return parse_records(out);
    }

    // The content records after M and the three Received lines.
    records body_of(const std::string &message) {
        vstring_strcpy(state.message, message.c_str());
        // The content step reads state.message, so the client stream can be empty.
        records all = run("", batchind_write_content);
        EXPECT_GE(all.size(), 4u);
        EXPECT_EQ(all[0], (std::pair<char, std::string>{'M', ""}));
        return records(all.begin() + 4, all.end());
    }

    BATCHIND_STATE state;
};

// Type 'N' marks a piece that a newline ended, 'L' one that was cut at the limit of 8 or by the
// end of the text. So 17 bytes without a newline give pieces of 8, 8 and 1, all of type 'L'.
TEST_F(Packet, next_line_cuts_at_newlines_and_at_the_limit) {
    struct {
        const char *text;
        records pieces;
    } cases[] = {
        {"", {}},
        {"a\nb", {{'N', "a"}, {'L', "b"}}},
        {"\n\n", {{'N', ""}, {'N', ""}}},
        // Exactly the limit, then a newline: one line.
        {"12345678\nx\n", {{'N', "12345678"}, {'N', "x"}}},
        {"123456789\n", {{'L', "12345678"}, {'N', "9"}}},
        {"1234567812345678", {{'L', "12345678"}, {'L', "12345678"}}},
        {"12345678123456789", {{'L', "12345678"}, {'L', "12345678"}, {'L', "9"}}},
    };

    for (const auto &c : cases) {
        vstring_strcpy(state.message, c.text);
        records got;
        // Carries the position from one call to the next, so it must restart at 0 for each text.
        ssize_t offset = 0;
        const char *start;
        ssize_t len;
        int type;
        // A type of 0 means that nothing is left. A piece is known by its start and length,
        // because it lies inside the message and has no terminator of its own.
        while ((type = batchind_next_line(state.message, &offset, &start, &len)) != 0)
            got.emplace_back(static_cast<char>(type), std::string(start, len));
        EXPECT_EQ(got, c.pieces) << c.text;
    }
}

// In a VERP sender the byte before the first "@" is the first delimiter, and "=" is the second.
// From "u+@d-@[]" the step takes off the "-@[]" suffix and the "+", then writes "u@d" in an 'S'
// record and "+=" in a 'V' record. Other senders are written unchanged.
TEST_F(Packet, verp_senders_and_plain_ones) {
    // The list sender below is longer than the fixture's limit of 8 bytes.
    var_line_limit = 100;

    struct {
        const char *sender;
        records written;
    } cases[] = {
        {"u+@d-@[]", {{'S', "u@d"}, {'V', "+="}}},
        {"owner-list=@lists.example-@[]", {{'S', "owner-list@lists.example"}, {'V', "=="}}},
        // Not the VERP form: one byte before "@", nothing between "@" and
        // the suffix, no "-", no "@" of its own, the suffix alone.
        {"+@d-@[]", {{'S', "+@d-@[]"}}},
        {"ab@-@[]", {{'S', "ab@-@[]"}}},
        {"u@d@[]", {{'S', "u@d@[]"}}},
        {"abcd-@[]", {{'S', "abcd-@[]"}}},
        {"-@[]", {{'S', "-@[]"}}},
        {"", {{'S', ""}}},
    };

    for (const auto &c : cases) {
        state.err = 0;
        EXPECT_EQ(run(ns(c.sender), batchind_copy_sender), c.written) << c.sender;
        EXPECT_EQ(state.err, 0) << c.sender;
        // The next case stores a new sender over this pointer, so the old one is freed here.
        // Clearing it keeps TearDown() from freeing the last one twice.
        myfree(state.sender);
        state.sender = nullptr;
    }
}

// The delimiters here are "!=", and "!" is not in the filter "-=+". The step still returns
// normally and reports the refusal through state.err and why_rejected, without writing a record.
TEST_F(Packet, verp_delimiter_outside_the_filter_rejects_the_message) {
    var_line_limit = 100;
    EXPECT_EQ(run(ns("u!@d-@[]"), batchind_copy_sender), records{});
    EXPECT_EQ(state.err, CLEANUP_STAT_CONT);
    EXPECT_STREQ(vstring_str(state.why_rejected),
                 "Invalid VERP delimiters: \"!=\". Need two characters from \"-=+\"");
}

TEST_F(Packet, recipients_end_at_the_outer_comma) {
    EXPECT_EQ(run("3:a@b,3:c@d,,", batchind_copy_recipients),
              (records{{'R', "a@b"}, {'R', "c@d"}}));
    // The count covers both recipients, but state.recipient keeps the first one only.
    EXPECT_EQ(state.rcpt_count, 2);
    EXPECT_STREQ(state.recipient, "a@b");

    int code;
    // Input ends where another recipient or the outer comma is due.
    run("3:e@f,", batchind_copy_recipients, &code);
    EXPECT_EQ(code, NETSTRING_ERR_EOF);
    // An "x" there is neither the start of a length nor the outer comma.
    run("3:e@f,x", batchind_copy_recipients, &code);
    EXPECT_EQ(code, NETSTRING_ERR_FORMAT);
    // The announced length of 9 is over the limit of 8, which is reported although fewer bytes
    // follow.
    run("9:e@f,", batchind_copy_recipients, &code);
    EXPECT_EQ(code, NETSTRING_ERR_SIZE);
}

// A leading "From " line, with or without ">" before it, turns into an X-Mailbox-Line header. A
// following line that starts with a blank or tab would read as a continuation of the last header,
// so an empty record goes in between. That is also why " lead" gets one: the Received lines stand
// before it.
TEST_F(Packet, mailbox_lines_become_headers_and_a_blank_start_gets_a_separator) {
    // The added header name alone is longer than 8 bytes, so the small limit would split these
    // lines.
    var_line_limit = 100;

    struct {
        const char *message;
        records body;
    } cases[] = {
        {"From a\n>>From b\n\tx\nbody",
         {{'N', "X-Mailbox-Line: From a"},
          {'N', "X-Mailbox-Line: >>From b"},
          {'N', ""},
          {'N', "\tx"},
          {'L', "body"}}},
        {"From only\n", {{'N', "X-Mailbox-Line: From only"}}},
        {" lead\nnext\n", {{'N', ""}, {'N', " lead"}, {'N', "next"}}},
        // An empty first line separates already.
        {"\n\tx\n", {{'N', ""}, {'N', "\tx"}}},
        // "From" without the blank, and ">" inside the line, are text.
        {"Fromage\n", {{'N', "Fromage"}}},
        {"x>From y\n", {{'N', "x>From y"}}},
        {"", {}},
    };

    for (const auto &c : cases)
        EXPECT_EQ(body_of(c.message), c.body) << c.message;
}

} // namespace
