// match_parent_style.h - whether a feature's domain patterns also match
// subdomains implicitly.
#pragma once

// MATCH_FLAG_IMPLICIT_PARENT (1) when parent_domain_matches_subdomains
// lists the feature's parameter name (without regard to case), else 0;
// callers pass it as the parent-domain flag of match_list_init(). The
// list is built on first use and kept.
int match_parent_style(const char *name);
