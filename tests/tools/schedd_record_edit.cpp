// schedd_record_edit - the queue manager's two in-place edits on a file in
// "active", for the system tests: reads the file as the queue manager
// does, rewrites its delay-warning time to 0 and kills its "trace_flags"
// record where the read found them, then reads it again. Prints one line
// per read:
//
//     warn_time=N warn_offset=N tflags=N tflags_offset=N
//
// usage: schedd_record_edit queue_id (MAIL_CONFIG names the instance)
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "msg_vstream.h"
#include "schedd.h"
#include "vstream.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// One read pass; the message with its file closed, or null.
SCHEDD_MESSAGE *read_message(const char *queue_id) {
    SCHEDD_MESSAGE *message = schedd_message_create(MAIL_QUEUE_ACTIVE, queue_id, 0);
    message->fp = mail_queue_open(MAIL_QUEUE_ACTIVE, queue_id, O_RDWR, 0);
    if (message->fp == nullptr)
        msg_fatal("open %s: %m", queue_id);
    int status = schedd_message_read(message);
    vstream_fclose(message->fp);
    message->fp = nullptr;
    if (status < 0)
        msg_fatal("%s: read failed", queue_id);
    printf("warn_time=%ld warn_offset=%ld tflags=%d tflags_offset=%ld\n",
           static_cast<long>(message->warn_time), message->warn_offset, message->tflags,
           message->tflags_offset);
    return message;
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    if (argc != 2)
        msg_fatal("usage: %s queue_id", argv[0]);
    mail_conf_read();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);
    // What the queue manager's parameter tables would set.
    var_schedd_rcpt_limit = 20000;
    var_schedd_msg_rcpt_limit = 10;

    SCHEDD_MESSAGE *message = read_message(argv[1]);
    if (message->warn_offset > 0)
        schedd_message_update_warn(message);
    if (message->tflags_offset > 0)
        schedd_message_kill_record(message, message->tflags_offset);
    schedd_message_free(message);
    schedd_message_free(read_message(argv[1]));
    return 0;
}
