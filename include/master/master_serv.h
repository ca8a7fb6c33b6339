// master_serv.h - one service of the master: the in-memory form of a
// master.cf line, and the list of live services.
//
// Entries come from get_master_ent() and are freed with free_master_ent()
// (master_ent.h). While live, a service sits on the list headed by
// master_head; the master owns every entry on it.
#pragma once

#include <time.h>

struct ARGV;
struct BINHASH;
struct INET_ADDR_LIST;

// Transport type codes, with the word that master.cf uses.
#define MASTER_ENDPOINT_UNIX 1 // "unix"
#define MASTER_ENDPOINT_INET 2 // "inet"
#define MASTER_ENDPOINT_FIFO 3 // "fifo"
#define MASTER_ENDPOINT_PASS 4 // "pass"

// Flags (MASTER_SERV.flags).
#define MASTER_SERV_THROTTLED 0x01   // throttled after start-up failures
#define MASTER_SERV_MARKED 0x02      // reload: not yet confirmed by the re-read table
#define MASTER_SERV_COND_WAKEUP 0x04 // wake-ups wait for the first process
#define MASTER_SERV_INET_HOST 0x08   // inet with a host: owns its address list
#define MASTER_SERV_LOCAL_ONLY 0x10  // reachable only from this host
#define MASTER_SERV_LISTENING 0x20   // listening descriptors are watched

struct MASTER_SERV {
    int flags;
    char *ext_name;        // the service field as written
    char *name;            // canonical endpoint name
    int type;              // MASTER_ENDPOINT_*
    time_t busy_warn_time; // last process-limit warning
    int wakeup_time;       // seconds; 0: no wake-ups
    int *listen_fd;        // listen_fd_count slots, -1 while closed
    int listen_fd_count;

    union {
        struct {
            char *port;           // port part of the service field
            INET_ADDR_LIST *addr; // listen addresses
        } inet_ep;
    } endpoint; // inet only

    int max_proc;              // process limit; 0: none
    char *path;                // daemon_directory "/" command
    ARGV *args;                // every process's argument vector
    char *stress_param_val;    // value byte of "stress=" in args, or null
    time_t stress_expire_time; // end of the current stress period
    int avail_proc;            // processes that reported themselves available
    int total_proc;            // running processes
    int throttle_delay;        // seconds a throttled service waits
    int status_fd[2];          // status channel: master's end, children's end
    BINHASH *children;         // always null: children live in one table
    MASTER_SERV *next;         // next live service
};

#define MASTER_INET_ADDRLIST(s) ((s)->endpoint.inet_ep.addr)
#define MASTER_INET_PORT(s) ((s)->endpoint.inet_ep.port)

// The list of live services.
extern MASTER_SERV *master_head;
