// The typed skeleton keys: a value of the wrong type does not compile.
#include "mail_server.h"

#include <gtest/gtest.h>

namespace {

template <typename T> constexpr bool takes_int_table = requires(T v) {
    (CA_MAIL_SERVER_INT_TABLE(v));
};

template <typename T> constexpr bool takes_time_table = requires(T v) {
    (CA_MAIL_SERVER_TIME_TABLE(v));
};

template <typename T> constexpr bool takes_init_fn = requires(T v) {
    (CA_MAIL_SERVER_POST_INIT(v));
};

template <typename T> constexpr bool takes_disconn_fn = requires(T v) {
    (CA_MAIL_SERVER_PRE_DISCONN(v));
};

template <typename T> constexpr bool takes_watchdog = requires(T v) {
    (CA_MAIL_SERVER_WATCHDOG(v));
};

using loop_fn = int (*)(char *, char **);

static_assert(takes_int_table<CONFIG_INT_TABLE *> && takes_int_table<const CONFIG_INT_TABLE *>);
static_assert(!takes_int_table<const CONFIG_STR_TABLE *> && !takes_int_table<void *> &&
              !takes_int_table<int>);
// Time tables fill ints but are not integer tables.
static_assert(takes_time_table<CONFIG_TIME_TABLE *> && !takes_time_table<CONFIG_INT_TABLE *>);
static_assert(takes_init_fn<MAIL_SERVER_INIT_FN> && !takes_init_fn<loop_fn> &&
              !takes_init_fn<MAIL_SERVER_DISCONN_FN> && !takes_init_fn<void *>);
static_assert(takes_disconn_fn<MAIL_SERVER_DISCONN_FN> && !takes_disconn_fn<MAIL_SERVER_INIT_FN>);
// The watchdog key carries the address of an int, read at key time.
static_assert(takes_watchdog<int *> && !takes_watchdog<int> && !takes_watchdog<long *> &&
              !takes_watchdog<unsigned *>);

void noop_init(char *, char **) {}

TEST(mail_server, key_list_entries) {
    static int seconds = 60;
    // Keys without a value are one entry, the others two.
    int flags[] = {CA_MAIL_SERVER_SOLITARY, CA_MAIL_SERVER_IN_FLOW_DELAY, CA_MAIL_SERVER_END};
    EXPECT_EQ(flags[0], MAIL_SERVER_KEY_SOLITARY);
    EXPECT_EQ(flags[2], 0);
    auto pair = [](int key, auto value) { return std::make_pair(key, value); };
    EXPECT_EQ(pair(CA_MAIL_SERVER_WATCHDOG(&seconds)).second, &seconds);
    EXPECT_EQ(pair(CA_MAIL_SERVER_SLOW_EXIT(noop_init)).first, MAIL_SERVER_KEY_SLOW_EXIT);
}

} // namespace
