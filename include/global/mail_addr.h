// mail_addr.h - the mail system's own role addresses.
#pragma once

#define MAIL_ADDR_POSTMASTER "postmaster"
#define MAIL_ADDR_MAIL_DAEMON "MAILER-DAEMON"

// Each is built on the first call from double_bounce_sender, "postmaster"
// or "MAILER-DAEMON", "@" and myhostname, and returned unchanged for the
// life of the process; the text belongs to the function.
const char *mail_addr_double_bounce(void);
const char *mail_addr_postmaster(void);
const char *mail_addr_mail_daemon(void);
