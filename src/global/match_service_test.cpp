/*
 * Checks service patterns as a list: the first equal pattern gives the answer, whether it holds a
 * dot, is negated or differs in case. Lists are built both from a text and from an array.
 * Malformed names are tried in a child process, because they end the process with a panic.
 */
#include "mail_conf_testing.h"
#include "match_service.h"

#include <gtest/gtest.h>

namespace {

TEST(match_service, first_equal_pattern_decides) {
    ARGV *list = match_service_init("smtp.inet, !pipe.unix\tunix");

    // pipe.unix is refused by its negated pattern before the plain "unix" is reached; smtp.fifo
    // equals no pattern at all.
    struct {
        const char *service;
        int match;
    } cases[] = {
        {"smtp.inet", 1},  {"SMTP.Inet", 1}, {"pipe.unix", 0},
        {"local.unix", 1}, {"smtp.fifo", 0}, {"a.b.unix", 1},
    };

    for (const auto &c : cases)
        EXPECT_EQ(match_service_match(list, c.service), c.match) << c.service;
    match_service_free(list);

    const char *patterns[] = {"!!inet", "!unix", nullptr};
    list = match_service_init_argv(const_cast<char **>(patterns));
    EXPECT_EQ(match_service_match(list, "smtp.inet"), 1);
    EXPECT_EQ(match_service_match(list, "local.unix"), 0);
    match_service_free(list);

    list = match_service_init("");
    // The empty list answers before the name is checked, so the missing dot causes no panic.
    EXPECT_EQ(match_service_match(list, "nodot"), 0);
    match_service_free(list);
}

TEST(match_service, service_without_type_panics) {
    // "smtp" has no dot, while "smtp." has one with nothing after it; both are refused.
    for (const char *service : {"smtp", "smtp."}) {
        child_result r = run_in_child([&] {
            ARGV *list = match_service_init("inet");
            match_service_match(list, service);
        });
        EXPECT_NE(r.err.find(std::string("panic: match_service_match: malformed service: \"") +
                             service + "\"; need \"name.type\" format"),
                  std::string::npos)
            << r.err;
    }
}

} // namespace
