// dump_milter.cpp - the catalogue rows of the mail filter client, which
// the SMTP server and cleanup both read.
#include "milter_params.h"
#include "param_dump.h"

int main() {
    param_dump(milter_time_table);
    param_dump(milter_str_table);
    return 0;
}
