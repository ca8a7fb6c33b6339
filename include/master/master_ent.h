// master_ent.h - the service table master.cf: reading its lines into
// MASTER_SERV entries.
//
// The reader is either closed or open: set_master_ent() opens the table
// set by fset_master_ent(), get_master_ent() returns its entries one by
// one, end_master_ent() closes it. Every syntax or value error in the
// table is fatal ("path: line N: ..."); calls out of order are panics.
#pragma once

#include "master_serv.h"

// Sets the table's path (copied, replacing an earlier one).
void fset_master_ent(const char *path);

// Opens the table and builds the list of disabled services from
// master_service_disable (every inet service too when inet_protocols
// enables no protocol). A failed open is fatal.
void set_master_ent(void);

// The next enabled service as a new entry that the caller frees with
// free_master_ent(), or null at the end of the table.
MASTER_SERV *get_master_ent(void);

// Closes the table and frees the disable list.
void end_master_ent(void);

// Logs the entry, one info line per member.
void print_master_ent(MASTER_SERV *serv);

// Frees the entry and what it owns.
void free_master_ent(MASTER_SERV *serv);
