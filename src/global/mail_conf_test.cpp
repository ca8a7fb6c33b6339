/*
 * Runs the parameter readers on small main.cf texts and compares both the values they return and
 * the text they leave stored under each name. Tests share a fixture that owns a temporary
 * configuration directory and flushes the parameters afterwards, so no stored default reaches the
 * next test. Calls that are expected to end the program run in a child process, whose exit status
 * and error output are then examined. The table readers are driven through one set of global
 * variables, twice with different texts, which covers the replacement of strings and the order in
 * which tables depend on each other.
 */
#include "mail_conf.h"
#include "mail_conf_testing.h"
#include "mail_dirs.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Each test gets a new directory and must call load before reading parameters, unless it works in
// a child with its own set-up.
class MailConf : public ::testing::Test {
protected:
    temp_dir dir;

    void load(const std::string &text) { load_main_cf(dir, text); }

    // Readers store defaults as they go, so without the flush a later test could find a parameter
    // set that its own text never mentions.
    void TearDown() override { mail_conf_flush(); }
};

// The string readers hand over a heap string. Copying and freeing it here lets a test compare the
// result in one expression without a leak.
std::string take(char *s) {
    std::string copy(s);
    myfree(s);
    return copy;
}

// The three spellings of b are equivalent. In c, "?" gives its text when the parameter is set and
// ":" when it is not, so the parts are "set", nothing, "|", nothing and "fallback".
TEST_F(MailConf, expands_every_reference_form) {
    load("# a comment\n"
         "a = alpha\n"
         "b = $a-${a}-$(a)\n"
         "c = ${a?set}${nonesuch?unset}|${a:empty}${nonesuch:fallback}\n"
         "d = $$a\n"
         "e = $b\n"
         "empty =\n"
         "f = ${empty:was-empty}${empty?not-empty}\n");

    EXPECT_STREQ(mail_conf_lookup("b"), "$a-${a}-$(a)");
    EXPECT_STREQ(mail_conf_lookup_eval("b"), "alpha-alpha-alpha");
    EXPECT_STREQ(mail_conf_lookup_eval("c"), "set|fallback");
    // A doubled dollar stands for one literal dollar, and the result is not expanded again, so
    // "$a" does not become "alpha".
    EXPECT_STREQ(mail_conf_lookup_eval("d"), "$a");
    EXPECT_STREQ(mail_conf_lookup_eval("e"), "alpha-alpha-alpha");
    // One pass replaces $e by its text "$b" and stops there, where mail_conf_eval goes on until
    // "alpha-alpha-alpha".
    EXPECT_STREQ(mail_conf_eval_once("$e"), "$b");
    EXPECT_STREQ(mail_conf_eval("[$e]"), "[alpha-alpha-alpha]");
    // A parameter set to nothing counts as not set in both conditional forms.
    EXPECT_STREQ(mail_conf_lookup_eval("f"), "was-empty");
    // An unset parameter gives null, which is how the readers tell it from an empty one and decide
    // to use the default.
    EXPECT_EQ(mail_conf_lookup_eval("nonesuch"), nullptr);
    EXPECT_STREQ(mail_conf_lookup("config_directory"), dir.path().c_str());
    EXPECT_STREQ(var_config_dir, dir.path().c_str());

    // Values are kept unexpanded and evaluated at each lookup, so a change of a reaches e through
    // b.
    mail_conf_update("a", "beta");
    EXPECT_STREQ(mail_conf_lookup_eval("e"), "beta-beta-beta");
    mail_conf_flush();
    // main.cf still defines a, so this also shows that a plain lookup after a flush does not read
    // the file again.
    EXPECT_EQ(mail_conf_lookup("a"), nullptr);
}

// What is stored differs by reader: string defaults are stored expanded, while raw, time, nint and
// nbool defaults are stored as written. Each pair of lines checks the returned value and then the
// stored text.
TEST_F(MailConf, unset_parameters_store_their_defaults) {
    load("myhostname = host.example.org\n"
         "default_process_limit = 7\n");

    EXPECT_EQ(get_mail_conf_int("t_int", 100, 0, 0), 100);
    EXPECT_STREQ(mail_conf_lookup("t_int"), "100");
    EXPECT_EQ(take(get_mail_conf_str("t_str", "$myhostname", 0, 0)), "host.example.org");
    EXPECT_STREQ(mail_conf_lookup("t_str"), "host.example.org");
    EXPECT_EQ(take(get_mail_conf_raw("t_raw", "$myhostname", 0, 0)), "$myhostname");
    EXPECT_STREQ(mail_conf_lookup("t_raw"), "$myhostname");
    // The value exceeds a 32-bit int, so it would not survive a detour through the int reader.
    EXPECT_EQ(get_mail_conf_long("t_long", 3000000000L, 0, 0), 3000000000L);
    EXPECT_STREQ(mail_conf_lookup("t_long"), "3000000000");
    EXPECT_EQ(get_mail_conf_bool("t_bool", 1), 1);
    EXPECT_STREQ(mail_conf_lookup("t_bool"), "yes");
    EXPECT_EQ(get_mail_conf_time("t_time", "2m", 0, 0), 120);
    EXPECT_STREQ(mail_conf_lookup("t_time"), "2m");
    // The integer default is already in seconds and is stored with an "s", so the unit 'm' does
    // not turn it into 1800.
    EXPECT_EQ(get_mail_conf_time2("smtp", "_t_time", 30, 'm', 0, 0), 30);
    EXPECT_STREQ(mail_conf_lookup("smtp_t_time"), "30s");
    // The stored text keeps its reference, and the number 7 comes from expanding it when it is
    // read back.
    EXPECT_EQ(get_mail_conf_nint("t_nint", "$default_process_limit", 0, 0), 7);
    EXPECT_STREQ(mail_conf_lookup("t_nint"), "$default_process_limit");
    EXPECT_EQ(get_mail_conf_nint2("smtp", "_t_nint", 5, 0, 0), 5);
    EXPECT_STREQ(mail_conf_lookup("smtp_t_nint"), "5");
    // stress is unset, so the first part is empty and the second gives "no", hence 0.
    EXPECT_EQ(get_mail_conf_nbool("t_nbool", "${stress?yes}${stress:no}"), 0);
    EXPECT_STREQ(mail_conf_lookup("t_nbool"), "${stress?yes}${stress:no}");
    EXPECT_EQ(get_mail_conf_int2("smtp", "_t_int", 9, 0, 0), 9);
    EXPECT_STREQ(mail_conf_lookup("smtp_t_int"), "9");
    EXPECT_EQ(take(get_mail_conf_str2("smtp", "_t_str", "x$myhostname", 0, 0)),
              "xhost.example.org");
    EXPECT_EQ(get_mail_conf_long2("smtp", "_t_long", 8, 0, 0), 8);

    // With stress set the same text expands to "yes". The parameter is set here, so the default
    // "no" plays no part.
    mail_conf_update("stress", "yes");
    mail_conf_update("t_nbool2", "${stress?yes}${stress:no}");
    EXPECT_EQ(get_mail_conf_nbool("t_nbool2", "no"), 1);
}

TEST_F(MailConf, converts_set_values) {
    load("neg = -5\n"
         "big = 2147483648\n"
         "b1 = yes\nb2 = YES\nb3 = No\n"
         "hours = 10\n"
         "weeks = 1w\n"
         "ref = $hours\n");

    EXPECT_EQ(get_mail_conf_int("neg", 1, 0, 0), -5);
    // One more than the largest 32-bit int; the next test feeds the same text to the int reader
    // and expects it to be fatal.
    EXPECT_EQ(get_mail_conf_long("big", 1, 0, 0), 2147483648L);
    EXPECT_EQ(get_mail_conf_bool("b1", 0), 1);
    EXPECT_EQ(get_mail_conf_bool("b2", 0), 1);
    EXPECT_EQ(get_mail_conf_bool("b3", 1), 0);
    // A value without a unit takes the unit of the default: 10 with "1h" is 10 * 3600 = 36000.
    EXPECT_EQ(get_mail_conf_time("hours", "1h", 0, 0), 36000);
    // A unit in the value wins over that of the default: one week is 7 * 86400 = 604800 seconds.
    EXPECT_EQ(get_mail_conf_time("weeks", "1h", 0, 0), 604800);
    // The reference is expanded before conversion, and the result equals max, which is still
    // allowed.
    EXPECT_EQ(get_mail_conf_int("ref", 0, 1, 10), 10);
    // The two parts join to "hours", the same parameter as above, now read in minutes: 10 * 60 =
    // 600.
    EXPECT_EQ(get_mail_conf_time2("ho", "urs", 1, 'm', 0, 0), 600);
}

TEST_F(MailConf, bad_values_are_fatal_with_their_messages) {
    load("big = 2147483648\n"
         "junk = 12abc\n"
         "empty =\n"
         "five = 5\n"
         "huge = 99999999999999999999\n"
         "word = true\n"
         "badtime = 10x\n"
         "abc = abc\n"
         "unclosed = ${five\n");

    // Pairs a call with a part of the error output it must produce. Some cases need a sum: five
    // with the default "1h" is 5 * 3600 = 18000, one above the max of 17999. The last two cases
    // have unset parameters, because they test defaults: "100" has no unit letter, and in "10sx" a
    // character follows the first letter.
    struct {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[] { get_mail_conf_int("big", 0, 0, 0); },
         "fatal: bad numerical configuration: big = 2147483648"},
        {[] { get_mail_conf_int("junk", 0, 0, 0); },
         "fatal: bad numerical configuration: junk = 12abc"},
        {[] { get_mail_conf_int("empty", 0, 0, 0); },
         "fatal: bad numerical configuration: empty = \n"},
        {[] { get_mail_conf_int("five", 0, 10, 0); }, "fatal: invalid five parameter value 5 < 10"},
        {[] { get_mail_conf_int("five", 0, 0, 4); }, "fatal: invalid five parameter value 5 > 4"},
        {[] { get_mail_conf_long("huge", 0, 0, 0); },
         "fatal: bad numerical configuration: huge = 99999999999999999999"},
        {[] { get_mail_conf_long("five", 0, 6, 0); }, "fatal: invalid five parameter value 5 < 6"},
        {[] { get_mail_conf_long("five", 0, 0, 3); }, "fatal: invalid five parameter value 5 > 3"},
        {[] { get_mail_conf_bool("word", 0); }, "fatal: bad boolean configuration: word = true"},
        {[] { get_mail_conf_nbool("word", "no"); },
         "fatal: bad boolean configuration: word = true"},
        {[] { get_mail_conf_time("badtime", "1s", 0, 0); },
         "fatal: parameter badtime: bad time value or unit: 10x"},
        {[] { get_mail_conf_time("five", "1h", 0, 17999); },
         "fatal: invalid five: 18000 (max 17999)"},
        {[] { get_mail_conf_time("five", "1s", 6, 0); }, "fatal: invalid five: 5 (min 6)"},
        {[] { get_mail_conf_nint("five", "1", 6, 0); },
         "fatal: invalid five parameter value 5 < 6"},
        {[] { get_mail_conf_str("abc", "", 5, 0); }, "fatal: bad string length 3 < 5: abc = abc"},
        {[] { get_mail_conf_str("abc", "", 0, 2); }, "fatal: bad string length 3 > 2: abc = abc"},
        {[] { get_mail_conf_raw("abc", "", 5, 0); }, "fatal: bad string length (3 < 5): abc = abc"},
        {[] { get_mail_conf_raw("abc", "", 0, 2); }, "fatal: bad string length (3 > 2): abc = abc"},
        {[] { get_mail_conf_str("unset", "abc", 4, 0); },
         "fatal: bad string length 3 < 4: unset = abc"},
        {[] { mail_conf_lookup_eval("unclosed"); },
         "fatal: dictionary mail_dict: macro processing error"},
        {[] { get_mail_conf_time("unset", "100", 0, 0); },
         "panic: parameter unset: missing time unit in default value: 100"},
        {[] { get_mail_conf_time("unset", "10sx", 0, 0); },
         "panic: parameter unset: bad time unit in default value: 10sx"},
    };

    // Each call gets its own child, since a fatal error ends the process. Only a status of 0 is
    // ruled out, because the cases mix fatal errors with panics; the message tells them apart.
    for (const auto &c : cases) {
        child_result r = run_quick_child(c.call);
        EXPECT_FALSE(r.exited_with(0)) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Each line refers twice to the next: 27 short lines that would make every
// program's start-up expand 2^26 references end in a clear error instead.
TEST_F(MailConf, doubling_references_are_a_macro_processing_error) {
    // Builds 25 lines, from "a = $b$b" to "y = $z$z". With the single reference in myhostname the
    // total is 1 + 2 + 4 and so on up to 2^25, just under 2^26 and far over the limit of 100000
    // named in the warning.
    std::string main_cf;
    for (char name = 'a'; name < 'z'; name++)
        main_cf += std::string(1, name) + " = $" + std::string(1, name + 1) + "$" +
                   std::string(1, name + 1) + "\n";
    load(main_cf + "z = x\nmyhostname = $a\n");

    // The default is not used, as myhostname is set; the lookup itself has to fail.
    child_result r = run_quick_child([] { get_mail_conf_str("myhostname", "", 0, 0); });
    EXPECT_TRUE(r.exited_with(1)) << r.status;
    EXPECT_NE(r.err.find("warning: unreasonable macro expansion: more than 100000 references in "
                         "\"$a\"\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("fatal: dictionary mail_dict: macro processing error"), std::string::npos)
        << r.err;
}

TEST_F(MailConf, missing_main_cf_is_fatal) {
    child_result r = run_quick_child([&] {
        // Set inside the child, so the environment of the test program stays as it was. The
        // variable names a directory, and "/main.cf" is appended to it in the message.
        setenv("MAIL_CONFIG", dir.file("nonesuch").c_str(), 1);
        mail_conf_suck();
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: open " + dir.file("nonesuch") + "/main.cf: No such file"),
              std::string::npos)
        << r.err;
}

TEST_F(MailConf, trusted_directory_check_needs_the_default_main_cf) {
    std::string default_cf = std::string(DEF_CONFIG_DIR) + "/main.cf";
    // The expected message is the failure to open the default main.cf, so the test means nothing
    // on a machine that has one.
    if (access(default_cf.c_str(), F_OK) == 0)
        GTEST_SKIP() << default_cf << " exists";
    child_result r = run_quick_child([&] { mail_conf_checkdir(dir.path().c_str()); });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: open file " + default_cf + ": No such file or directory\n"),
              std::string::npos)
        << r.err;
}

// Targets of the tables below. They are globals because the static tables hold their addresses,
// and the strings start as null, so the first read has nothing to free.
char *var_s;
char *var_r;
char *var_sf;
char *var_rf;
int var_i;
int var_if;
long var_l;
long var_lf;
int var_b;
int var_bf;
int var_t;
int var_n;
int var_nf;
int var_nb;
int var_nbf;

// Depends on s, so the string table has to be read before the table that calls this.
const char *str_default() {
    // The default function may itself evaluate parameters.
    return mail_conf_eval("fn-$s");
}

int int_default() {
    return 42;
}

long long_default() {
    return 43;
}

int bool_default() {
    return 1;
}

// Serves two tables: the raw reader returns "$i" literally, while the nint reader expands it and
// converts the number.
const char *nint_default() {
    return "$i";
}

// Gives "yes" while bset is unset and "no" once it is set, so the result flips between the two
// loads.
const char *nbool_default() {
    return "${bset?no}${bset:yes}";
}

// Each table has one record and ends with an empty one, whose null name stops the reader. The
// names are chosen so that defaults refer across tables.
void read_tables() {
    static const CONFIG_STR_TABLE str_table[] = {
        {.name = "s", .defval = "str-$i", .target = &var_s, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_RAW_TABLE raw_table[] = {
        {.name = "r", .defval = "raw-$i", .target = &var_r, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_STR_FN_TABLE str_fn_table[] = {
        {.name = "sf", .defval = str_default, .target = &var_sf, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_RAW_FN_TABLE raw_fn_table[] = {
        {.name = "rf", .defval = nint_default, .target = &var_rf, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_INT_TABLE int_table[] = {
        {.name = "i", .defval = 1, .target = &var_i, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_INT_FN_TABLE int_fn_table[] = {
        {.name = "if", .defval = int_default, .target = &var_if, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_LONG_TABLE long_table[] = {
        {.name = "l", .defval = 2, .target = &var_l, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_LONG_FN_TABLE long_fn_table[] = {
        {.name = "lf", .defval = long_default, .target = &var_lf, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_BOOL_TABLE bool_table[] = {
        {.name = "b", .defval = 0, .target = &var_b},
        {},
    };
    static const CONFIG_BOOL_FN_TABLE bool_fn_table[] = {
        {.name = "bf", .defval = bool_default, .target = &var_bf},
        {},
    };
    static const CONFIG_TIME_TABLE time_table[] = {
        {.name = "t", .defval = "1h", .target = &var_t, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_NINT_TABLE nint_table[] = {
        {.name = "n", .defval = "$i", .target = &var_n, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_NINT_FN_TABLE nint_fn_table[] = {
        {.name = "nf", .defval = nint_default, .target = &var_nf, .min = 0, .max = 0},
        {},
    };
    static const CONFIG_NBOOL_TABLE nbool_table[] = {
        {.name = "nb", .defval = "$b", .target = &var_nb},
        {},
    };
    static const CONFIG_NBOOL_FN_TABLE nbool_fn_table[] = {
        {.name = "nbf", .defval = nbool_default, .target = &var_nbf},
        {},
    };
    // The int and bool tables go first, because later defaults refer to $i and $b. The string
    // table expands "str-$i" and stores it before str_default asks for $s.
    get_mail_conf_int_table(int_table);
    get_mail_conf_bool_table(bool_table);
    get_mail_conf_str_table(str_table);
    get_mail_conf_raw_table(raw_table);
    get_mail_conf_str_fn_table(str_fn_table);
    get_mail_conf_raw_fn_table(raw_fn_table);
    get_mail_conf_int_fn_table(int_fn_table);
    get_mail_conf_long_table(long_table);
    get_mail_conf_long_fn_table(long_fn_table);
    get_mail_conf_bool_fn_table(bool_fn_table);
    get_mail_conf_time_table(time_table);
    get_mail_conf_nint_table(nint_table);
    get_mail_conf_nint_fn_table(nint_fn_table);
    get_mail_conf_nbool_table(nbool_table);
    get_mail_conf_nbool_fn_table(nbool_fn_table);
}

TEST_F(MailConf, tables_fill_targets_and_can_be_read_again) {
    load("i = 5\n");
    read_tables();
    EXPECT_STREQ(var_s, "str-5");
    EXPECT_STREQ(var_r, "raw-$i");
    // Built in two steps: s becomes "str-5" from i = 5, then "fn-$s" becomes "fn-str-5".
    EXPECT_STREQ(var_sf, "fn-str-5");
    EXPECT_STREQ(var_rf, "$i");
    EXPECT_EQ(var_if, 42);
    EXPECT_EQ(var_l, 2);
    EXPECT_EQ(var_lf, 43);
    EXPECT_EQ(var_b, 0);
    EXPECT_EQ(var_bf, 1);
    EXPECT_EQ(var_t, 3600);
    EXPECT_EQ(var_n, 5);
    EXPECT_EQ(var_nf, 5);
    EXPECT_EQ(var_nb, 0);
    EXPECT_EQ(var_nbf, 1);

    // A reload replaces every value and frees the strings it replaces.
    load("i = 6\nb = yes\nbset = 1\ns = new\nt = 2\nrf = $s\n");
    // The strings from the first read are still in the targets here, so this pass goes through the
    // branch that frees them.
    read_tables();
    EXPECT_STREQ(var_s, "new");
    EXPECT_STREQ(var_r, "raw-$i");
    EXPECT_STREQ(var_sf, "fn-new");
    // rf is now set in the file, and a raw parameter keeps "$s" although s has a value.
    EXPECT_STREQ(var_rf, "$s");
    EXPECT_EQ(var_b, 1);
    // The file gives a bare 2, which takes the hour from the default "1h": 2 * 3600 = 7200.
    EXPECT_EQ(var_t, 7200);
    // n is not in either text; its default "$i" follows the new value of i.
    EXPECT_EQ(var_n, 6);
    EXPECT_EQ(var_nb, 1);
    EXPECT_EQ(var_nbf, 0);
    for (char **s : {&var_s, &var_r, &var_sf, &var_rf}) {
        // The pointer is cleared after the free, since another read_tables in this process would
        // otherwise free the same string again.
        myfree(*s);
        *s = nullptr;
    }
}

} // namespace
