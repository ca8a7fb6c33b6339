// schedd - the queue manager: takes queue files from "incoming" and
// "deferred" into "active", one per event-loop pass, reads and resolves
// their recipients and decides what becomes of each file. Each transport
// serves its messages' jobs first come, first served, with preemption by
// small jobs (schedd_job.cpp). The process frame and the parameters it
// shares with oschedd are in the common queue-manager library; this file
// holds the parameters of jobs and recipient slots.
#include "schedd.h"

#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "schedd_params.h"

#include <cstring>

namespace {

void schedd_main_post_init(char *name, char **argv) {
    if (strcmp(var_procname, "nschedd") == 0) {
        msg_warn("please update the %s/%s file; the new queue manager", var_config_dir,
                 "master.cf");
        msg_warn("(old name: nschedd) has become the standard queue manager (new name: schedd)");
        msg_warn("support for the name old name (nschedd) will be removed from Vantrel");
    }
    schedd_post_init(name, argv);
}

} // namespace

int main(int argc, char **argv) {
    trigger_server_main(
        argc, argv, schedd_trigger_event, CA_MAIL_SERVER_INT_TABLE(schedd_int_table),
        CA_MAIL_SERVER_INT_TABLE(schedd_job_int_table), CA_MAIL_SERVER_STR_TABLE(schedd_str_table),
        CA_MAIL_SERVER_BOOL_TABLE(schedd_bool_table), CA_MAIL_SERVER_TIME_TABLE(schedd_time_table),
        CA_MAIL_SERVER_TIME_TABLE(schedd_job_time_table), CA_MAIL_SERVER_PRE_INIT(schedd_pre_init),
        CA_MAIL_SERVER_POST_INIT(schedd_main_post_init), CA_MAIL_SERVER_LOOP(schedd_loop),
        CA_MAIL_SERVER_PRE_ACCEPT(schedd_pre_accept), CA_MAIL_SERVER_SOLITARY,
        CA_MAIL_SERVER_WATCHDOG(&var_schedd_daemon_timeout), CA_MAIL_SERVER_END);
}
