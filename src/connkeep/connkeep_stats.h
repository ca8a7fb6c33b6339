// connkeep_stats.h - the connection cache service's statistics between
// two status logs: lookup hits and misses, and the largest cache sizes.
#pragma once

#include "connkeep.h"

#include <ctime>

// Starts a new interval at start.
void connkeep_stats_init(time_t start);
void connkeep_stats_dest_lookup(bool hit);
void connkeep_stats_endp_lookup(bool hit);
// Raises the largest sizes to those of the cache now.
void connkeep_stats_note_size(CONNKEEP *cache);
// Logs the interval when any statistic is non-zero and starts the next
// one at now.
void connkeep_stats_log(time_t now);
