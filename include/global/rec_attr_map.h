// rec_attr_map.h - named attributes that travel in records of their own.
#pragma once

// The dedicated record type (rec_type.h) of the named attribute:
// "dsn_orig_rcpt" o, "notify_flags" n, "envelope_id" i, "ret_flags" <,
// "create_time" c; 0 for any other name, which travels in an A record as
// name=value.
int rec_attr_map(const char *attr_name);
