// pickup.h - the pickup service: moves complete maildrop files into the
// cleanup service, one file at a time.
#pragma once

#include <sys/stat.h>

struct VSTREAM;
struct VSTRING;

// Parameters of the service.
extern char *var_filter_xport; // content_filter
extern char *var_input_transp; // receive_override_options
extern int pickup_input_transp_mask;

// One maildrop file being picked up.
struct PICKUP_INFO {
    char *id;       // the queue id the cleanup service gave it, or null
    struct stat st; // owner, mode, modification time (corrected)
    char *path;     // below the queue directory
    char *sender;   // the first sender record, or null
};

// Results of one file.
#define REMOVE_MESSAGE_FILE 1
#define KEEP_MESSAGE_FILE 2

void pickup_init(PICKUP_INFO *info);
void pickup_free(PICKUP_INFO *info);

// Hands the file info->path to the cleanup service: a result above.
int pickup_file(PICKUP_INFO *info);

// Copies the open maildrop file qfile to the cleanup stream and reads
// the cleanup service's answer: a result above.
int pickup_copy(VSTREAM *qfile, VSTREAM *cleanup, PICKUP_INFO *info, VSTRING *buf);

// Copies records of the types in expected until the segment's end (its
// first letter): 0, or a result above.
int copy_segment(VSTREAM *qfile, VSTREAM *cleanup, PICKUP_INFO *info, VSTRING *buf,
                 const char *expected);

// A file that breaks the format: logged, and removed.
int file_read_error(PICKUP_INFO *info, int type);

// A cleanup status other than success: removed when the message itself
// is at fault, else kept for the next scan.
int cleanup_service_error_reason(PICKUP_INFO *info, int status, const char *reason);
