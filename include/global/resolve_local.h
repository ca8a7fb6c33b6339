// resolve_local.h - whether a domain is one of this machine's final
// destinations (mydestination, or an address literal of one of its own or
// proxy interfaces).
#pragma once

// (Re)builds the mydestination match list, freeing an earlier one. The
// service skeletons call it at start-up; resolve_local() calls it on
// first use otherwise. Table errors in the list are reported by
// resolve_local() rather than ending the process.
void resolve_local_init(void);

// 1 when domain (the text after "@") is local, 0 when not, a negative
// DICT_ERR_* when searching mydestination failed. One trailing "." is
// ignored; an empty domain, or one that still ends in "." after that, is
// not local.
int resolve_local(const char *domain);
