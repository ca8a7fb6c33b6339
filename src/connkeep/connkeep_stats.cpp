// connkeep_stats - the connection cache service's statistics.
#include "connkeep_stats.h"

#include "msg.h"

#include <algorithm>

namespace {

// Gathers lookup counts and peak cache sizes in one static record until connkeep_stats_log reports
// and clears them. connkeep_stats_init must run first, or the first interval would be logged as
// starting at time zero.
struct lookup_count {
    int hits;
    int misses;
};

struct interval_stats {
    time_t start;
    lookup_count dest;
    lookup_count endp;
    CONNKEEP_SIZE max;
};

interval_stats stats;

void count(lookup_count &counter, bool hit) {
    if (hit)
        counter.hits++;
    else
        counter.misses++;
}

bool any_lookup(const lookup_count &counter) {
    return counter.hits != 0 || counter.misses != 0;
}

// Logs one kind of lookup and starts it again.
void log_lookups(const char *kind, lookup_count &counter) {
    // Leaving on two zero counters also keeps the percentage below from dividing by zero.
    if (!any_lookup(counter))
        return;
    // Integer division rounds down: 2 hits and 1 miss give 200 / 3, logged as 66%.
    msg_info("statistics: %s lookup hits=%d miss=%d success=%d%%", kind, counter.hits,
             counter.misses, counter.hits * 100 / (counter.hits + counter.misses));
    counter = lookup_count{};
}

} // namespace

void connkeep_stats_init(time_t start) {
    stats = interval_stats{};
    stats.start = start;
}

void connkeep_stats_dest_lookup(bool hit) {
    count(stats.dest, hit);
}

void connkeep_stats_endp_lookup(bool hit) {
    count(stats.endp, hit);
}

void connkeep_stats_note_size(CONNKEEP *cache) {
    CONNKEEP_SIZE now;
    connkeep_size(cache, &now);
    // Each maximum rises on its own, so the three may stem from different moments; a peak between
    // two calls goes unseen.
    stats.max.dest_count = std::max(stats.max.dest_count, now.dest_count);
    stats.max.endp_count = std::max(stats.max.endp_count, now.endp_count);
    stats.max.sess_count = std::max(stats.max.sess_count, now.sess_count);
}

void connkeep_stats_log(time_t now) {
    bool any_max =
        stats.max.dest_count != 0 || stats.max.endp_count != 0 || stats.max.sess_count != 0;
    if (any_lookup(stats.dest) || any_lookup(stats.endp) || any_max) {
        // ctime() text: weekday, then month, day and time of day.
        msg_info("statistics: start interval %.15s", ctime(&stats.start) + 4);
        log_lookups("domain", stats.dest);
        log_lookups("address", stats.endp);
        if (any_max) {
            msg_info("statistics: max simultaneous domains=%d addresses=%d connection=%d",
                     stats.max.dest_count, stats.max.endp_count, stats.max.sess_count);
            stats.max = CONNKEEP_SIZE{};
        }
    }
    // Moves on even when nothing was logged, so an idle interval does not stretch the next one.
    stats.start = now;
}
