// verify_sender_addr.h - the sender address of address verification
// probes, optionally stamped with the current time period, and the test
// that recognises such an address.
//
// The two parameters belong to this module; the programs that post or
// recognise probes read them in their own parameter tables.
#pragma once

#define VAR_VERIFY_SENDER "address_verify_sender"
#define DEF_VERIFY_SENDER "$double_bounce_sender"
extern char *var_verify_sender;

#define VAR_VERIFY_SENDER_TTL "address_verify_sender_ttl"
#define DEF_VERIFY_SENDER_TTL "0s"
extern int var_verify_sender_ttl;

// The sender for the next probe, rewritten in the "local" context: the
// local part followed by the base-31 period number when the time to live
// is positive. "" for the null sender ("" or "<>"). Text valid until the
// next call. A value that starts or ends with "@" is fatal.
const char *make_verify_sender_addr(void);

// The time-independent probe sender when addr is a current probe sender
// address (its period, if any, within one of the current one), else null.
const char *valid_verify_sender_addr(const char *addr);
