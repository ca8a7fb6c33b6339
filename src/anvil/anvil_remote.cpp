// anvil_remote.cpp - the identity table of the counting service.
#include "anvil_remote.h"

#include "events.h"
#include "htable.h"
#include "msg.h"
#include "mymalloc.h"

#include <array>
#include <climits>
#include <cstring>

namespace {

// Counts connections and events per identity in one hash table and keeps the peak of each counter
// until it is logged. A connection enters through anvil_remote_connect, which creates an identity
// or revives an idle one, and leaves through anvil_remote_release, which starts a removal timer
// once no connection is left. Rates have no timer: they are cleared when an identity is next used
// after its time unit. The state is global and unlocked, so it relies on a single event-loop
// thread, and anvil_remote_init must run first.
constexpr int table_buckets = 1000;

HTABLE *anvil_remotes;
int time_unit;

std::array<ANVIL_MAX, 5> max_values;
ANVIL_MAX max_cache_size;

ANVIL_MAX &max_of(anvil_counter counter) {
    return max_values[static_cast<size_t>(counter)];
}

// Only a strictly larger value replaces the peak, so a tie keeps the earlier identity and time.
// The name is copied because the identity may expire before the peak is logged.
void max_update(ANVIL_MAX &max, int value, const char *ident) {
    if (value > max.value) {
        max.value = value;
        if (max.ident != nullptr)
            myfree(max.ident);
        max.ident = mystrdup(ident ? ident : "");
        max.when = event_time();
    }
}

int capped_increment(int &counter) {
    if (counter < INT_MAX)
        counter += 1;
    return counter;
}

void reset_rates(ANVIL_REMOTE *remote, time_t start) {
    remote->rate = remote->mail = remote->rcpt = remote->ntls = 0;
    remote->start = start;
}

// With a unit of 60 and start at 1000, an event at 1060 still adds to the old rates, while one at
// 1061 clears them and starts a new unit at 1061.
void apply_time_unit(ANVIL_REMOTE *remote) {
    time_t now = event_time();
    if (remote->start < now - time_unit)
        reset_rates(remote, now);
}

void free_remote(void *ptr) {
    auto *remote = static_cast<ANVIL_REMOTE *>(ptr);
    myfree(remote->ident);
    myfree(remote);
}

// Runs only for idle identities: a reconnect cancels the timer, so a count above 0 here means the
// bookkeeping is broken.
void expire_remote(int, void *context) {
    auto *remote = static_cast<ANVIL_REMOTE *>(context);
    if (remote->count > 0)
        msg_panic("expire_remote: identity %s still has %d connections", remote->ident,
                  remote->count);
    if (msg_verbose)
        msg_info("expire_remote: %s", remote->ident);
    htable_delete(anvil_remotes, remote->ident, free_remote);
}

// An identity outlives its last connection by one time unit, so a client that soon reconnects
// finds its rates still counted.
void lower_count(ANVIL_REMOTE *remote) {
    if (remote->count <= 0)
        msg_panic("lower_count: identity %s has no connection to end", remote->ident);
    if (--remote->count == 0)
        event_request_timer(expire_remote, remote, time_unit);
}

// Count and rate start at 1 because the new identity comes with a connection; the caller must not
// raise them again.
ANVIL_REMOTE *create_remote(const char *ident) {
    auto *remote = static_cast<ANVIL_REMOTE *>(mymalloc(sizeof(ANVIL_REMOTE)));
    *remote = {.ident = mystrdup(ident),
               .count = 1,
               .rate = 1,
               .mail = 0,
               .rcpt = 0,
               .ntls = 0,
               .start = event_time()};
    htable_enter(anvil_remotes, remote->ident, remote);
    if (anvil_remote_size() > max_cache_size.value) {
        max_cache_size.value = anvil_remote_size();
        max_cache_size.when = event_time();
    }
    return remote;
}

// The result points into ctime's static buffer and lasts until the next call. Callers print 15
// characters, which drops the year and the newline.
const char *short_time(time_t when) {
    // The middle of a ctime string: month, day and time of day.
    return ctime(&when) + 4;
}

void log_rate(anvil_counter counter, const char *what) {
    ANVIL_MAX &max = max_of(counter);
    if (max.value > 0)
        msg_info("statistics: max %s rate %d/%ds for (%s) at %.15s", what, max.value, time_unit,
                 max.ident, short_time(max.when));
}

} // namespace

void anvil_remote_init(int time_unit_sec) {
    time_unit = time_unit_sec;
    anvil_remotes = htable_create(table_buckets);
}

ANVIL_REMOTE *anvil_remote_find(const char *ident) {
    return static_cast<ANVIL_REMOTE *>(htable_find(anvil_remotes, ident));
}

ANVIL_REMOTE *anvil_remote_connect(ANVIL_LOCAL *local, const char *ident) {
    // A connection stands for one remote connection at a time: whatever
    // it counted ends first, also when it is the same identity, or that
    // count would never fall.
    anvil_remote_release(local);
    ANVIL_REMOTE *remote = anvil_remote_find(ident);
    if (remote == nullptr) {
        remote = create_remote(ident);
    } else {
        // The reset precedes the increment, or a connection that opens a new time unit would be
        // wiped from its rate.
        apply_time_unit(remote);
        capped_increment(remote->rate);
        // A known identity with count 0 has a removal timer pending; left running, it would fire
        // on a connected identity and panic.
        if (remote->count++ == 0)
            event_cancel_timer(expire_remote, remote);
    }
    local->anvil_remote = remote;
    max_update(max_of(anvil_counter::conn_rate), remote->rate, remote->ident);
    max_update(max_of(anvil_counter::conn_count), remote->count, remote->ident);
    return remote;
}

int anvil_remote_event(ANVIL_LOCAL *local, const char *ident, anvil_counter counter) {
    ANVIL_REMOTE *remote = anvil_remote_find(ident);
    // Connecting gives a new identity a connection whose end will later remove it. An identity
    // already in the table is not attached to local here.
    if (remote == nullptr)
        remote = anvil_remote_connect(local, ident);
    apply_time_unit(remote);
    int value = 0;
    switch (counter) {
    case anvil_counter::mail_rate:
        value = capped_increment(remote->mail);
        break;
    case anvil_counter::rcpt_rate:
        value = capped_increment(remote->rcpt);
        break;
    case anvil_counter::ntls_rate:
        value = capped_increment(remote->ntls);
        break;
    default:
        msg_panic("anvil_remote_event: counter %d is no event rate", static_cast<int>(counter));
    }
    max_update(max_of(counter), value, remote->ident);
    return value;
}

void anvil_remote_disconnect(ANVIL_LOCAL *local, const char *ident) {
    if (local->anvil_remote != nullptr && local->anvil_remote == anvil_remote_find(ident))
        anvil_remote_release(local);
}

void anvil_remote_release(ANVIL_LOCAL *local) {
    // Clearing the pointer makes a second release harmless: a disconnect followed by the client
    // going away lowers the count once.
    if (local->anvil_remote != nullptr) {
        lower_count(local->anvil_remote);
        local->anvil_remote = nullptr;
    }
}

ANVIL_REMOTE *anvil_remote_peek(const char *ident) {
    ANVIL_REMOTE *remote = anvil_remote_find(ident);
    // A read must not open a new time unit, so start becomes 0 instead of now. The next counted
    // event finds 0 long past and sets the real start.
    if (remote != nullptr && remote->start != 0 && remote->start < event_time() - time_unit)
        reset_rates(remote, 0);
    return remote;
}

int anvil_remote_size(void) {
    return anvil_remotes->used;
}

void anvil_remote_log_max(void) {
    log_rate(anvil_counter::conn_rate, "connection");
    ANVIL_MAX &count = max_of(anvil_counter::conn_count);
    if (count.value > 0)
        msg_info("statistics: max connection count %d for (%s) at %.15s", count.value, count.ident,
                 short_time(count.when));
    log_rate(anvil_counter::mail_rate, "message");
    log_rate(anvil_counter::rcpt_rate, "recipient");
    log_rate(anvil_counter::ntls_rate, "newtls");
    if (max_cache_size.value > 0)
        msg_info("statistics: max cache size %d at %.15s", max_cache_size.value,
                 short_time(max_cache_size.when));
    // The ident strings stay allocated; max_update frees each one when it stores the next peak.
    for (ANVIL_MAX &max : max_values)
        max.value = 0;
    max_cache_size.value = 0;
}

const ANVIL_MAX *anvil_remote_max(anvil_counter counter) {
    return &max_of(counter);
}
