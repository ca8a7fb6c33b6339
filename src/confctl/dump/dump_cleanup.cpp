// dump_cleanup.cpp - the catalogue rows of the cleanup service.
#include "cleanup.h"
#include "param_dump.h"

int main() {
    param_dump(cleanup_time_table);
    param_dump(cleanup_bool_table);
    param_dump(cleanup_int_table);
    param_dump(cleanup_str_table);
    return 0;
}
