// screend_cache.cpp - cache accesses watched for latency, and the cache
// cleaning's validator.
#include "msg.h"
#include "screend.h"

#include <ctime>

namespace {

constexpr double GVS_DELAY_WARN_MS = 100;
constexpr int GVS_DELAY_WARN_INTERVAL_SEC = 60;
constexpr double GVS_DELAY_WEIGHT = 0.1;

const char *const gvs_kind_names[] = {"lookup", "update"};
double gvs_average_ms[2];
// Zero at start, so with the real clock the first average above the limit is reported at once.
time_t gvs_last_warning; // one time for every kind

void gvs_gettimeofday(struct timeval *tv) {
    gettimeofday(tv, nullptr);
}

double gvs_ms_between(const struct timeval &a, const struct timeval &b) {
    // The microsecond part may be negative and then corrects the seconds: from 1.9 s to 2.1 s
    // gives 1000 - 800 = 200 ms.
    return (b.tv_sec - a.tv_sec) * 1000.0 + (b.tv_usec - a.tv_usec) / 1000.0;
}

} // namespace

void (*gvs_cache_clock)(struct timeval *tv) = gvs_gettimeofday;

void gvs_cache_note_delay(const char *func, const char *table, int kind, double ms) {
    // kind indexes both the averages and the names, so it must be 0 or 1.
    double &avg = gvs_average_ms[kind];
    // The average starts at 0 and takes a tenth of each new delay: a single access of 1100 ms
    // lifts it to 110 and can warn, while steady accesses of 150 ms pass 100 at the eleventh.
    avg = GVS_DELAY_WEIGHT * ms + (1 - GVS_DELAY_WEIGHT) * avg;
    struct timeval now;
    gvs_cache_clock(&now);
    if (avg > GVS_DELAY_WARN_MS && now.tv_sec - gvs_last_warning > GVS_DELAY_WARN_INTERVAL_SEC) {
        msg_warn("%s: %s %s average delay is %.0f ms", func, table, gvs_kind_names[kind], avg);
        gvs_last_warning = now.tv_sec;
    }
}

const char *gvs_cache_lookup(DICT_CACHE *cache, const char *key) {
    struct timeval before, after;
    gvs_cache_clock(&before);
    const char *value = dict_cache_lookup(cache, key);
    gvs_cache_clock(&after);
    gvs_cache_note_delay("gvs_cache_lookup", dict_cache_name(cache), 0,
                         gvs_ms_between(before, after));
    return value;
}

void gvs_cache_update(DICT_CACHE *cache, const char *key, const char *value) {
    struct timeval before, after;
    gvs_cache_clock(&before);
    (void)dict_cache_update(cache, key, value);
    gvs_cache_clock(&after);
    gvs_cache_note_delay("gvs_cache_update", dict_cache_name(cache), 1,
                         gvs_ms_between(before, after));
}

// Feeds the same average as the cache lookups and the table lists, so a warning names the table
// accessed last, which need not be the slow one.
const char *gvs_dict_get(DICT *dict, const char *key) {
    struct timeval before, after;
    gvs_cache_clock(&before);
    const char *value = dict->lookup(dict, key);
    gvs_cache_clock(&after);
    gvs_cache_note_delay("gvs_dict_get", dict->name, 0, gvs_ms_between(before, after));
    return value;
}

const char *gvs_maps_find(MAPS *maps, const char *key, int flags) {
    struct timeval before, after;
    gvs_cache_clock(&before);
    const char *value = maps_find(maps, key, flags);
    gvs_cache_clock(&after);
    gvs_cache_note_delay("gvs_maps_find", maps->title, 0, gvs_ms_between(before, after));
    return value;
}

int gvs_cache_validator(const char *, const char *value, void *) {
    GVS_STATE probe{};
    struct timeval now;
    gvs_cache_clock(&now);
    // Setting the clock back by the retention time makes the parser mark the outdated tests as to
    // do: with now 5000 and retention 1000, an enabled test stamped 3999 discards the entry, one
    // stamped 4000 does not.
    gvs_parse_tests(&probe, value, now.tv_sec - var_gvs_cache_ret);
    return (probe.flags & GVS_FLAG_ANY_TODO) == 0;
}
