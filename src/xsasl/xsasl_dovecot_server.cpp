// xsasl_dovecot_server - the "dovecot" SASL server type: a client of a
// Dovecot authentication server, which checks the credentials. The
// connection opens at the first session's mechanism query and serves the
// process's later sessions. Responses and challenges pass through as
// base64 and are never logged: verbose lines name kinds, ids and sizes.
#include "argv.h"
#include "connect.h"
#include "iostuff.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "name_mask.h"
#include "stringops.h"
#include "vstring_get.h"
#include "xsasl.h"
#include "xsasl_dovecot.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The implementation object holds the stream, the mechanisms announced on it and the request
// counter, shared by the sessions; a session holds its own filtered list and the id of its current
// request. server_mechanisms must run first, since server_first accepts only names from that list.
// server_first sends AUTH under a new id and server_next sends CONT under the same one; both then
// block in handle_reply, which reads lines until xsasl_dovecot_parse_reply recognises one for that
// id. The final reply sets the username.
constexpr int auth_timeout_sec = 10;
constexpr unsigned protocol_major = 1;
constexpr unsigned protocol_minor = 0;

// Property bits, the same for what the configuration forbids or asks for
// and for what the server says of a mechanism.
#define DC_PLAINTEXT 0x01
#define DC_ACTIVE 0x02
#define DC_DICTIONARY 0x04
#define DC_ANONYMOUS 0x08
#define DC_FORWARD_SECRECY 0x10
#define DC_MUTUAL_AUTH 0x20
#define DC_PRIVATE 0x40
// A configured negative bit forbids mechanisms that have it, a configured positive bit demands it.
#define DC_NEGATIVE (DC_PLAINTEXT | DC_ACTIVE | DC_DICTIONARY | DC_ANONYMOUS)
#define DC_POSITIVE (DC_FORWARD_SECRECY | DC_MUTUAL_AUTH)

constexpr NAME_MASK option_words[] = {
    {"noplaintext", DC_PLAINTEXT},
    {"noactive", DC_ACTIVE},
    {"nodictionary", DC_DICTIONARY},
    {"noanonymous", DC_ANONYMOUS},
    {"forward_secrecy", DC_FORWARD_SECRECY},
    {"mutual_auth", DC_MUTUAL_AUTH},
    {nullptr, 0},
};

constexpr NAME_MASK mech_flag_words[] = {
    {"plaintext", DC_PLAINTEXT},
    {"active", DC_ACTIVE},
    {"dictionary", DC_DICTIONARY},
    {"anonymous", DC_ANONYMOUS},
    {"forward-secrecy", DC_FORWARD_SECRECY},
    {"mutual-auth", DC_MUTUAL_AUTH},
    {"private", DC_PRIVATE},
    {nullptr, 0},
};

struct dc_mech {
    std::string name;
    int sec_props;
};

// One exists per initialisation and outlives its sessions, which keep a pointer to it. The vector
// is held by pointer because the struct comes from mymalloc, which runs no constructors.
struct XSASL_DOVECOT_SERVER_IMPL {
    XSASL_SERVER_IMPL xsasl; // first: the operations
    VSTREAM *sasl_stream;
    char *socket_path;
    std::vector<dc_mech> *mechanism_list;
    // Counts across sessions, so sessions on the same connection use different ids.
    unsigned request_id_counter;
};

struct XSASL_DOVECOT_SERVER {
    XSASL_SERVER xsasl; // first: the operations
    XSASL_DOVECOT_SERVER_IMPL *impl;
    unsigned last_request_id;
    char *service;
    char *username;
    VSTRING *sasl_line;
    unsigned sec_props;
    int tls_flag;
    char *mechanism_list;
    // Null until the mechanisms were queried. This, and not mechanism_list, marks the filtering as
    // done, as that list stays null when nothing is left.
    ARGV *mechanism_argv;
    char *client_addr;
    char *server_addr;
};

XSASL_DOVECOT_SERVER *dc_server(XSASL_SERVER *xp) {
    return reinterpret_cast<XSASL_DOVECOT_SERVER *>(xp);
}

XSASL_DOVECOT_SERVER_IMPL *dc_impl(XSASL_SERVER_IMPL *xp) {
    return reinterpret_cast<XSASL_DOVECOT_SERVER_IMPL *>(xp);
}

// The list goes with the stream, because the next handshake appends to it and would otherwise
// enter the names twice. Works without an open stream too.
void disconnect(XSASL_DOVECOT_SERVER_IMPL *impl) {
    if (impl->sasl_stream) {
        (void)vstream_fclose(impl->sasl_stream);
        impl->sasl_stream = nullptr;
    }
    impl->mechanism_list->clear();
}

// inet:host:port connects over TCP to what follows the prefix; unix:/path and a bare path both
// mean a local socket.
int open_endpoint(const char *path) {
    if (strncmp(path, "inet:", 5) == 0)
        return inet_connect(path + 5, BLOCKING, auth_timeout_sec);
    if (strncmp(path, "unix:", 5) == 0)
        path += 5;
    return unix_connect(path, BLOCKING, auth_timeout_sec);
}

// The handshake's answer: true once "DONE" arrived with an acceptable
// version.
bool read_handshake(XSASL_DOVECOT_SERVER_IMPL *impl, VSTRING *line) {
    // A stream that ends before DONE gives false. Lines of an unknown kind and lines without a
    // word are passed over.
    while (vstring_get_nonl(line, impl->sasl_stream) != VSTREAM_EOF) {
        if (msg_verbose)
            msg_info("%s: auth reply: %s", __func__, vstring_str(line));
        char *cp = vstring_str(line);
        const char *word = mystrtok(&cp, "\t");
        if (word == nullptr)
            continue;
        if (strcmp(word, "VERSION") == 0) {
            unsigned major, minor;
            if (sscanf(cp, "%u\t%u", &major, &minor) != 2) {
                msg_warn("SASL: Protocol version error");
                return false;
            }
            if (major != protocol_major) {
                msg_warn("SASL: Protocol version mismatch (%u vs. %u)", major, protocol_major);
                return false;
            }
        } else if (strcmp(word, "MECH") == 0) {
            const char *name = mystrtok(&cp, "\t");
            if (name == nullptr)
                continue;
            // Flag words that this table does not know are ignored and the mechanism is still
            // kept. MECH, PLAIN, plaintext in one line gives the name PLAIN with sec_props 0x01.
            int props = name_mask_delim_opt("mechanism flags", mech_flag_words, cp, "\t",
                                            NAME_MASK_CASELESS | NAME_MASK_IGNORE);
            if (props & DC_PRIVATE)
                continue;
            impl->mechanism_list->push_back({.name = name, .sec_props = props});
        } else if (strcmp(word, "DONE") == 0) {
            return true;
        }
    }
    return false;
}

// On success both the stream and the mechanism list are ready; on failure the stream is null and
// the list empty. Callers therefore test sasl_stream alone.
bool connect_server(XSASL_DOVECOT_SERVER_IMPL *impl) {
    if (msg_verbose)
        msg_info("%s: Connecting", __func__);
    int fd = open_endpoint(impl->socket_path);
    if (fd < 0) {
        msg_warn("SASL: Connect to %s failed: %m", impl->socket_path);
        return false;
    }
    impl->sasl_stream = vstream_fdopen(fd, O_RDWR);
    vstream_control(impl->sasl_stream, CA_VSTREAM_CTL_PATH(impl->socket_path),
                    CA_VSTREAM_CTL_TIMEOUT(auth_timeout_sec), CA_VSTREAM_CTL_END);
    vstream_fprintf(impl->sasl_stream, "VERSION\t%u\t%u\nCPID\t%u\n", protocol_major,
                    protocol_minor, static_cast<unsigned>(getpid()));
    if (vstream_fflush(impl->sasl_stream) == VSTREAM_EOF) {
        msg_warn("SASL: Couldn't send handshake: %m");
        disconnect(impl);
        return false;
    }
    VSTRING *line = vstring_alloc(256);
    bool ready = read_handshake(impl, line);
    vstring_free(line);
    if (!ready)
        disconnect(impl);
    return ready;
}

// strspn counts the leading characters from the set, so the text passes when that count ends at
// its NUL. Tabs and newlines are refused, as they would start a new field or command in the line
// protocol. Padding and length are not checked.
bool is_base64(const char *data) {
    return data[strspn(data,
                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")] == 0;
}

// The "name=" argument of a reply, or null.
const char *reply_arg(ARGV *args, const char *name) {
    // The equals sign right after the name is needed, so user does not match username=x. The first
    // match wins, and the result points into args: user=tim gives the text at offset 5.
    size_t len = strlen(name);
    for (ssize_t n = 0; n < args->argc; n++)
        if (strncmp(args->argv[n], name, len) == 0 && args->argv[n][len] == '=')
            return args->argv[n] + len + 1;
    return nullptr;
}

int handle_reply(XSASL_DOVECOT_SERVER *server, VSTRING *reply) {
    VSTREAM *stream = server->impl->sasl_stream;
    VSTRING *user = vstring_alloc(20);
    int has_user = 0;
    int result = 0;
    // Result 0 means that the line was for another request or of another kind, so reading goes on.
    while (result == 0 && vstring_get_nonl(server->sasl_line, stream) != VSTREAM_EOF)
        result = xsasl_dovecot_parse_reply(vstring_str(server->sasl_line), server->last_request_id,
                                           reply, user, &has_user);
    // Only a final reply touches the username; a challenge leaves it. A final reply without a user
    // clears the old one.
    if (result == XSASL_AUTH_DONE || result == XSASL_AUTH_FAIL) {
        myfree_and_null(&server->username);
        if (has_user)
            server->username = mystrdup(vstring_str(user));
    }
    vstring_free(user);
    if (result == 0) {
        vstring_strcpy(reply, "Connection lost to authentication server");
        result = XSASL_AUTH_FAIL;
    }
    return result;
}

const char *server_mechanisms(XSASL_SERVER *xp) {
    XSASL_DOVECOT_SERVER *server = dc_server(xp);
    XSASL_DOVECOT_SERVER_IMPL *impl = server->impl;
    // The server sends nothing unasked: a kept connection that reads as
    // ready was closed at the other end (a restart), and a new session
    // must not offer mechanisms that nobody can check.
    if (impl->sasl_stream && vstream_bufstat(impl->sasl_stream, VSTREAM_BST_IN_PEND) == 0 &&
        readable(vstream_fileno(impl->sasl_stream)))
        disconnect(impl);
    if (impl->sasl_stream == nullptr && !connect_server(impl))
        return nullptr;
    // Filtering happens once per session; later calls return the same list even if the connection
    // was renewed.
    if (server->mechanism_argv == nullptr) {
        server->mechanism_argv = argv_alloc(2);
        VSTRING *list = vstring_alloc(50);
        for (const dc_mech &mech : *impl->mechanism_list) {
            // With noanonymous and forward_secrecy configured, sec_props is 0x08 | 0x10 = 0x18 and
            // wanted_positive 0x10. A mechanism with 0x01 lacks that bit and is skipped; one with
            // 0x12 has it and shares no forbidden bit, so it is kept.
            unsigned wanted_positive = server->sec_props & DC_POSITIVE;
            bool skip = (mech.sec_props & wanted_positive) != wanted_positive ||
                        (mech.sec_props & server->sec_props & DC_NEGATIVE) != 0;
            if (msg_verbose)
                msg_info("%s: %s mechanism: %s", __func__, skip ? "skip" : "keep",
                         mech.name.c_str());
            if (skip)
                continue;
            if (VSTRING_LEN(list) > 0)
                vstring_strcat(list, " ");
            vstring_strcat(list, mech.name.c_str());
            argv_add(server->mechanism_argv, mech.name.c_str(), (char *)nullptr);
        }
        // vstring_export turns the buffer into a plain string owned by the session; an empty
        // buffer is freed here and the list stays null.
        server->mechanism_list = VSTRING_LEN(list) ? vstring_export(list) : nullptr;
        if (server->mechanism_list == nullptr)
            vstring_free(list);
    }
    return server->mechanism_list;
}

// Compares with the filtered list, without regard to case, so a mechanism that the options exclude
// cannot be started by name.
bool offered(XSASL_DOVECOT_SERVER *server, const char *mechanism) {
    for (ssize_t n = 0; n < server->mechanism_argv->argc; n++)
        if (strcasecmp(server->mechanism_argv->argv[n], mechanism) == 0)
            return true;
    return false;
}

int server_first(XSASL_SERVER *xp, const char *mechanism, const char *init_response,
                 VSTRING *reply) {
    XSASL_DOVECOT_SERVER *server = dc_server(xp);
    XSASL_DOVECOT_SERVER_IMPL *impl = server->impl;
    if (msg_verbose)
        msg_info("%s: sasl_method %s%s", __func__, mechanism,
                 init_response ? ", with initial response" : "");
    if (server->mechanism_argv == nullptr)
        msg_panic("%s: no mechanism list", __func__);
    if (!offered(server, mechanism)) {
        vstring_strcpy(reply, "Invalid authentication mechanism");
        return XSASL_AUTH_FAIL;
    }
    if (init_response && !is_base64(init_response)) {
        vstring_strcpy(reply, "Invalid base64 data in initial response");
        return XSASL_AUTH_FAIL;
    }
    // A kept stream may turn out dead only at the flush. The first failed flush closes it and the
    // second attempt starts with a new connection; a second failed flush, or a failed connect,
    // gives up.
    for (int attempt = 1;; attempt++) {
        if (impl->sasl_stream == nullptr && !connect_server(impl)) {
            vstring_strcpy(reply, "Can't connect to authentication server");
            return XSASL_AUTH_FAIL;
        }
        server->last_request_id = ++impl->request_id_counter;
        vstream_fprintf(impl->sasl_stream, "AUTH\t%u\t%s\tservice=%s\tnologin\tlip=%s\trip=%s",
                        server->last_request_id, mechanism, server->service, server->server_addr,
                        server->client_addr);
        // The pieces are joined in the stream's buffer into one line, ended by the newline below.
        // The optional fields must come before it, and resp is placed last as the protocol
        // demands.
        if (server->tls_flag)
            vstream_fputs("\tsecured", impl->sasl_stream);
        if (init_response)
            vstream_fprintf(impl->sasl_stream, "\tresp=%s", init_response);
        vstream_fputs("\n", impl->sasl_stream);
        if (vstream_fflush(impl->sasl_stream) != VSTREAM_EOF)
            break;
        // The server may have closed an idle connection: one new one.
        disconnect(impl);
        if (attempt == 2) {
            vstring_strcpy(reply, "Can't connect to authentication server");
            return XSASL_AUTH_FAIL;
        }
    }
    return handle_reply(server, reply);
}

int server_next(XSASL_SERVER *xp, const char *response, VSTRING *reply) {
    XSASL_DOVECOT_SERVER *server = dc_server(xp);
    XSASL_DOVECOT_SERVER_IMPL *impl = server->impl;
    if (!is_base64(response)) {
        vstring_strcpy(reply, "Invalid base64 data in continued response");
        return XSASL_AUTH_FAIL;
    }
    // No reconnection here: the server's state of this exchange went with the old connection. The
    // stream can be null because another session sharing it may have closed it.
    if (impl->sasl_stream == nullptr) {
        vstring_strcpy(reply, "Connection lost to authentication server");
        return XSASL_AUTH_FAIL;
    }
    vstream_fprintf(impl->sasl_stream, "CONT\t%u\t%s\n", server->last_request_id, response);
    if (vstream_fflush(impl->sasl_stream) == VSTREAM_EOF) {
        vstring_strcpy(reply, "Connection lost to authentication server");
        return XSASL_AUTH_FAIL;
    }
    return handle_reply(server, reply);
}

const char *server_username(XSASL_SERVER *xp) {
    return dc_server(xp)->username;
}

// The shared connection stays open for later sessions; only what the session allocated is
// released.
void server_free(XSASL_SERVER *xp) {
    XSASL_DOVECOT_SERVER *server = dc_server(xp);
    vstring_free(server->sasl_line);
    myfree_and_null(&server->mechanism_list);
    if (server->mechanism_argv)
        argv_free(server->mechanism_argv);
    myfree_and_null(&server->username);
    myfree_and_null(&server->service);
    myfree_and_null(&server->client_addr);
    myfree_and_null(&server->server_addr);
    myfree(server);
}

// The local address of the client stream in printable form, or "".
char *local_address(VSTREAM *stream) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    MAI_HOSTADDR_STR addr;
    // The checks run in order, so getsockname is not reached without a stream and the family is
    // read only after it succeeded. Each way out returns an allocated string, which server_free
    // can release.
    if (stream == nullptr ||
        getsockname(vstream_fileno(stream), reinterpret_cast<sockaddr *>(&ss), &len) < 0 ||
        (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
        sockaddr_to_hostaddr(reinterpret_cast<sockaddr *>(&ss), len, &addr, nullptr, 0) != 0)
        return mystrdup("");
    return mystrdup(addr.buf);
}

XSASL_SERVER *server_create(XSASL_SERVER_IMPL *impl, XSASL_SERVER_CREATE_ARGS *args) {
    if (msg_verbose)
        msg_info("%s: SASL service=%s, realm=%s", __func__, args->service,
                 args->user_realm ? args->user_realm : "(null)");
    auto *server = static_cast<XSASL_DOVECOT_SERVER *>(mymalloc(sizeof(XSASL_DOVECOT_SERVER)));
    *server = XSASL_DOVECOT_SERVER{};
    server->xsasl.free = server_free;
    server->xsasl.first = server_first;
    server->xsasl.next = server_next;
    server->xsasl.get_mechanism_list = server_mechanisms;
    server->xsasl.get_username = server_username;
    server->impl = dc_impl(impl);
    server->service = mystrdup(args->service);
    server->sasl_line = vstring_alloc(256);
    // Case does not count here, and NAME_MASK_FATAL makes an unknown word fatal, where the Cyrus
    // adaptor only refuses the session.
    server->sec_props = static_cast<unsigned>(
        name_mask_delim_opt("SASL security options", option_words, args->security_options,
                            ", \t\r\n", NAME_MASK_CASELESS | NAME_MASK_FATAL));
    server->tls_flag = args->tls_flag;
    server->client_addr = mystrdup(args->client_addr);
    server->server_addr =
        *args->server_addr ? mystrdup(args->server_addr) : local_address(args->stream);
    return &server->xsasl;
}

// disconnect comes first because it still clears the vector. Sessions point to this object and
// have to be gone by now. The vector was made with new and needs delete, the rest myfree.
void impl_done(XSASL_SERVER_IMPL *xp) {
    XSASL_DOVECOT_SERVER_IMPL *impl = dc_impl(xp);
    disconnect(impl);
    delete impl->mechanism_list;
    myfree(impl->socket_path);
    myfree(impl);
}

} // namespace

// Returns 0 for a line to skip, so the caller reads on. The line is cut up in place. For id 7, OK,
// 7, user=tim separated by tabs gives XSASL_AUTH_DONE with tim in user; the same line with id 6
// gives 0 and leaves the outputs alone.
int xsasl_dovecot_parse_reply(char *line, unsigned request_id, VSTRING *data, VSTRING *user,
                              int *has_user) {
    char *cp = line;
    const char *word = mystrtok(&cp, "\t");
    if (word == nullptr ||
        (strcmp(word, "OK") != 0 && strcmp(word, "CONT") != 0 && strcmp(word, "FAIL") != 0))
        return 0;
    const char *id = mystrtok(&cp, "\t");
    if (id == nullptr) {
        msg_warn("SASL: Protocol error");
        return 0;
    }
    // alldig refuses the signs and blanks that strtoul would accept, and ten digits are enough for
    // the largest 32-bit id, 4294967295.
    if (!alldig(id) || strlen(id) > 10 || strtoul(id, nullptr, 10) != request_id)
        return 0;
    if (msg_verbose)
        msg_info("%s: auth reply %s %s, %zu more bytes", __func__, word, id, cp ? strlen(cp) : 0);
    if (strcmp(word, "CONT") == 0) {
        vstring_strcpy(data, cp ? cp : "");
        return XSASL_AUTH_MORE;
    }
    ARGV *args = argv_split(cp ? cp : "", "\t");
    *has_user = 0;
    if (const char *name = reply_arg(args, "user")) {
        vstring_strcpy(user, name);
        printable(vstring_str(user), '?');
        *has_user = 1;
    }
    int result = XSASL_AUTH_DONE;
    VSTRING_RESET(data);
    VSTRING_TERMINATE(data);
    if (strcmp(word, "FAIL") == 0) {
        if (const char *reason = reply_arg(args, "reason"))
            vstring_strcpy(data, reason);
        printable(vstring_str(data), '?');
        result = XSASL_AUTH_FAIL;
    }
    // Freed last, since name and reason point into it.
    argv_free(args);
    return result;
}

// No connection is attempted, so a server that is down shows up at the first session and not here.
XSASL_SERVER_IMPL *xsasl_dovecot_server_init(const char *, const char *path) {
    auto *impl =
        static_cast<XSASL_DOVECOT_SERVER_IMPL *>(mymalloc(sizeof(XSASL_DOVECOT_SERVER_IMPL)));
    *impl = XSASL_DOVECOT_SERVER_IMPL{};
    impl->xsasl.create = server_create;
    impl->xsasl.done = impl_done;
    impl->socket_path = mystrdup(path);
    impl->mechanism_list = new std::vector<dc_mech>;
    return &impl->xsasl;
}
