/*
 * Checks that a listed peer raises the log level once, that restoring brings the old level back,
 * and that misuse of the setup call is reported. Initialization is allowed once per process, so
 * each scenario runs in a child and is judged by what the child prints.
 */
#include "debug_peer.h"
#include "mail_conf_testing.h"
#include "mail_params.h"
#include "msg.h"

#include <gtest/gtest.h>
#include <string>

namespace {

void set_up(const char *list, int level) {
    // Naming the list here makes "example.com" match its subdomains too, which the
    // "mail.example.com" check depends on.
    var_par_dom_match = const_cast<char *>("debug_peer_list");
    var_debug_peer_list = const_cast<char *>(list);
    var_debug_peer_level = level;
}

TEST(debug_peer, raises_and_restores_the_level) {
    child_result r = run_in_child([] {
        set_up("example.com, 10.0.0.0/8", 3);
        msg_verbose = 1;
        debug_peer_init();
        int outside = debug_peer_check("mail.example.org", "192.0.2.1");
        int sub = debug_peer_check("mail.example.com", "192.0.2.1");
        int raised = msg_verbose;
        // The address is listed, but the level is already raised, so this returns 0.
        int again = debug_peer_check("x", "10.1.2.3");
        debug_peer_restore();
        int restored = msg_verbose;
        int addr = debug_peer_check("x", "10.1.2.3");
        debug_peer_restore();
        // Nothing is raised any more, so this second restore must leave the level at 1.
        debug_peer_restore();
        printf("%d %d %d %d %d %d %d\n", outside, sub, raised, again, restored, addr, msg_verbose);
    });
    EXPECT_EQ(r.out, "0 1 4 0 1 1 1\n") << r.err;
}

TEST(debug_peer, empty_list_matches_nothing) {
    child_result r = run_in_child([] {
        set_up("", 2);
        debug_peer_init();
        printf("%d %d\n", debug_peer_check("localhost", "127.0.0.1"), msg_verbose);
    });
    EXPECT_EQ(r.out, "0 0\n");
}

TEST(debug_peer, misuse_is_reported) {
    struct {
        const char *list;
        int level;
        int calls;
        const char *message;
    } cases[] = {
        {"", 2, 2, "panic: debug_peer_init: repeated call"},
        {nullptr, 2, 1, "panic: debug_peer_init: uninitialized debug_peer_list"},
        {"", 0, 1, "fatal: debug_peer_init: debug_peer_level <= 0"},
    };

    for (const auto &c : cases) {
        // The parent never initializes, so each child starts with the flag unset.
        child_result r = run_in_child([&] {
            set_up(c.list, c.level);
            for (int i = 0; i < c.calls; i++)
                debug_peer_init();
        });
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
