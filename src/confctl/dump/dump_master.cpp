// dump_master.cpp - the catalogue rows of the master.
#include "master_vars.h"
#include "param_dump.h"

int main() {
    param_dump(master_time_table);
    param_dump(master_int_table);
    param_dump(master_str_table);
    return 0;
}
