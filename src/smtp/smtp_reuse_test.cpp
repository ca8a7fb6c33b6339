/*
 * Checks connection reuse from end to end: the text labels, the policy that decides whether a
 * request may load or store a connection, the trip of a live session into two property strings and
 * back, and the trimming of a server address list. The helpers turn C buffers and record lists
 * into C++ values so that the expectations can compare them whole. The tests share process-wide
 * settings and the global connection cache, so each one sets what it depends on before it calls
 * the code under test.
 */
#include "connkeep_multi.h"
#include "deliver_flags.h"
#include "log_capture.h"
#include "msg.h"
#include "smtp_params.h"
#include "smtp_reuse.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The text is copied into a std::string before the buffer is freed, so the result outlives it. The
// parameter is a plain function pointer, so only lambdas without captures can be passed.
std::string label_of(void (*fill)(VSTRING *)) {
    VSTRING *buf = vstring_alloc(10);
    fill(buf);
    std::string text = vstring_str(buf);
    vstring_free(buf);
    return text;
}

// A list of A records with the given preferences, 127.0.0.2 onwards.
DNS_RR *a_records(const std::vector<unsigned> &prefs) {
    DNS_RR *list = nullptr;
    unsigned char last = 2;
    for (unsigned pref : prefs) {
        unsigned char addr[4] = {127, 0, 0, last++};
        list = dns_rr_append(list, dns_rr_create("mx.test", "mx.test", T_A, C_IN, 0, pref,
                                                 reinterpret_cast<const char *>(addr), 4));
    }
    return list;
}

// Lists the addresses in list order, so a comparison checks the order as well as the content. Each
// text is copied, because hostaddr lasts for one round of the loop only.
std::vector<std::string> addresses(DNS_RR *list) {
    std::vector<std::string> found;
    for (DNS_RR *rr = list; rr; rr = rr->next) {
        MAI_HOSTADDR_STR hostaddr;
        found.emplace_back(dns_rr_to_pa(rr, &hostaddr));
    }
    return found;
}

using strings = std::vector<std::string>;

} // namespace

TEST(SmtpReuse, LabelsNameServiceDestinationOrServerAndPort) {
    // The third argument decides the form of the destination: 1 gives the bare name, 0 puts it in
    // brackets. Endpoint labels below are bracketed for an address and a socket path alike, and a
    // port of 0 is still written out.
    EXPECT_EQ(label_of([](VSTRING *b) { smtp_dest_label(b, "smtp", 1, "example.test", 25); }),
              "smtp:example.test:25");
    EXPECT_EQ(label_of([](VSTRING *b) { smtp_dest_label(b, "relay", 0, "mx.test", 587); }),
              "relay:[mx.test]:587");
    EXPECT_EQ(label_of([](VSTRING *b) { smtp_endp_label(b, "smtp", "127.0.0.2", 25); }),
              "smtp:[127.0.0.2]:25");
    EXPECT_EQ(label_of([](VSTRING *b) { smtp_endp_label(b, "lmtp", "/var/lmtp", 0); }),
              "lmtp:[/var/lmtp]:0");
}

TEST(SmtpReuse, PolicyFollowsSettingsAndRequestFlags) {
    constexpr int load = SMTP_MISC_FLAG_CONN_LOAD;
    constexpr int store = SMTP_MISC_FLAG_CONN_STORE;
    constexpr int both = load | store;

    struct policy_case {
        const char *destinations;
        int on_demand;
        int sender_auth;
        int request_flags;
        const char *dest;
        int want;
    };

    // With no listed destination the request flags decide, bit by bit, but only while on_demand is
    // 1. A listed destination gives both bits without any request flag, and its name matches
    // regardless of case (a.test and A.TEST). The last row shows that sender_auth overrides both
    // sources.
    const policy_case cases[] = {
        {"", 1, 0, 0, "a.test", 0},
        {"", 1, 0, DELIVER_FLAG_CONN_LOAD, "a.test", load},
        {"", 1, 0, DELIVER_FLAG_CONN_STORE, "a.test", store},
        {"", 0, 0, DELIVER_FLAG_CONN_LOAD | DELIVER_FLAG_CONN_STORE, "a.test", 0},
        {"a.test", 0, 0, 0, "A.TEST", both},
        {"a.test", 0, 0, 0, "b.test", 0},
        {"a.test", 1, 1, DELIVER_FLAG_CONN_LOAD | DELIVER_FLAG_CONN_STORE, "a.test", 0},
    };
    CONNKEEP *cache = connkeep_multi_create();
    smtp_conn_cache = cache;
    for (const policy_case &c : cases) {
        // The settings change with every row, so smtp_cache_init runs again after they are set and
        // before the policy is asked.
        var_smtp_cache_dest = const_cast<char *>(c.destinations);
        var_smtp_cache_demand = c.on_demand;
        var_smtp_sender_auth = c.sender_auth;
        smtp_cache_init();
        DELIVER_REQUEST request{};
        request.flags = c.request_flags;
        SMTP_STATE state{};
        state.request = &request;
        // Both reuse bits start out set, so a row that wants 0 passes only if the policy clears
        // old bits. The unrelated FINAL_NEXTHOP bit has to survive unchanged.
        state.misc_flags = SMTP_MISC_FLAG_FINAL_NEXTHOP | both;
        smtp_cache_policy(&state, c.dest);
        EXPECT_EQ(state.misc_flags, SMTP_MISC_FLAG_FINAL_NEXTHOP | c.want)
            << c.destinations << " " << c.request_flags << " " << c.dest;
    }
    var_smtp_cache_dest = const_cast<char *>("");
    var_smtp_sender_auth = 0;
    // The global pointer is cleared before the cache is freed, so that no later test finds a
    // dangling pointer.
    smtp_conn_cache = nullptr;
    connkeep_free(cache);
}

TEST(SmtpReuse, PassivatedSessionComesBackWithWhatWasLearnt) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The session owns fds[0] through its stream, while fds[1] plays the server. With flags of 0
    // the constructor leaves expire_time at 0, which is why the test sets it by hand below.
    SMTP_SESSION *session = smtp_session_alloc(vstream_fdopen(fds[0], O_RDWR), "dest.test",
                                               "mx.test", "127.0.0.2", 25, 1000, 0);
    // RSET_REJECTED is included to show that it is lost on the way: it is missing from the
    // features expected after activation, while the other four are present.
    session->features = SMTP_FEATURE_ESMTP | SMTP_FEATURE_PIPELINING | SMTP_FEATURE_BEST_MX |
                        SMTP_FEATURE_RSET_REJECTED | SMTP_FEATURE_FROM_CACHE;
    session->expire_time = 1300;
    session->reuse_count = 2;
    VSTRING *dest_prop = vstring_alloc(10);
    VSTRING *endp_prop = vstring_alloc(10);
    // The old session is not used or freed after this call. What carries over is the descriptor
    // and the two strings, whose lines run: reuse count, destination, host, address, port,
    // features, expiration time.
    int fd = smtp_session_passivate(session, dest_prop, endp_prop);
    EXPECT_EQ(fd, fds[0]);
    EXPECT_STREQ(vstring_str(dest_prop), "4096");
    EXPECT_STREQ(vstring_str(endp_prop), "2\ndest.test\nmx.test\n127.0.0.2\n25\n5\n1300");
    // The descriptor stayed open.
    ASSERT_EQ(write(fd, "x", 1), 1);
    char byte = 0;
    // This takes the one byte out of the socket, so the read at the end of the test can return 0
    // only for end of file.
    ASSERT_EQ(read(fds[1], &byte, 1), 1);

    session = smtp_session_activate(fd, dest_prop, endp_prop);
    ASSERT_NE(session, nullptr);
    EXPECT_STREQ(session->dest, "dest.test");
    EXPECT_STREQ(session->namaddrport, "mx.test[127.0.0.2]:25");
    EXPECT_EQ(session->features, SMTP_FEATURE_ESMTP | SMTP_FEATURE_PIPELINING |
                                     SMTP_FEATURE_BEST_MX | SMTP_FEATURE_FROM_CACHE);
    EXPECT_EQ(session->expire_time, 1300);
    // Activation counts as one more use: 2 went in and 3 comes out.
    EXPECT_EQ(session->reuse_count, 3);
    EXPECT_EQ(vstream_fileno(session->stream), fd);
    smtp_session_free(session);
    // Freeing the session closed the connection.
    EXPECT_EQ(read(fds[1], &byte, 1), 0);
    close(fds[1]);
    vstring_free(dest_prop);
    vstring_free(endp_prop);
}

TEST(SmtpReuse, MalformedPropertiesMakeNoSession) {
    struct prop_case {
        const char *endp_prop;
        const char *dest_prop;
        const char *warning;
    };

    // Each row is valid up to the field its warning names, so the rows also fix the order of
    // parsing. A line that is absent is "missing" for the names, but an empty port is "bad".
    // Numbers have to be plain decimal and in range: 99999 exceeds the largest port, 65535, and
    // 4294967296 is 2^32, one more than 32 bits can hold.
    const prop_case cases[] = {
        {"x\nd\nh\na\n25\n1\n9", "", "bad cached session reuse count property"},
        {"-1\nd\nh\na\n25\n1\n9", "", "bad cached session reuse count property"},
        {"4333333333333330\nd\nh\na\n25\n1\n9", "", "bad cached session reuse count property"},
        {"0", "", "missing cached session destination property"},
        {"0\nd", "", "missing cached session hostname property"},
        {"0\nd\nh", "", "missing cached session address property"},
        {"0\nd\nh\na\n", "", "bad cached session port property"},
        {"0\nd\nh\na\n99999\n1\n9", "", "bad cached session port property"},
        {"0\nd\nh\na\n25\n0x1\n9", "", "bad cached session features property"},
        {"0\nd\nh\na\n25\n4294967296\n9", "", "bad cached session features property"},
        {"0\nd\nh\na\n25\n1", "", "bad cached session expiration time property"},
        {"0\nd\nh\na\n25\n1\n9", "best", "bad cached destination features property"},
    };
    log_capture_start();
    VSTRING *dest_prop = vstring_alloc(10);
    VSTRING *endp_prop = vstring_alloc(10);
    for (const prop_case &c : cases) {
        log_capture_clear();
        vstring_strcpy(endp_prop, c.endp_prop);
        vstring_strcpy(dest_prop, c.dest_prop);
        // Every row gets a fresh descriptor. Had a failed activation closed it, the close below
        // would return -1.
        int fd = open("/dev/null", O_RDWR);
        EXPECT_EQ(smtp_session_activate(fd, dest_prop, endp_prop), nullptr) << c.endp_prop;
        EXPECT_EQ(last_logged(), std::string("smtp_session_activate: ") + c.warning) << c.endp_prop;
        // The descriptor is still the caller's.
        EXPECT_EQ(close(fd), 0);
    }
    vstring_free(dest_prop);
    vstring_free(endp_prop);
}

TEST(SmtpReuse, AddressListLosesUsedServers) {
    // The last argument of smtp_update_addr_list is compared with this session limit: with 1 the
    // list is merely trimmed, with 2 the result is an empty list even though servers remain.
    var_smtp_mxsess_limit = 2;
    var_smtp_mxaddr_limit = 5;
    DNS_RR *list = a_records({10, 10, 20});
    list = smtp_update_addr_list(list, "127.0.0.3", 1);
    EXPECT_EQ(addresses(list), (strings{"127.0.0.2", "127.0.0.4"}));
    // An unknown or unparsable server address changes nothing.
    list = smtp_update_addr_list(list, "127.0.0.9", 1);
    log_capture_start();
    list = smtp_update_addr_list(list, "not-an-address", 1);
    EXPECT_NE(last_logged().find("hostaddr_to_sockaddr not-an-address: "), std::string::npos);
    EXPECT_EQ(addresses(list), (strings{"127.0.0.2", "127.0.0.4"}));
    // At the session limit nothing more is tried.
    EXPECT_EQ(smtp_update_addr_list(list, "127.0.0.2", 2), nullptr);

    list = a_records({10, 10, 20});
    HTABLE *used = htable_create(1);
    // The keys alone matter, so the values are null and htable_free gets no function to free them.
    // Of .2, .3 and .4 only the address that is not in the table stays.
    htable_enter(used, "127.0.0.2", nullptr);
    htable_enter(used, "127.0.0.4", nullptr);
    list = smtp_scrub_addr_list(used, list);
    EXPECT_EQ(addresses(list), (strings{"127.0.0.3"}));
    htable_free(used, nullptr);
    dns_rr_free(list);
}
