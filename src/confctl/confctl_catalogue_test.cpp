// The catalogue the build collects: one row per name, kinds in the order
// they are registered, defaults within their limits, the three computed
// defaults; every program's rows as the catalogue carries them; and the
// names, kinds and noted defaults of the expected list beside this test.
#include "confctl.h"
#include "mail_version.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Checks the built-in catalogue from three sides: its own consistency, its agreement with the row
// files in PARAM_ROWS_DIR, and its agreement with the list in CATALOGUE_EXPECTED. The first test
// walks the array in order, since order is part of what it checks. The other two look rows up by
// name through catalogue_by_name() and cut their text input with split_tabs(). Kinds are compared
// as words, with KIND_WORDS indexed by the enum value, so its order has to follow CFK_KIND. The
// mode variable is defined here because the catalogue's code refers to it.
int cfk_cmd_mode = CFK_SHOW_NAME;

namespace {

// The kind words of the expected list and of the dumpers' rows.
const char *const KIND_WORDS[] = {"time", "bool", "int",   "str", "computed",
                                  "raw",  "nint", "nbool", "long"};

// The map holds pointers into the static array, so its values stay valid for the whole run. For a
// name that occurs twice the later row would replace the earlier one; uniqueness is checked on the
// array itself.
std::map<std::string, const CFK_CATALOGUE_ROW *> catalogue_by_name() {
    std::map<std::string, const CFK_CATALOGUE_ROW *> rows;
    for (const CFK_CATALOGUE_ROW *row = cfk_catalogue; row->name; row++)
        rows[row->name] = row;
    return rows;
}

// Empty fields count, since an empty default is a valid one: "str", "x", "", "0", "0" must still
// give five fields.
std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    // getline() reports nothing after a final tab, so the empty last field is added by hand: "a",
    // tab, "b", tab gives three fields.
    if (!line.empty() && line.back() == '\t')
        fields.push_back("");
    return fields;
}

} // namespace

TEST(Catalogue, rows_are_unique_ordered_and_within_their_limits) {
    std::set<std::string> names, computed;
    // Below the first enumerator, which is 0, so the first row passes the order check and is not
    // compared with an earlier name.
    int last_kind = -1;
    std::string last_name;
    for (const CFK_CATALOGUE_ROW *row = cfk_catalogue; row->name; row++) {
        SCOPED_TRACE(row->name);
        EXPECT_TRUE(names.insert(row->name).second) << "name twice";
        ASSERT_GE(static_cast<int>(row->kind), last_kind);
        // Names ascend strictly within one kind; a change of kind starts the alphabet again.
        if (static_cast<int>(row->kind) == last_kind) {
            EXPECT_LT(last_name, row->name);
        }
        last_kind = row->kind;
        last_name = row->name;
        EXPECT_TRUE(row->max == 0 || row->min <= row->max);
        // A limit of 0 means that side is not checked. With min 1 and max 0 a default of 5 passes
        // and a default of 0 fails.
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
    EXPECT_EQ(computed, (std::set<std::string>{"mydomain", "myhostname", "mynetworks"}));
}

// Every row a program's tables gave is in the catalogue as it gave it.
TEST(Catalogue, carries_every_programs_rows) {
    auto catalogue = catalogue_by_name();
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(PARAM_ROWS_DIR)) {
        std::string file = entry.path().filename();
        // Other files in the directory are passed over; the prefix has to be at the very start of
        // the name.
        if (file.rfind("param_rows_", 0) != 0)
            continue;
        files++;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f = split_tabs(line);
            // The fields are kind, name, default, min and max. The assertion comes before f[1] to
            // f[4] are read.
            ASSERT_EQ(f.size(), 5u) << file << ": " << line;
            SCOPED_TRACE(file + ": " + f[1]);
            auto found = catalogue.find(f[1]);
            ASSERT_NE(found, catalogue.end());
            const CFK_CATALOGUE_ROW *row = found->second;
            EXPECT_STREQ(KIND_WORDS[row->kind], f[0].c_str());
            EXPECT_EQ(row->defval, f[2]);
            EXPECT_EQ(row->min, atol(f[3].c_str()));
            EXPECT_EQ(row->max, atol(f[4].c_str()));
        }
    }
    // Without this a directory holding no row files would let the test pass with nothing compared;
    // at least 26 are needed.
    EXPECT_GT(files, 25u);
}

// The expected names by kind, and the defaults (and limits) noted there.
// Names that no program's table carries, or that the list lacks, are
// named in the failure.
TEST(Catalogue, matches_the_expected_names_kinds_and_defaults) {
    auto catalogue = catalogue_by_name();
    std::ifstream in(CATALOGUE_EXPECTED);
    ASSERT_TRUE(in) << CATALOGUE_EXPECTED;
    std::map<std::string, int> per_kind;
    std::set<std::string> expected, missing, extra;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split_tabs(line);
        // Two fields give kind and name; five add default, min and max.
        ASSERT_TRUE(f.size() == 2 || f.size() == 5) << line;
        SCOPED_TRACE(f[1]);
        EXPECT_TRUE(expected.insert(f[1]).second) << "listed twice";
        per_kind[f[0]]++;
        auto found = catalogue.find(f[1]);
        if (found == catalogue.end()) {
            // Collected rather than failed on the spot, so one run reports the complete set of
            // absent names.
            missing.insert(f[1]);
            continue;
        }
        const CFK_CATALOGUE_ROW *row = found->second;
        EXPECT_STREQ(KIND_WORDS[row->kind], f[0].c_str());
        if (f.size() == 5) {
            EXPECT_EQ(row->defval, f[2]);
            // A dash marks a limit that the list leaves open.
            if (f[3] != "-") {
                EXPECT_EQ(row->min, atol(f[3].c_str()));
            }
            if (f[4] != "-") {
                EXPECT_EQ(row->max, atol(f[4].c_str()));
            }
        }
    }
    for (const auto &[name, row] : catalogue)
        if (!expected.count(name))
            extra.insert(name);
    EXPECT_EQ(missing, std::set<std::string>{}) << "expected, but no program's table has them";
    EXPECT_EQ(extra, std::set<std::string>{}) << "in a program's table, but not expected";
    // These counts come from the expected list. They hold for the catalogue as well once both name
    // sets above are empty and the kinds have matched.
    EXPECT_EQ(per_kind, (std::map<std::string, int>{{"time", 100},
                                                    {"bool", 105},
                                                    {"int", 85},
                                                    {"str", 381},
                                                    {"computed", 3},
                                                    {"raw", 10},
                                                    {"nint", 8},
                                                    {"nbool", 10},
                                                    {"long", 3}}));
    // Time and integer settings that must be at least 1.
    std::map<CFK_KIND, int> at_least_one;
    // Counted over the catalogue, so a row whose minimum moves to or from 1 changes a total even
    // where the list notes no limit.
    for (const auto &[name, row] : catalogue)
        if (row->min == 1)
            at_least_one[row->kind]++;
    EXPECT_EQ(at_least_one[CFK_KIND_TIME], 76);
    EXPECT_EQ(at_least_one[CFK_KIND_INT], 29);
    EXPECT_STREQ(catalogue.at("mail_version")->defval, DEF_MAIL_VERSION);
    EXPECT_STREQ(catalogue.at("mail_release_date")->defval, DEF_MAIL_RELEASE_DATE);
}
