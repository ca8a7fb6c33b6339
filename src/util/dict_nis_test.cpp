/*
 * Runs the NIS table code against an in-memory server and checks the keys asked for, the answers,
 * the error state and the log lines. The fixture puts fake_get_default_domain and fake_match into
 * dict_nis_client and drops the remembered domain, because that outlives a single table. The tests
 * steer the fakes through the variables below and read back what was asked. The last test restores
 * the saved library calls and opens its table through the registry.
 */
#include "dict_nis.h"
#include "dict_nis_private.h"
#include "log_capture.h"
#include "msg.h"
#include "msg_private.h"
#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool nis_linked = (dict_open_register(DICT_TYPE_NIS, dict_nis_open), true);

// A NIS server as the client library shows it: keys with their exact
// length, answers malloc'd with a null byte after the delivered length.
const char *fake_domain;
int fake_domain_status;
std::map<std::string, std::string> fake_map;
int fake_error; // non-zero: every match fails with it
std::vector<std::string> asked;

// The name is handed out even with a failing status, so a test can show that the status alone
// disables lookups.
int fake_get_default_domain(char **domain) {
    *domain = const_cast<char *>(fake_domain);
    return fake_domain_status;
}

int fake_match(const char *, const char *, const char *key, int key_len, char **value,
               int *value_len) {
    // Built from pointer and length, since a plain C string copy would lose the null byte under
    // test. Recorded ahead of the error check, so failed calls count too.
    asked.emplace_back(key, key_len);
    *value = nullptr;
    if (fake_error)
        return fake_error;
    auto it = fake_map.find(std::string(key, key_len));
    if (it == fake_map.end())
        return YPERR_KEY;
    *value_len = static_cast<int>(it->second.size());
    *value = static_cast<char *>(malloc(it->second.size() + 2));
    // The delivered length leaves out the newline: "two" arrives with length 3, followed by a
    // newline and a null byte, so code that ignored the length would answer with the newline
    // attached.
    memcpy(*value, it->second.data(), it->second.size());
    (*value)[it->second.size()] = '\n';
    (*value)[it->second.size() + 1] = 0;
    return 0;
}

class dict_nis_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { msg_exit_pause(0); }

    void SetUp() override {
        log_capture_start(log_echo::labelled);
        // Taken before the fakes go in; TearDown and the real-library test both depend on it.
        saved = dict_nis_client;
        dict_nis_client.get_default_domain = fake_get_default_domain;
        dict_nis_client.match = fake_match;
        dict_nis_forget_domain();
        fake_domain = "example";
        fake_domain_status = 0;
        fake_map.clear();
        fake_error = 0;
        asked.clear();
    }

    void TearDown() override {
        dict_nis_client = saved;
        dict_nis_forget_domain();
    }

    DICT_NIS_CLIENT saved;
};

std::string with_null(const char *text) {
    return std::string(text, strlen(text) + 1);
}

} // namespace

// The first hit settles the key form for later lookups in that table, so a key stored in the other
// form is then missed.
TEST_F(dict_nis_test, null_byte_forms_narrow) {
    fake_map[with_null("with")] = with_null("one");
    fake_map["without"] = "two";

    // Neither form is requested, so both are open. "with" hits at once with its null byte;
    // "without" is then asked in that form alone and its bare entry stays unseen.
    DICT *dict = dict_nis_open("mail.aliases", O_RDONLY, DICT_FLAG_NONE);
    EXPECT_STREQ(dict->lookup(dict, "with"), "one");
    EXPECT_EQ(dict->flags & (DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL), DICT_FLAG_TRY1NULL);
    EXPECT_EQ(dict->lookup(dict, "without"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_EQ(asked, (std::vector<std::string>{with_null("with"), with_null("without")}));
    dict->close(dict);

    asked.clear();
    // A new table starts undecided again: the folded key misses with the null byte and hits
    // without it, and "with" is then asked bare, where no entry exists.
    dict = dict_nis_open("mail.aliases", O_RDONLY, DICT_FLAG_FOLD_FIX);
    EXPECT_STREQ(dict->lookup(dict, "WITHOUT"), "two"); // cut at the delivered length
    EXPECT_EQ(dict->flags & (DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL), DICT_FLAG_TRY0NULL);
    EXPECT_EQ(dict->lookup(dict, "with"), nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{with_null("without"), "without", "with"}));
    EXPECT_EQ(dict->owner.status, DICT_OWNER_TRUSTED);
    dict->close(dict);
    EXPECT_EQ(logged_labelled(), std::vector<std::string>{});
}

TEST_F(dict_nis_test, error_codes_are_warnings_and_retry) {
    // Indexed by error code. Entry 0 is not reached, as the loop starts at 1; code 17 lies past
    // the last known one and gets the unknown text.
    const char *texts[] = {
        "unknown NIS lookup error",
        "args to function are bad",
        "RPC failure - domain has been unbound",
        "can't bind to server on this domain",
        "no such map in server's domain",
        "no such key in map",
        "internal yp server or client error",
        "resource allocation failure",
        "no more records in map database",
        "can't communicate with portmapper",
        "can't communicate with ypbind",
        "can't communicate with ypserv",
        "local domain name not set",
        "yp database is bad",
        "yp version mismatch",
        "access violation",
        "database busy",
        "unknown NIS lookup error",
    };
    DICT *dict = dict_nis_open("mail.aliases", O_RDONLY, DICT_FLAG_TRY0NULL);
    for (int code = 1; code <= 17; code++) {
        fake_error = code;
        log_capture_clear();
        EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
        if (code == YPERR_KEY) {
            EXPECT_EQ(dict->error, DICT_ERR_NONE);
            EXPECT_EQ(logged_labelled(), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(dict->error, DICT_ERR_RETRY) << code;
        EXPECT_EQ(logged_labelled(),
                  std::vector<std::string>{
                      std::string("warning: lookup k, NIS domain example, map mail.aliases: ") +
                      texts[code]})
            << code;
    }
    dict->close(dict);
}

TEST_F(dict_nis_test, no_domain_disables_lookups) {
    struct {
        const char *domain;
        int status;
    } cases[] = {{"(none)", 0}, {"(NONE)", 0}, {"", 0}, {nullptr, 0}, {"x", YPERR_NODOM}};

    for (const auto &c : cases) {
        // SetUp ran once for the whole loop, so the domain of the case before has to be forgotten
        // here.
        dict_nis_forget_domain();
        log_capture_clear();
        asked.clear();
        fake_domain = c.domain;
        fake_domain_status = c.status;
        // A matching entry exists, so a null answer cannot come from a plain miss.
        fake_map[with_null("k")] = with_null("v");
        DICT *first = dict_nis_open("mail.aliases", O_RDONLY, DICT_FLAG_NONE);
        // Two tables, one expected warning: the missing domain is reported once, not per table.
        DICT *second = dict_nis_open("other", O_RDONLY, DICT_FLAG_NONE);
        EXPECT_EQ(first->lookup(first, "k"), nullptr);
        EXPECT_EQ(second->lookup(second, "k"), nullptr);
        EXPECT_EQ(first->error, DICT_ERR_NONE);
        EXPECT_TRUE(asked.empty());
        EXPECT_EQ(logged_labelled(),
                  std::vector<std::string>{
                      "warning: dict_nis_init: NIS domain name not set - NIS lookups disabled"})
            << (c.domain ? c.domain : "null");
        first->close(first);
        second->close(second);
    }
}

TEST_F(dict_nis_test, write_access_gives_surrogate) {
    // A process-wide setting, put back to 0 at the end for the tests that follow.
    dict_allow_surrogate = 1;
    DICT *dict = dict_nis_open("mail.aliases", O_RDWR, DICT_FLAG_NONE);
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(logged_labelled().at(0), "error: nis:mail.aliases map requires O_RDONLY access mode");
    dict->close(dict);
    dict_allow_surrogate = 0;
}

// The library itself, once: this host has no NIS domain.
TEST_F(dict_nis_test, real_library_without_domain) {
    dict_nis_client = saved;
    dict_nis_forget_domain();
    // nis_linked has registered the open function, so the registry finds it without loading a
    // module.
    DICT *dict = dict_open("nis:mail.aliases", O_RDONLY, DICT_FLAG_NONE);
    EXPECT_EQ(dict->lookup(dict, "postmaster"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_EQ(logged_labelled(),
              std::vector<std::string>{
                  "warning: dict_nis_init: NIS domain name not set - NIS lookups disabled"});
    dict->close(dict);
}
