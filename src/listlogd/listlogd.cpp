// listlogd.cpp - one DNS block-list lookup per connection, for the
// screening server, which never waits on DNS itself.
#include "listlogd_params.h"
#include "listlogd_query.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "vstream.h"

#include <unistd.h>

namespace {

VSTRING *rbl_domain;
VSTRING *addr;
VSTRING *result;

void listlogd_service(VSTREAM *client, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    int label;
    // A request that does not read gets no reply: the caller's timer ends it.
    if (listlogd_read_request(client, rbl_domain, addr, &label) != 0)
        return;
    listlogd_query(result, vstring_str(rbl_domain), vstring_str(addr));
    if (var_listlogd_reply_delay > 0)
        sleep(static_cast<unsigned>(var_listlogd_reply_delay));
    (void)listlogd_write_reply(client, vstring_str(rbl_domain), vstring_str(addr), label,
                               vstring_str(result));
}

void post_jail_init(char *, char **) {
    rbl_domain = vstring_alloc(100);
    addr = vstring_alloc(100);
    result = vstring_alloc(100);
    var_use_limit = 0;
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, listlogd_service, CA_MAIL_SERVER_TIME_TABLE(listlogd_time_table),
                       CA_MAIL_SERVER_POST_INIT(post_jail_init), CA_MAIL_SERVER_UNLIMITED,
                       CA_MAIL_SERVER_END);
}
