// mail_dict_test.cpp - the mail layer's table types in the registry.
#include "argv.h"
#include "dict.h"
#include "log_capture.h"
#include "mail_dict.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Checks that mail_dict_init() adds the proxy and memcache types to the registry of the process,
// and that a memcache table can then be opened by name. The order matters: has_type() must first
// find neither type, so nothing in this process may register them earlier.
bool has_type(const char *type) {
    ARGV *names = dict_mapnames();
    bool found = false;
    for (char **cpp = names->argv; *cpp; ++cpp)
        found = found || std::string(*cpp) == type;
    argv_free(names);
    return found;
}

TEST(mail_dict, registers_proxy_and_memcache_once) {
    log_capture_start(log_echo::text);
    EXPECT_FALSE(has_type("proxy"));
    EXPECT_FALSE(has_type("memcache"));
    mail_dict_init();
    EXPECT_TRUE(has_type("proxy"));
    EXPECT_TRUE(has_type("memcache"));
    // The death test makes the second call in a child, so this process goes on with its registry
    // intact. proxy is registered first and is therefore the type named.
    EXPECT_DEATH(mail_dict_init(), "dictionary type exists: proxy");

    // The memcache type opens its definition: a missing one is a surrogate.
    dict_allow_surrogate = 1;
    DICT *dict = dict_open("memcache:/nonexistent/memcache.cf", O_RDONLY, 0);
    EXPECT_STREQ(dict->type, "memcache");
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_NE(last_logged().find("open /nonexistent/memcache.cf: No such file or directory"),
              std::string::npos)
        << last_logged();
    dict->close(dict);
    dict_allow_surrogate = 0;
}

} // namespace
