// verify_entry_test.cpp - the verification cache value: which stored
// texts count as entries, and the cache key of an address.
#include "verify_entry.h"
#include "vstring.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(verify_entry, parses_valid_values) {
    struct {
        const char *value;
        int status;
        long probed, updated;
        const char *text;
    } cases[] = {
        {"0:0:1700000000:delivered", 0, 0, 1700000000, "delivered"},
        {"3:1700000000:0:Address verification in progress", 3, 1700000000, 0,
         "Address verification in progress"},
        {"2:5:6:text: with: colons", 2, 5, 6, "text: with: colons"},
        {"1:5:6", 1, 5, 6, ""},
    };

    for (const auto &c : cases) {
        VERIFY_ENTRY e;
        ASSERT_EQ(verify_entry_parse(c.value, &e), 0) << c.value;
        EXPECT_EQ(e.status, c.status) << c.value;
        EXPECT_EQ(e.probed, c.probed) << c.value;
        EXPECT_EQ(e.updated, c.updated) << c.value;
        EXPECT_STREQ(e.text, c.text) << c.value;
    }
}

TEST(verify_entry, refuses_invalid_values) {
    // Both times 0, a status above 3, a field that is not all digits,
    // an empty field, a time beyond a long.
    for (const char *value : {"0:0:0:never", "4:1:1:x", "0x:1:1:x", "0: 1:1:x", "1::5:x", ":1:1:x",
                              "", "0:1", "1:99999999999999999999999:1:x", "-1:1:1:x"}) {
        VERIFY_ENTRY e;
        EXPECT_EQ(verify_entry_parse(value, &e), -1) << value;
    }
}

TEST(verify_entry, leading_status_reads_digits_only) {
    EXPECT_EQ(verify_entry_leading_status("0:0:1:x"), 0);
    EXPECT_EQ(verify_entry_leading_status("2:0:1:x"), 2);
    EXPECT_EQ(verify_entry_leading_status("junk"), 0);
    EXPECT_EQ(verify_entry_leading_status(""), 0);
}

TEST(verify_entry, key_and_format) {
    VSTRING *buf = vstring_alloc(10);
    EXPECT_STREQ(verify_entry_key(buf, "a:b@c:d"), "a_b@c_d");
    EXPECT_STREQ(verify_entry_format(buf, 2, 7, 8, "no: such"), "2:7:8:no: such");
    vstring_free(buf);
}

} // namespace
