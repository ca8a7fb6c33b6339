// The catalogue the build collects: one row per name, kinds in the order
// they are registered, defaults within their limits, and the three
// computed defaults.
#include "confctl.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>

int cfk_cmd_mode = CFK_SHOW_NAME;

TEST(Catalogue, rows_are_unique_ordered_and_within_their_limits) {
    std::set<std::string> names, computed;
    int last_kind = -1;
    std::string last_name;
    for (const CFK_CATALOGUE_ROW *row = cfk_catalogue; row->name; row++) {
        SCOPED_TRACE(row->name);
        EXPECT_TRUE(names.insert(row->name).second) << "name twice";
        ASSERT_GE(static_cast<int>(row->kind), last_kind);
        if (static_cast<int>(row->kind) == last_kind) {
            EXPECT_LT(last_name, row->name);
        }
        last_kind = row->kind;
        last_name = row->name;
        EXPECT_TRUE(row->max == 0 || row->min <= row->max);
        if (row->kind == CFK_KIND_INT || row->kind == CFK_KIND_LONG) {
            long value = strtol(row->defval, nullptr, 10);
            EXPECT_TRUE(row->min == 0 || value >= row->min) << value;
            EXPECT_TRUE(row->max == 0 || value <= row->max) << value;
        }
        if (row->kind == CFK_KIND_BOOL) {
            EXPECT_TRUE(strcmp(row->defval, "yes") == 0 || strcmp(row->defval, "no") == 0);
        }
        if (row->kind == CFK_KIND_COMPUTED)
            computed.insert(row->name);
    }
    EXPECT_GT(names.size(), 400u);
    EXPECT_EQ(computed, (std::set<std::string>{"mydomain", "myhostname", "mynetworks"}));
}
