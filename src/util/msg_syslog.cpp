// msg_syslog.cpp - the system log channel.
#include "msg_syslog.h"

#include "msg.h"
#include "msg_syslog_private.h"
#include "mymalloc.h"
#include "safe.h"

#include <cstdlib>
#include <ctime>
#include <string_view>
#include <syslog.h>

namespace {

// Longest message text that goes into one record.
constexpr int msg_syslog_text_max = 2000;

// Both tables are indexed by level, so each needs one entry per level from MSG_INFO to MSG_PANIC,
// in that order. The "info" label is not printed: that level goes out bare.
const char *const msg_syslog_labels[] = {"info", "warning", "error", "fatal", "panic"};
// Fatal and panic share LOG_CRIT; only the label in the text tells them apart.
constexpr int msg_syslog_priorities[] = {LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT, LOG_CRIT};

struct facility_name {
    const char *name;
    int facility;
};

constexpr facility_name msg_syslog_facilities[] = {
    {.name = "auth", .facility = LOG_AUTH},     {.name = "cron", .facility = LOG_CRON},
    {.name = "daemon", .facility = LOG_DAEMON}, {.name = "kern", .facility = LOG_KERN},
    {.name = "lpr", .facility = LOG_LPR},       {.name = "mail", .facility = LOG_MAIL},
    {.name = "news", .facility = LOG_NEWS},     {.name = "syslog", .facility = LOG_SYSLOG},
    {.name = "user", .facility = LOG_USER},     {.name = "uucp", .facility = LOG_UUCP},
    {.name = "local0", .facility = LOG_LOCAL0}, {.name = "local1", .facility = LOG_LOCAL1},
    {.name = "local2", .facility = LOG_LOCAL2}, {.name = "local3", .facility = LOG_LOCAL3},
    {.name = "local4", .facility = LOG_LOCAL4}, {.name = "local5", .facility = LOG_LOCAL5},
    {.name = "local6", .facility = LOG_LOCAL6}, {.name = "local7", .facility = LOG_LOCAL7},
};

// Zero until a name is selected; syslog() then uses the facility given to openlog().
int syslog_facility;
MSG_SYSLOG_SINK_FN msg_syslog_record = syslog;
bool msg_syslog_registered;

// openlog() keeps the ident pointer; the copy outlives the caller's text.
char *msg_syslog_ident;

void msg_syslog_print(int level, const char *text) {
    // The level indexes both tables. The panic raised here comes back through this function as
    // MSG_PANIC, which passes the check, so it goes no deeper.
    if (level < MSG_INFO || level > MSG_PANIC)
        msg_panic("msg_syslog_print: invalid severity level: %d", level);
    // For example, LOG_WARNING | LOG_MAIL is 4 | 16 = 20.
    int priority = msg_syslog_priorities[level] | syslog_facility;
    // The precision limits the text alone: a long warning gives 9 bytes of label plus 2000 of
    // text.
    if (level == MSG_INFO)
        msg_syslog_record(priority, "%.*s", msg_syslog_text_max, text);
    else
        msg_syslog_record(priority, "%s: %.*s", msg_syslog_labels[level], msg_syslog_text_max,
                          text);
}

} // namespace

void msg_syslog_init(const char *name, int logopt, int facility) {
    // A set-id process logs in UTC, whatever time zone the user gave it.
    if (unsafe())
        setenv("TZ", "UTC", 1);
    tzset();

    char *old_ident = msg_syslog_ident;
    msg_syslog_ident = mystrdup(name);
    openlog(msg_syslog_ident, LOG_NDELAY | logopt, facility);
    // Freed only after openlog() has switched to the new copy; until then the C library still
    // points at this one.
    if (old_ident)
        myfree(old_ident);

    // A repeated call reopens the log but must not add the channel again, or each message would be
    // logged twice.
    if (!msg_syslog_registered) {
        msg_output(msg_syslog_print);
        msg_syslog_registered = true;
    }
}

bool msg_syslog_facility(const char *name) {
    for (const facility_name &fp : msg_syslog_facilities) {
        if (std::string_view(fp.name) == name) {
            syslog_facility = fp.facility;
            return true;
        }
    }
    // The facility selected earlier stays in force.
    return false;
}

MSG_SYSLOG_SINK_FN msg_syslog_sink(MSG_SYSLOG_SINK_FN fn) {
    MSG_SYSLOG_SINK_FN previous = msg_syslog_record;
    msg_syslog_record = fn;
    return previous;
}
