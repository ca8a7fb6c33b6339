/*
 * Checks sample codes through all three lookup functions, then the temporary-or-permanent answer
 * for every code from 0 to 255.
 */
#include "sys_exits.h"

#include <gtest/gtest.h>
#include <string>

TEST(sys_exits, table_rows_and_softness) {
    struct row {
        int code;
        const char *dsn;
        const char *text;
        int soft;
    };

    // 63 and 99 lie outside the table, 63 just below its first code, and take the generated text
    // and a permanent status.
    for (const row &r :
         {row{64, "5.3.0", "command line usage error", 0}, row{67, "5.1.1", "user unknown", 0},
          row{71, "4.3.0", "system resource problem", 1},
          row{73, "5.2.0", "can't create user output file", 0},
          row{75, "4.3.0", "temporary failure", 1},
          row{78, "5.3.5", "local configuration error", 0},
          row{99, "5.3.0", "unknown mail system error 99", 0},
          row{63, "5.3.0", "unknown mail system error 63", 0}}) {
        const SYS_EXITS_DETAIL *d = sys_exits_detail(r.code);
        EXPECT_EQ(d->status, r.code);
        EXPECT_STREQ(d->dsn, r.dsn) << r.code;
        EXPECT_STREQ(d->text, r.text) << r.code;
        EXPECT_STREQ(sys_exits_strerror(r.code), r.text);
        EXPECT_EQ(sys_exits_softerror(r.code), r.soft) << r.code;
    }
}

TEST(sys_exits, only_71_and_75_are_soft) {
    // An exit status as seen by wait() has 8 bits, so the loop covers its whole range.
    for (int code = 0; code < 256; code++)
        EXPECT_EQ(sys_exits_softerror(code), code == 71 || code == 75) << code;
}
