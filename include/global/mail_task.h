// mail_task.h - the logging name of a program.
#pragma once

// "tag/program": the tag is MAIL_LOGTAG (when the environment may be
// trusted), else syslog_name as read, else the expansion of its default;
// the program is the last component of argv0, or all of argv0 when it
// ends with "/". The text is in a buffer of mail_task()'s own, valid until
// its next call.
const char *mail_task(const char *argv0);
