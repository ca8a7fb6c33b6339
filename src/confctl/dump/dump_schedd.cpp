// dump_schedd.cpp - the catalogue rows of the queue manager: the tables it
// shares with the older one and its own job and slot tables.
#include "param_dump.h"
#include "schedd.h"
#include "schedd_params.h"

int main() {
    param_dump(schedd_time_table);
    param_dump(schedd_bool_table);
    param_dump(schedd_int_table);
    param_dump(schedd_str_table);
    param_dump(schedd_job_time_table);
    param_dump(schedd_job_int_table);
    return 0;
}
