// bounce - the notification service: keeps the per-message bounce, defer
// and trace logs, under the service names "bounce", "defer" and "trace"
// (each also the name of the queue directory that holds its logs).
#include "bounce_service.h"
#include "mail_conf.h"
#include "mail_server.h"

namespace {

// Parameters of the notices. The notice senders read them; the program
// takes them now so that a bad setting shows when the service starts.
int var_bounce_limit;
int var_max_queue_time;
int var_delay_warn_time;
char *var_notify_classes;
char *var_bounce_rcpt;
char *var_2bounce_rcpt;
char *var_delay_rcpt;
char *var_bounce_tmpl;

const CONFIG_INT_TABLE int_table[] = {
    {.name = "bounce_size_limit", .defval = 50000, .target = &var_bounce_limit, .min = 1, .max = 0},
    {},
};

const CONFIG_TIME_TABLE time_table[] = {
    {.name = "maximal_queue_lifetime",
     .defval = "5d",
     .target = &var_max_queue_time,
     .min = 0,
     .max = 8640000},
    {.name = "delay_warning_time",
     .defval = "0h",
     .target = &var_delay_warn_time,
     .min = 0,
     .max = 0},
    {},
};

const CONFIG_STR_TABLE str_table[] = {
    {.name = "notify_classes",
     .defval = "resource, software",
     .target = &var_notify_classes,
     .min = 0,
     .max = 0},
    {.name = "bounce_notice_recipient",
     .defval = "postmaster",
     .target = &var_bounce_rcpt,
     .min = 1,
     .max = 0},
    {.name = "2bounce_notice_recipient",
     .defval = "postmaster",
     .target = &var_2bounce_rcpt,
     .min = 1,
     .max = 0},
    {.name = "delay_notice_recipient",
     .defval = "postmaster",
     .target = &var_delay_rcpt,
     .min = 1,
     .max = 0},
    {.name = "bounce_template_file", .defval = "", .target = &var_bounce_tmpl, .min = 0, .max = 0},
    {},
};

void post_jail_init(char *, char **) {
    bounce_service_init();
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, bounce_service, CA_MAIL_SERVER_INT_TABLE(int_table),
                       CA_MAIL_SERVER_STR_TABLE(str_table), CA_MAIL_SERVER_TIME_TABLE(time_table),
                       CA_MAIL_SERVER_POST_INIT(post_jail_init), CA_MAIL_SERVER_UNLIMITED,
                       CA_MAIL_SERVER_END);
}
