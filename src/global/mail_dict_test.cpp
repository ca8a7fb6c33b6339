// mail_dict_test.cpp - the mail layer's table types in the registry.
#include "argv.h"
#include "dict.h"
#include "log_capture.h"
#include "mail_dict.h"

#include <gtest/gtest.h>
#include <string>

namespace {

bool has_type(const char *type) {
    ARGV *names = dict_mapnames();
    bool found = false;
    for (char **cpp = names->argv; *cpp; ++cpp)
        found = found || std::string(*cpp) == type;
    argv_free(names);
    return found;
}

TEST(mail_dict, registers_proxy_once) {
    log_capture_start(log_echo::text);
    EXPECT_FALSE(has_type("proxy"));
    mail_dict_init();
    EXPECT_TRUE(has_type("proxy"));
    EXPECT_DEATH(mail_dict_init(), "dictionary type exists: proxy");

    // memcache comes later: until then an unsupported type.
    EXPECT_FALSE(has_type("memcache"));
    dict_allow_surrogate = 1;
    DICT *dict = dict_open("memcache:/etc/memcache.cf", O_RDONLY, 0);
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    dict->close(dict);
    dict_allow_surrogate = 0;
}

} // namespace
