// queueadmin_scan.cpp - queueadmin's file operations, its scans over whole
// queues and its actions on one message. Every move goes through
// rename_noreplace(): two files that claim one name (a queue merged from a
// restore) both stay, and the run stops for the administrator to look.
#include "argv.h"
#include "mail_open_ok.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "queueadmin.h"
#include "rename_noreplace.h"
#include "scan_dir.h"
#include "vstring.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// The per-message logs, renamed and removed with their message.
constexpr const char *log_queues[] = {MAIL_QUEUE_BOUNCE, MAIL_QUEUE_DEFER, MAIL_QUEUE_TRACE};

// A file left incomplete this long was abandoned by its writer.
constexpr time_t stale_temp_sec = 86400;

// A message may move to the next queue while it is looked for.
constexpr int search_passes = 2;

constexpr const char fix_suffix[] = "#FIX";
constexpr size_t fix_suffix_len = sizeof(fix_suffix) - 1;

constexpr const char incomplete_warning[] =
    "OPERATION INCOMPLETE -- RERUN COMMAND TO FIX THE QUEUE FIRST";

constexpr int handled_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

bool is_message_queue(const QUEUEADMIN_QUEUE *q) {
    return q->perms == QUEUEADMIN_MESSAGE_QUEUE;
}

bool is_complete(const struct stat &st) {
    return (st.st_mode & MAIL_QUEUE_STAT_READY) == MAIL_QUEUE_STAT_READY;
}

std::string queue_path(const char *queue, const char *id) {
    return mail_queue_path(nullptr, queue, id);
}

void remove_dir(const char *path) {
    if (rmdir(path) < 0 && errno != ENOENT)
        queueadmin_fatal("remove directory %s: %m", path);
    if (msg_verbose)
        msg_info("remove directory %s", path);
}

// The hash depth that the queue should have.
int wanted_depth(const QUEUEADMIN_QUEUE *q) {
    ARGV *hashed = argv_split(var_hash_queue_names, " \t\r\n,");
    bool listed = false;
    for (char **cpp = hashed->argv; *cpp; cpp++)
        listed |= strcmp(*cpp, q->name) == 0;
    argv_free(hashed);
    int depth = listed ? var_hash_queue_depth : 0;
    if (depth > 0 && !(q->flags & QUEUEADMIN_HASHABLE))
        msg_fatal("%s queue must not be hashed", q->name);
    return depth;
}

// Gives the message and its logs the new id that its inode calls for,
// each with "#FIX" appended: the next scan takes that off again.
void fix_queue_id(const QUEUEADMIN_QUEUE *q, const char *path, const char *old_id,
                  const struct stat &st) {
    VSTRING *buf = vstring_alloc(100);
    std::string new_id = queueadmin_fix_id(buf, old_id, &st, var_long_queue_ids != 0);
    vstring_free(buf);

    for (const char *log : log_queues)
        (void)queueadmin_rename(queue_path(log, old_id).c_str(),
                                (queue_path(log, new_id.c_str()) + fix_suffix).c_str());
    (void)queueadmin_rename(path, (queue_path(q->name, new_id.c_str()) + fix_suffix).c_str());
}

// One scan of one queue with the actions.
class queue_scan {
public:
    queue_scan(const QUEUEADMIN_QUEUE *q, int *actions) : q(q), actions(*actions) {}

    void run();

private:
    const QUEUEADMIN_QUEUE *q;
    int &actions;

    bool want(int action) const { return (actions & action) != 0; }

    void visit(std::string path, const char *name);
    bool completes_fix(std::string &path, std::string &id, const struct stat &st);
    bool repairs_inode(const std::string &path, const std::string &id, const struct stat &st);
    bool moves_wholesale(const std::string &path, const std::string &id);
};

void queue_scan::run() {
    if (msg_verbose)
        msg_info("queue: %s", q->name);
    int depth_wanted = wanted_depth(q);
    SCAN_DIR *scan = scan_dir_open(q->name);
    int depth = 0;

    for (;;) {
        const char *name = scan_dir_next(scan);
        if (name == nullptr) {
            if (depth == 0)
                break;
            // A level below the wanted depth has been emptied.
            std::string dir = scan_dir_path(scan);
            scan_dir_pop(scan);
            if (depth-- > depth_wanted)
                remove_dir(dir.c_str());
            continue;
        }
        if ((q->flags & QUEUEADMIN_HASHABLE) && name[0] != 0 && name[1] == 0) {
            scan_dir_push(scan, name);
            depth++;
            continue;
        }
        visit(std::string(scan_dir_path(scan)) + "/" + name, name);
    }
    scan_dir_close(scan);
}

void queue_scan::visit(std::string path, const char *name) {
    struct stat st;

    if (stat(path.c_str(), &st) < 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (msg_verbose)
            msg_info("remove subdirectory %s", path.c_str());
        if (rmdir(path.c_str()) < 0 && errno != ENOENT)
            msg_warn("remove subdirectory %s: %m", path.c_str());
        return;
    }
    if (want(QA_DELETE_ALL)) {
        if (queueadmin_remove(path.c_str()) == 0 && is_message_queue(q) && is_complete(st))
            queueadmin_counts.deleted++;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        (void)queueadmin_remove(path.c_str());
        return;
    }
    if (want(QA_PURGE) && is_message_queue(q) && !is_complete(st) &&
        st.st_mtime < time(nullptr) - stale_temp_sec) {
        (void)queueadmin_remove(path.c_str());
        return;
    }
    std::string id = name;
    if (want(QA_STRUCT)) {
        if (!completes_fix(path, id, st))
            return;
        if (!mail_queue_id_ok(id.c_str())) {
            msg_warn("bogus file name: %s", path.c_str());
            return;
        }
        if (is_message_queue(q) && repairs_inode(path, id, st))
            return;
    } else if (!mail_queue_id_ok(id.c_str())) {
        msg_warn("bogus file name: %s", path.c_str());
        return;
    }
    if (moves_wholesale(path, id))
        return;
    if (want(QA_STRUCT)) {
        std::string proper = queue_path(q->name, id.c_str());
        if (proper != path) {
            queueadmin_counts.misplaced++;
            (void)queueadmin_rename(path.c_str(), proper.c_str());
        }
    }
}

// A "#FIX" name left by a repair becomes the plain id, in the place that
// id belongs. False when the file is to be left alone.
bool queue_scan::completes_fix(std::string &path, std::string &id, const struct stat &st) {
    if (id.size() <= fix_suffix_len ||
        id.compare(id.size() - fix_suffix_len, fix_suffix_len, fix_suffix) != 0)
        return true;
    id.resize(id.size() - fix_suffix_len);
    if (!mail_queue_id_ok(id.c_str())) {
        msg_warn("bogus file name: %s", path.c_str());
        return false;
    }
    if (is_message_queue(q)) {
        unsigned long inode;
        if (queueadmin_id_inode(id.c_str(), &inode) < 0) {
            msg_warn("bogus file name: %s", path.c_str());
            return false;
        }
        if (inode != (unsigned long)st.st_ino) {
            msg_warn("name/inode mismatch: %s", path.c_str());
            return false;
        }
    }
    std::string proper = queue_path(q->name, id.c_str());
    if (queueadmin_rename(path.c_str(), proper.c_str()) < 0)
        return false;
    if (is_message_queue(q))
        queueadmin_counts.fixed++;
    path = proper;
    return true;
}

// Renames a message whose name does not match its inode (a queue restored
// from a backup or copied). True when it did: the next scan completes it.
bool queue_scan::repairs_inode(const std::string &path, const std::string &id,
                               const struct stat &st) {
    unsigned long inode;
    if (queueadmin_id_inode(id.c_str(), &inode) < 0) {
        msg_warn("bogus file name: %s", path.c_str());
        return true;
    }
    bool is_long = queueadmin_is_long_id(id.c_str());
    bool differs = inode != (unsigned long)st.st_ino;
    bool repair = is_long ? (!var_long_queue_ids || (differs && want(QA_STRUCT_LONG))) : differs;
    if (!repair)
        return false;
    queueadmin_counts.mismatches++;
    // The new names must settle before messages move wholesale: the second
    // scan does that.
    actions &= ~QA_MOVE_ALL;
    fix_queue_id(q, path.c_str(), id.c_str(), st);
    return true;
}

bool queue_scan::moves_wholesale(const std::string &path, const std::string &id) {
    const char *target = nullptr;
    int *count = nullptr;
    bool from_maildrop = strcmp(q->name, MAIL_QUEUE_MAILDROP) == 0;
    bool from_hold = strcmp(q->name, MAIL_QUEUE_HOLD) == 0;

    if (want(QA_REQUEUE_ALL) && is_message_queue(q) && !from_maildrop) {
        target = MAIL_QUEUE_MAILDROP;
        count = &queueadmin_counts.requeued;
    } else if (want(QA_HOLD_ALL) && is_message_queue(q) && !from_maildrop && !from_hold) {
        target = MAIL_QUEUE_HOLD;
        count = &queueadmin_counts.held;
    } else if (want(QA_RELEASE_ALL) && from_hold) {
        target = MAIL_QUEUE_DEFERRED;
        count = &queueadmin_counts.released;
    } else {
        return false;
    }
    if (queueadmin_rename(path.c_str(), queue_path(target, id.c_str()).c_str()) == 0)
        (*count)++;
    return true;
}

// The complete message id in a message queue of list other than those
// excluded: its path in OUT: *path, or false.
bool find_message(const char *const *list, const char *id,
                  std::initializer_list<const char *> excluded, std::string *path) {
    for (const char *const *name = list; *name; name++) {
        const QUEUEADMIN_QUEUE *q = queueadmin_queue(*name);
        if (!is_message_queue(q))
            continue;
        bool skip = false;
        for (const char *other : excluded)
            skip |= strcmp(q->name, other) == 0;
        struct stat st;
        const char *found;
        if (!skip && mail_open_ok(q->name, id, &st, &found) == MAIL_OPEN_YES) {
            *path = found;
            return true;
        }
    }
    return false;
}

bool id_ok(const char *id) {
    if (mail_queue_id_ok(id))
        return true;
    msg_warn("invalid mail queue id: %s", id);
    return false;
}

// Moves the message id from a queue of list into target.
bool move_message(const char *const *list, const char *id,
                  std::initializer_list<const char *> excluded, const char *target, int passes,
                  std::string *moved_to) {
    for (int pass = 0; pass < passes; pass++) {
        std::string path;
        if (!find_message(list, id, excluded, &path))
            continue;
        std::string new_path = queue_path(target, id);
        if (queueadmin_rename(path.c_str(), new_path.c_str()) == 0) {
            *moved_to = new_path;
            return true;
        }
    }
    return false;
}

} // namespace

int queueadmin_remove(const char *path) {
    if (unlink(path) < 0) {
        if (errno == ENOENT)
            return -1;
        queueadmin_fatal("remove file %s: %m", path);
    }
    if (msg_verbose)
        msg_info("removed file %s", path);
    return 0;
}

int queueadmin_rename(const char *old_path, const char *new_path) {
    int status = rename_noreplace(old_path, new_path);
    if (status < 0 && errno == ENOENT) {
        struct stat st;
        if (lstat(old_path, &st) < 0 && errno == ENOENT)
            return -1;
        // The target's hash subdirectory is missing.
        if (mail_queue_mkdirs(new_path) < 0)
            queueadmin_fatal("rename file %s as %s: %m", old_path, new_path);
        status = rename_noreplace(old_path, new_path);
        if (status < 0 && errno == ENOENT && lstat(old_path, &st) < 0 && errno == ENOENT)
            return -1;
    }
    if (status < 0)
        queueadmin_fatal("rename file %s as %s: %m", old_path, new_path);
    if (msg_verbose)
        msg_info("renamed file %s as %s", old_path, new_path);
    return 0;
}

int queueadmin_scan(const char *const *list, int actions) {
    for (const char *const *name = list; *name; name++) {
        queue_scan scan(queueadmin_queue(*name), &actions);
        scan.run();
    }
    return actions;
}

bool queueadmin_delete(const char *const *list, const char *id) {
    if (!id_ok(id))
        return false;
    for (int pass = 0; pass < search_passes; pass++) {
        std::string path;
        if (!find_message(list, id, {}, &path))
            continue;
        for (const char *log : log_queues)
            (void)queueadmin_remove(queue_path(log, id).c_str());
        if (queueadmin_remove(path.c_str()) == 0) {
            msg_info("%s: removed", id);
            return true;
        }
    }
    return false;
}

bool queueadmin_requeue(const char *const *list, const char *id) {
    std::string path;
    if (!id_ok(id) ||
        !move_message(list, id, {MAIL_QUEUE_MAILDROP}, MAIL_QUEUE_MAILDROP, search_passes, &path))
        return false;
    if (utime(path.c_str(), nullptr) < 0)
        msg_warn("%s: reset time stamps: %m", id);
    msg_info("%s: requeued", id);
    return true;
}

bool queueadmin_hold(const char *const *list, const char *id) {
    std::string path;
    if (!id_ok(id) || !move_message(list, id, {MAIL_QUEUE_MAILDROP, MAIL_QUEUE_HOLD},
                                    MAIL_QUEUE_HOLD, search_passes, &path))
        return false;
    msg_info("%s: placed on hold", id);
    return true;
}

bool queueadmin_release(const char *const *list, const char *id) {
    // Only the hold queue, when it is listed.
    bool listed = false;
    for (const char *const *name = list; *name; name++)
        listed |= strcmp(*name, MAIL_QUEUE_HOLD) == 0;
    const char *hold_only[] = {MAIL_QUEUE_HOLD, nullptr};
    std::string path;
    if (!id_ok(id) || !listed || !move_message(hold_only, id, {}, MAIL_QUEUE_DEFERRED, 1, &path))
        return false;
    msg_info("%s: released from hold", id);
    return true;
}

void queueadmin_fatal(const char *fmt, ...) {
    va_list ap;

    queueadmin_interrupt(0);
    va_start(ap, fmt);
    vmsg_fatal(fmt, ap);
}

void queueadmin_interrupt(int sig) {
    // Once: a signal during the warning finds SIGINT ignored already.
    if (signal(SIGINT, SIG_IGN) == SIG_IGN)
        return;
    for (int other : handled_signals)
        signal(other, SIG_IGN);
    const QUEUEADMIN_COUNTS &c = queueadmin_counts;
    bool incomplete = c.mismatches > 0 || c.fixed > 0 || c.misplaced > 0;
    if (sig == 0) {
        if (incomplete)
            msg_warn("%s", incomplete_warning);
        return;
    }
    // A signal may arrive inside the logging layer (syslog holds a lock):
    // only async-signal-safe writes here, to standard error.
    if (incomplete) {
        for (const char *text :
             {(const char *)var_procname, ": warning: ", incomplete_warning, "\n"})
            if (text != nullptr)
                (void)!write(STDERR_FILENO, text, strlen(text));
    }
    _exit(sig);
}
