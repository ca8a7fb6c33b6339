// queuelist - the queue listing service. Each client that connects gets
// the listing of the whole queue, then the connection is closed; no
// request is read. With -S the one client is standard input and output,
// for the super-user's listing while the mail system is down.
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "queuelist_list.h"

int main(int argc, char **argv) {
    static const CONFIG_INT_TABLE int_table[] = {
        {"duplicate_filter_limit", 1000, &var_dup_filter_limit, 0, 0},
        {},
    };
    static const CONFIG_STR_TABLE str_table[] = {
        {VAR_EMPTY_ADDR, DEF_EMPTY_ADDR, &var_empty_addr, 1, 0},
        {},
    };

    single_server_main(argc, argv, queuelist_service, CA_MAIL_SERVER_INT_TABLE(int_table),
                       CA_MAIL_SERVER_STR_TABLE(str_table), CA_MAIL_SERVER_END);
}
