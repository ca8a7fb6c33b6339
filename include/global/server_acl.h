// server_acl.h - evaluate a client address against an access list of
// actions and lookup tables.
//
// Actions (without regard to case): permit, reject, dunno and
// permit_mynetworks; a word with ":" names a table whose value for the
// address is itself evaluated as an access list, which may not name a
// table in turn. Evaluation problems are warnings with SERVER_ACL_ERROR.
#pragma once

#include "argv.h"

typedef ARGV SERVER_ACL; // free with argv_free()

#define SERVER_ACL_PERMIT 1
#define SERVER_ACL_DUNNO 0
#define SERVER_ACL_REJECT (-1)
#define SERVER_ACL_ERROR (-2)

// Builds the address list behind permit_mynetworks from mynetworks, with
// the parent-domain style of the feature origin; replaces an earlier one.
// Call it before changing root: the list may read files.
void server_acl_pre_jail_init(const char *mynetworks, const char *origin);

// Splits extern_acl into words and opens and registers the tables it
// names. origin names the list in messages: a parameter name, or a table
// when the text is that table's result (a table name in it is then
// ignored with the rest of the list, and "dunno" takes its place).
SERVER_ACL *server_acl_parse(const char *extern_acl, const char *origin);

// One of the SERVER_ACL_* results for the printable client address.
int server_acl_eval(const char *client_addr, SERVER_ACL *intern_acl, const char *origin);
