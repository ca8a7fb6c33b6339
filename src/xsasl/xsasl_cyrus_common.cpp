// xsasl_cyrus_common - what the Cyrus SASL client and server share: the
// library's log callback, the security option words and the version
// check.
#include "msg.h"
#include "name_mask.h"
#include "xsasl_cyrus.h"
#include "xsasl_cyrus_private.h"

#include <cstring>
#include <sasl/sasl.h>
#include <sasl/saslutil.h>

namespace {

// Option words become a mask that xsasl_cyrus_set_security puts on a connection, library messages
// become warning or info lines, and base64 passes both ways through buffers that the caller owns.
// Nothing here keeps state between calls; the tables are constant. The version check belongs
// before library initialisation, the security setup after a connection exists and before its first
// step.
constexpr NAME_MASK security_words[] = {
    {"noplaintext", SASL_SEC_NOPLAINTEXT},
    {"noactive", SASL_SEC_NOACTIVE},
    {"nodictionary", SASL_SEC_NODICTIONARY},
    {"forward_secrecy", SASL_SEC_FORWARD_SECRECY},
    {"noanonymous", SASL_SEC_NOANONYMOUS},
    {"mutual_auth", SASL_SEC_MUTUAL_AUTH},
    {nullptr, 0},
};

} // namespace

int xsasl_cyrus_log(void *, int priority, const char *message) {
    // Errors and failures are logged at any verbosity, notes from 1, debug and trace from 2.
    switch (priority) {
    case SASL_LOG_ERR:
    case SASL_LOG_WARN:
        msg_warn("SASL authentication problem: %s", message);
        break;
    case SASL_LOG_FAIL:
        msg_warn("SASL authentication failure: %s", message);
        break;
    case SASL_LOG_NOTE:
        if (msg_verbose)
            msg_info("SASL authentication info: %s", message);
        break;
    case SASL_LOG_DEBUG:
        if (msg_verbose > 1)
            msg_info("SASL authentication debug: %s", message);
        break;
    case SASL_LOG_TRACE:
        if (msg_verbose > 1)
            msg_info("SASL authentication trace: %s", message);
        break;
    default:
        // SASL_LOG_PASS carries passwords: never logged, like anything
        // of a level this code does not know.
        break;
    }
    return SASL_OK;
}

// One unknown word turns the whole mask into 0, so callers take 0 as an error: noplaintext with
// noanonymous gives 0x01 | 0x10 = 0x11, and a misspelt second word gives 0.
int xsasl_cyrus_security_parse_opts(const char *text) {
    return name_mask_delim_opt("SASL security options", security_words, text, ", \t\r\n",
                               NAME_MASK_RETURN);
}

bool xsasl_cyrus_version_ok(void) {
    int major = 0, minor = 0, step = 0;
    sasl_version_info(nullptr, nullptr, &major, &minor, &step, nullptr);
    // Only the major number has to agree; a different minor or step is accepted.
    if (major == SASL_VERSION_MAJOR)
        return true;
    msg_warn("incorrect SASL library version. Vantrel was built with include files from "
             "version %d.%d.%d, but the run-time library version is %d.%d.%d",
             SASL_VERSION_MAJOR, SASL_VERSION_MINOR, SASL_VERSION_STEP, major, minor, step);
    return false;
}

const sasl_callback_t *xsasl_cyrus_log_callbacks(void) {
    // Static, because the library keeps the pointer after its initialisation call returns.
    static const sasl_callback_t callbacks[] = {
        {SASL_CB_LOG, xsasl_cyrus_proc(xsasl_cyrus_log), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    return callbacks;
}

void xsasl_cyrus_encode(const char *what, const char *data, unsigned len, VSTRING *buf) {
    VSTRING_RESET(buf);
    if (len > 0) {
        // Base64 writes 4 characters for each started group of 3 bytes, and one more byte takes
        // the NUL: 10 bytes need 4 * 4 + 1 = 17.
        unsigned room = 4 * ((len + 2) / 3) + 1;
        VSTRING_SPACE(buf, room);
        unsigned enc_len = 0;
        int result = sasl_encode64(data, len, vstring_str(buf), room, &enc_len);
        if (result != SASL_OK)
            msg_panic("%s: sasl_encode64 botch: %s", what,
                      sasl_errstring(result, nullptr, nullptr));
        // The library wrote straight into the buffer, so its length is set by hand.
        VSTRING_AT_OFFSET(buf, enc_len);
    }
    VSTRING_TERMINATE(buf);
}

int xsasl_cyrus_decode(const char *in, VSTRING *buf) {
    auto in_len = static_cast<unsigned>(strlen(in));
    unsigned room = in_len + 1; // the decoded form is shorter
    VSTRING_RESET(buf);
    VSTRING_SPACE(buf, room);
    unsigned dec_len = 0;
    int result = sasl_decode64(in, in_len, vstring_str(buf), room, &dec_len);
    // A failure leaves an empty buffer and no partial bytes. The length, not the NUL, marks the
    // end, since decoded data may contain NULs.
    VSTRING_AT_OFFSET(buf, result == SASL_OK ? dec_len : 0);
    VSTRING_TERMINATE(buf);
    return result;
}

bool xsasl_cyrus_set_security(sasl_conn_t *conn, const char *options, const char *refusal_prefix) {
    int flags = 0;
    // Empty options are not passed to the parser, whose 0 is taken as an error below.
    if (*options) {
        flags = xsasl_cyrus_security_parse_opts(options);
        if (flags == 0) {
            msg_warn("bad per-session SASL security properties");
            return false;
        }
    }
    sasl_security_properties_t props{};
    props.min_ssf = 0;
    props.max_ssf = 0; // no security layer
    props.maxbufsize = 0;
    props.security_flags = static_cast<unsigned>(flags);
    props.property_names = nullptr;
    props.property_values = nullptr;
    int result = sasl_setprop(conn, SASL_SEC_PROPS, &props);
    if (result != SASL_OK) {
        msg_warn("%s%s", refusal_prefix, sasl_errstring(result, nullptr, nullptr));
        return false;
    }
    return true;
}
