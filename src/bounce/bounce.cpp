// bounce - the notification service: keeps the per-message bounce, defer
// and trace logs, under the service names "bounce", "defer" and "trace"
// (each also the name of the queue directory that holds its logs), and
// sends the notices made from them. Run as "dump_templates" or
// "expand_templates" it prints the notice templates and exits.
#include "bounce_params.h"
#include "bounce_service.h"
#include "bounce_template.h"
#include "load_file.h"
#include "mail_conf.h"
#include "mail_server.h"
#include "vstream.h"

#include <cstdlib>
#include <cstring>

namespace {

BOUNCE_TEMPLATES *templates;

void load_templates(VSTREAM *stream, void *context) {
    BOUNCE_TEMPLATES *ts = static_cast<BOUNCE_TEMPLATES *>(context);
    bounce_templates_load(stream, ts);
}

// The template file is read before the jail, which may hide it.
void pre_jail_init(char *, char **) {
    templates = bounce_templates_create();
    if (*var_bounce_tmpl)
        load_file(var_bounce_tmpl, load_templates, templates);
}

void post_jail_init(char *service, char **) {
    if (strcmp(service, "dump_templates") == 0) {
        bounce_templates_dump(VSTREAM_OUT, templates);
        vstream_fflush(VSTREAM_OUT);
        exit(0);
    }
    if (strcmp(service, "expand_templates") == 0) {
        bounce_templates_expand(VSTREAM_OUT, templates);
        vstream_fflush(VSTREAM_OUT);
        exit(0);
    }
    bounce_service_init(templates);
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(
        argc, argv, bounce_service, CA_MAIL_SERVER_INT_TABLE(bounce_int_table),
        CA_MAIL_SERVER_STR_TABLE(bounce_str_table), CA_MAIL_SERVER_TIME_TABLE(bounce_time_table),
        CA_MAIL_SERVER_PRE_INIT(pre_jail_init), CA_MAIL_SERVER_POST_INIT(post_jail_init),
        CA_MAIL_SERVER_UNLIMITED, CA_MAIL_SERVER_END);
}
