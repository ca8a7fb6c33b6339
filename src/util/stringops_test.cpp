/*
 * Feeds literal strings to the helpers and compares the results, including bytes above 127, empty
 * strings and absent delimiters. Helpers that edit in place get writable arrays or a std::string
 * copy, and several checks look at both the returned pointer and what is left in the buffer. Some
 * steps reuse the buffer of the step before, so their order matters.
 */
#include "mymalloc.h"
#include "stringops.h"

#include <gtest/gtest.h>
#include <string>

// The columns are the expected results of alldig, allprint, allspace and allascii. An empty string
// is in no class, and "\x7f" is ASCII without being printable.
TEST(stringops, character_classes_are_ascii_only) {
    struct {
        const char *text;
        int dig, print, space, ascii;
    } cases[] = {
        {"", 0, 0, 0, 0},
        {"0123", 1, 1, 0, 1},
        {"12a", 0, 1, 0, 1},
        {" \t\n\v\f\r", 0, 0, 1, 1},
        {"a b~", 0, 1, 0, 1},
        {"\x7f", 0, 0, 0, 1},
        {"caf\xe9", 0, 0, 0, 0},
        {"\xa0", 0, 0, 0, 0}, // no-break space in Latin-1 is not white space
    };

    for (const auto &c : cases) {
        EXPECT_EQ(alldig(c.text), c.dig) << c.text;
        EXPECT_EQ(allprint(c.text), c.print) << c.text;
        EXPECT_EQ(allspace(c.text), c.space) << c.text;
        EXPECT_EQ(allascii(c.text), c.ascii) << c.text;
    }
}

TEST(stringops, in_place_rewriting) {
    char mixed[] = "MiXeD \xc9t\xe9 09";
    // Comparing pointers, not text, shows that the result is the caller's own buffer.
    EXPECT_EQ(lowercase(mixed), mixed);
    EXPECT_STREQ(mixed, "mixed \xc9t\xe9 09"); // bytes >= 128 are never folded
    // Starts from the lowercased text, so the letters must all fold back up.
    EXPECT_STREQ(uppercase(mixed), "MIXED \xc9T\xe9 09");

    char ctl[] = "a\tb\x7f\xe9~ c";
    // Tab, DEL and 0xe9 are replaced one for one, while the space counts as printable and stays.
    EXPECT_STREQ(printable(ctl, '?'), "a?b??~ c");

    char bad[] = "rm -rf; echo $HOME";
    EXPECT_STREQ(neuter(bad, ";$", '_'), "rm -rf_ echo _HOME");

    char path[] = "a/b.c/d";
    // '/' is at index 0 and '.' at index 1, so they turn into '_' and '-'.
    EXPECT_STREQ(translit(path, "/.", "_-"), "a_b-c_d");
}

TEST(stringops, trimblanks_split_at_and_mystrtok) {
    char text[] = "abc  \t ";
    EXPECT_EQ(trimblanks(text, 0), text + 3);
    // With a length of 2 only "ab" is examined, and the blanks further on play no part.
    EXPECT_EQ(trimblanks(text, 2), text + 2);
    char blank[] = " \t ";
    // An all-blank string trims down to its start and no further.
    EXPECT_EQ(trimblanks(blank, 0), blank);

    char pair[] = "user@host@domain";
    // The first '@' splits here and the last one below, so the same text gives "host@domain" and
    // then "domain".
    EXPECT_STREQ(split_at(pair, '@'), "host@domain");
    EXPECT_STREQ(pair, "user");
    char right[] = "user@host@domain";
    EXPECT_STREQ(split_at_right(right, '@'), "domain");
    EXPECT_STREQ(right, "user@host");
    char none[] = "plain";
    EXPECT_EQ(split_at(none, '@'), nullptr);
    EXPECT_EQ(split_at_right(none, '@'), nullptr);
    EXPECT_STREQ(none, "plain");

    char words[] = "  a \t b  ";
    char *cursor = words;
    EXPECT_STREQ(mystrtok(&cursor, " \t"), "a");
    EXPECT_STREQ(mystrtok(&cursor, " \t"), "b");
    EXPECT_EQ(mystrtok(&cursor, " \t"), nullptr);
    // Asking again after the end must stay harmless, with the cursor resting on the terminator.
    EXPECT_EQ(mystrtok(&cursor, " \t"), nullptr);
    EXPECT_EQ(*cursor, 0);
    char last[] = "x";
    cursor = last;
    EXPECT_STREQ(mystrtok(&cursor, " "), "x");
    // "x" ends at the terminator, so the cursor stops on it instead of moving past the array.
    EXPECT_EQ(cursor, last + 1);
}

// A null error marks a row that must succeed. "= value" is such a row: the parser accepts an empty
// name.
TEST(stringops, split_nameval) {
    struct {
        const char *line;
        const char *error; // null: success
        const char *name;
        const char *value;
    } cases[] = {
        {"  name  =  some value \t ", nullptr, "name", "some value"},
        {"name=value", nullptr, "name", "value"},
        {"name=", nullptr, "name", ""},
        {"name = a = b", nullptr, "name", "a = b"},
        {"= value", nullptr, "", "value"},
        {"name value", "missing '=' after attribute name", nullptr, nullptr},
        {"name", "missing '=' after attribute name", nullptr, nullptr},
        {" \t ", "missing attribute name", nullptr, nullptr},
        {"", "missing attribute name", nullptr, nullptr},
    };

    for (const auto &c : cases) {
        // split_nameval() writes into its input, so every row gets its own copy of the literal.
        std::string buf = c.line;
        char *name = nullptr;
        char *value = nullptr;
        const char *err = split_nameval(buf.data(), &name, &value);
        if (c.error) {
            EXPECT_STREQ(err, c.error) << c.line;
            // name started as null, so this shows that a failed call does not store a pointer.
            EXPECT_EQ(name, nullptr) << c.line;
        } else {
            EXPECT_EQ(err, nullptr) << c.line;
            EXPECT_STREQ(name, c.name) << c.line;
            EXPECT_STREQ(value, c.value) << c.line;
        }
    }
}

TEST(stringops, basename_compare_concatenate) {
    EXPECT_STREQ(vantrel_basename("/usr/lib/file"), "file");
    EXPECT_STREQ(vantrel_basename("file"), "file");
    // Nothing follows the last slash, so the base name is empty.
    EXPECT_STREQ(vantrel_basename("dir/"), "");

    EXPECT_EQ(fix_strcasecmp("MixedCase", "mIXEDcASE"), 0);
    EXPECT_LT(fix_strcasecmp("abc", "ABD"), 0);
    // "abc" is longer: its 'c' meets the NUL of "AB", and the difference is positive.
    EXPECT_GT(fix_strcasecmp("abc", "AB"), 0);
    EXPECT_NE(fix_strcasecmp("\xc9", "\xe9"), 0); // no folding above ASCII
    EXPECT_GT(fix_strcasecmp("\xe9", "a"), 0);    // bytes compare unsigned
    EXPECT_EQ(fix_strncasecmp("HELLO world", "hello WORLD!", 11), 0);
    // Eleven characters match without regard to case; the twelfth compares the NUL with '!'.
    EXPECT_NE(fix_strncasecmp("HELLO world", "hello WORLD!", 12), 0);
    EXPECT_EQ(fix_strncasecmp("ab", "ab", 10), 0); // stops at the NUL
    EXPECT_EQ(fix_strncasecmp("x", "y", 0), 0);

    // Empty arguments add nothing. The cast gives the end marker the pointer type that va_arg()
    // reads.
    char *joined = concatenate("a", "", "bc", "/", "d", static_cast<char *>(nullptr));
    EXPECT_STREQ(joined, "abc/d");
    myfree(joined);
}
