// dump_batchind.cpp - the catalogue rows of the batch input server.
#include "batchind.h"
#include "param_dump.h"

int main() {
    param_dump(batchind_time_table);
    param_dump(batchind_bool_table);
    param_dump(batchind_str_table);
    return 0;
}
