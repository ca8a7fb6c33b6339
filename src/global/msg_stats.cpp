// msg_stats.cpp - message timing statistics and their attribute form.
#include "msg_stats.h"

#include "msg.h"
#include "scoped.h"

#include <cstring>
#include <sys/time.h>

MSG_STATS *msg_stats_init(MSG_STATS *stats) {
    // Clearing the whole structure also zeroes its padding, which matters because the record is
    // sent as raw bytes.
    memset(stats, 0, sizeof(*stats));
    return stats;
}

MSG_TIME *msg_time_now(MSG_TIME *when) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    when->sec = tv.tv_sec;
    when->usec = tv.tv_usec;
    return when;
}

int msg_stats_print(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags, const void *ptr) {
    // ATTR_FLAG_MORE leaves the list open, as this attribute is one member of a caller's list.
    // Sender and receiver must share the same record layout.
    return print_fn(stream, flags | ATTR_FLAG_MORE,
                    SEND_ATTR_DATA(MAIL_ATTR_TIME, sizeof(MSG_STATS), ptr), ATTR_TYPE_END);
}

int msg_stats_scan(ATTR_SCAN_MASTER_FN scan_fn, VSTREAM *stream, int flags, void *ptr) {
    vstring_ptr buf(vstring_alloc(2 * sizeof(MSG_STATS)));

    int ret = scan_fn(stream, flags | ATTR_FLAG_MORE, RECV_ATTR_DATA(MAIL_ATTR_TIME, buf.get()),
                      ATTR_TYPE_END);
    if (ret != 1)
        return ret;
    // The size is checked before the copy, so a mismatch leaves the caller's record as it was.
    if (VSTRING_LEN(buf.get()) != sizeof(MSG_STATS)) {
        msg_warn("msg_stats_scan: size mis-match: %u != %u",
                 static_cast<unsigned>(VSTRING_LEN(buf.get())),
                 static_cast<unsigned>(sizeof(MSG_STATS)));
        return -1;
    }
    memcpy(ptr, vstring_str(buf.get()), sizeof(MSG_STATS));
    return 1;
}
