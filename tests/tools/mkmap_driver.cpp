// mkmap_driver - builds one table from "key value" lines on standard
// input with mkmap, as a table-building command does, for the system
// tests.
//
// usage: mkmap_driver type name   (e.g. "proxy" "dbm:/path")
// Reads main.cf from MAIL_CONFIG and works in the queue directory, like
// a mail program. Logging goes to standard error.
#include "mail_conf.h"
#include "mail_dict.h"
#include "mail_params.h"
#include "mkmap.h"
#include "msg.h"
#include "msg_vstream.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    if (argc != 3)
        msg_fatal("usage: %s type name", argv[0]);
    mail_conf_read();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);
    mail_dict_init();
    MKMAP *mkmap = mkmap_open(argv[1], argv[2], O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_NONE);
    VSTRING *line = vstring_alloc(100);
    while (vstring_get_nonl(line, VSTREAM_IN) != VSTREAM_EOF) {
        char *value = vstring_str(line);
        const char *key = mystrtok(&value, " ");
        if (key == nullptr)
            continue;
        mkmap_append(mkmap, key, value);
    }
    mkmap_close(mkmap);
    vstring_free(line);
    return 0;
}
