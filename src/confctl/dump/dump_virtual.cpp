// dump_virtual.cpp - the catalogue rows of virtual.
#include "param_dump.h"
#include "virtual_params.h"

int main() {
    param_dump(virtual_int_table);
    param_dump(virtual_long_table);
    param_dump(virtual_str_table);
    param_dump(virtual_bool_table);
    return 0;
}
