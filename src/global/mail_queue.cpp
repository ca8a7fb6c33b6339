// mail_queue.cpp - queue names, queue ids and the queue files they name.
#include "mail_queue.h"

#include "argv.h"
#include "dir_forest.h"
#include "file_id.h"
#include "fsync_dir.h"
#include "mail_params.h"
#include "make_dirs.h"
#include "msg.h"
#include "mymalloc.h"
#include "remove.h"
#include "rename_noreplace.h"
#include "safe_ultostr.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "warn_stat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fixed widths let a long id be taken apart by position. Four base 52 digits hold 52^4 = 7311616
// values, enough for microseconds up to 999999, where three digits would stop at 140607.
// hash_input() relies on this width of four.
constexpr int long_id_seconds_width = 6;
constexpr int long_id_usec_width = 4;
constexpr int long_id_base = 52;
constexpr unsigned create_retry_sec = 10;
constexpr int rename_attempts_max = 1000;

int name_chars_ok(const char *text, int max_len, bool underscore_ok) {
    // The length is tested before the character, so exactly max_len characters pass and one more
    // fails. Empty text fails, because cp never moves past text.
    const char *cp = text;

    for (; *cp != 0; cp++) {
        if (cp - text >= max_len)
            return 0;
        if (!ascii_isalnum((unsigned char)*cp) && !(underscore_ok && *cp == '_'))
            return 0;
    }
    return cp > text;
}

// Whether queue_name is one of hash_queue_names (case does not matter).
// The list is split again whenever the parameter's text changes.
bool queue_is_hashed(const char *queue_name) {
    static std::string saved_names;
    static ARGV *hashed;
    const char *names = var_hash_queue_names ? var_hash_queue_names : "";

    if (hashed == nullptr || saved_names != names) {
        if (hashed != nullptr)
            argv_free(hashed);
        hashed = argv_split(names, ", \t\r\n");
        saved_names = names;
    }
    for (char **cpp = hashed->argv; *cpp; cpp++)
        if (strcasecmp(queue_name, *cpp) == 0)
            return true;
    return false;
}

// What the hash levels are taken from: a short id itself; for a long id
// the "%05X" form of its microseconds, so that short and long ids of one
// microsecond share a subdirectory.
const char *hash_input(const char *queue_id, VSTRING *buf) {
    // The last separator is the right one, because "z" can also be a digit of the seconds. In
    // "0zB3cz1h2Bz1D04B7" the four characters before the last "z" are "1h2B", which is 0x3A1F2 and
    // gives "3A1F2". With too few characters before the separator, the id counts as a short one.
    const char *sep = strrchr(queue_id, MAIL_QUEUE_LONG_ID_SEP);

    if (sep == nullptr || sep - queue_id < MAIL_QUEUE_LONG_ID_SEP_MIN)
        return queue_id;
    std::string usec_text(sep - long_id_usec_width, long_id_usec_width);
    unsigned long usec = safe_strtoul(usec_text.c_str(), nullptr, long_id_base);
    return vstring_str(vstring_sprintf(buf, "%05X", (unsigned)usec));
}

// A new queue id for the file with file id, named at time tv.
const char *make_queue_id(VSTRING *id, const struct timeval &tv, const char *file_id) {
    static VSTRING *sec_buf;
    static VSTRING *usec_buf;

    // Five hex digits hold any microsecond value, since 999999 is F423F, so the file id starts at
    // the sixth character: 0x3A1F2 and file id "1D04B7" give "3A1F21D04B7".
    if (!var_long_queue_ids)
        return vstring_str(vstring_sprintf(id, "%05X%s", (unsigned)tv.tv_usec, file_id));
    if (sec_buf == nullptr) {
        sec_buf = vstring_alloc(10);
        usec_buf = vstring_alloc(10);
    }
    vstring_sprintf(
        id, "%s%s%c%s",
        safe_ultostr(sec_buf, (unsigned long)tv.tv_sec, long_id_base, long_id_seconds_width, '0'),
        safe_ultostr(usec_buf, (unsigned long)tv.tv_usec, long_id_base, long_id_usec_width, '0'),
        MAIL_QUEUE_LONG_ID_SEP, file_id);
    return vstring_str(id);
}

// Opens a new file under a temporary name in queue_name; OUT: temp_path.
int create_temp_file(const char *queue_name, mode_t mode, VSTRING *temp_path) {
    static pid_t pid;
    struct timeval tv;

    if (pid == 0)
        pid = getpid();
    // The loop ends only with an open file. The name contains a dot, which mail_queue_id_ok()
    // refuses, so an unfinished file cannot pass for a queue id. A name in use is retried at once
    // with a new time; other errors, such as a full disk, are waited out 10 seconds at a time.
    for (;;) {
        gettimeofday(&tv, nullptr);
        vstring_sprintf(temp_path, "%s/%d.%d", queue_name, (int)tv.tv_usec, (int)pid);
        int fd = open(vstring_str(temp_path), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd >= 0)
            return fd;
        if (errno == EEXIST || errno == EISDIR)
            continue;
        msg_warn("%s: create file %s: %m", "mail_queue_enter", vstring_str(temp_path));
        sleep(create_retry_sec);
    }
}

} // namespace

int mail_queue_name_ok(const char *name) {
    return name_chars_ok(name, MAIL_QUEUE_NAME_MAX, false);
}

int mail_queue_id_ok(const char *id) {
    return name_chars_ok(id, MAIL_QUEUE_ID_MAX, true);
}

// Both names are checked before they become path text, so neither can bring in a slash or a dot.
// The result ends in a slash, which mail_queue_path() needs to append the id. With a null buf it
// lives in a static buffer that the next such call overwrites.
const char *mail_queue_dir(VSTRING *buf, const char *queue_name, const char *queue_id) {
    static const char myname[] = "mail_queue_dir";
    static VSTRING *private_buf;
    static VSTRING *hash_buf;
    static VSTRING *usec_buf;

    if (!mail_queue_name_ok(queue_name))
        msg_panic("%s: bad queue name: %s", myname, queue_name);
    if (!mail_queue_id_ok(queue_id))
        msg_panic("%s: bad queue id: %s", myname, queue_id);
    if (buf == nullptr) {
        if (private_buf == nullptr)
            private_buf = vstring_alloc(100);
        buf = private_buf;
    }
    vstring_sprintf(buf, "%s/", queue_name);
    if (var_hash_queue_depth > 0 && queue_is_hashed(queue_name)) {
        if (hash_buf == nullptr) {
            hash_buf = vstring_alloc(10);
            usec_buf = vstring_alloc(10);
        }
        vstring_strcat(buf,
                       dir_forest(hash_buf, hash_input(queue_id, usec_buf), var_hash_queue_depth));
    }
    return vstring_str(buf);
}

const char *mail_queue_path(VSTRING *buf, const char *queue_name, const char *queue_id) {
    static VSTRING *private_buf;

    if (buf == nullptr) {
        if (private_buf == nullptr)
            private_buf = vstring_alloc(100);
        buf = private_buf;
    }
    mail_queue_dir(buf, queue_name, queue_id);
    vstring_strcat(buf, queue_id);
    return vstring_str(buf);
}

int mail_queue_mkdirs(const char *path) {
    static const char myname[] = "mail_queue_mkdirs";
    struct stat st;

    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        msg_panic("%s: no slash in: %s", myname, path);
    std::string dir(path, slash - path);

    // Note the missing levels, deepest first, before making them.
    std::vector<std::string> missing;
    // For "deferred/3/A/X" with just "deferred" present, this collects "deferred/3/A" and
    // "deferred/3". After make_dirs() nothing would tell the new levels from the old ones.
    for (std::string level = dir;
         !level.empty() && warn_stat(level.c_str(), &st) < 0 && errno == ENOENT;) {
        missing.push_back(level);
        size_t cut = level.find_last_of('/');
        level = (cut == std::string::npos) ? std::string() : level.substr(0, cut);
    }
    if (make_dirs(dir.c_str(), 0700) < 0)
        return -1;
    // The entry of a new directory is stored in its parent, so the parents are synced too;
    // otherwise a crash could lose the way to a queue file.
    for (const std::string &level : missing)
        if (fsync_parent_dir(level.c_str()) < 0)
            return -1;
    return 0;
}

VSTREAM *mail_queue_enter(const char *queue_name, mode_t mode, struct timeval *tp) {
    static const char myname[] = "mail_queue_enter";
    static VSTRING *temp_path;
    static VSTRING *id_buf;
    static VSTRING *path_buf;
    struct timeval tv;

    if (temp_path == nullptr) {
        temp_path = vstring_alloc(100);
        id_buf = vstring_alloc(20);
        path_buf = vstring_alloc(100);
    }
    // The queue id contains an id taken from the file itself, so the file must exist before its
    // final name can be known. The inode survives the rename, so file_id is taken once, while the
    // time is read anew for each attempt.
    int fd = create_temp_file(queue_name, mode, temp_path);
    std::string file_id = get_file_id_fd(fd, var_long_queue_ids);

    // The id encodes the time of the rename that gives the file its name.
    for (int failures = 0;;) {
        gettimeofday(&tv, nullptr);
        const char *path =
            mail_queue_path(path_buf, queue_name, make_queue_id(id_buf, tv, file_id.c_str()));
        if (rename_noreplace(vstring_str(temp_path), path) == 0)
            break;
        // A name taken by another file (a queue restored from backup) or
        // refused: try the next id at once.
        if (errno == EPERM || errno == EISDIR || errno == EEXIST)
            continue;
        // A missing hash directory is made without a warning, and the next pass tries again with a
        // new time. This still counts as a failure, and failure 1001 is fatal; names that are
        // merely taken or refused do not count.
        if (errno != ENOENT || mail_queue_mkdirs(path) < 0)
            msg_warn("%s: rename %s to %s: %m", myname, vstring_str(temp_path), path);
        if (++failures > rename_attempts_max)
            msg_fatal("%s: rename %s to %s: giving up", myname, vstring_str(temp_path), path);
    }
    VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
    // The stream's path is how the caller learns the queue id, and the time stored in tp is the
    // one encoded in that id.
    vstream_control(stream, CA_VSTREAM_CTL_PATH(vstring_str(path_buf)), CA_VSTREAM_CTL_END);
    if (tp != nullptr)
        *tp = tv;
    return stream;
}

VSTREAM *mail_queue_open(const char *queue_name, const char *queue_id, int flags, mode_t mode) {
    const char *path = mail_queue_path(nullptr, queue_name, queue_id);
    VSTREAM *stream = vstream_fopen(path, flags, mode);

    // Directories are made just for a creating open: without O_CREAT, ENOENT is passed on as a
    // file that is not there.
    if (stream == nullptr && errno == ENOENT && (flags & O_CREAT) && mail_queue_mkdirs(path) == 0)
        stream = vstream_fopen(path, flags, mode);
    return stream;
}

int mail_queue_rename(const char *queue_id, const char *old_queue, const char *new_queue) {
    static VSTRING *old_buf;
    static VSTRING *new_buf;

    // Both paths are needed at the same time, so each has its own buffer; two calls with a null
    // buf would return the same one.
    if (old_buf == nullptr) {
        old_buf = vstring_alloc(100);
        new_buf = vstring_alloc(100);
    }
    const char *old_path = mail_queue_path(old_buf, old_queue, queue_id);
    const char *new_path = mail_queue_path(new_buf, new_queue, queue_id);
    int status = rename_noreplace(old_path, new_path);
    // The target's hash directory may be missing, so it is made and the rename is tried once more.
    // If the source is what is missing, the second try fails as well. The check for an existing
    // target follows both tries, since either can run into one.
    if (status < 0 && errno != EEXIST) {
        if (mail_queue_mkdirs(new_path) < 0)
            return -1;
        status = rename_noreplace(old_path, new_path);
    }
    // Two files of one name: neither may replace the other; the caller
    // keeps its file where it is and someone must look.
    if (status < 0 && errno == EEXIST) {
        msg_warn("%s: not moved from queue %s to queue %s: %s exists", queue_id, old_queue,
                 new_queue, new_path);
        errno = EEXIST;
    }
    return status;
}

int mail_queue_remove(const char *queue_name, const char *queue_id) {
    return REMOVE(mail_queue_path(nullptr, queue_name, queue_id));
}
