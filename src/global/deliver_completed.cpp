// deliver_completed.cpp - mark a recipient done in the queue file.

#include "deliver_request.h"
#include "msg.h"
#include "rec_type.h"
#include "record.h"
#include "vstream.h"

void deliver_completed(VSTREAM *stream, int64_t offset) {
    // An offset of -1 means there is nothing to mark. This check must come first, as other values
    // below 1 panic.
    if (offset == -1)
        return;
    if (offset <= 0)
        msg_panic("%s: bad offset %ld", "deliver_completed", (long)offset);
    // Flushing here brings out write errors that buffering would hide.
    if (rec_put_type(stream, REC_TYPE_DONE, (off_t)offset) < 0 || vstream_fflush(stream) != 0)
        msg_fatal("update queue file %s: %m", VSTREAM_PATH(stream));
}
