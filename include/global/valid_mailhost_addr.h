// valid_mailhost_addr.h - numeric addresses in mail addresses: "1.2.3.4"
// or "IPv6:..." inside an address literal.
#pragma once

// A text that starts with "IPv6:" (any case) must be a valid IPv6 address
// after that prefix, any other a valid IPv4 address; with gripe set a
// rejection is a warning. Returns the bare address inside addr (after the
// prefix), or null.
const char *valid_mailhost_addr(const char *addr, int gripe);

// 1 when addr is "[" address "]" with nothing after the "]" and the
// address passes valid_mailhost_addr(); else 0, with a warning when gripe
// is set.
int valid_mailhost_literal(const char *addr, int gripe);
