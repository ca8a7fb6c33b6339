// rewrite_driver - asks the running rewriting service through the real
// clients, one request per input line, fields separated by tabs:
//
//     rewrite RULE ADDRESS         prints the rewritten address
//     resolve SENDER ADDRESS       prints transport, next hop, recipient
//     verify SENDER ADDRESS        and the flags in hexadecimal, tab-separated
//
// Reads main.cf from MAIL_CONFIG and works in the queue directory, like
// every program. Logging goes to standard error.
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "resolve_clnt.h"
#include "rewrite_clnt.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// The fields of one line (split in place at tabs).
std::vector<char *> split_tabs(char *line) {
    std::vector<char *> fields{line};
    for (char *cp = line; (cp = strchr(cp, '\t')) != nullptr;) {
        *cp++ = 0;
        fields.push_back(cp);
    }
    return fields;
}

} // namespace

int main(int, char **) {
    msg_vstream_init("rewrite_driver", VSTREAM_ERR);
    mail_conf_read();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);

    vstring_ptr line(vstring_alloc(100));
    vstring_ptr result(vstring_alloc(100));
    RESOLVE_REPLY reply;
    resolve_clnt_init(&reply);
    while (vstring_get_nonl(line.get(), VSTREAM_IN) != VSTREAM_EOF) {
        std::vector<char *> fields = split_tabs(vstring_str(line.get()));
        if (fields.size() != 3)
            msg_fatal("want three tab-separated fields: %s", vstring_str(line.get()));
        if (strcmp(fields[0], "rewrite") == 0) {
            rewrite_clnt(fields[1], fields[2], result.get());
            vstream_printf("%s\n", vstring_str(result.get()));
        } else {
            resolve_clnt(fields[0], fields[1], fields[2], &reply);
            vstream_printf("%s\t%s\t%s\t%x\n", vstring_str(reply.transport),
                           vstring_str(reply.nexthop), vstring_str(reply.recipient),
                           static_cast<unsigned>(reply.flags));
        }
        vstream_fflush(VSTREAM_OUT);
    }
    resolve_clnt_free(&reply);
    return 0;
}
