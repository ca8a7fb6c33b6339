// oschedd - the older queue manager, run in place of schedd under the same
// service name. The process frame, reading, transports, queues, feedback,
// delivery and completion are those of schedd (the common queue-manager
// library); this program has no jobs, peers or preemption: see
// oschedd_entry.cpp and oschedd_rules.cpp.
#include "oschedd.h"

#include "mail_conf.h"
#include "mail_server.h"
#include "oschedd_params.h"

int main(int argc, char **argv) {
    trigger_server_main(
        argc, argv, schedd_trigger_event, CA_MAIL_SERVER_INT_TABLE(schedd_int_table),
        CA_MAIL_SERVER_INT_TABLE(oschedd_int_table), CA_MAIL_SERVER_STR_TABLE(schedd_str_table),
        CA_MAIL_SERVER_BOOL_TABLE(schedd_bool_table), CA_MAIL_SERVER_TIME_TABLE(schedd_time_table),
        CA_MAIL_SERVER_PRE_INIT(schedd_pre_init), CA_MAIL_SERVER_POST_INIT(schedd_post_init),
        CA_MAIL_SERVER_LOOP(schedd_loop), CA_MAIL_SERVER_PRE_ACCEPT(schedd_pre_accept),
        CA_MAIL_SERVER_SOLITARY, CA_MAIL_SERVER_WATCHDOG(&var_schedd_daemon_timeout),
        CA_MAIL_SERVER_END);
}
