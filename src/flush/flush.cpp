// flush - the fast-flush service. For every destination site that is
// eligible (fast_flush_domains) it keeps a log of the queue ids of mail
// deferred for that site, so that delivering one site's mail touches
// only those queue files instead of the whole deferred queue.
//
// The logs live in the "flush" queue, one per site, a queue id per line;
// each is changed only under its exclusive kernel lock. A log's access
// time tells when it was last read, its modification time when it was
// last written.
#include "attr.h"
#include "flush_clnt.h"
#include "flush_log.h"
#include "flush_params.h"
#include "htable.h"
#include "iostuff.h"
#include "mail_conf.h"
#include "mail_open_ok.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_scan_dir.h"
#include "mail_server.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "scan_dir.h"
#include "scoped.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

MATCH_LIST *flush_domains;

// Options of flush_send_path().
constexpr int FLUSH_BEFORE_UNTHROTTLE = 1 << 0; // "F" to the queue manager first
// Option of flush_one_file().
constexpr int FLUSH_AFTER_UNTHROTTLE = 1 << 0; // mark the queue file for a retry

// Queue manager triggers.
constexpr char TRIGGER_UNTHROTTLE[] = "F"; // forget unreachable destinations
constexpr char TRIGGER_SCAN_INCOMING[] = "I";

// The request name of a bare wake-up word is at most this long.
constexpr ssize_t BARE_REQUEST_MAX = 2;

void trigger_queue_manager(const char *request) {
    mail_trigger(MAIL_CLASS_PUBLIC, var_queue_service, request, (ssize_t)strlen(request));
}

// The log path of a site, or null when the site's name cannot be one.
const char *flush_site_to_path(VSTRING *path, const char *site) {
    std::string name(site);
    for (char &c : name)
        if (!isascii((unsigned char)c) || !isalnum((unsigned char)c))
            c = '_';
    if (!mail_queue_id_ok(name.c_str()))
        return nullptr;
    return mail_queue_path(path, MAIL_QUEUE_FLUSH, name.c_str());
}

// FLUSH_STATUS_OK when the (lower-cased) site is eligible, else the
// refusal.
int flush_site_status(const char *site) {
    if (match_list_match(flush_domains, site) != 0)
        return FLUSH_STATUS_OK;
    return flush_domains->error != 0 ? FLUSH_STATUS_FAIL : FLUSH_STATUS_DENY;
}

void lock_log(const char *myname, VSTREAM *log, const char *path, int op) {
    if (myflock(vstream_fileno(log), MYFLOCK_STYLE_POSIX, op) < 0)
        msg_fatal("%s: %s fast flush logfile %s: %m", myname,
                  op == MYFLOCK_UNLOCK ? "unlock" : "lock", path);
}

int flush_add_path(const char *path, const char *queue_id) {
    const char *myname = "flush_add_path";
    VSTREAM *log = vstream_fopen(path, O_CREAT | O_APPEND | O_WRONLY, 0600);
    if (log == nullptr)
        msg_fatal("%s: open fast flush logfile %s: %m", myname, path);
    lock_log(myname, log, path, MYFLOCK_EXCLUSIVE);
    vstream_fprintf(log, "%s\n", queue_id);
    if (vstream_fflush(log))
        msg_warn("write fast flush logfile %s: %m", path);
    lock_log(myname, log, path, MYFLOCK_UNLOCK);
    if (vstream_fclose(log))
        msg_warn("write fast flush logfile %s: %m", path);
    return FLUSH_STATUS_OK;
}

int flush_add_service(const char *site, const char *queue_id) {
    int status = flush_site_status(site);
    if (status != FLUSH_STATUS_OK)
        return status;
    if (!mail_queue_id_ok(queue_id))
        return FLUSH_STATUS_BAD;
    vstring_ptr path(vstring_alloc(100));
    if (flush_site_to_path(path.get(), site) == nullptr)
        return FLUSH_STATUS_BAD;
    return flush_add_path(vstring_str(path.get()), queue_id);
}

// Makes one deferred message eligible for delivery now: its time stamps
// set to now, moved from "deferred" to "incoming". Returns 1 when the
// message counts as flushed.
int flush_one_file(const char *queue_id, time_t now, int how) {
    const char *myname = "flush_one_file";
    struct utimbuf times = {.actime = now, .modtime = now};
    static VSTRING *path_buf;
    if (path_buf == nullptr)
        path_buf = vstring_alloc(100);
    bool deferred = true;
    const char *path = mail_queue_path(path_buf, MAIL_QUEUE_DEFERRED, queue_id);
    if (utime(path, &times) < 0) {
        if (errno != ENOENT)
            msg_warn("%s: update %s time stamps: %m", myname, path);
        deferred = false;
        path = mail_queue_path(path_buf, MAIL_QUEUE_INCOMING, queue_id);
        if (utime(path, &times) < 0) {
            if (errno != ENOENT)
                msg_warn("%s: update %s time stamps: %m", myname, path);
            return 0;
        }
    }
    if (how & FLUSH_AFTER_UNTHROTTLE) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            return 0;
        struct stat st;
        bool complete =
            fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRWXU) == S_IRWXU;
        if (complete && fchmod(fd, (st.st_mode & 07777) | S_IRGRP) < 0)
            msg_warn("%s: fchmod %s: %m", myname, path);
        close(fd);
        if (!complete)
            return 0;
    }
    if (deferred && mail_queue_rename(queue_id, MAIL_QUEUE_DEFERRED, MAIL_QUEUE_INCOMING) < 0 &&
        errno != ENOENT)
        msg_warn("%s: rename from %s to %s: %m", myname, path,
                 mail_queue_path(nullptr, MAIL_QUEUE_INCOMING, queue_id));
    return 1;
}

int flush_send_path(const char *path, int how) {
    const char *myname = "flush_send_path";
    VSTREAM *log = vstream_fopen(path, O_RDWR, 0600);
    if (log == nullptr) {
        if (errno == ENOENT)
            return FLUSH_STATUS_OK;
        msg_fatal("%s: open fast flush logfile %s: %m", myname, path);
    }
    lock_log(myname, log, path, MYFLOCK_EXCLUSIVE);
    if (how & FLUSH_BEFORE_UNTHROTTLE)
        trigger_queue_manager(TRIGGER_UNTHROTTLE);

    time_t now = time(nullptr);
    int lines = flush_log_read(log, path,
                               [now](const char *queue_id) { flush_one_file(queue_id, now, 0); });
    if (vstream_ferror(log))
        msg_warn("%s: read fast flush logfile %s: %m", myname, path);
    if (lines > 0 && ftruncate(vstream_fileno(log), 0) < 0)
        msg_fatal("%s: truncate fast flush logfile %s: %m", myname, path);
    struct utimbuf times = {.actime = now, .modtime = now};
    if (utime(path, &times) < 0)
        msg_warn("%s: update %s time stamps: %m", myname, path);
    lock_log(myname, log, path, MYFLOCK_UNLOCK);
    vstream_fclose(log);
    if (lines > 0)
        trigger_queue_manager(TRIGGER_SCAN_INCOMING);
    return FLUSH_STATUS_OK;
}

int flush_send_service(const char *site, int how) {
    int status = flush_site_status(site);
    if (status != FLUSH_STATUS_OK)
        return status;
    vstring_ptr path(vstring_alloc(100));
    if (flush_site_to_path(path.get(), site) == nullptr)
        return FLUSH_STATUS_BAD;
    return flush_send_path(vstring_str(path.get()), how);
}

int flush_send_file_service(const char *queue_id) {
    if (!mail_queue_id_ok(queue_id))
        return FLUSH_STATUS_BAD;
    if (flush_one_file(queue_id, time(nullptr), FLUSH_AFTER_UNTHROTTLE))
        trigger_queue_manager(TRIGGER_SCAN_INCOMING);
    return FLUSH_STATUS_OK;
}

// Flushes the logs not read for max_age seconds and removes empty logs
// not written for fast_flush_purge_time.
void flush_refresh_service(int max_age) {
    const char *myname = "flush_refresh_service";
    SCAN_DIR *scan = scan_dir_open(MAIL_QUEUE_FLUSH);
    vstring_ptr path(vstring_alloc(100));
    while (const char *site = mail_scan_dir_next(scan)) {
        if (!mail_queue_id_ok(site))
            continue;
        mail_queue_path(path.get(), MAIL_QUEUE_FLUSH, site);
        struct stat st;
        if (stat(vstring_str(path.get()), &st) < 0) {
            if (errno != ENOENT)
                msg_warn("%s: stat %s: %m", myname, vstring_str(path.get()));
            continue;
        }
        time_t now = time(nullptr);
        if (st.st_size > 0 && now - st.st_atime >= max_age) {
            flush_send_path(vstring_str(path.get()), 0);
        } else if (st.st_size == 0 && st.st_mtime + var_fflush_purge < now) {
            if (unlink(vstring_str(path.get())) < 0 && errno != ENOENT)
                msg_warn("remove logfile %s: %m", vstring_str(path.get()));
        }
    }
    scan_dir_close(scan);
}

void reply(VSTREAM *client, int status) {
    attr_print0(client, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status), ATTR_TYPE_END);
    vstream_fflush(client);
}

// Reads one NUL-terminated word; at end of input warns, answers the
// request as broken and returns 0.
int read_word(VSTREAM *client, VSTRING *word) {
    if (vstring_get_null(word, client) != VSTREAM_EOF)
        return 1;
    msg_warn("end-of-input while reading request from %s: %m", VSTREAM_PATH(client));
    reply(client, FLUSH_STATUS_BAD);
    return 0;
}

// Reads the request name: the value of a leading "request" attribute, or
// a bare short word. Returns 0 after answering a broken request.
int read_request_name(VSTREAM *client, VSTRING *request) {
    if (read_wait(vstream_fileno(client), var_ipc_timeout) < 0) {
        msg_warn("timeout while waiting for data from %s", VSTREAM_PATH(client));
        reply(client, FLUSH_STATUS_BAD);
        return 0;
    }
    if (!read_word(client, request))
        return 0;
    if (strcmp(vstring_str(request), MAIL_ATTR_REQ) == 0)
        return read_word(client, request);
    if (VSTRING_LEN(request) <= BARE_REQUEST_MAX)
        return 1;
    reply(client, FLUSH_STATUS_BAD);
    return 0;
}

// A table for the attributes after the expected ones: any entry in it
// makes the read's count exceed what was asked for.
using extra_table = htable_ptr_with<myfree>;

extra_table new_extra_table() {
    return extra_table(htable_create(1));
}

void flush_service(VSTREAM *client, char *, char **) {
    vstring_ptr request(vstring_alloc(10));
    vstring_ptr site(vstring_alloc(10));
    vstring_ptr queue_id(vstring_alloc(10));
    if (!read_request_name(client, request.get()))
        return;
    const char *name = vstring_str(request.get());
    if (strcmp(name, FLUSH_REQ_ADD) == 0) {
        int status = FLUSH_STATUS_BAD;
        if (attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_SITE, site.get()),
                       RECV_ATTR_STR(MAIL_ATTR_QUEUEID, queue_id.get()),
                       RECV_ATTR_HASH(new_extra_table().get()), ATTR_TYPE_END) == 2)
            status =
                flush_add_service(lowercase(vstring_str(site.get())), vstring_str(queue_id.get()));
        reply(client, status);
    } else if (strcmp(name, FLUSH_REQ_SEND_SITE) == 0) {
        int status = FLUSH_STATUS_BAD;
        if (attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_SITE, site.get()),
                       RECV_ATTR_HASH(new_extra_table().get()), ATTR_TYPE_END) == 1)
            status =
                flush_send_service(lowercase(vstring_str(site.get())), FLUSH_BEFORE_UNTHROTTLE);
        reply(client, status);
    } else if (strcmp(name, FLUSH_REQ_SEND_FILE) == 0) {
        int status = FLUSH_STATUS_BAD;
        if (attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_QUEUEID, queue_id.get()),
                       RECV_ATTR_HASH(new_extra_table().get()), ATTR_TYPE_END) == 1)
            status = flush_send_file_service(vstring_str(queue_id.get()));
        reply(client, status);
    } else if (strcmp(name, FLUSH_REQ_REFRESH) == 0 || strcmp(name, MAIL_TRIGGER_WAKEUP) == 0 ||
               strcmp(name, FLUSH_REQ_PURGE) == 0) {
        // A bare wake-up word carries no attribute list of its own.
        bool bare = strcmp(name, MAIL_TRIGGER_WAKEUP) == 0;
        bool purge = strcmp(name, FLUSH_REQ_PURGE) == 0;
        if (!bare && attr_scan0(client, ATTR_FLAG_STRICT, RECV_ATTR_HASH(new_extra_table().get()),
                                ATTR_TYPE_END) != 0) {
            reply(client, FLUSH_STATUS_BAD);
            return;
        }
        reply(client, FLUSH_STATUS_OK);
        flush_refresh_service(purge ? 0 : var_fflush_refresh);
    }
    // Any other request name is closed unanswered.
}

void pre_init(char *, char **) {
    flush_domains =
        match_list_init(match_parent_style(VAR_FFLUSH_DOMAINS) | MATCH_FLAG_ERROR_RETURN,
                        var_fflush_domains, 1, match_hostname);
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, flush_service, CA_MAIL_SERVER_TIME_TABLE(flush_time_table),
                       CA_MAIL_SERVER_PRE_INIT(pre_init), CA_MAIL_SERVER_UNLIMITED,
                       CA_MAIL_SERVER_END);
}
