// dsn_test.cpp - status records and the status attribute group.
#include "dsn.h"
#include "dsn_buf.h"
#include "log_capture.h"
#include "memory_stream.h"
#include "vstream.h"

#include <gtest/gtest.h>
#include <string>

using namespace std::string_literals;

namespace {

std::string all_fields(const DSN *dsn) {
    return std::string(dsn->status) + "|" + dsn->action + "|" + dsn->reason + "|" + dsn->dtype +
           "|" + dsn->dtext + "|" + dsn->mtype + "|" + dsn->mname;
}

TEST(dsn, create_copies_pairs_only_when_both_are_set) {
    struct {
        const char *action, *dtype, *dtext, *mtype, *mname;
        const char *want;
    } cases[] = {
        {"failed", "smtp", "550 no", "dns", "mx.example",
         "5.1.1|failed|why|smtp|550 no|dns|mx.example"},
        {nullptr, "smtp", "", "dns", nullptr, "5.1.1||why||||"},
        {"", nullptr, "text", "", "mx", "5.1.1||why||||"},
    };

    for (const auto &c : cases) {
        std::string action_copy = c.action ? c.action : "(null)";
        DSN *dsn = dsn_create("5.1.1", c.action, "why", c.dtype, c.dtext, c.mtype, c.mname);
        EXPECT_EQ(all_fields(dsn), c.want) << action_copy;
        dsn_free(dsn);
    }
}

TEST(dsn, create_without_status_or_reason_panics) {
    log_capture_start(log_echo::text, MSG_PANIC);
    EXPECT_DEATH(dsn_create("", "", "why", "", "", "", ""), "dsn_create: null dsn status");
    EXPECT_DEATH(dsn_create("5.0.0", "", nullptr, "", "", "", ""), "dsn_create: null dsn reason");
}

const std::string status_group = "status\0"
                                 "5.1.1\0"
                                 "diag_type\0"
                                 "smtp\0"
                                 "diag_text\0"
                                 "550 5.1.1 unknown\0"
                                 "mta_type\0"
                                 "dns\0"
                                 "mta_mname\0"
                                 "mx.example\0"
                                 "action\0"
                                 "failed\0"
                                 "reason\0"
                                 "user unknown\0"s;

TEST(dsn, print_writes_the_group_in_order) {
    DSN dsn = {.status = "5.1.1",
               .action = "failed",
               .reason = "user unknown",
               .dtype = "smtp",
               .dtext = "550 5.1.1 unknown",
               .mtype = "dns",
               .mname = "mx.example"};
    std::string bytes = written_by([&](VSTREAM *fp) {
        EXPECT_EQ(attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_INT("nrequest", 0),
                              SEND_ATTR_FUNC(dsn_print, &dsn), SEND_ATTR_STR("after", "x"),
                              ATTR_TYPE_END),
                  0);
    });
    EXPECT_EQ(bytes, "nrequest\0"
                     "0\0"s +
                         status_group +
                         "after\0"
                         "x\0"
                         "\0"s);
}

TEST(dsn, scan_reads_the_group_back) {
    VSTREAM *fp = stream_of(status_group + "after\0"
                                           "x\0"
                                           "\0"s);
    DSN_BUF *dsb = dsb_create();
    VSTRING *after = vstring_alloc(10);
    EXPECT_EQ(attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(dsb_scan, dsb),
                         RECV_ATTR_STR("after", after), ATTR_TYPE_END),
              2);
    EXPECT_EQ(dsb->dsn.status, std::string("")) << "the view is not set by the scan";
    EXPECT_EQ(all_fields(dsb_dsn(dsb)),
              "5.1.1|failed|user unknown|smtp|550 5.1.1 unknown|dns|mx.example");
    EXPECT_STREQ(vstring_str(after), "x");
    vstring_free(after);
    dsb_free(dsb);
    vstream_fclose(fp);
}

TEST(dsn, scan_of_a_short_group_fails) {
    log_capture_start();
    // Six of the seven: the list ends before "reason".
    std::string six = status_group.substr(0, status_group.find("reason"s)) + "\0"s;
    VSTREAM *fp = stream_of(six);
    DSN_BUF *dsb = dsb_create();
    EXPECT_EQ(dsb_scan(attr_scan0, fp, ATTR_FLAG_STRICT, dsb), -1);
    vstream_fclose(fp);
    fp = stream_of("status\0"
                   "5.0.0\0"s);
    EXPECT_EQ(attr_scan0(fp, ATTR_FLAG_NONE, RECV_ATTR_FUNC(dsb_scan, dsb), ATTR_TYPE_END), -1)
        << "a list cut short inside the group";
    vstream_fclose(fp);
    dsb_free(dsb);
}

} // namespace
