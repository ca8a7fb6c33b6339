// Tests of the SASL server adaptor: the Cyrus server library with a
// sasldb of its own in a temporary directory, talking to the Cyrus client
// adaptor in the same process.
#include "base64_code.h"
#include "log_capture.h"
#include "mail_params.h"
#include "msg.h"
#include "test_support.h"
#include "xsasl.h"
#include "xsasl_cyrus.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sasl/sasl.h>
#include <string>
#include <vector>

namespace {

// Plays both ends of a SASL exchange in one process and checks results, user names, error texts
// and logs. Suite setup writes the library's configuration, starts both adaptors and creates one
// account, which the fixture's tests share. Sessions, buffers and log capture belong to a single
// test, and exchange() passes the base64 text back and forth until the server reaches a result.
const char *const password = "S3rv3r-side";

class CyrusServer : public ::testing::Test {
protected:
    // Static because the suite hooks are static and the account is created once for all the
    // fixture's tests.
    static temp_dir *dir;
    static std::string conf_path;
    static XSASL_SERVER_IMPL *server_impl;
    static XSASL_CLIENT_IMPL *client_impl;
    VSTRING *reply = vstring_alloc(10);
    VSTRING *resp = vstring_alloc(10);
    std::vector<XSASL_SERVER *> servers;
    std::vector<XSASL_CLIENT *> clients;

    static void SetUpTestSuite() {
        dir = new temp_dir;
        conf_path = dir->path();
        // The library looks for the application name plus ".conf", so this name must match the
        // "ingressd" given to xsasl_server_init(). The temporary stream closes at the end of the
        // statement, which puts the text on disk before the library reads it.
        std::ofstream(dir->file("ingressd.conf"))
            << "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nsasldb_path: "
            << dir->file("sasldb2") << "\nmech_list: PLAIN LOGIN CRAM-MD5 ANONYMOUS\n";
        // Points into conf_path's own storage, so that string must not change or go away while the
        // path is in use.
        var_cyrus_conf_path = conf_path.data();
        var_myhostname = const_cast<char *>("mail.example.test");
        server_impl = xsasl_server_init("cyrus", "ingressd");
        client_impl = xsasl_client_init("cyrus", "");
        ASSERT_NE(server_impl, nullptr);
        // The account, made through the library as saslpasswd2 would.
        sasl_conn_t *conn = nullptr;
        // With no realm given, the library falls back on the host name, and the account is stored
        // under it. Sessions that resolve to another realm would not find the user.
        ASSERT_EQ(
            sasl_server_new("smtp", var_myhostname, nullptr, nullptr, nullptr, nullptr, 0, &conn),
            SASL_OK);
        ASSERT_EQ(
            sasl_setpass(conn, "user", password, strlen(password), nullptr, 0, SASL_SET_CREATE),
            SASL_OK);
        sasl_dispose(&conn);
    }

    static void TearDownTestSuite() {
        // A failed assertion in the suite setup still leads here, so either pointer may be null.
        // The directory goes last, since it holds the account database.
        if (client_impl)
            xsasl_client_impl_done(client_impl);
        if (server_impl)
            xsasl_server_impl_done(server_impl);
        delete dir;
    }

    void SetUp() override { log_capture_start(); }

    void TearDown() override {
        for (auto *server : servers)
            xsasl_server_free(server);
        for (auto *client : clients)
            xsasl_client_free(client);
        vstring_free(reply);
        vstring_free(resp);
        // Global, and raised by the verbose logging test; later tests would inherit it.
        msg_verbose = 0;
    }

    XSASL_SERVER *server(const char *options) {
        XSASL_SERVER_CREATE_ARGS args{.stream = nullptr,
                                      .server_addr = "",
                                      .client_addr = "127.0.0.1",
                                      .service = "smtp",
                                      .user_realm = nullptr,
                                      .security_options = options,
                                      .tls_flag = 0};
        XSASL_SERVER *made = xsasl_server_create(server_impl, &args);
        // Creation returns null for unusable options, and such a result is kept out of the cleanup
        // list.
        if (made)
            servers.push_back(made);
        return made;
    }

    // A whole exchange between a new client and a new server; the last
    // server result.
    int exchange(const char *mechanism, const char *user, const char *pass) {
        XSASL_CLIENT_CREATE_ARGS cargs{.stream = nullptr,
                                       .service = "smtp",
                                       .server_name = "mail.example.test",
                                       .security_options = "noanonymous"};
        XSASL_CLIENT *client = xsasl_client_create(client_impl, &cargs);
        clients.push_back(client);
        XSASL_SERVER *srv = server("noanonymous");
        const char *chosen = nullptr;
        EXPECT_EQ(xsasl_client_first(client, mechanism, user, pass, &chosen, resp), XSASL_AUTH_OK);
        // An empty client response is passed as null, meaning no initial response was sent, as
        // with CRAM-MD5, where the server speaks first.
        int result =
            xsasl_server_first(srv, chosen, VSTRING_LEN(resp) ? vstring_str(resp) : nullptr, reply);
        // LOGIN takes two rounds, for the name and the password; CRAM-MD5 takes one. The limit of
        // five keeps a faulty exchange from looping forever, and its result is then
        // XSASL_AUTH_MORE, which fails the caller's check.
        for (int rounds = 0; result == XSASL_AUTH_MORE && rounds < 5; rounds++) {
            EXPECT_EQ(xsasl_client_next(client, vstring_str(reply), resp), XSASL_AUTH_OK);
            result = xsasl_server_next(srv, vstring_str(resp), reply);
        }
        // Set on success alone; after a failure the member keeps its earlier value, so callers
        // that compare it clear it first.
        if (result == XSASL_AUTH_DONE)
            username = xsasl_server_get_username(srv);
        return result;
    }

    std::string username;
};

temp_dir *CyrusServer::dir;
std::string CyrusServer::conf_path;
XSASL_SERVER_IMPL *CyrusServer::server_impl;
XSASL_CLIENT_IMPL *CyrusServer::client_impl;

TEST(xsasl_server, types_and_unknown_ones) {
    ARGV *types = xsasl_server_types();
    ASSERT_GE(types->argc, 1);
    EXPECT_STREQ(types->argv[0], "cyrus");
    argv_free(types);
    // A plain test without the fixture, so it starts log capture itself.
    log_capture_start();
    EXPECT_EQ(xsasl_server_init("Cyrus", "ingressd"), nullptr);
    EXPECT_EQ(last_logged(), "unsupported SASL server implementation: Cyrus");
}

// PLAIN and LOGIN both send the password readable and go together under noplaintext. An unknown
// option name makes session creation fail rather than being ignored.
TEST_F(CyrusServer, mechanisms_follow_the_security_options) {
    EXPECT_STREQ(xsasl_server_get_mechanism_list(server("noanonymous")), "PLAIN LOGIN CRAM-MD5");
    EXPECT_STREQ(xsasl_server_get_mechanism_list(server("noplaintext, noanonymous")), "CRAM-MD5");
    EXPECT_STREQ(xsasl_server_get_mechanism_list(server("")), "PLAIN LOGIN CRAM-MD5 ANONYMOUS");
    EXPECT_EQ(server("noanonymous, bogus"), nullptr);
    EXPECT_EQ(last_logged(), "bad per-session SASL security properties");
}

TEST_F(CyrusServer, each_mechanism_authenticates_the_user) {
    for (const char *mechanism : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        username.clear();
        EXPECT_EQ(exchange(mechanism, "user", password), XSASL_AUTH_DONE) << vstring_str(reply);
        EXPECT_EQ(username, "user") << mechanism;
    }
}

TEST_F(CyrusServer, wrong_password_and_unknown_user_fail_alike) {
    for (const char *mechanism : {"PLAIN", "CRAM-MD5"}) {
        EXPECT_EQ(exchange(mechanism, "user", "wrong"), XSASL_AUTH_FAIL) << mechanism;
        // Copied, because the next exchange overwrites reply.
        std::string bad_password = vstring_str(reply);
        EXPECT_EQ(exchange(mechanism, "nobody", password), XSASL_AUTH_FAIL) << mechanism;
        EXPECT_EQ(vstring_str(reply), bad_password) << mechanism;
        // The library has a separate code for an unknown user; equal texts keep a client from
        // learning which accounts exist.
        EXPECT_EQ(bad_password, sasl_errstring(SASL_BADAUTH, nullptr, nullptr));
    }
}

TEST_F(CyrusServer, undecodable_client_data_is_bad_input) {
    XSASL_SERVER *srv = server("noanonymous");
    // "*" is outside the base64 alphabet. XSASL_AUTH_FORM sets malformed data apart from refused
    // credentials, which give XSASL_AUTH_FAIL.
    EXPECT_EQ(xsasl_server_first(srv, "PLAIN", "not*base64", reply), XSASL_AUTH_FORM);
    EXPECT_NE(std::string(vstring_str(reply)), "");
    srv = server("noanonymous");
    // Asserted, since the next call needs an exchange that is waiting for client data.
    ASSERT_EQ(xsasl_server_first(srv, "LOGIN", nullptr, reply), XSASL_AUTH_MORE);
    EXPECT_EQ(xsasl_server_next(srv, "%%%", reply), XSASL_AUTH_FORM);
}

TEST_F(CyrusServer, verbose_logging_shows_no_client_data_or_challenge) {
    msg_verbose = 3;
    for (const char *mechanism : {"PLAIN", "LOGIN", "CRAM-MD5"})
        exchange(mechanism, "user", password);
    std::string all = logged_with_levels();
    // With an empty log the searches below would pass without proving anything.
    EXPECT_NE(all, "");
    VSTRING *b64 = vstring_alloc(10);
    // The second string is the PLAIN message: an empty authorization name, NUL, "user", NUL,
    // password. The length 6 is needed because the literal starts with a NUL. Both are searched
    // for raw and in base64, the form in which they travel.
    for (std::string secret : {std::string(password), std::string("\0user\0", 6) + password}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << all;
        base64_encode(b64, secret.data(), static_cast<ssize_t>(secret.size()));
        EXPECT_EQ(all.find(vstring_str(b64)), std::string::npos) << all;
    }
    EXPECT_EQ(all.find("mail.example.test>"), std::string::npos) << all; // a CRAM-MD5 challenge
    vstring_free(b64);
}

} // namespace
