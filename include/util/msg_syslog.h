// msg_syslog.h - the system log channel.
//
// Each message becomes one syslog record at the level's priority (info,
// warning, err, crit for fatal and panic), "label: text" for every level
// but info, with at most 2000 bytes of text; the rest is dropped.
#pragma once

// Opens the system log under ident name with the option bits logopt plus
// immediate open and the given facility, and registers the channel with
// the message layer (on the first call only; later calls reopen the log).
// A process that must not trust its environment logs with TZ=UTC. The
// name is copied.
void msg_syslog_init(const char *name, int logopt, int facility);

// Selects the facility ("mail", "local3", ...) ORed into every later
// record; false for an unknown name, which changes nothing.
bool msg_syslog_facility(const char *name);
