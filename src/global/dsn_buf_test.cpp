// dsn_buf_test.cpp - the updates of a reusable status buffer.
#include "dsn_buf.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

// status|action|mtype|mname|dtype|dtext|reason
std::string all_fields(const DSN_BUF *dsb) {
    std::string out;
    for (VSTRING *buf :
         {dsb->status, dsb->action, dsb->mtype, dsb->mname, dsb->dtype, dsb->dtext, dsb->reason})
        out += std::string(vstring_str(buf)) + "|";
    out.pop_back();
    return out;
}

void fill(DSN_BUF *dsb) {
    dsb_update(dsb, "4.4.1", "delayed", "dns", "mx.old", "smtp", "421 busy", "old %s", "reason");
}

TEST(dsn_buf, updates_set_or_empty_each_field) {
    struct {
        const char *name;
        std::function<DSN_BUF *(DSN_BUF *)> update;
        const char *want;
    } cases[] = {
        {"create", [](DSN_BUF *dsb) { return dsb_reset(dsb); }, "||||||"},
        {"update",
         [](DSN_BUF *dsb) {
             return dsb_update(dsb, "5.1.1", "failed", "dns", "mx.example", "smtp", "550 no",
                               "user %s unknown", "joe");
         },
         "5.1.1|failed|dns|mx.example|smtp|550 no|user joe unknown"},
        {"update with half pairs",
         [](DSN_BUF *dsb) {
             return dsb_update(dsb, "5.1.1", nullptr, "dns", "", nullptr, "550 no", "r");
         },
         "5.1.1||||||r"},
        {"simple", [](DSN_BUF *dsb) { return dsb_simple(dsb, "2.0.0", "done %d", 3); },
         "2.0.0||||||done 3"},
        {"unix",
         [](DSN_BUF *dsb) { return dsb_unix(dsb, "5.3.0", "exit 75", "command %s", "failed"); },
         "5.3.0||||x-unix|exit 75|command failed"},
        {"formal keeps the reason",
         [](DSN_BUF *dsb) { return dsb_formal(dsb, "5.0.0", "failed", "dns", "mx", "", "x"); },
         "5.0.0|failed|dns|mx|||old reason"},
        {"status keeps the reason", [](DSN_BUF *dsb) { return dsb_status(dsb, "4.0.0"); },
         "4.0.0||||||old reason"},
        {"reset", [](DSN_BUF *dsb) { return dsb_reset(dsb); }, "||||||"},
    };

    for (const auto &c : cases) {
        DSN_BUF *dsb = dsb_create();
        if (std::string(c.name) != "create")
            fill(dsb);
        EXPECT_EQ(c.update(dsb), dsb) << c.name;
        EXPECT_EQ(all_fields(dsb), c.want) << c.name;
        dsb_free(dsb);
    }
}

TEST(dsn_buf, updates_leave_the_view_alone) {
    DSN_BUF *dsb = dsb_create();
    fill(dsb);
    DSN *view = dsb_dsn(dsb);
    EXPECT_STREQ(view->status, "4.4.1");
    EXPECT_STREQ(view->reason, "old reason");
    EXPECT_STREQ(view->mname, "mx.old");
    DSN before = *view;
    dsb_simple(dsb, "5.0.0", "%s",
               "a much longer reason that makes the string grow past its first size");
    EXPECT_EQ(dsb->dsn.status, before.status);
    EXPECT_EQ(dsb->dsn.reason, before.reason);
    EXPECT_STREQ(dsb_dsn(dsb)->reason,
                 "a much longer reason that makes the string grow past its first size");
    dsb_free(dsb);
}

} // namespace
