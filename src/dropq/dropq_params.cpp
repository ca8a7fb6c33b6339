// dropq_params.cpp - the parameters dropq reads, their defaults and limits.
#include "dropq_params.h"

#include "attr.h"
#include "cleanup_user.h"
#include "cmd_setup.h"
#include "dropq_copy.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_stream.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "record.h"
#include "user_acl.h"
#include "vstream.h"

// Null until main loads dropq_str_table, which must happen before the submit check reads it.
char *var_submit_acl;

// The empty last entry ends the table, as the reader gets no count; add parameters before it.
const CONFIG_STR_TABLE dropq_str_table[] = {
    {.name = VAR_SUBMIT_ACL,
     .defval = DEF_SUBMIT_ACL,
     .target = &var_submit_acl,
     .min = 0,
     .max = 0},
    {},
};
