// connkeep.h - the connection cache interface: open sessions parked
// after a delivery and taken back by the next delivery to the same
// server or destination.
//
// The cache knows endpoints, which hold open connections under an
// endpoint label (one physical server), and destinations, which map a
// destination label (a logical next hop) to endpoint labels. Labels and
// properties are opaque texts of the caller, compared byte for byte.
// Two implementations: connkeep_clnt.h (a client of the connkeep
// service, which keeps the connections for all processes) and
// connkeep_multi.h (the in-memory cache of that service).
#pragma once

struct VSTRING;
struct CONNKEEP;

// Counts of a cache.
struct CONNKEEP_SIZE {
    int dest_count; // destination labels
    int endp_count; // endpoint labels
    int sess_count; // cached connections
};

// Stores the open connection fd under endp_label for at most ttl
// seconds. The cache owns fd from now on (the service client passes it
// on and closes the caller's copy in any case).
typedef void (*CONNKEEP_SAVE_ENDP_FN)(CONNKEEP *cache, int ttl, const char *endp_label,
                                      const char *endp_prop, int fd);
// Takes one connection for endp_label out of the cache: its descriptor,
// now the caller's, and OUT: its properties in endp_prop; or -1.
typedef int (*CONNKEEP_FIND_ENDP_FN)(CONNKEEP *cache, const char *endp_label, VSTRING *endp_prop);
// Records for at most ttl seconds that dest_label is served by endp_label.
typedef void (*CONNKEEP_SAVE_DEST_FN)(CONNKEEP *cache, int ttl, const char *dest_label,
                                      const char *dest_prop, const char *endp_label);
// Takes a connection of any endpoint recorded for dest_label: its
// descriptor and OUT: both properties; or -1.
typedef int (*CONNKEEP_FIND_DEST_FN)(CONNKEEP *cache, const char *dest_label, VSTRING *dest_prop,
                                     VSTRING *endp_prop);
typedef void (*CONNKEEP_SIZE_FN)(CONNKEEP *cache, CONNKEEP_SIZE *size);
typedef void (*CONNKEEP_FREE_FN)(CONNKEEP *cache);

// The interface record; each implementation begins with it.
struct CONNKEEP {
    CONNKEEP_SAVE_ENDP_FN save_endp;
    CONNKEEP_FIND_ENDP_FN find_endp;
    CONNKEEP_SAVE_DEST_FN save_dest;
    CONNKEEP_FIND_DEST_FN find_dest;
    CONNKEEP_SIZE_FN size;
    CONNKEEP_FREE_FN free;
};

#define connkeep_save_endp(cache, ttl, endp_label, endp_prop, fd)                                  \
    (cache)->save_endp((cache), (ttl), (endp_label), (endp_prop), (fd))
#define connkeep_find_endp(cache, endp_label, endp_prop)                                           \
    (cache)->find_endp((cache), (endp_label), (endp_prop))
#define connkeep_save_dest(cache, ttl, dest_label, dest_prop, endp_label)                          \
    (cache)->save_dest((cache), (ttl), (dest_label), (dest_prop), (endp_label))
#define connkeep_find_dest(cache, dest_label, dest_prop, endp_prop)                                \
    (cache)->find_dest((cache), (dest_label), (dest_prop), (endp_prop))
#define connkeep_size(cache, sizep) (cache)->size((cache), (sizep))
#define connkeep_free(cache) (cache)->free(cache)

// Requests and attributes of the connkeep service.
#define CONNKEEP_REQ_SAVE_ENDP "save_endp"
#define CONNKEEP_REQ_FIND_ENDP "find_endp"
#define CONNKEEP_REQ_SAVE_DEST "save_dest"
#define CONNKEEP_REQ_FIND_DEST "find_dest"

#define MAIL_ATTR_TTL "ttl"
#define MAIL_ATTR_LABEL "label"
#define MAIL_ATTR_PROP "property"
#define MAIL_ATTR_DUMMY "dummy"

// Reply status of the service.
#define CONNKEEP_STAT_OK 0   // done or found
#define CONNKEEP_STAT_BAD 1  // malformed request
#define CONNKEEP_STAT_FAIL 2 // not found, or the descriptor could not be received
