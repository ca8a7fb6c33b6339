/*
 * Runs the NIS+ table code against a fake server that answers with genuine nis_result structures.
 * fake_list turns fake_status and fake_entries into a reply and records the query and flags;
 * fake_free_result takes the reply apart again. The fixture installs both in dict_nis_client and
 * checks after a test that no reply is left over. Cases that end in a fatal error run in a child
 * process, and the last test calls the library itself.
 */
#include "dict_nis_private.h"
#include "dict_nisplus.h"
#include "log_capture.h"
#include "msg.h"
#include "msg_private.h"
#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool nisplus_linked =
    (dict_open_register(DICT_TYPE_NISPLUS, dict_nisplus_open), true);

// A NIS+ server as nis_list shows it: a status and entry objects, each
// with its columns, allocated here and freed by fake_free_result.
nis_error fake_status;
// One inner vector per returned object, one string per column.
std::vector<std::vector<std::string>> fake_entries;
std::vector<std::string> queries;
unsigned fake_flags;
// Replies handed out and not yet freed.
int results_alive;

nis_result *fake_list(const_nis_name name, unsigned int flags,
                      int (*)(const_nis_name, const nis_object *, const void *), const void *) {
    queries.emplace_back(name);
    fake_flags = flags;
    auto *res = static_cast<nis_result *>(calloc(1, sizeof(nis_result)));
    res->status = fake_status;
    res->objects.objects_len = static_cast<u_int>(fake_entries.size());
    // One element more than needed, so that an empty list still allocates a real block.
    res->objects.objects_val =
        static_cast<nis_object *>(calloc(fake_entries.size() + 1, sizeof(nis_object)));
    for (size_t i = 0; i < fake_entries.size(); i++) {
        nis_object *obj = &res->objects.objects_val[i];
        // The type selects the union member that EN_data names, so an entry object is not valid
        // without it.
        obj->zo_data.zo_type = NIS_ENTRY_OBJ;
        entry_obj *entry = &obj->EN_data;
        entry->en_cols.en_cols_len = static_cast<u_int>(fake_entries[i].size());
        entry->en_cols.en_cols_val =
            static_cast<entry_col *>(calloc(fake_entries[i].size() + 1, sizeof(entry_col)));
        for (size_t col = 0; col < fake_entries[i].size(); col++) {
            const std::string &text = fake_entries[i][col];
            // The length counts the terminator: "col1" is delivered as 5 bytes.
            entry->en_cols.en_cols_val[col].ec_value.ec_value_len =
                static_cast<u_int>(text.size() + 1);
            entry->en_cols.en_cols_val[col].ec_value.ec_value_val = strdup(text.c_str());
        }
    }
    results_alive++;
    return res;
}

// Frees from the inside out: column values, column arrays, then the objects and the reply, which
// hold the pointers to them.
void fake_free_result(nis_result *res) {
    for (u_int i = 0; i < res->objects.objects_len; i++) {
        entry_obj *entry = &res->objects.objects_val[i].EN_data;
        for (u_int col = 0; col < entry->en_cols.en_cols_len; col++)
            free(entry->en_cols.en_cols_val[col].ec_value.ec_value_val);
        free(entry->en_cols.en_cols_val);
    }
    free(res->objects.objects_val);
    free(res);
    results_alive--;
}

class dict_nisplus_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { msg_exit_pause(0); }

    void SetUp() override {
        log_capture_start(log_echo::labelled);
        saved = dict_nis_client;
        dict_nis_client.list = fake_list;
        dict_nis_client.free_result = fake_free_result;
        fake_status = NIS_SUCCESS;
        fake_entries.clear();
        queries.clear();
        results_alive = 0;
    }

    void TearDown() override {
        dict_nis_client = saved;
        // Fails a test whose lookups leave a reply unfreed, on whatever path they returned.
        EXPECT_EQ(results_alive, 0);
    }

    DICT_NIS_CLIENT saved;
};

} // namespace

// Covers both separators, a quote in the key, a template with two "%s" and one with none. A name
// with a column field keeps its trailing dot in the query; a name without one gains no dot.
TEST_F(dict_nisplus_test, template_column_and_quoting) {
    struct {
        const char *name;
        const char *key;
        const char *query;
        const char *value;
    } cases[] = {
        {"[alias=%s];mail_aliases.org_dir", "postmaster",
         "[alias=\"postmaster\"],mail_aliases.org_dir", "col1"},
        {"[alias=%s];mail_aliases.org_dir.:2", "a\"b", "[alias=\"a\"\"b\"],mail_aliases.org_dir.",
         "col2"},
        {"[alias=%s],mail_aliases.org_dir.:0001", "x", "[alias=\"x\"],mail_aliases.org_dir.",
         "col1"},
        {"[a=%s,b=%s];t.:0001", "q", "[a=\"q\",b=\"q\"],t.", "col1"},
        {"[a=%d];t", "q", "[a=%d],t", "col1"},
    };

    // The text of a column names its index, so "col1" for a name without a column field shows the
    // default of 1.
    fake_entries = {{"col0", "col1", "col2"}};
    for (const auto &c : cases) {
        queries.clear();
        DICT *dict = dict_nisplus_open(c.name, O_RDONLY, DICT_FLAG_NONE);
        EXPECT_STREQ(dict->lookup(dict, c.key), c.value) << c.name;
        EXPECT_EQ(dict->error, DICT_ERR_NONE);
        EXPECT_EQ(queries, std::vector<std::string>{c.query}) << c.name;
        EXPECT_EQ(fake_flags, 3u);
        dict->close(dict);
    }
    EXPECT_EQ(logged_labelled(), std::vector<std::string>{});
}

// Zero, a letter, nothing, trailing text, a sign and a number beyond the int range.
TEST_F(dict_nisplus_test, bad_column_fields_are_fatal) {
    for (const char *name : {"[a=%s];t.:0", "[a=%s];t.:x", "[a=%s];t.:", "[a=%s];t.:1x",
                             "[a=%s];t.:-1", "[a=%s];t.:99999999999"}) {
        // msg_fatal ends the process, so each open gets a child of its own.
        child_result r = run_in_child([&] { dict_nisplus_open(name, O_RDONLY, DICT_FLAG_NONE); });
        EXPECT_TRUE(r.exited_with(1)) << name;
        EXPECT_NE(r.err.find(std::string("fatal: bad column field in NIS+ map name: ") + name),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(dict_nisplus_test, unprintable_keys_are_refused) {
    DICT *dict = dict_nisplus_open("[a=%s];t", O_RDONLY, DICT_FLAG_NONE);
    // One refused byte per key: a control, DEL, and two from the C1 range, of which 0x9f is the
    // last.
    for (const char *key : {"a\x01", "\x7f", "x\x85y", "\x9f"}) {
        log_capture_clear();
        EXPECT_EQ(dict->lookup(dict, key), nullptr);
        EXPECT_EQ(dict->error, DICT_ERR_NONE);
        char hex[8];
        // strpbrk finds the offending byte in the key. The cast keeps a byte such as 0x85 from
        // being widened with its sign; 0x01 prints as 0x1.
        snprintf(hex, sizeof(hex), "0x%x",
                 static_cast<unsigned char>(strpbrk(key, "\x01\x7f\x85\x9f")[0]));
        EXPECT_EQ(logged_labelled(),
                  std::vector<std::string>{std::string("warning: map nisplus:[a=%s];t: lookup key "
                                                       "with non-printing character ") +
                                           hex + ": ignoring this request"});
    }
    EXPECT_TRUE(queries.empty());
    // Bytes from 0xa0 up are text.
    fake_entries = {{"k", "v"}};
    EXPECT_STREQ(dict->lookup(dict, "caf\xe9"), "v");
    dict->close(dict);
}

TEST_F(dict_nisplus_test, object_counts_and_statuses) {
    DICT *dict = dict_nisplus_open("[a=%s];t", O_RDONLY, DICT_FLAG_NONE);

    // Success status, yet two objects: no answer and no retry.
    fake_entries = {{"k", "one"}, {"k", "two"}};
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_EQ(last_logged(),
              "ambiguous match (2 results) for k in NIS+ map [a=%s];t: ignoring this request");

    fake_entries.clear();
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(last_logged(),
              "ambiguous match (0 results) for k in NIS+ map [a=%s];t: ignoring this request");

    // Drops the two warnings above, since the statuses below must log nothing.
    log_capture_clear();
    for (nis_error status : {NIS_NOTFOUND, NIS_S_NOTFOUND, NIS_PARTIAL}) {
        fake_status = status;
        EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
        EXPECT_EQ(dict->error, DICT_ERR_NONE);
    }
    EXPECT_EQ(logged_labelled(), std::vector<std::string>{});

    // The second success code, with a single object, answers like the first.
    fake_status = NIS_S_SUCCESS;
    fake_entries = {{"k", "only"}};
    EXPECT_STREQ(dict->lookup(dict, "k"), "only");

    // The entry from the step above is still in place, so the null answer comes from the status.
    fake_status = NIS_UNAVAIL;
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(last_logged(),
              "lookup k, NIS+ map [a=%s];t: NIS+ service is unavailable or not installed");
    dict->close(dict);
}

// The open succeeds, since the number of columns is known just from a reply; the lookup is what
// fails. Two columns make 1 the highest.
TEST_F(dict_nisplus_test, column_past_the_entry_is_fatal) {
    fake_entries = {{"k", "v"}};
    child_result r = run_in_child([] {
        DICT *dict = dict_nisplus_open("[a=%s];t.:2", O_RDONLY, DICT_FLAG_NONE);
        dict->lookup(dict, "k");
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: requested column 2 > max column 1 in table [a=%s];t.:2"),
              std::string::npos)
        << r.err;
}

TEST_F(dict_nisplus_test, write_access_gives_surrogate) {
    // Process-wide, so it is set back to 0 for later tests.
    dict_allow_surrogate = 1;
    DICT *dict = dict_nisplus_open("[a=%s];t", O_RDWR, DICT_FLAG_NONE);
    // Write access still yields a table, but its lookups report a retry error instead of a missing
    // key.
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(logged_labelled().at(0), "error: nisplus:[a=%s];t map requires O_RDONLY access mode");
    dict->close(dict);
    dict_allow_surrogate = 0;
}

// The library itself, once: there is no NIS+ service on this host.
TEST_F(dict_nisplus_test, real_library_answers_unavailable) {
    dict_nis_client = saved;
    // Goes through the registry, where nisplus_linked has put the open function, so no module is
    // loaded.
    DICT *dict = dict_open("nisplus:[alias=%s];mail_aliases.org_dir", O_RDONLY, DICT_FLAG_NONE);
    EXPECT_EQ(dict->lookup(dict, "postmaster"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(logged_labelled(),
              std::vector<std::string>{"warning: lookup postmaster, NIS+ map "
                                       "[alias=%s];mail_aliases.org_dir: NIS+ service is "
                                       "unavailable or not installed"});
    dict->close(dict);
}
