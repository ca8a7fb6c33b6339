// dict_memcache.cpp - the "memcache" table type.
#include "dict_memcache.h"

#include "auto_clnt.h"
#include "cfg_parser.h"
#include "db_common.h"
#include "memcache_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Implements a lookup table on a memcache server, optionally backed by a second table. Each
// operation first turns the name into a server key in key_buf, then runs one request through a
// shared retry loop that reconnects after failures. With a backup, lookups try the server first
// and copy what the backup finds to the server, while updates and deletes go to both and report
// the backup's outcome. Server errors are kept in the table's own error field and then copied to
// dict.error, where the backup's result can replace them. The buffers are reused by each call, so
// a returned value lasts only until a later operation overwrites it.
#define DICT_MC_DEF_HOST "localhost"
#define DICT_MC_DEF_PORT "11211"
// Adjacent literals join to "inet:localhost:11211", the server used when the configuration names
// none.
#define DICT_MC_DEF_MEMCACHE "inet:" DICT_MC_DEF_HOST ":" DICT_MC_DEF_PORT

// The server reads an expiry above 30 days as an absolute time.
constexpr long MEMCACHE_MAX_RELATIVE_TTL = 30 * 24 * 3600;

// The server refuses longer keys.
constexpr size_t MEMCACHE_MAX_KEY_LEN = 250;

struct DICT_MC {
    // Has to stay the first member: mc_of() converts a DICT pointer straight to a DICT_MC pointer.
    DICT dict;
    CFG_PARSER *parser;
    // Parsed form of key_format together with the domain list; it serves both the domain check and
    // the key expansion.
    void *dbc_ctxt;
    char *key_format;
    int timeout;
    // Lifetime in seconds of stored values, converted by wire_expiry() when sent.
    int mc_ttl;
    int mc_flags;
    int err_pause;
    int max_tries;
    int max_line;
    // Largest value in bytes, applied to values sent as well as to values received.
    int max_data;
    char *memcache;
    AUTO_CLNT *clnt;
    // Holds the latest reply line, which the warnings quote.
    VSTRING *clnt_buf;
    // Filled by skip_reason() and read by the set, get and delete requests, which take no key
    // argument.
    VSTRING *key_buf;
    // Separate from clnt_buf, so that reading the closing reply line does not overwrite the value.
    VSTRING *res_buf;
    // Outcome of the last server operation, apart from dict.error, which may come to hold the
    // backup's.
    int error;
    // Null when no backup is configured.
    DICT *backup;
};

DICT_MC *mc_of(DICT *dict) {
    return reinterpret_cast<DICT_MC *>(dict);
}

// What verbose lines may show of a value.
const char *shown(const DICT_MC *dc, const char *value) {
    return (dc->dict.flags & DICT_FLAG_SECRET) ? "(secret)" : value;
}

bool is_secret(const DICT_MC *dc) {
    return (dc->dict.flags & DICT_FLAG_SECRET) != 0;
}

// ---- Key preparation ----

const char *skip_reason(DICT_MC *dc, const char *name, const char **key) {
    if (*name == 0)
        return "empty lookup key";
    // Negative means that the domain list could not be searched, zero that the name is outside it.
    // Just the first sets dict.error, which lets callers tell a failure from a name that simply
    // does not belong here.
    int status = db_common_check_domain(dc->dbc_ctxt, name);
    if (status < 0) {
        dc->dict.error = status;
        return "domain list lookup error";
    }
    if (status == 0)
        return "domain mismatch";
    // Folding comes after the domain check and before the key is built, so spellings that fold
    // alike share one server key.
    if (dc->dict.flags & DICT_FLAG_FOLD_FIX)
        name = dict_fold_key(&dc->dict, name);
    VSTRING_RESET(dc->key_buf);
    // The default format uses the name as it is and needs no expansion.
    if (strcmp(dc->key_format, "%s") == 0) {
        vstring_strcpy(dc->key_buf, name);
    } else if (db_common_expand(dc->dbc_ctxt, dc->key_format, name, nullptr, dc->key_buf,
                                nullptr) == 0) {
        return "empty lookup key expansion";
    }
    // White space includes CR and LF: no key adds a line to a request.
    for (const char *cp = vstring_str(dc->key_buf); *cp; cp++)
        if (ascii_isspace(static_cast<unsigned char>(*cp)))
            return "name contains space";
    // A key of exactly 250 bytes passes and one of 251 is skipped. The length is that of the
    // expanded key, not of the name.
    if (static_cast<size_t>(VSTRING_LEN(dc->key_buf)) > MEMCACHE_MAX_KEY_LEN)
        return "key too long";
    *key = vstring_str(dc->key_buf);
    // Null means that no reason was found and *key is set; it points into key_buf and lasts until
    // the next key is prepared.
    return nullptr;
}

// The server key for name, or null (skipped; dict.error tells whether the
// domain list failed).
const char *dict_memcache_prepare_key(DICT_MC *dc, const char *name, const char *operation) {
    const char *key = nullptr;
    const char *reason = skip_reason(dc, name, &key);

    if (reason == nullptr)
        return key;
    // A skipped update means that a value was not stored, so it is logged without verbose mode,
    // unlike skipped lookups and deletes.
    if (strcmp(operation, "update") == 0)
        msg_warn("%s: skipping %s for name \"%s\": %s", dc->dict.name, operation, name, reason);
    else if (msg_verbose)
        msg_info("%s: skipping %s for name \"%s\": %s", dc->dict.name, operation, name, reason);
    return nullptr;
}

// ---- Server operations ----

enum class attempt { done, failed };

// The warning for a failed attempt, only from the second attempt on: the
// first failure may be a connection that the server closed while idle.
struct attempt_log {
    bool warn;
};

attempt io_error(const DICT_MC *dc, attempt_log log) {
    if (log.warn) {
        // %m with errno 0 would print a misleading success text, so the reason is left out then.
        if (errno)
            msg_warn("database %s:%s: I/O error: %m", DICT_TYPE_MEMCACHE, dc->dict.name);
        else
            msg_warn("database %s:%s: I/O error", DICT_TYPE_MEMCACHE, dc->dict.name);
    }
    return attempt::failed;
}

attempt unexpected_reply(const DICT_MC *dc, attempt_log log) {
    if (log.warn)
        msg_warn("%s: unexpected memcache server reply: %.30s", dc->dict.name,
                 vstring_str(dc->clnt_buf));
    return attempt::failed;
}

// A read that did not give what the protocol asks for.
attempt read_failure(DICT_MC *dc, VSTREAM *fp, attempt_log log) {
    // The order matters: a stream error comes first, then end of file. If neither is set, data did
    // arrive but broke the protocol, and clnt_buf has the last line to quote.
    if (vstream_ferror(fp))
        return io_error(dc, log);
    if (vstream_feof(fp)) {
        if (log.warn)
            msg_warn("%s: EOF receiving memcache server reply", dc->dict.name);
        return attempt::failed;
    }
    return unexpected_reply(dc, log);
}

// Reads one reply line into clnt_buf.
attempt read_reply(DICT_MC *dc, VSTREAM *fp, attempt_log log) {
    // Clears a value left by an earlier call, which io_error() would otherwise report as the
    // cause.
    errno = 0;
    if (memcache_get(fp, dc->clnt_buf, dc->max_line) == 0)
        return attempt::done;
    return read_failure(dc, fp, log);
}

// Runs body(stream, log) up to max_tries times, reconnecting after each
// failed attempt. Returns false, with dc->error DICT_ERR_RETRY, when no
// attempt succeeded or no connection could be made.
template <typename Body> bool dict_memcache_attempts(DICT_MC *dc, Body body) {
    // With the defaults of two tries and a pause of one second, a first failure drops the
    // connection quietly, waits a second and tries again; a second failure is logged and ends the
    // loop. body may therefore run more than once and must send its whole request each time.
    for (int count = 0; count < dc->max_tries; count++) {
        if (count > 0)
            sleep(static_cast<unsigned>(dc->err_pause));
        // No connection ends the loop at once, without using the remaining tries.
        VSTREAM *fp = auto_clnt_access(dc->clnt);
        if (fp == nullptr)
            break;
        if (body(fp, attempt_log{.warn = count > 0}) == attempt::done)
            return true;
        // Runs after the last failure too, so unread bytes of a broken reply cannot be taken for
        // the answer to the next request.
        auto_clnt_recover(dc->clnt);
    }
    dc->error = DICT_ERR_RETRY;
    return false;
}

long wire_expiry(int ttl) {
    // The limit is 2592000 seconds. A ttl of 3600 is sent as it is, while 2592001 is sent as the
    // current time plus 2592001.
    return ttl > MEMCACHE_MAX_RELATIVE_TTL ? static_cast<long>(time(nullptr)) + ttl : ttl;
}

// Stores value under the key left in key_buf, so dict_memcache_prepare_key() must have succeeded
// first.
int dict_memcache_set(DICT_MC *dc, const char *value, int ttl) {
    const char *key = vstring_str(dc->key_buf);
    size_t len = strlen(value);

    dc->error = DICT_ERR_NONE;
    // A value of exactly max_data bytes is still sent. A longer one fails before any connection is
    // used, and dc->error stays DICT_ERR_NONE because the server is not at fault.
    if (len > static_cast<size_t>(dc->max_data)) {
        msg_warn("database %s:%s: data for key %s is too long (%s=%d) -- not stored",
                 DICT_TYPE_MEMCACHE, dc->dict.name, key, "data_size_limit", dc->max_data);
        return DICT_STAT_FAIL;
    }
    bool ok = dict_memcache_attempts(dc, [&](VSTREAM *fp, attempt_log log) {
        // With the default settings a five-byte value under key k is announced as "set k 0 3600
        // 5". The expiry is worked out anew for each attempt, so an absolute time does not age
        // during retries.
        if (memcache_printf(fp, "set %s %d %ld %ld", key, dc->mc_flags, wire_expiry(ttl),
                            static_cast<long>(len)) < 0 ||
            memcache_fwrite(fp, value, static_cast<ssize_t>(len), is_secret(dc)) < 0 ||
            vstream_fflush(fp) != 0)
            return io_error(dc, log);
        if (read_reply(dc, fp, log) != attempt::done)
            return attempt::failed;
        // Any reply but STORED counts as a failed attempt, so a refusal by the server is retried
        // as well.
        if (strcmp(vstring_str(dc->clnt_buf), "STORED") != 0) {
            if (log.warn)
                msg_warn("database %s:%s: update failed: %.30s", DICT_TYPE_MEMCACHE, dc->dict.name,
                         vstring_str(dc->clnt_buf));
            return attempt::failed;
        }
        return attempt::done;
    });
    return ok ? DICT_STAT_SUCCESS : DICT_STAT_ERROR;
}

// The length field of a "VALUE key flags length" line, or -1.
long value_length(const char *line) {
    // mystrtok writes into the text it splits; working on a copy leaves the reply line whole for a
    // later warning.
    char *copy = mystrdup(line);
    char *cp = copy;
    const char *word[4] = {};
    int count = 0;
    for (const char *w; count < 4 && (w = mystrtok(&cp, " ")) != nullptr;)
        word[count++] = w;
    long len = -1;
    // The line must have exactly four words: "VALUE k 0 5" gives 5, while a fifth word or a first
    // word other than VALUE gives -1. Digits alone are accepted, which rules out a sign.
    if (count == 4 && mystrtok(&cp, " ") == nullptr && strcmp(word[0], "VALUE") == 0 &&
        alldig(word[3])) {
        errno = 0;
        len = strtol(word[3], nullptr, 10);
        // strtol returns the largest long on overflow; turning that into -1 makes the caller treat
        // it as a bad reply.
        if (errno == ERANGE)
            len = -1;
    }
    myfree(copy);
    return len;
}

// Null has two meanings, told apart by dc->error: DICT_ERR_NONE for a key that the server does not
// have, DICT_ERR_RETRY when no attempt succeeded.
const char *dict_memcache_get(DICT_MC *dc) {
    const char *key = vstring_str(dc->key_buf);
    const char *result = nullptr;

    dc->error = DICT_ERR_NONE;
    (void)dict_memcache_attempts(dc, [&](VSTREAM *fp, attempt_log log) {
        if (memcache_printf(fp, "get %s", key) < 0 || vstream_fflush(fp) != 0)
            return io_error(dc, log);
        if (read_reply(dc, fp, log) != attempt::done)
            return attempt::failed;
        const char *line = vstring_str(dc->clnt_buf);
        // END without a VALUE line is a valid miss, so the attempt is done and nothing is retried.
        if (strcmp(line, "END") == 0)
            return attempt::done;
        long len = value_length(line);
        // Checked before the data is read, so the length claimed by the server cannot make res_buf
        // grow past the configured limit. An empty value, length 0, is accepted.
        if (len < 0 || len > dc->max_data)
            return unexpected_reply(dc, log);
        if (memcache_fread(fp, dc->res_buf, len, is_secret(dc)) < 0)
            return read_failure(dc, fp, log);
        // Set before the closing line is read: trouble with that line resets the connection but
        // does not cost the caller the value.
        result = vstring_str(dc->res_buf);
        // The value stands; a reply that does not end here leaves the
        // connection in an unknown state.
        if (memcache_get(fp, dc->clnt_buf, dc->max_line) < 0 ||
            strcmp(vstring_str(dc->clnt_buf), "END") != 0)
            auto_clnt_recover(dc->clnt);
        return attempt::done;
    });
    return result;
}

int dict_memcache_del(DICT_MC *dc) {
    const char *key = vstring_str(dc->key_buf);
    // Remains in place when every attempt fails; a valid reply replaces it.
    int status = DICT_STAT_ERROR;

    dc->error = DICT_ERR_NONE;
    (void)dict_memcache_attempts(dc, [&](VSTREAM *fp, attempt_log log) {
        if (memcache_printf(fp, "delete %s", key) < 0 || vstream_fflush(fp) != 0)
            return io_error(dc, log);
        if (read_reply(dc, fp, log) != attempt::done)
            return attempt::failed;
        const char *line = vstring_str(dc->clnt_buf);
        if (strcmp(line, "DELETED") == 0) {
            status = DICT_STAT_SUCCESS;
        } else if (strcmp(line, "NOT_FOUND") == 0) {
            // A key that was not there is a definite answer, so it ends the attempts and leaves
            // dc->error clear.
            status = DICT_STAT_FAIL;
        } else {
            if (log.warn)
                msg_warn("database %s:%s: delete failed: %.30s", DICT_TYPE_MEMCACHE, dc->dict.name,
                         line);
            return attempt::failed;
        }
        return attempt::done;
    });
    return status;
}

const char *error_word(const DICT_MC *dc) {
    // The backup's error goes first, since its outcome is what the table reports. A server error
    // is still shown when the backup succeeded.
    if (dc->backup && dc->backup->error)
        return "(backup error)";
    if (dc->error)
        return "(memcache error)";
    return "(no error)";
}

// ---- Table operations ----

const char *dict_memcache_lookup(DICT *dict, const char *name) {
    static const char myname[] = "dict_memcache_lookup";
    DICT_MC *dc = mc_of(dict);

    dict->error = DICT_ERR_NONE;
    const char *key = dict_memcache_prepare_key(dc, name, "lookup");
    // A name without a usable key is not looked up in the backup either; dict->error still tells
    // of a failed domain list.
    if (key == nullptr)
        return nullptr;
    const char *value = dict_memcache_get(dc);
    dict->error = dc->error;
    // The backup is asked after a miss and also after a server failure. Its error then replaces
    // the server's, so a dead server does not fail lookups that the backup can answer.
    if (value == nullptr && dc->backup) {
        value = dc->backup->lookup(dc->backup, name);
        dict->error = dc->backup->error;
        // key_buf still holds this name's key, so the value can be stored for next time. The
        // result is ignored because the lookup itself has succeeded; dict->error is not touched.
        if (value != nullptr)
            (void)dict_memcache_set(dc, value, dc->mc_ttl);
    }
    if (msg_verbose)
        msg_info("%s: %s: key \"%s\"(%s) => %s", myname, dict->name, name, key,
                 value                       ? shown(dc, value)
                 : dc->backup && dict->error ? "(backup error)"
                 : dict->error               ? "(memcache error)"
                                             : "(not found)");
    return value;
}

int dict_memcache_update(DICT *dict, const char *name, const char *value) {
    static const char myname[] = "dict_memcache_update";
    DICT_MC *dc = mc_of(dict);

    dict->error = DICT_ERR_NONE;
    // When the key is refused, neither the server nor the backup is changed.
    const char *key = dict_memcache_prepare_key(dc, name, "update");
    if (key == nullptr)
        return DICT_STAT_FAIL;
    int status = dict_memcache_set(dc, value, dc->mc_ttl);
    dict->error = dc->error;
    // The backup is updated even if the server failed, and its status and error are the ones
    // returned.
    if (dc->backup) {
        status = dc->backup->update(dc->backup, name, value);
        dict->error = dc->backup->error;
    }
    if (msg_verbose)
        msg_info("%s: %s: update key \"%s\"(%s) => \"%s\" %s", myname, dict->name, name, key,
                 shown(dc, value), error_word(dc));
    return status;
}

int dict_memcache_delete(DICT *dict, const char *name) {
    static const char myname[] = "dict_memcache_delete";
    DICT_MC *dc = mc_of(dict);

    dict->error = DICT_ERR_NONE;
    const char *key = dict_memcache_prepare_key(dc, name, "delete");
    // A failed domain list is reported as an error, while a name that is merely skipped looks like
    // a key that does not exist.
    if (key == nullptr)
        return dict->error ? DICT_STAT_ERROR : DICT_STAT_FAIL;
    int status = dict_memcache_del(dc);
    dict->error = dc->error;
    // As with updates, the backup's answer wins: a key missing on the server but deleted from the
    // backup counts as deleted.
    if (dc->backup) {
        status = dc->backup->del(dc->backup, name);
        dict->error = dc->backup->error;
    }
    if (msg_verbose)
        msg_info("%s: %s: delete key \"%s\"(%s) => %s", myname, dict->name, name, key,
                 error_word(dc));
    return status;
}

int dict_memcache_sequence(DICT *dict, int function, const char **key, const char **value) {
    static const char myname[] = "dict_memcache_sequence";
    DICT_MC *dc = mc_of(dict);

    dict->error = DICT_ERR_NONE;
    // The walk through the keys is done entirely by the backup, so without one there is nothing to
    // list.
    if (dc->backup == nullptr) {
        msg_warn("database %s:%s: first/next support requires backup database", DICT_TYPE_MEMCACHE,
                 dict->name);
        return DICT_STAT_FAIL;
    }
    int status = dc->backup->sequence(dc->backup, function, key, value);
    dict->error = dc->backup->error;
    if (msg_verbose)
        msg_info("%s: %s: key \"%s\" => %s", myname, dict->name,
                 status == DICT_STAT_SUCCESS ? *key : "(not found)",
                 status == DICT_STAT_SUCCESS ? shown(dc, *value)
                 : dict->error               ? "(backup error)"
                                             : "(not found)");
    return status;
}

void dict_memcache_close(DICT *dict) {
    DICT_MC *dc = mc_of(dict);

    cfg_parser_free(dc->parser);
    db_common_free_ctx(dc->dbc_ctxt);
    myfree(dc->key_format);
    myfree(dc->memcache);
    auto_clnt_free(dc->clnt);
    vstring_free(dc->clnt_buf);
    vstring_free(dc->key_buf);
    vstring_free(dc->res_buf);
    // The backup was opened by this table and is closed with it.
    if (dc->backup)
        dc->backup->close(dc->backup);
    // Comes last, because dc is the same allocation as dict and its members are used above.
    dict_free(dict);
}

} // namespace

DICT *dict_memcache_open(const char *name, int open_flags, int dict_flags) {
    // Refusals return a surrogate table carrying the message instead of null. These checks come
    // before anything is allocated, so there is nothing to undo.
    if (dict_flags & DICT_FLAG_NO_UNAUTH)
        return dict_surrogate(DICT_TYPE_MEMCACHE, name, open_flags, dict_flags,
                              "%s:%s map is not allowed for security-sensitive data",
                              DICT_TYPE_MEMCACHE, name);
    int access = open_flags & O_ACCMODE;
    if (access != O_RDONLY && access != O_RDWR)
        return dict_surrogate(DICT_TYPE_MEMCACHE, name, open_flags, dict_flags,
                              "%s:%s map requires O_RDONLY or O_RDWR access mode",
                              DICT_TYPE_MEMCACHE, name);
    CFG_PARSER *parser = cfg_parser_alloc(name);
    if (parser == nullptr)
        return dict_surrogate(DICT_TYPE_MEMCACHE, name, open_flags, dict_flags, "open %s: %m",
                              name);

    // Allocates the full DICT_MC size, leaving room for the members behind the generic part; those
    // are filled in below.
    auto *dc = reinterpret_cast<DICT_MC *>(dict_alloc(DICT_TYPE_MEMCACHE, name, sizeof(DICT_MC)));
    dc->dict.lookup = dict_memcache_lookup;
    // A read-only table keeps the update and delete functions that dict_alloc() installed.
    if (access == O_RDWR) {
        dc->dict.update = dict_memcache_update;
        dc->dict.del = dict_memcache_delete;
    }
    dc->dict.sequence = dict_memcache_sequence;
    dc->dict.close = dict_memcache_close;
    dc->dict.flags = dict_flags | DICT_FLAG_FIXED;
    dc->dict.owner = parser->owner;
    if (dict_flags & DICT_FLAG_FOLD_FIX)
        dc->dict.fold_buf = vstring_alloc(10);

    dc->parser = parser;
    dc->key_format = cfg_get_str(parser, "key_format", "%s", 0, 0);
    dc->timeout = cfg_get_int(parser, "timeout", 2, 0, 0);
    dc->mc_ttl = cfg_get_int(parser, "ttl", 3600, 0, 0);
    dc->mc_flags = cfg_get_int(parser, "flags", 0, 0, 0);
    dc->err_pause = cfg_get_int(parser, "retry_pause", 1, 1, 0);
    // The lower bound of 1 makes the retry loop run at least once.
    dc->max_tries = cfg_get_int(parser, "max_try", 2, 1, 0);
    dc->max_line = cfg_get_int(parser, "line_size_limit", 1024, 1, 0);
    dc->max_data = cfg_get_int(parser, "data_size_limit", 10240, 1, 0);
    dc->memcache = cfg_get_str(parser, "memcache", DICT_MC_DEF_MEMCACHE, 0, 0);
    dc->clnt = auto_clnt_create(dc->memcache, dc->timeout, 0, 0);
    dc->clnt_buf = vstring_alloc(100);
    dc->key_buf = vstring_alloc(100);
    dc->res_buf = vstring_alloc(100);
    dc->error = DICT_ERR_NONE;
    dc->backup = nullptr;
    // Opened with the same access mode and flags, so a writable table has a writable backup. The
    // configured name is a separate string and is freed after the open.
    if (char *backup = cfg_get_str(parser, "backup", nullptr, 0, 0)) {
        dc->backup = dict_open(backup, access, dict_flags);
        myfree(backup);
    }
    // Starts as null so that the parse creates a fresh context from key_format, which must be set
    // by now. The domain list is then added to that same context.
    dc->dbc_ctxt = nullptr;
    (void)db_common_parse(&dc->dict, &dc->dbc_ctxt, dc->key_format, 1);
    db_common_parse_domain(parser, dc->dbc_ctxt);

    // The caller gets the debugging wrapper in place of the table itself.
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dc->dict);
    return &dc->dict;
}
