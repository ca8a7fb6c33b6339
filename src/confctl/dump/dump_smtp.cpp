// dump_smtp.cpp - the catalogue rows of the SMTP and the LMTP client.
#include "param_dump.h"
#include "smtp_params.h"

#include <initializer_list>

int main() {
    for (bool lmtp : {false, true}) {
        SMTP_PARAM_TABLES tables = smtp_param_tables(lmtp);
        param_dump(tables.time);
        param_dump(tables.bools);
        param_dump(tables.ints);
        param_dump(tables.str);
    }
    return 0;
}
