// Tests of the SASL client adaptor against the installed Cyrus SASL
// library and its client plug-ins (no server is involved: the challenges
// are written out here).
#include "base64_code.h"
#include "log_capture.h"
#include "mail_params.h"
#include "msg.h"
#include "xsasl.h"
#include "xsasl_cyrus.h"

#include <gtest/gtest.h>
#include <sasl/sasl.h>
#include <string>
#include <vector>

namespace {

// Type selection and option words are checked by plain tests; the CyrusClient fixture then runs
// whole exchanges through xsasl_client_first and xsasl_client_next. The suite shares one
// implementation object, and TearDown frees the clients that make() recorded. Each step leaves
// base64 in the fixture's buf, or an error text after a failure, so expected answers are compared
// after unb64. Log checks depend on log_capture_start running before the call they examine.
std::string b64(const std::string &in) {
    VSTRING *buf = vstring_alloc(10);
    base64_encode(buf, in.data(), static_cast<ssize_t>(in.size()));
    std::string out(vstring_str(buf));
    vstring_free(buf);
    return out;
}

// The result is built from the buffer's length and not from its terminator, because a PLAIN
// response contains NUL bytes. A decoding failure is recorded without ending the test.
std::string unb64(const std::string &in) {
    VSTRING *buf = vstring_alloc(10);
    EXPECT_NE(base64_decode(buf, in.data(), static_cast<ssize_t>(in.size())), nullptr) << in;
    std::string out(vstring_str(buf), static_cast<size_t>(VSTRING_LEN(buf)));
    vstring_free(buf);
    return out;
}

bool logged(const std::string &text) {
    for (const auto &line : logged_texts())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(xsasl_client, the_only_type_is_cyrus_and_others_are_refused) {
    ARGV *types = xsasl_client_types();
    ASSERT_EQ(types->argc, 1);
    EXPECT_STREQ(types->argv[0], "cyrus");
    argv_free(types);
    log_capture_start();
    // The name has to match exactly: Cyrus with a capital is refused although cyrus is the listed
    // type. Clearing the capture in each round lets the comparison prove one warning per refused
    // name.
    for (const char *type : {"dovecot", "Cyrus", ""}) {
        log_capture_clear();
        EXPECT_EQ(xsasl_client_init(type, ""), nullptr) << type;
        EXPECT_EQ(logged_texts(MSG_WARN),
                  std::vector<std::string>{std::string("unsupported SASL client implementation: ") +
                                           type});
    }
}

// The combined masks are the sums of the single bits: 0x11 is noplaintext 0x01 plus noanonymous
// 0x10, and 0x16 is 0x10 plus noactive 0x02 plus nodictionary 0x04.
TEST(xsasl_cyrus, security_option_words) {
    struct {
        const char *text;
        int flags;
    } cases[] = {
        {"noplaintext", SASL_SEC_NOPLAINTEXT},
        {"noactive", SASL_SEC_NOACTIVE},
        {"nodictionary", SASL_SEC_NODICTIONARY},
        {"forward_secrecy", SASL_SEC_FORWARD_SECRECY},
        {"noanonymous", SASL_SEC_NOANONYMOUS},
        {"mutual_auth", SASL_SEC_MUTUAL_AUTH},
        {"noplaintext, noanonymous", 0x11},
        {"noanonymous\tnoactive\r\nnodictionary", 0x16},
        {"noanonymous, noplaintxt", 0}, // one misspelt word spoils all
        {"NoAnonymous", 0},             // exact case
    };

    log_capture_start();
    for (const auto &c : cases) {
        log_capture_clear();
        EXPECT_EQ(xsasl_cyrus_security_parse_opts(c.text), c.flags) << c.text;
        // A zero mask has to come with one warning and a usable mask with none, so 0 can serve as
        // the error value.
        EXPECT_EQ(logged_texts(MSG_WARN).size(), c.flags ? 0u : 1u) << c.text;
    }
}

class CyrusClient : public ::testing::Test {
protected:
    static XSASL_CLIENT_IMPL *impl;
    VSTRING *buf = vstring_alloc(10);
    std::vector<XSASL_CLIENT *> clients;

    static void SetUpTestSuite() {
        // Set before xsasl_client_init, because the Cyrus initialisation dereferences this pointer
        // to decide whether to call sasl_set_path.
        var_cyrus_conf_path = const_cast<char *>("");
        impl = xsasl_client_init("cyrus", "");
    }

    static void TearDownTestSuite() {
        if (impl)
            xsasl_client_impl_done(impl);
        impl = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(impl, nullptr);
        // Reset for each test, since plain_sends_its_initial_response leaves it at 1 and client
        // creation reads it.
        var_cyrus_sasl_authzid = 0;
        log_capture_start();
    }

    void TearDown() override {
        for (auto *client : clients)
            xsasl_client_free(client);
        vstring_free(buf);
        msg_verbose = 0;
    }

    XSASL_CLIENT *make(const char *options) {
        XSASL_CLIENT_CREATE_ARGS args{.stream = nullptr,
                                      .service = "smtp",
                                      .server_name = "mx.example.test",
                                      .security_options = options};
        XSASL_CLIENT *client = xsasl_client_create(impl, &args);
        if (client)
            clients.push_back(client);
        return client;
    }

    std::string text() const { return vstring_str(buf); }
};

XSASL_CLIENT_IMPL *CyrusClient::impl;

TEST_F(CyrusClient, misspelt_option_makes_no_client) {
    EXPECT_EQ(make("noanonymous, mutual"), nullptr);
    EXPECT_TRUE(logged("bad per-session SASL security properties"));
}

TEST_F(CyrusClient, default_options_keep_plaintext_mechanisms_off) {
    XSASL_CLIENT *client = make("noplaintext, noanonymous");
    ASSERT_NE(client, nullptr);
    const char *mech = nullptr;
    // noplaintext rules out both PLAIN and LOGIN, so the library finds no mechanism and its own
    // error text lands in buf.
    EXPECT_EQ(xsasl_client_first(client, "PLAIN LOGIN", "user", "s3cret", &mech, buf),
              XSASL_AUTH_FAIL);
    EXPECT_EQ(text(), sasl_errstring(SASL_NOMECH, nullptr, nullptr));
    // Offered beside them, CRAM-MD5 is chosen.
    client = make("noplaintext, noanonymous");
    EXPECT_EQ(xsasl_client_first(client, "PLAIN CRAM-MD5 LOGIN", "user", "s3cret", &mech, buf),
              XSASL_AUTH_OK);
    EXPECT_STREQ(mech, "CRAM-MD5");
    EXPECT_EQ(text(), ""); // no initial response
}

TEST_F(CyrusClient, plain_sends_its_initial_response) {
    for (int authzid : {0, 1}) {
        // The flag selects the callback list when a client is created, so it is set before make().
        var_cyrus_sasl_authzid = authzid;
        for (const char *options : {"noanonymous", ""}) {
            XSASL_CLIENT *client = make(options);
            ASSERT_NE(client, nullptr);
            const char *mech = nullptr;
            ASSERT_EQ(xsasl_client_first(client, "PLAIN", "user", "s3cret", &mech, buf),
                      XSASL_AUTH_OK)
                << text();
            EXPECT_STREQ(mech, "PLAIN");
            // The message is identity, NUL, user, NUL, password. The explicit 12 counts 1 + 4 + 1
            // + 6 bytes; without it the string would end at its first NUL. With the flag set, user
            // precedes it, giving 16 bytes.
            EXPECT_EQ(unb64(text()),
                      std::string(authzid ? "user" : "") + std::string("\0user\0s3cret", 12))
                << options;
        }
    }
}

TEST_F(CyrusClient, login_answers_each_prompt) {
    XSASL_CLIENT *client = make("noanonymous");
    const char *mech = nullptr;
    ASSERT_EQ(xsasl_client_first(client, "LOGIN", "user", "s3cret", &mech, buf), XSASL_AUTH_OK);
    EXPECT_STREQ(mech, "LOGIN");
    // LOGIN waits for the server to speak, so the start succeeds with nothing to send and each
    // later step answers one prompt.
    EXPECT_EQ(text(), "");
    ASSERT_EQ(xsasl_client_next(client, b64("Username:").c_str(), buf), XSASL_AUTH_OK);
    EXPECT_EQ(unb64(text()), "user");
    ASSERT_EQ(xsasl_client_next(client, b64("Password:").c_str(), buf), XSASL_AUTH_OK);
    EXPECT_EQ(unb64(text()), "s3cret");
}

TEST_F(CyrusClient, cram_md5_answers_with_user_and_digest) {
    XSASL_CLIENT *client = make("noplaintext, noanonymous");
    const char *mech = nullptr;
    ASSERT_EQ(xsasl_client_first(client, "CRAM-MD5", "user", "s3cret", &mech, buf), XSASL_AUTH_OK);
    // RFC 2195's example: the digest of its challenge with its secret.
    vstring_free(buf);
    buf = vstring_alloc(10);
    XSASL_CLIENT *rfc = make("noplaintext, noanonymous");
    ASSERT_EQ(xsasl_client_first(rfc, "CRAM-MD5", "tim", "tanstaaftanstaaf", &mech, buf),
              XSASL_AUTH_OK);
    ASSERT_EQ(
        xsasl_client_next(rfc, b64("<1896.697170952@postoffice.reston.mci.net>").c_str(), buf),
        XSASL_AUTH_OK);
    EXPECT_EQ(unb64(text()), "tim b913a602c7eda7a495b4e6e7334d3890");
}

TEST_F(CyrusClient, malformed_challenge_fails_the_step) {
    XSASL_CLIENT *client = make("noanonymous");
    const char *mech = nullptr;
    ASSERT_EQ(xsasl_client_first(client, "LOGIN", "user", "s3cret", &mech, buf), XSASL_AUTH_OK);
    // The asterisk is outside the base64 alphabet, so decoding fails before the library takes a
    // step.
    EXPECT_EQ(xsasl_client_next(client, "not*base64", buf), XSASL_AUTH_FAIL);
    EXPECT_NE(text(), "");
}

TEST_F(CyrusClient, verbose_logging_shows_no_secret) {
    msg_verbose = 3;
    const std::string password = "pa55-Word";
    std::vector<std::string> forbidden = {password, b64(password), b64("user"),
                                          b64(std::string("\0user\0", 6) + password)};
    for (const char *mechs : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        XSASL_CLIENT *client = make("noanonymous");
        const char *mech = nullptr;
        ASSERT_EQ(xsasl_client_first(client, mechs, "user", password.c_str(), &mech, buf),
                  XSASL_AUTH_OK);
        forbidden.push_back(text());
        // PLAIN gets 0 further rounds, LOGIN 2 and CRAM-MD5 1, the comparison's true being
        // converted to 1. CRAM-MD5 takes the first prompt as its challenge.
        int rounds = std::string(mechs) == "LOGIN" ? 2 : std::string(mechs) == "CRAM-MD5";
        for (const char *challenge : {"Username:", "Password:"}) {
            if (rounds-- <= 0)
                break;
            ASSERT_EQ(xsasl_client_next(client, b64(challenge).c_str(), buf), XSASL_AUTH_OK);
            forbidden.push_back(text());
        }
    }
    std::string all = logged_with_levels();
    // An empty log would make the searches below pass without proving anything.
    EXPECT_NE(all, "");
    for (const auto &secret : forbidden) {
        // LOGIN and CRAM-MD5 start with an empty response, and searching for an empty string
        // succeeds at position 0.
        if (secret.empty())
            continue;
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
    }
}

} // namespace
