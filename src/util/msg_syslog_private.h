// msg_syslog_private.h - test seam of the syslog channel; not for programs.
#pragma once

// Receives what would go to syslog(): the priority (level priority ORed
// with the selected facility), a format and its arguments.
typedef void (*MSG_SYSLOG_SINK_FN)(int priority, const char *fmt, ...);

// Replaces the record sink (syslog() by default); returns the previous one.
MSG_SYSLOG_SINK_FN msg_syslog_sink(MSG_SYSLOG_SINK_FN fn);
