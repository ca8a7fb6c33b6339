// events.cpp - the event loop and its timers.
//
// Descriptor interest lives in an epoll set that is written to only when a
// descriptor's registration changes. Timers are kept in an ordered map
// keyed by (due time, request sequence), so that timers due at the same
// second run in request order and a reset timer goes behind its peers,
// plus a hash from (callback, context) to the timer's key: request,
// reset and cancel cost O(log n) however many timers are pending.
#include "events.h"

#include "events_private.h"
#include "msg.h"
#include "open_limit.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <sys/epoll.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// One bit per descriptor: d is bit d % 8 of byte d / 8.
struct EVENT_MASK {
    std::vector<unsigned char> data;

    void resize(int slots) { data.resize(static_cast<size_t>((slots + 7) / 8), 0); }

    bool is_set(int fd) const { return data[static_cast<size_t>(fd / 8)] & (1 << (fd % 8)); }

    void set(int fd) {
        data[static_cast<size_t>(fd / 8)] |= static_cast<unsigned char>(1 << (fd % 8));
    }

    void clear(int fd) {
        data[static_cast<size_t>(fd / 8)] &= static_cast<unsigned char>(~(1 << (fd % 8)));
    }
};

struct EVENT_FDTABLE {
    EVENT_NOTIFY_FN callback = nullptr;
    void *context = nullptr;
    uint32_t generation = 0; // counts registrations; kept across removal
};

// A timer is identified by its callback and context.
struct timer_id {
    EVENT_NOTIFY_FN callback;
    void *context;

    bool operator==(const timer_id &) const = default;
};

struct timer_id_hash {
    size_t operator()(const timer_id &id) const noexcept {
        auto fn = reinterpret_cast<uintptr_t>(id.callback);
        auto ctx = reinterpret_cast<uintptr_t>(id.context);
        return std::hash<uintptr_t>()(ctx ^ (fn * 0x9e3779b97f4a7c15ULL));
    }
};

// Order of the timer list: due time, then the sequence number of the
// latest request.
struct timer_key {
    time_t when;
    uint64_t sequence;

    auto operator<=>(const timer_key &) const = default;
};

struct EVENT_TIMER {
    timer_id id;
    long loop_instance; // event_loop_instance at the latest request
};

constexpr int EVENT_ALLOC_INCR = 10;
constexpr int EVENT_MAX_REPORTS = 100;

time_t event_present; // cached time; 0 until initialised
EVENT_CLOCK_FN event_clock_fn;

time_t event_now() {
    return event_clock_fn ? event_clock_fn() : time(nullptr);
}

long event_loop_instance;
std::map<timer_key, EVENT_TIMER> event_timers;
std::unordered_map<timer_id, timer_key, timer_id_hash> event_timer_index;
uint64_t event_timer_sequence;
std::vector<EVENT_FDTABLE> event_fdtable;
int event_fdslots;
int event_fdlimit;
EVENT_MASK event_rmask;
EVENT_MASK event_wmask;
EVENT_MASK event_xmask;
int event_max_fd = -1;
int event_registered; // descriptors in event_xmask
int event_pollfd = -1;
// Registered descriptors that epoll refuses (regular files, /dev/null).
// They are always ready, as poll() reports them.
std::vector<int> event_always_ready;

bool event_is_always_ready(int fd) {
    return std::find(event_always_ready.begin(), event_always_ready.end(), fd) !=
           event_always_ready.end();
}

void event_open_pollset() {
    if ((event_pollfd = epoll_create1(EPOLL_CLOEXEC)) < 0)
        msg_fatal("epoll_create1: %m");
}

// The kernel keeps the registration of a descriptor that was closed while
// another process or descriptor still holds the open file, and keeps
// reporting it under the old number, also after the number is reused.
// Each report therefore carries the registration's generation beside the
// descriptor, so that a report of an earlier registration is recognised.
uint64_t event_report_tag(int fd) {
    uint32_t generation = event_fdtable[static_cast<size_t>(fd)].generation;
    return static_cast<uint64_t>(generation) << 32 | static_cast<uint32_t>(fd);
}

int event_report_fd(const struct epoll_event &report) {
    return static_cast<int>(static_cast<uint32_t>(report.data.u64));
}

// Whether a report comes from the current registration of its descriptor.
bool event_report_is_current(const struct epoll_event &report) {
    int fd = event_report_fd(report);
    return event_xmask.is_set(fd) && report.data.u64 == event_report_tag(fd);
}

// Adds (or removes) the kernel interest of one descriptor. A descriptor
// that the caller already closed cannot be removed; that is not an error.
// When closed_ok is set, neither is a closed descriptor that cannot be
// added again to a rebuilt set: it still waits for its removal.
void event_pollset_add(const char *myname, int fd, unsigned interest, bool closed_ok = false) {
    struct epoll_event ev = {};
    ev.events = interest;
    ev.data.u64 = event_report_tag(fd);
    if (epoll_ctl(event_pollfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        if (closed_ok && errno == EBADF)
            return;
        if (errno == EPERM) {
            if (!event_is_always_ready(fd))
                event_always_ready.push_back(fd);
            return;
        }
        if (errno != EEXIST || epoll_ctl(event_pollfd, EPOLL_CTL_MOD, fd, &ev) < 0)
            msg_fatal("%s: %s: %m", myname, "epoll_ctl EPOLL_CTL_ADD");
    }
}

void event_pollset_remove(const char *myname, int fd) {
    struct epoll_event ev = {};
    if (epoll_ctl(event_pollfd, EPOLL_CTL_DEL, fd, &ev) < 0 && errno != EBADF && errno != ENOENT)
        msg_fatal("%s: %s: %m", myname, "epoll_ctl EPOLL_CTL_DEL");
}

void event_init() {
    if (event_present != 0)
        msg_panic("event_init: repeated call");
    if ((event_fdlimit = open_limit(INT_MAX)) < 0)
        msg_fatal("unable to determine open file limit");
    if (event_fdlimit < 256)
        msg_warn("could allocate space for only %d open files", event_fdlimit);
    event_fdslots = EVENT_ALLOC_INCR;
    event_fdtable.assign(static_cast<size_t>(event_fdslots), EVENT_FDTABLE{});
    event_rmask.resize(event_fdslots);
    event_wmask.resize(event_fdslots);
    event_xmask.resize(event_fdslots);
    event_open_pollset();
    event_timers.clear();
    event_timer_index.clear();
    if ((event_present = event_now()) == static_cast<time_t>(-1) || event_present == 0)
        msg_panic("event_init: unable to initialize");
}

void event_init_once() {
    if (event_present == 0)
        event_init();
}

void event_extend(int fd) {
    const char *myname = "event_extend";
    int new_slots = (event_fdslots > fd / 2) ? 2 * event_fdslots : fd + EVENT_ALLOC_INCR;

    if (msg_verbose > 2)
        msg_info("%s: fd %d", myname, fd);
    event_fdtable.resize(static_cast<size_t>(new_slots), EVENT_FDTABLE{});
    event_rmask.resize(new_slots);
    event_wmask.resize(new_slots);
    event_xmask.resize(new_slots);
    event_fdslots = new_slots;
}

void event_check_fd(const char *myname, int fd) {
    if (fd < 0 || fd >= event_fdlimit)
        msg_panic("%s: bad file descriptor: %d", myname, fd);
    if (msg_verbose > 2)
        msg_info("%s: fd %d", myname, fd);
}

void event_enable(const char *myname, int fd, EVENT_NOTIFY_FN callback, void *context,
                  EVENT_MASK &this_mask, const EVENT_MASK &other_mask, unsigned interest) {
    event_init_once();
    event_check_fd(myname, fd);
    if (fd >= event_fdslots)
        event_extend(fd);
    if (other_mask.is_set(fd))
        msg_panic("%s: fd %d: read/write I/O request", myname, fd);
    if (!this_mask.is_set(fd)) {
        this_mask.set(fd);
        event_xmask.set(fd);
        event_registered += 1;
        if (fd > event_max_fd)
            event_max_fd = fd;
        event_fdtable[static_cast<size_t>(fd)].generation += 1;
        event_pollset_add(myname, fd, interest);
    }
    EVENT_FDTABLE &entry = event_fdtable[static_cast<size_t>(fd)];
    entry.callback = callback;
    entry.context = context;
}

// Gives the process a fresh polling set with the current registrations:
// after fork(), and when the kernel reports a descriptor that was closed
// before it was removed (the old set would keep reporting it).
void event_rebuild_pollset(const char *myname) {
    if (close(event_pollfd) < 0)
        msg_warn("%s: close epoll descriptor: %m", myname);
    event_open_pollset();
    for (int fd = 0; fd <= event_max_fd; fd++) {
        if (event_wmask.is_set(fd))
            event_pollset_add(myname, fd, EPOLLOUT, true);
        else if (event_rmask.is_set(fd))
            event_pollset_add(myname, fd, EPOLLIN, true);
    }
}

unsigned long event_addr(EVENT_NOTIFY_FN callback) {
    return reinterpret_cast<unsigned long>(callback);
}

unsigned long event_addr(void *context) {
    return reinterpret_cast<unsigned long>(context);
}

// Seconds to wait in one pass, given the caller's delay.
int event_wait_time(int delay) {
    if (event_timers.empty())
        return delay;
    event_present = event_now();
    time_t left = event_timers.begin()->first.when - event_present;
    if (left < 0)
        return 0;
    int left_sec = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    return (delay < 0 || left_sec < delay) ? left_sec : delay;
}

void event_run_timers() {
    const char *myname = "event_loop";

    while (!event_timers.empty()) {
        auto first = event_timers.begin();
        if (first->first.when > event_present || first->second.loop_instance == event_loop_instance)
            break;
        timer_id id = first->second.id;
        event_timer_index.erase(id);
        event_timers.erase(first);
        if (msg_verbose > 2)
            msg_info("%s: timer 0x%lx 0x%lx", myname, event_addr(id.callback),
                     event_addr(id.context));
        id.callback(EVENT_TIMEOUT, id.context);
    }
}

// Whether a report of one wait, before any callback ran, came from a
// registration that was no longer current: a stale kernel registration
// of a descriptor closed before its removal.
bool event_scan_stale(const struct epoll_event *reports, int count) {
    for (int i = 0; i < count; i++) {
        int fd = event_report_fd(reports[i]);
        if (fd >= 0 && fd <= event_max_fd && !event_report_is_current(reports[i]))
            return true;
    }
    return false;
}

// Reports for the descriptors that are always ready, in the direction
// each one waits for.
std::vector<struct epoll_event> event_always_ready_reports() {
    std::vector<struct epoll_event> reports;
    for (int fd : event_always_ready) {
        struct epoll_event report = {};
        report.events = event_wmask.is_set(fd) ? EPOLLOUT : EPOLLIN;
        report.data.u64 = event_report_tag(fd);
        reports.push_back(report);
    }
    return reports;
}

// Runs the callbacks of one wait's reports, in the kernel's order.
void event_dispatch(const struct epoll_event *reports, int count) {
    const char *myname = "event_loop";

    for (int i = 0; i < count; i++) {
        int fd = event_report_fd(reports[i]);
        if (fd < 0 || fd > event_max_fd)
            msg_panic("%s: bad file descriptor: %d", myname, fd);
        // Removed by an earlier callback of this pass, or a stale report.
        if (!event_report_is_current(reports[i]))
            continue;
        const EVENT_FDTABLE &entry = event_fdtable[static_cast<size_t>(fd)];
        EVENT_NOTIFY_FN callback = entry.callback;
        void *context = entry.context;
        uint32_t what = reports[i].events;
        int event;
        const char *label;
        if (what & EPOLLIN) {
            event = EVENT_READ;
            label = "read";
        } else if (what & EPOLLOUT) {
            event = EVENT_WRITE;
            label = "write";
        } else {
            event = EVENT_EXCEPTION;
            label = "other";
        }
        if (msg_verbose > 2)
            msg_info("%s: %s fd=%d act=0x%lx 0x%lx", myname, label, fd, event_addr(callback),
                     event_addr(context));
        callback(event, context);
    }
}

} // namespace

void event_enable_read(int fd, EVENT_NOTIFY_FN callback, void *context) {
    event_enable("event_enable_read", fd, callback, context, event_rmask, event_wmask, EPOLLIN);
}

void event_enable_write(int fd, EVENT_NOTIFY_FN callback, void *context) {
    event_enable("event_enable_write", fd, callback, context, event_wmask, event_rmask, EPOLLOUT);
}

void event_disable_readwrite(int fd) {
    const char *myname = "event_disable_readwrite";

    event_init_once();
    event_check_fd(myname, fd);
    if (fd >= event_fdslots)
        return;
    if (event_xmask.is_set(fd)) {
        if (event_is_always_ready(fd))
            std::erase(event_always_ready, fd);
        else
            event_pollset_remove(myname, fd);
        event_registered -= 1;
    }
    event_rmask.clear(fd);
    event_wmask.clear(fd);
    event_xmask.clear(fd);
    EVENT_FDTABLE &entry = event_fdtable[static_cast<size_t>(fd)];
    entry.callback = nullptr;
    entry.context = nullptr;
}

time_t event_request_timer(EVENT_NOTIFY_FN callback, void *context, int delay) {
    const char *myname = "event_request_timer";

    event_init_once();
    if (delay < 0)
        msg_panic("%s: invalid delay: %d", myname, delay);
    event_present = event_now();

    timer_id id{.callback = callback, .context = context};
    timer_key key{.when = event_present + delay, .sequence = ++event_timer_sequence};
    auto found = event_timer_index.find(id);
    if (found != event_timer_index.end()) {
        auto node = event_timers.extract(found->second);
        node.key() = key;
        node.mapped().loop_instance = event_loop_instance;
        event_timers.insert(std::move(node));
        found->second = key;
        if (msg_verbose > 2)
            msg_info("%s: reset 0x%lx 0x%lx %d", myname, event_addr(callback), event_addr(context),
                     delay);
    } else {
        event_timers.emplace(key, EVENT_TIMER{.id = id, .loop_instance = event_loop_instance});
        event_timer_index.emplace(id, key);
        if (msg_verbose > 2)
            msg_info("%s: set 0x%lx 0x%lx %d", myname, event_addr(callback), event_addr(context),
                     delay);
    }
    return key.when;
}

int event_cancel_timer(EVENT_NOTIFY_FN callback, void *context) {
    const char *myname = "event_cancel_timer";
    int time_left = -1;

    event_init_once();
    auto found = event_timer_index.find(timer_id{.callback = callback, .context = context});
    if (found != event_timer_index.end()) {
        time_t left = found->second.when - event_present;
        time_left = left < 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        event_timers.erase(found->second);
        event_timer_index.erase(found);
    }
    if (msg_verbose > 2)
        msg_info("%s: 0x%lx 0x%lx %d", myname, event_addr(callback), event_addr(context),
                 time_left);
    return time_left;
}

void event_loop(int delay) {
    const char *myname = "event_loop";
    static int nested;
    struct epoll_event reports[EVENT_MAX_REPORTS];

    event_init_once();
    // Before the wait: a callback that calls the loop would otherwise
    // block, perhaps for ever, before it learns of its mistake.
    if (nested > 0)
        msg_panic("event_loop: recursive call");
    if (msg_verbose > 2) {
        for (const auto &[key, timer] : event_timers)
            msg_info("%s: time left %3d for 0x%lx 0x%lx", myname,
                     static_cast<int>(key.when - event_present), event_addr(timer.id.callback),
                     event_addr(timer.id.context));
    }
    int wait_sec = event_wait_time(delay);
    if (msg_verbose > 2)
        msg_info("event_loop: select_delay %d", wait_sec);

    int wait_msec =
        wait_sec < 0 ? -1 : (wait_sec > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : wait_sec * 1000);
    if (!event_always_ready.empty())
        wait_msec = 0;
    int count = epoll_wait(event_pollfd, reports, EVENT_MAX_REPORTS, wait_msec);
    if (count < 0) {
        if (errno == EINTR)
            return;
        msg_fatal("event_loop: epoll_wait: %m");
    }
    bool stale = event_scan_stale(reports, count);

    // A stream exception that a callback lets escape must not leave the
    // loop marked as running for the caller that catches it.
    struct nesting_guard {
        int &depth;

        explicit nesting_guard(int &d) : depth(d) { ++depth; }

        ~nesting_guard() { --depth; }
    } guard(nested);

    event_present = event_now();
    event_loop_instance += 1;
    event_run_timers();
    event_dispatch(reports, count);
    if (!event_always_ready.empty()) {
        auto always = event_always_ready_reports();
        event_dispatch(always.data(), static_cast<int>(always.size()));
    }
    if (stale)
        event_rebuild_pollset(myname);
}

void event_drain(int time_limit) {
    if (event_present == 0 || time_limit <= 0)
        return;
    event_present = event_now();
    time_t max_time = event_present + time_limit;
    while (event_present < max_time && (!event_timers.empty() || event_registered > 0)) {
        event_loop(1);
        event_present = event_now(); // also after a pass cut short by a signal
    }
}

time_t event_time(void) {
    event_init_once();
    return event_present;
}

void event_fork(void) {
    if (event_present == 0)
        return;
    event_rebuild_pollset("event_fork");
}

EVENT_CLOCK_FN event_clock(EVENT_CLOCK_FN clock) {
    EVENT_CLOCK_FN previous = event_clock_fn;
    event_clock_fn = clock;
    return previous;
}
