// dump_local.cpp - the catalogue rows of local.
#include "local_tables.h"
#include "param_dump.h"

int main() {
    param_dump(local_int_table);
    param_dump(local_long_table);
    param_dump(local_time_table);
    param_dump(local_str_table);
    param_dump(local_raw_table);
    param_dump(local_bool_table);
    return 0;
}
