// Tests of the filter list's own parts: the macro lists and their
// attribute form, the macro lookup, and the receiving side of the
// hand-over with broken input.
#include "attr.h"
#include "log_capture.h"
#include "memory_stream.h"
#include "milter.h"
#include "msg.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

using macros_ptr = std::unique_ptr<MILTER_MACROS, free_with<milter_macros_free>>;
using milters_ptr = std::unique_ptr<MILTERS, free_with<milter_free>>;

TEST(milter_macros, alloc_modes) {
    macros_ptr zero(milter_macros_alloc(MILTER_MACROS_ALLOC_ZERO));
    EXPECT_EQ(zero->conn_macros, nullptr);
    EXPECT_EQ(zero->unk_macros, nullptr);
    macros_ptr empty(milter_macros_alloc(MILTER_MACROS_ALLOC_EMPTY));
    EXPECT_STREQ(empty->conn_macros, "");
    // The panic ends the process, so the call runs in a child process and the test matches its
    // error output.
    EXPECT_DEATH(milter_macros_alloc(3), "milter_macros_alloc: unknown mode 3");
}

TEST(milter_macros, attribute_round_trip_and_missing_list) {
    macros_ptr sent(milter_macros_create("j", "h", "m", "r", "d", "eoh", "eod", "u"));
    std::string wire = written_by([&](VSTREAM *out) {
        attr_print0(out, ATTR_FLAG_NONE, SEND_ATTR_FUNC(milter_macros_print, sent.get()),
                    ATTR_TYPE_END);
    });
    vstream_ptr in(stream_of(wire));
    macros_ptr got(milter_macros_alloc(MILTER_MACROS_ALLOC_ZERO));
    // The scan function reads eight attributes, but the enclosing call counts it as one item,
    // hence the result 1.
    ASSERT_EQ(attr_scan0(in.get(), ATTR_FLAG_STRICT, RECV_ATTR_FUNC(milter_macros_scan, got.get()),
                         ATTR_TYPE_END),
              1);
    EXPECT_STREQ(got->conn_macros, "j");
    EXPECT_STREQ(got->eoh_macros, "eoh");
    EXPECT_STREQ(got->unk_macros, "u");

    // Seven lists: the eighth name is missing and the read fails.
    log_capture_start();
    // Cutting before the eighth name and adding a zero byte gives a properly ended attribute list
    // that is one entry short, rather than a stream that breaks off.
    std::string seven = wire.substr(0, wire.find("unk_macros"));
    vstream_ptr short_in(stream_of(seven + std::string(1, '\0')));
    macros_ptr none(milter_macros_alloc(MILTER_MACROS_ALLOC_ZERO));
    EXPECT_EQ(attr_scan0(short_in.get(), ATTR_FLAG_STRICT,
                         RECV_ATTR_FUNC(milter_macros_scan, none.get()), ATTR_TYPE_END),
              -1);
}

// "{empty}" has a value without text and "{none}", used below, is not in the map, so both ways of
// having no value are covered.
std::map<std::string, const char *> lookup_values = {
    {"j", "host.example"}, {"{empty}", ""}, {"i", "4F2A1"}};

const char *lookup(const char *name, void *) {
    auto it = lookup_values.find(name);
    return it == lookup_values.end() ? nullptr : it->second;
}

TEST(milter_list, macro_lookup_sends_only_names_with_a_value) {
    // Without filter names the list is empty, which is enough here: the lookup works on the list
    // and not on a filter.
    milters_ptr milters(milter_new("", 1, 1, 1, "6", "tempfail", nullptr));
    EXPECT_EQ(milter_macro_lookup(milters.get(), "j i"), nullptr) << "no lookup installed";
    milter_macro_callback(milters.get(), lookup, nullptr);
    // The names are separated by a comma, a space and a tab in turn. Names and values alternate in
    // the result, so the two names with a value make four entries.
    argv_ptr values(milter_macro_lookup(milters.get(), "j,{none} {empty}\ti"));
    ASSERT_EQ(values->argc, 4);
    EXPECT_STREQ(values->argv[0], "j");
    EXPECT_STREQ(values->argv[1], "host.example");
    EXPECT_STREQ(values->argv[2], "i");
    EXPECT_STREQ(values->argv[3], "4F2A1");
}

TEST(milter_list, names_make_one_filter_each_in_order) {
    milters_ptr milters(
        milter_new("unix:/a, inet:127.0.0.1:1\tlocal:/c", 1, 1, 1, "6", "tempfail", nullptr));
    std::vector<std::string> names;
    for (MILTER *m = milters->milter_list; m; m = m->next) {
        names.push_back(m->name);
        EXPECT_EQ(m->parent, milters.get());
        // Creating the list does not connect; no event has been sent yet, so no filter is active.
        EXPECT_FALSE(m->active(m));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"unix:/a", "inet:127.0.0.1:1", "local:/c"}));
}

TEST(milter_handover, no_active_filter_sends_count_zero_only) {
    // Nothing needs to listen at this path, because the hand-over skips a filter that is not
    // active.
    milters_ptr milters(milter_new("unix:/nowhere", 1, 1, 1, "6", "tempfail", nullptr));
    std::string wire =
        written_by([&](VSTREAM *out) { EXPECT_EQ(milter_send(milters.get(), out), 0); });
    std::string dummy = written_by([&](VSTREAM *out) { milter_dummy(milters.get(), out); });
    // An octal escape takes at most three digits, so the literal is 'm', a length byte of 1 and
    // the digit '0': one record with the count as its text.
    EXPECT_EQ(wire, std::string("m\0010", 3));
    EXPECT_EQ(dummy, wire);
}

// The stream is empty, so an attempt to read a filter from it would fail; a list without filters
// shows that the count alone decides.
TEST(milter_handover, receive_count_below_one_is_an_empty_list) {
    vstream_ptr in(stream_of(""));
    for (int count : {0, -1}) {
        milters_ptr milters(milter_receive(in.get(), count));
        ASSERT_NE(milters, nullptr);
        EXPECT_EQ(milters->milter_list, nullptr);
    }
}

TEST(milter_handover, broken_input_fails_the_receive) {
    macros_ptr macros(milter_macros_alloc(MILTER_MACROS_ALLOC_EMPTY));
    // Written with the MORE flag, so that the filter's attributes can follow in the same list;
    // filter_attrs() then closes it.
    std::string lists = written_by([&](VSTREAM *out) {
        attr_print0(out, ATTR_FLAG_MORE, SEND_ATTR_FUNC(milter_macros_print, macros.get()),
                    ATTR_TYPE_END);
    });
    // Only version and state vary. The cases use 6 and 4 wherever the fault lies elsewhere, so
    // each input has a single reason to fail.
    auto filter_attrs = [](unsigned version, unsigned state) {
        return written_by([&](VSTREAM *out) {
            attr_print0(
                out, ATTR_FLAG_NONE, SEND_ATTR_STR("milter_name", "unix:/x"),
                SEND_ATTR_INT("milter_version", version), SEND_ATTR_INT("milter_actions", 0x1ff),
                SEND_ATTR_INT("milter_events", 0), SEND_ATTR_INT("milter_non_events", 0),
                SEND_ATTR_INT("milter_state", state), SEND_ATTR_INT("milter_conn_timeout", 1),
                SEND_ATTR_INT("milter_cmd_timeout", 1), SEND_ATTR_INT("milter_msg_timeout", 1),
                SEND_ATTR_STR("milter_action", "tempfail"), SEND_ATTR_INT("milter_macro_list", 0),
                ATTR_TYPE_END);
        });
    };

    // State 42 is no state at all, while 2 is a valid one in which a filter cannot take a message;
    // the two are refused for different reasons. The last case stops after the macro lists, before
    // any filter attribute.
    struct {
        const char *what;
        std::string input;
    } cases[] = {
        {"seven macro lists", lists.substr(0, lists.find("unk_macros")) + filter_attrs(6, 4)},
        {"version out of range", lists + filter_attrs(9, 4)},
        {"state out of range", lists + filter_attrs(6, 42)},
        {"state that takes no message", lists + filter_attrs(6, 2)},
        {"end of input", lists},
    };

    for (const auto &c : cases) {
        // Restarted for each case, so that the message checked below cannot be left over from the
        // one before.
        log_capture_start();
        vstream_ptr in(stream_of(c.input));
        // A single bad filter fails the whole receive: the caller gets null and not a shortened
        // list.
        EXPECT_EQ(milter_receive(in.get(), 1), nullptr) << c.what;
        EXPECT_EQ(last_logged(), "cannot receive milters via service test_input socket") << c.what;
    }
}

} // namespace
