// events_bench.cpp - event dispatch against a bare epoll loop, and timer
// request/cancel against a sorted linked list.
#include "events.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <ctime>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int PAIRS = 1000;
constexpr int64_t MESSAGES_PER_ITERATION = 10000;

// 1000 socket pairs, each with one byte bouncing between its two ends.
struct ping_pong {
    // Indexed by descriptor number, with -1 in the slots that belong to no pair.
    std::vector<int> peer; // peer[fd] = the other end
    std::vector<int> fds;
    int64_t handled = 0;

    ping_pong() {
        for (int i = 0; i < PAIRS; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
                abort();
            int top = sv[0] > sv[1] ? sv[0] : sv[1];
            // Grows the table to cover the higher descriptor. For a pair 7 and 8 on an empty
            // table, top is 8 and the size becomes 9.
            if (static_cast<int>(peer.size()) <= top)
                peer.resize(static_cast<size_t>(top) + 1, -1);
            peer[static_cast<size_t>(sv[0])] = sv[1];
            peer[static_cast<size_t>(sv[1])] = sv[0];
            fds.push_back(sv[0]);
            fds.push_back(sv[1]);
            // Puts the pair's single byte in flight: written on sv[0], it makes sv[1] readable.
            if (write(sv[0], "x", 1) != 1)
                abort();
        }
    }

    ~ping_pong() {
        for (int fd : fds)
            close(fd);
    }

    // Takes the byte from fd and writes it on the peer, which delivers it to fd again. The pair
    // therefore stays ready and holds one byte at most, so the sockets cannot fill up. Only a
    // completed read and write counts as handled.
    void bounce(int fd) {
        char ch;
        if (read(fd, &ch, 1) == 1 && write(peer[static_cast<size_t>(fd)], &ch, 1) == 1)
            handled++;
    }
};

// The callback's context carries the descriptor, so the ping_pong object reaches on_readable
// through this pointer. It must be set before the event loop runs.
ping_pong *current;

void on_readable(int, void *context) {
    current->bounce(static_cast<int>(reinterpret_cast<intptr_t>(context)));
}

void BM_event_loop_ping_pong(benchmark::State &state) {
    ping_pong pp;
    current = &pp;
    for (int fd : pp.fds)
        event_enable_read(fd, on_readable, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    for (auto _ : state) {
        // The goal is checked between event_loop() calls, so a batch may overshoot it. The surplus
        // is in handled, which is what gets reported as items.
        int64_t goal = pp.handled + MESSAGES_PER_ITERATION;
        while (pp.handled < goal)
            event_loop(1);
    }
    // Must come before pp goes out of scope, because its destructor closes these descriptors.
    for (int fd : pp.fds)
        event_disable_readwrite(fd);
    state.SetItemsProcessed(pp.handled);
}

BENCHMARK(BM_event_loop_ping_pong);

// The same work with epoll_wait() and a direct call: the floor.
void BM_bare_epoll_ping_pong(benchmark::State &state) {
    ping_pong pp;
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : pp.fds) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    // One call reports at most 100 descriptors, so 10000 messages take at least 100 epoll_wait()
    // calls.
    struct epoll_event reports[100];
    for (auto _ : state) {
        int64_t goal = pp.handled + MESSAGES_PER_ITERATION;
        while (pp.handled < goal) {
            int n = epoll_wait(epfd, reports, 100, 1000);
            for (int i = 0; i < n; i++)
                pp.bounce(reports[i].data.fd);
        }
    }
    close(epfd);
    state.SetItemsProcessed(pp.handled);
}

BENCHMARK(BM_bare_epoll_ping_pong);

void on_timer(int, void *) {}

// Only the addresses matter: each gives a timer its own identity under the shared callback. The
// size must stay at or above the largest Arg, 100000.
std::vector<char> contexts(200000);

// Every timer with the same delay: the worst case for a sorted list,
// where each request walks past all timers due at the same second.
void BM_timer_request_cancel(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++)
            event_request_timer(on_timer, &contexts[i], 60);
        for (size_t i = 0; i < count; i++)
            event_cancel_timer(on_timer, &contexts[i]);
    }
    // One item is a request together with its cancel.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

BENCHMARK(BM_timer_request_cancel)->Arg(1000)->Arg(10000)->Arg(100000);

// Timers in a list sorted by due time, found by walking the list: the
// straightforward structure, as a baseline.
struct list_timer {
    time_t when;
    EVENT_NOTIFY_FN callback;
    void *context;
    list_timer *next;
    list_timer *prev;
};

struct timer_list {
    // A sentinel linked to itself, so an empty list has head.next == &head and no link is null
    // while in the list. Copying a timer_list would leave the copy pointing at the original's
    // head.
    list_timer head = {0, nullptr, nullptr, &head, &head};

    list_timer *find(EVENT_NOTIFY_FN callback, void *context) {
        for (list_timer *t = head.next; t != &head; t = t->next) {
            if (t->callback == callback && t->context == context)
                return t;
        }
        return nullptr;
    }

    static void unlink(list_timer *t) {
        t->prev->next = t->next;
        t->next->prev = t->prev;
    }

    // Keeps one timer per callback and context pair: a repeated request moves the existing node to
    // its new due time instead of adding another.
    void request(EVENT_NOTIFY_FN callback, void *context, int delay) {
        list_timer *t = find(callback, context);
        if (t != nullptr)
            unlink(t);
        else
            t = new list_timer{0, callback, context, nullptr, nullptr};
        t->when = time(nullptr) + delay;
        list_timer *at = head.next;
        // Passing equal times keeps request order among ties. With timers due at 160, 160 and 170,
        // a new one for 160 lands just before 170.
        while (at != &head && at->when <= t->when)
            at = at->next;
        t->next = at;
        t->prev = at->prev;
        // The old predecessor is reached through at->prev, so this must precede the next
        // assignment. When at is the head, the node goes to the end.
        at->prev->next = t;
        at->prev = t;
    }

    // Does nothing when no such timer is pending.
    void cancel(EVENT_NOTIFY_FN callback, void *context) {
        if (list_timer *t = find(callback, context)) {
            unlink(t);
            delete t;
        }
    }
};

void BM_sorted_list_request_cancel(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    timer_list list;
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++)
            list.request(on_timer, &contexts[i], 60);
        // Cancelling in request order finds each timer at the front, and leaves the list empty
        // with its nodes freed for the next iteration.
        for (size_t i = 0; i < count; i++)
            list.cancel(on_timer, &contexts[i]);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

BENCHMARK(BM_sorted_list_request_cancel)->Arg(1000)->Arg(10000);
// With n timers, each request walks the list once to search and once to place, about n * n steps
// in total. That is 10^10 for 100000, so the count is fixed at one pass.
BENCHMARK(BM_sorted_list_request_cancel)->Arg(100000)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
